"""The built libraries, inspected on any CPU: each x86_64_v4 module is the
twin of its x86_64_v3 module (same init symbol) and holds AVX-512 code, and
no x86_64_v3 module does. This CPU may not run the v4 level, so only this
catches a v4 build made with the wrong flags. A module's entry point is built
for the baseline x86-64 and calls nothing built for the level, and loading a
module runs none of its code: so the entry point can refuse a CPU that lacks
the level before anything of the level runs. Everything here holds for
stripped libraries too."""

import importlib.util
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILT_LEVELS, EACH_BUILT_LEVEL, LEVELS, SANITIZED

pytestmark = [
    pytest.mark.skipif(not (shutil.which("objdump") and shutil.which("nm")), reason="needs binutils"),
    pytest.mark.skipif(SANITIZED, reason="the sanitizer build has the x86_64_v3 level only"),
]


def libraries(level):
    package = Path(importlib.util.find_spec("vexor").submodule_search_locations[0])
    return {path.name.split(".")[0]: path for path in (package / level).glob("*.so")}


def exported_symbols(path):
    """name -> address of the symbols the library exports."""
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
    return {line.split()[-1]: int(line.split()[0], 16) for line in out.stdout.splitlines()}


def sections(path):
    """name -> (start, end) address of the library's sections."""
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True, check=True)
    found = {}
    for line in out.stdout.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            found[m[1]] = (int(m[2], 16), int(m[2], 16) + int(m[3], 16))
    return found


def evex_instructions(path):
    """Instructions of .text whose first byte is the EVEX prefix 0x62 (in
    64-bit code that byte starts nothing else)."""
    return sum(1 for _, raw, _, _ in disassembly(path, ".text") if raw.split()[:1] == ["62"])


@pytest.mark.skipif(set(BUILT_LEVELS) != set(LEVELS), reason="the build under test lacks a level")
def test_every_module_is_built_for_both_levels_with_the_same_init_symbol():
    v3, v4 = libraries("x86_64_v3"), libraries("x86_64_v4")
    assert v3 and set(v3) == set(v4)
    for name in v3:
        # nothing else: with RTLD_GLOBAL an exported copy of a C++ template
        # would serve the other level's modules too
        assert set(exported_symbols(v3[name])) == set(exported_symbols(v4[name])) == {f"PyInit_{name}"}


@pytest.mark.parametrize("level", EACH_BUILT_LEVEL)
def test_only_the_v4_level_holds_avx512_instructions(level):
    counts = {name: evex_instructions(path) for name, path in sorted(libraries(level).items())}
    if level == "x86_64_v3":
        assert not any(counts.values()), counts
    else:
        assert all(counts.values()), counts


# Instructions beyond the baseline x86-64 (SSE2): VEX and EVEX (AVX, AVX2,
# AVX-512, BMI, F16C, FMA) and the opcode maps 0F 38 and 0F 3A (SSSE3,
# SSE4.1/4.2, MOVBE, CRC32) by their bytes, the rest of x86-64-v2 and -v3 by
# name. (TZCNT is not among them: compilers use it for BSF on any CPU.)
LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}
BEYOND_BASELINE_NAMES = re.compile(r"(popcnt|lzcnt|lahf|sahf|cmpxchg16b|haddp|hsubp|addsubp|lddqu|movddup|"
                                   r"movshdup|movsldup|fisttp|monitor|mwait)")


def beyond_baseline(raw, mnemonic):
    code = [int(b, 16) for b in raw.split()]
    while code and code[0] in LEGACY_PREFIXES:
        code.pop(0)
    if code and 0x40 <= code[0] <= 0x4F:  # REX
        code.pop(0)
    return (code[:1] in ([0xC4], [0xC5], [0x62]) or code[:2] in ([0x0F, 0x38], [0x0F, 0x3A])
            or bool(BEYOND_BASELINE_NAMES.match(mnemonic)))


def disassembly(path, section):
    """(address, raw bytes, mnemonic, operands) of each instruction of a section."""
    out = subprocess.run(["objdump", "-d", "-w", "--insn-width=16", "-j", section, str(path)],
                         capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) >= 3 and re.match(r"\s*[0-9a-f]+:$", fields[0]):
            mnemonic, _, operands = fields[2].strip().partition(" ")
            yield int(fields[0].strip()[:-1], 16), fields[1], mnemonic, operands.strip()


def test_the_baseline_check_recognises_the_levels_instructions():
    # (bytes, mnemonic) as objdump prints them
    assert beyond_baseline("c5 fd 6f 06", "vmovdqa")                  # AVX
    assert beyond_baseline("62 f1 7d 48 7f 00", "vmovdqa32")          # AVX-512
    assert beyond_baseline("c4 e2 f8 f2 c1", "andn")                  # BMI1
    assert beyond_baseline("66 0f 38 00 c1", "pshufb")                # SSSE3
    assert beyond_baseline("66 48 0f 3a 16 c0 01", "pextrq")          # SSE4.1, REX.W
    assert beyond_baseline("f3 48 0f b8 c7", "popcnt")
    assert beyond_baseline("f3 0f bd c7", "lzcnt")
    assert not beyond_baseline("66 0f 6f 06", "movdqa")               # SSE2
    assert not beyond_baseline("f3 0f bc c7", "tzcnt")                # runs as BSF
    assert not beyond_baseline("0f a2", "cpuid")
    assert not beyond_baseline("e8 00 00 00 00", "call")


@pytest.mark.parametrize("level", EACH_BUILT_LEVEL)
def test_the_entry_point_is_baseline_code_that_calls_nothing_of_the_level(level):
    """PyInit_<name> and the CPU check it runs (core/startup.cpp, section
    vexor_startup) use no instruction beyond the baseline, and every call or
    jump they make stays in that section or goes to the PLT (the interpreter,
    libc): a C++ inline function that the level's sources also instantiate
    would be a call out of it, possibly into the level's copy."""
    for name, path in sorted(libraries(level).items()):
        found = sections(path)
        start, end = found["vexor_startup"]
        plts = [found[s] for s in (".plt", ".plt.sec", ".plt.got") if s in found]
        assert start <= exported_symbols(path)[f"PyInit_{name}"] < end
        code = list(disassembly(path, "vexor_startup"))
        assert code
        assert not [c for c in code if beyond_baseline(c[1], c[2])], (name, level)
        for address, _, mnemonic, operands in code:
            target = re.match(r"([0-9a-f]+) <", operands)
            if (mnemonic == "call" or mnemonic.startswith("j")) and target:
                destination = int(target[1], 16)
                assert start <= destination < end or any(a <= destination < b for a, b in plts), \
                    (name, level, hex(address), mnemonic, operands)


def init_array_targets(path):
    """Addresses of the functions that run when the library is loaded."""
    start, end = sections(path).get(".init_array", (0, 0))
    out = subprocess.run(["readelf", "-r", "-W", str(path)], capture_output=True, text=True, check=True)
    targets = []
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[2] == "R_X86_64_RELATIVE" and start <= int(fields[0], 16) < end:
            targets.append(int(fields[3], 16))
    return targets


def local_symbols(path):
    out = subprocess.run(["nm", str(path)], capture_output=True, text=True, check=True)
    return {int(f[0], 16): f[2] for f in (line.split() for line in out.stdout.splitlines()) if len(f) == 3}


@pytest.mark.parametrize("level", EACH_BUILT_LEVEL)
def test_loading_a_module_runs_none_of_its_code(level):
    """The dynamic initialisers of a library run when it is loaded, before its
    entry point: the modules have none (lists are filled by the linker, see
    core/registry.hpp). What runs is the toolchain's own frame_dummy (crtbegin),
    which a stripped library no longer names."""
    for name, path in sorted(libraries(level).items()):
        targets = init_array_targets(path)
        assert len(targets) <= 1, (name, level, [hex(t) for t in targets])
        names = local_symbols(path)
        assert not names or all(names.get(t) == "frame_dummy" for t in targets), \
            (name, level, [names.get(t) for t in targets])


# A static made on first use carries a guard variable that the first user
# holds while it builds the value; a fork from another thread meanwhile
# leaves the child a guard that no thread of its own releases, and its next
# use of that static waits for ever. Only statics made while the libraries
# are loaded or a module is imported (before any worker exists) may have one.
MADE_AT_IMPORT = ("vx::module_exec_wrapper(", "vx::function_definitions()", "vx::csrops::none_resolver<")


def guarded_statics(path):
    out = subprocess.run(["nm", "-C", str(path)], capture_output=True, text=True, check=True)
    return {line.split("guard variable for ", 1)[1] for line in out.stdout.splitlines() if "guard variable for " in line}


def test_no_static_is_made_on_first_use():
    package = Path(importlib.util.find_spec("vexor").submodule_search_locations[0])
    paths = [path for lv in BUILT_LEVELS for path in libraries(lv).values()] + [package / "libvexorpool.so"]
    lazy = {(path.name, name) for path in paths for name in guarded_statics(path)
            if not name.startswith(MADE_AT_IMPORT)}
    assert not lazy, sorted(lazy)
