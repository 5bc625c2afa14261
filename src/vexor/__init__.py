"""vexor: native multithreaded core for single-cell RNA-seq analysis.

The extension modules are built twice, once per x86-64 instruction-set level,
into the sub-packages ``vexor.x86_64_v3`` and ``vexor.x86_64_v4``.
``best_level()`` names the highest level the running CPU supports.
"""

__version__ = "0.1.0"


# The CPU features that each level's modules need, by their names in
# /proc/cpuinfo: what -march=x86-64-v3 and -march=x86-64-v4 let the compiler
# use (SSE3 is "pni", LZCNT "abm"). The modules check the same list when they
# are imported and raise ImportError naming what is missing.
_LEVEL_FEATURES = {
    "x86_64_v3": ("cx16", "lahf_lm", "popcnt", "pni", "ssse3", "sse4_1", "sse4_2", "avx", "avx2", "bmi1",
                  "bmi2", "f16c", "fma", "abm", "movbe", "xsave"),
}
_LEVEL_FEATURES["x86_64_v4"] = _LEVEL_FEATURES["x86_64_v3"] + (
    "avx512f", "avx512cd", "avx512vl", "avx512dq", "avx512bw")


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def _missing_features(level):
    """The features of ``level`` that this CPU lacks, in the modules' order."""
    flags = _cpu_flags()
    return [name for name in _LEVEL_FEATURES[level] if name not in flags]


def best_level():
    """The highest instruction-set level whose modules run on this CPU (the
    lowest if none does: its import then says what the CPU lacks)."""
    if not _missing_features("x86_64_v4"):
        return "x86_64_v4"
    return "x86_64_v3"


def load(module, level=None):
    """Import ``vexor.<level>.<module>`` (the best level by default)."""
    import importlib

    return importlib.import_module(f"vexor.{level or best_level()}.{module}")
