"""vexor: native multithreaded core for single-cell RNA-seq analysis.

The extension modules are built twice, once per x86-64 instruction-set level,
into the sub-packages ``vexor.x86_64_v3`` and ``vexor.x86_64_v4``.
``best_level()`` names the highest level the running CPU supports.
"""

__version__ = "0.1.0"


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def best_level():
    """The highest instruction-set level whose modules run on this CPU."""
    flags = _cpu_flags()
    if {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= flags:
        return "x86_64_v4"
    return "x86_64_v3"


def load(module, level=None):
    """Import ``vexor.<level>.<module>`` (the best level by default)."""
    import importlib

    return importlib.import_module(f"vexor.{level or best_level()}.{module}")
