# make demo           build and run a short demonstration
# make test           build and run every test (C++ and Python), and the
#                     texts' checks again under another processor's kernels
# make test-sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench          run the benchmarks against the peer libraries
# make install        pip install . into the virtual environment
# (demo and test also make `import _vorq` work in .venv: see `develop`)
VENV      ?= .venv
PY        := $(VENV)/bin/python
BUILD     ?= build/dev
SANBUILD  ?= build/sanitize
JOBS      ?= $(shell nproc)
STAMP     := $(VENV)/.setup-done
CMAKE     = $(VENV)/bin/cmake
CMAKE_ARGS = -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
             -DPython_EXECUTABLE=$(abspath $(PY)) -DVORQ_BUILD_TESTS=ON

.PHONY: setup configure module build link-module develop demo test test-cpp test-py test-texts-elsewhere test-sanitize bench install clean

$(STAMP): scripts/setup.sh
	bash scripts/setup.sh
	touch $@

setup: $(STAMP)

configure: $(STAMP)
	@[ -f $(BUILD)/build.ninja ] || $(CMAKE) -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release

# The module alone: what the demo needs.
module: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target _vorq

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The venv imports the module of $(BUILD) through a symbolic link to the
# built file, so it follows every incremental build and is never stale; the
# test-only extension beside it stays out of the venv.
VENV_MODULE = $(shell [ -x $(PY) ] && $(PY) -c 'import sysconfig as s; \
  print(s.get_path("platlib") + "/_vorq" + s.get_config_var("EXT_SUFFIX"))')

link-module:
	ln -sfn "$(abspath $(BUILD))/$(notdir $(VENV_MODULE))" "$(VENV_MODULE)"

develop: build
	$(MAKE) link-module

demo: module
	$(MAKE) link-module
	$(PY) scripts/demo.py

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The suite runs as two pytest processes side by side, each about half of
# its time: the Ctrl-C and stop-test files with the two freedom sweeps, and
# every other file. The judges of promptness in them read processor time,
# never the clock, so the other half's load fails none of them. The first
# half's report follows the second's.
PY_TESTS_A = $(sort $(wildcard tests/test_interrupt*.py tests/test_*_freedom.py))
PY_TESTS_B = $(filter-out $(PY_TESTS_A),$(sort $(wildcard tests/test_*.py)))

test-py: develop
	@PYTHONPATH=$(BUILD) $(PY) -m pytest -q -p no:cacheprovider $(PY_TESTS_A) > $(BUILD)/pytest-a.log 2>&1 & a=$$!; \
	PYTHONPATH=$(BUILD) $(PY) -m pytest -q $(PY_TESTS_B); b=$$?; \
	wait $$a; ra=$$?; echo "pytest $(PY_TESTS_A):"; cat $(BUILD)/pytest-a.log; \
	[ $$ra -eq 0 ] && [ $$b -eq 0 ]

# The texts quote peers' own figures, which move with NumPy's SIMD sort
# kernels and OpenBLAS's kernels and thread count: their checks run again as
# another processor would run them (NumPy's dispatch off: every feature it
# finds here; the peers' OpenBLAS on another core), at 1 and 8 threads, so
# that a figure that holds on one processor only fails here first.
NPY_FOUND = $(shell [ -x $(PY) ] && $(PY) -c 'from numpy._core._multiarray_umath import \
  __cpu_dispatch__ as d, __cpu_features__ as f; print(" ".join(x for x in d if f.get(x)))')

test-texts-elsewhere: develop
	for t in 1 8; do \
	  NPY_DISABLE_CPU_FEATURES="$(NPY_FOUND)" OPENBLAS_CORETYPE=Sandybridge \
	  OMP_NUM_THREADS=$$t OPENBLAS_NUM_THREADS=$$t PYTHONPATH=$(BUILD) \
	  $(PY) -m pytest -q -p no:cacheprovider tests/test_readme.py tests/test_docs.py || exit 1; \
	done

test: test-cpp test-py test-texts-elsewhere

test-sanitize: $(STAMP)
	@[ -f $(SANBUILD)/build.ninja ] || $(CMAKE) -S . -B $(SANBUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORQ_SANITIZE=ON
	$(CMAKE) --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(SANBUILD) VORQ_SANITIZED=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:handle_segv=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q tests

bench: build
	PYTHONPATH=$(BUILD) $(PY) bench/run_all.py

# The link gives way to the installed copy (pip would write through a
# dangling one).
install: $(STAMP)
	@[ ! -L "$(VENV_MODULE)" ] || rm "$(VENV_MODULE)"
	$(PY) -m pip install --no-build-isolation .

clean:
	rm -rf build
	@[ ! -L "$(VENV_MODULE)" ] || rm "$(VENV_MODULE)"
