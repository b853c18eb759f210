# make test   - set up .venv with CPython 3.13, install the project with its test extras, run pytest
# make demo   - the same set-up, then run examples/quickstart.py
# make bench  - the same set-up, then run the benchmarks in bench/
#               (the install is redone only when pyproject.toml, CMakeLists.txt,
#               README.md, native/ or src/ changed since the last one)
# make dev    - fast rebuild of the extension into src/ for work on the C++ (PYTHONPATH=src)
# make fuzz   - the kernels' differential fuzzer under the sanitizers, for
#               FUZZ_SECONDS (default 600; 0: until stopped)

SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python

# CPython 3.13: python3.13 on PATH when it really runs, else the one pyenv keeps.
find_python = $(shell \
  if python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then \
    command -v python3.13; \
  else \
    root=$$(pyenv root 2>/dev/null || echo $$HOME/.pyenv); \
    for p in $$root/versions/3.13*/bin/python3.13; do \
      if [ -x "$$p" ] && "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then echo $$p; break; fi; \
    done; \
  fi)

.PHONY: venv install test demo bench build-tools dev sanitize fuzz clean

$(PY):
	@py="$(find_python)"; \
	if [ -z "$$py" ]; then echo "error: no CPython 3.13 found (python3.13 on PATH or under \$$(pyenv root)/versions/)" >&2; exit 1; fi; \
	echo "using $$py"; "$$py" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

# The project is installed again only when something that goes into the wheel
# changed since the last install into this .venv (the stamp's time).
STAMP := $(VENV)/.installed-stamp
WHEEL_INPUTS := pyproject.toml CMakeLists.txt README.md \
  $(shell find native src -type f ! -name '*.so' ! -name '*.pyc' ! -path '*/__pycache__/*' 2>/dev/null)

# A dev build left in src/ must not be packaged in place of the fresh one.
$(STAMP): $(PY) $(WHEEL_INPUTS)
	rm -f src/ulmorex_analytics/predictive_models/builder*.so
	$(PY) -m pip install -q ".[test]"
	touch $@

install: $(STAMP)

test: install
	$(PY) -m pytest -q

demo: install
	$(PY) examples/quickstart.py

bench: install
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

build-tools: $(PY)
	$(PY) -m pip install -q nanobind==3.1.0 cmake ninja

dev: build-tools
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_INSTALL_PREFIX=$(abspath src) >/dev/null
	$(VENV)/bin/cmake --build build/dev
	$(VENV)/bin/cmake --install build/dev --component Unspecified >/dev/null

# The extension built with AddressSanitizer and UndefinedBehaviorSanitizer, the
# whole suite run against it (the sanitizer runtime preloaded into the
# interpreter). Leak reports are limited to memory the extension itself
# allocates (native/lsan.supp). intercept_tls_get_addr=0: the runtime of GCC
# 13 and older mistakes some dynamic TLS blocks of glibc 2.25 and newer for an
# old glibc header, and the leak check at exit then dies in its tracer
# ("Tracer caught signal 11") in a process that has run threads.
# The kernels' differential fuzzer: plain C++ against a sorted-copy oracle,
# built with AddressSanitizer and UndefinedBehaviorSanitizer. make sanitize
# runs it for FUZZ_CI_SECONDS first.
FUZZER := build/fuzz/kernels_fuzz
FUZZ_SECONDS ?= 600
FUZZ_CI_SECONDS ?= 90
KERNEL_SOURCES := $(wildcard native/builder/kernels/*.cpp)
$(FUZZER): native/fuzz/kernels_fuzz.cpp $(KERNEL_SOURCES) $(wildcard native/builder/kernels/*.hpp)
	mkdir -p $(dir $@)
	g++ -std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
	  -fno-omit-frame-pointer -DULMOREX_SANITIZE -Wall -Wextra -Werror -Inative \
	  native/fuzz/kernels_fuzz.cpp $(KERNEL_SOURCES) -o $@ -pthread

fuzz: $(FUZZER)
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 $(FUZZER) $(FUZZ_SECONDS)

SAN_SITE := build/sanitize-site
sanitize: install build-tools $(FUZZER)
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 $(FUZZER) $(FUZZ_CI_SECONDS)
	$(VENV)/bin/cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DULMOREX_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_INSTALL_PREFIX=$(abspath $(SAN_SITE)) >/dev/null
	$(VENV)/bin/cmake --build build/sanitize
	rm -rf $(SAN_SITE) && mkdir -p $(SAN_SITE) && cp -r src/ulmorex_analytics src/ulmorex_analytics_utils $(SAN_SITE)/
	# a dev build copied along from src/ must not stand in for the sanitized one
	rm -f $(SAN_SITE)/ulmorex_analytics/predictive_models/builder*.so
	$(VENV)/bin/cmake --install build/sanitize --component Unspecified >/dev/null
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:fast_unwind_on_malloc=1:abort_on_error=1:intercept_tls_get_addr=0 \
	  LSAN_OPTIONS=suppressions=$(abspath native/lsan.supp) \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath $(SAN_SITE)) $(PY) -m pytest -q -p no:cacheprovider

clean:
	rm -rf build $(VENV) src/ulmorex_analytics/predictive_models/builder*.so
