# vexor: build, test and demo. Every target sets up .venv on a fresh machine.
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
NPROC  := $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(NPROC)
# Restrict `make dev` to some modules: make dev MODULES="commons csrops"
MODULES ?=
PYTEST_ARGS ?=

.PHONY: test demo install dev dev-test bench clean venv

$(VENV)/.ready:
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q "numpy>=1.26" "scipy>=1.11" "pytest>=7" \
	    "scikit-build-core>=0.10" cmake ninja "matplotlib>=3.7"
	touch $@

venv: $(VENV)/.ready

install: venv
	$(VPY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=build/release .

test: install
	$(VPY) -m pytest -q $(PYTEST_ARGS)

demo: install
	$(VPY) examples/pipeline.py

# Fast local loop: build into src/vexor/<level>/ and test from the source tree.
dev: venv
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DVEXOR_INPLACE=ON \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -DVEXOR_MODULES="$(subst $(eval) ,;,$(strip $(MODULES)))" >/dev/null
	$(VENV)/bin/cmake --build build/dev

dev-test: dev
	PYTHONPATH=src $(VPY) -m pytest -q $(PYTEST_ARGS)

bench: install
	$(VPY) -m pip install -q scikit-learn threadpoolctl adjustText textalloc
	for f in bench/*.py; do $(VPY) $$f --small || exit 1; done

clean:
	rm -rf build src/vexor/x86_64_v3/*.so src/vexor/x86_64_v4/*.so
