"""The built libraries, inspected on any CPU: each x86_64_v4 module is the
twin of its x86_64_v3 module (same init symbol) and holds AVX-512 code, and
no x86_64_v3 module does. This CPU may not run the v4 level, so only this
catches a v4 build made with the wrong flags."""

import importlib.util
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import SANITIZED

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
    out = subprocess.run(["objdump", "-d", "-j", ".text", str(path)], capture_output=True, text=True, check=True)
    return sum(1 for line in out.stdout.splitlines()
               if (fields := line.split("\t")) and len(fields) >= 3 and re.match(r"\s*62 ", fields[1]))


def test_every_module_is_built_for_both_levels_with_the_same_init_symbol():
    v3, v4 = libraries("x86_64_v3"), libraries("x86_64_v4")
    assert v3 and set(v3) == set(v4)
    for name in v3:
        # nothing else: with RTLD_GLOBAL an exported copy of a C++ template
        # would serve the other level's modules too
        assert set(exported_symbols(v3[name])) == set(exported_symbols(v4[name])) == {f"PyInit_{name}"}


@pytest.mark.parametrize("level", ["x86_64_v3", "x86_64_v4"])
def test_only_the_v4_level_holds_avx512_instructions(level):
    counts = {name: evex_instructions(path) for name, path in sorted(libraries(level).items())}
    if level == "x86_64_v3":
        assert not any(counts.values()), counts
    else:
        assert all(counts.values()), counts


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


@pytest.mark.parametrize("level", ["x86_64_v3", "x86_64_v4"])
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
    paths = [*libraries("x86_64_v3").values(), *libraries("x86_64_v4").values(), package / "libvexorpool.so"]
    lazy = {(path.name, name) for path in paths for name in guarded_statics(path)
            if not name.startswith(MADE_AT_IMPORT)}
    assert not lazy, sorted(lazy)
