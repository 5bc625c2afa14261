# vexor: build, test and demo. Every target sets up .venv on a fresh machine.
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
NPROC  := $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(NPROC)
# Restrict `make dev` to some modules: make dev MODULES="commons csrops"
MODULES ?=
PYTEST_ARGS ?=
# The instruction-set levels to build and test: make test LEVELS=x86_64_v3
LEVELS ?= x86_64_v3 x86_64_v4
LEVEL_LIST := $(subst $(eval) ,;,$(strip $(LEVELS)))
export VEXOR_TEST_LEVELS := $(strip $(LEVELS))

.PHONY: test demo install dev dev-test bench clean venv sanitize

# Beyond the build: h5py writes the files datasetio reads, Matplotlib draws
# for labels, and the tests' independent oracles (scikit-learn, igraph and
# leidenalg, harmonypy, pacmap, umap-learn) check results against their own.
BUILD_DEPS := "numpy>=1.26" "scipy>=1.11" "scikit-build-core>=0.10" cmake ninja
TEST_DEPS  := "pytest>=7" h5py "matplotlib>=3.7" scikit-learn threadpoolctl igraph leidenalg harmonypy \
              pacmap umap-learn

$(VENV)/.ready:
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(BUILD_DEPS) $(TEST_DEPS)
	touch $@

venv: $(VENV)/.ready

install: venv
	$(VPY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=build/release \
	    -Ccmake.define.VEXOR_LEVELS="$(LEVEL_LIST)" .

test: install
	$(VPY) -m pytest -q $(PYTEST_ARGS)

demo: install
	$(VPY) examples/pipeline.py

# Fast local loop: build into src/vexor/<level>/ and test from the source tree.
dev: venv
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DVEXOR_INPLACE=ON \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -DVEXOR_MODULES="$(subst $(eval) ,;,$(strip $(MODULES)))" -DVEXOR_LEVELS="$(LEVEL_LIST)" >/dev/null
	$(VENV)/bin/cmake --build build/dev

dev-test: dev
	PYTHONPATH=src $(VPY) -m pytest -q $(PYTEST_ARGS)

# AddressSanitizer + UndefinedBehaviorSanitizer run of the test suite against
# the x86_64_v3 level (built unstripped with debug information, so reports
# name source lines). The ASan runtime and libstdc++ are preloaded into the
# interpreter; leaks are logged and only those our modules allocate fail.
# intercept_tls_get_addr=0: this runtime records each thread's dynamic TLS
# blocks from __tls_get_addr, and takes a block that starts 16 bytes past a
# page boundary for an old glibc layout, reading its bounds from the 16 bytes
# before it (here the allocator's own chunk header). The exit leak check then
# scans a bogus range and its tracer dies with SIGSEGV ("Tracer caught signal
# 11", about one run in four with the libraries the tests load). The blocks
# are ordinary heap chunks, reachable from the thread's DTV, so the leak check
# still sees what they hold.
SAN_DIR := build/sanitize
SAN_LEVELS := x86_64_v3
SAN_LOGS := $(abspath $(SAN_DIR))/logs
sanitize: venv
	$(VENV)/bin/cmake -S . -B $(SAN_DIR) -G Ninja -DVEXOR_SANITIZE=ON -DVEXOR_LEVELS=$(SAN_LEVELS) \
	    -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -DCMAKE_INSTALL_PREFIX=$(abspath $(SAN_DIR))/pkg >/dev/null
	$(VENV)/bin/cmake --build $(SAN_DIR)
	rm -rf $(SAN_DIR)/pkg $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	$(VENV)/bin/cmake --install $(SAN_DIR) >/dev/null
	cp src/vexor/__init__.py $(SAN_DIR)/pkg/vexor/
	cp src/vexor/x86_64_v3/__init__.py $(SAN_DIR)/pkg/vexor/x86_64_v3/
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so.6)" \
	    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_odr_violation=0:intercept_tls_get_addr=0:log_path=$(SAN_LOGS)/asan \
	    LSAN_OPTIONS=exitcode=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_LOGS)/ubsan \
	    VEXOR_SANITIZE=1 VEXOR_TEST_LEVELS=$(SAN_LEVELS) PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(SAN_DIR))/pkg \
	    $(VPY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) || \
	    { grep -L LeakSanitizer $(SAN_LOGS)/* 2>/dev/null | xargs -r cat | head -200; exit 1; }
	@grep -L "LeakSanitizer" $(SAN_LOGS)/* 2>/dev/null | xargs -r cat | head -200
	@test -z "$$(grep -L LeakSanitizer $(SAN_LOGS)/* 2>/dev/null)" || { echo "sanitizer reports above"; exit 1; }
	$(VPY) .ci/leaks.py $$(ls $(SAN_LOGS)/* 2>/dev/null)

bench: install
	$(VPY) -m pip install -q faiss-cpu adjustText textalloc
	for f in bench/*.py; do $(VPY) $$f --small || exit 1; done

clean:
	rm -rf build src/vexor/x86_64_v3/*.so src/vexor/x86_64_v4/*.so
