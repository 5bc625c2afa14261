"""Reads LeakSanitizer logs and fails on leaks allocated by vexor's modules.

The interpreter and the libraries it loads do not free everything at exit, so
every run reports leaks; only those whose allocating frame (the first frame
past the allocator) lies in one of our extension modules are ours.
Usage: leaks.py LOG...
"""

import re
import sys

ALLOCATORS = re.compile(r"\b(malloc|calloc|realloc|aligned_alloc|posix_memalign|memalign|operator new|"
                        r"operator new\[\]|__interceptor_\w+|__asan_\w+)\b")
OURS = re.compile(r"/vexor/x86_64_v[34]/\w+\.cpython|/src/vexor/")


def leaks(text):
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        if not block.startswith(("Direct leak", "Indirect leak")):
            continue
        frames = [ln for ln in block.splitlines()[1:] if re.match(r"\s+#\d+ ", ln)]
        for frame in frames:
            if ALLOCATORS.search(frame):
                continue
            if OURS.search(frame):
                yield block
            break


def main(paths):
    found = [block for path in paths for block in leaks(open(path, errors="replace").read())]
    for block in found:
        print(block, file=sys.stderr)
    print(f"leak check: {len(found)} leak(s) allocated by vexor's modules in {len(paths)} log(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
