# make test   - set up .venv with CPython 3.13, install the project with its test extras, run pytest
# make demo   - the same set-up, then run examples/quickstart.py
# make bench  - the same set-up, then run the benchmarks in bench/
# make dev    - fast rebuild of the extension into src/ for work on the C++ (PYTHONPATH=src)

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

.PHONY: venv install test demo bench dev sanitize clean

$(PY):
	@py="$(find_python)"; \
	if [ -z "$$py" ]; then echo "error: no CPython 3.13 found (python3.13 on PATH or under \$$(pyenv root)/versions/)" >&2; exit 1; fi; \
	echo "using $$py"; "$$py" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

install: $(PY)
	$(PY) -m pip install -q ".[test]"

test: install
	$(PY) -m pytest -q

demo: install
	$(PY) examples/quickstart.py

bench: install
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

dev: $(PY)
	$(PY) -m pip install -q nanobind==3.1.0 cmake ninja
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_INSTALL_PREFIX=$(abspath src) >/dev/null
	$(VENV)/bin/cmake --build build/dev
	$(VENV)/bin/cmake --install build/dev --component Unspecified >/dev/null

clean:
	rm -rf build $(VENV) src/ulmorex_analytics/predictive_models/builder*.so
