# make demo : set up .venv, build and install pyzorlo, run examples/demo.py
# make test : set up .venv and GoogleTest, build, run the C++ tests (also under
#             AddressSanitizer and UBSan) and the Python tests

VENV   := .venv
PYTHON := $(VENV)/bin/python
BUILD  := build
export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: demo test test-cpp test-cpp-sanitized test-python install gtest

demo: $(VENV)/.installed
	$(PYTHON) examples/demo.py

test: test-cpp test-cpp-sanitized test-python test-install

$(PYTHON):
	python3 -m venv $(VENV)

$(VENV)/.deps: requirements-dev.txt | $(PYTHON)
	$(PYTHON) -m pip install -q -r requirements-dev.txt
	touch $@

install: $(VENV)/.installed

# Reinstalls only when a file the package is built from changed since.
PACKAGE_SOURCES := CMakeLists.txt pyproject.toml $(wildcard src/* binding/*.cpp binding/*.hpp \
                     binding/pyzorlo/*.py binding/pyzorlo/*.pyi binding/pyzorlo/py.typed)

$(VENV)/.installed: $(VENV)/.deps $(PACKAGE_SOURCES)
	$(PYTHON) -m pip install -q --no-build-isolation .
	touch $@

gtest:
	@test -f /usr/include/gtest/gtest.h || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev)

test-cpp: gtest $(VENV)/.deps
	cmake -S . -B $(BUILD)/cpp -G Ninja -DZORLO_BUILD_TESTS=ON -DZORLO_BUILD_PYTHON=OFF
	cmake --build $(BUILD)/cpp
	cd $(BUILD)/cpp && ctest --output-on-failure -j2

# Any sanitizer report aborts the test that caused it.
test-cpp-sanitized: gtest $(VENV)/.deps
	cmake -S . -B $(BUILD)/sanitized -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZORLO_BUILD_TESTS=ON -DZORLO_BUILD_PYTHON=OFF -DZORLO_SANITIZE=ON
	cmake --build $(BUILD)/sanitized
	cd $(BUILD)/sanitized && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2

test-python: $(VENV)/.installed
	$(PYTHON) -m pytest tests/python -q

# Installs the C++ library into a fresh prefix, checks that the prefix holds
# nothing but the public headers, the library and the CMake package, and
# builds and runs the programs of examples/cpp against that prefix alone.
.PHONY: test-install
test-install: $(VENV)/.deps
	cmake -S . -B $(BUILD)/install -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORLO_BUILD_PYTHON=OFF
	cmake --build $(BUILD)/install
	rm -rf $(BUILD)/installed
	cmake --install $(BUILD)/install --prefix $(BUILD)/installed
	! find $(BUILD)/installed -type f ! -path '*/include/zorlo/*.hpp' \
	  ! -name libzorlo.a ! -path '*/cmake/zorlo/zorlo*.cmake' | grep .
	cmake -S examples/cpp -B $(BUILD)/examples -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_PREFIX_PATH=$(abspath $(BUILD)/installed)
	cmake --build $(BUILD)/examples
	cd $(BUILD)/examples && ctest --output-on-failure
