# make demo : set up .venv, build and install pyzorlo, run examples/demo.py
# make test : set up .venv and GoogleTest, build the library once for the C++
#             tests and the installed package, run the C++ tests, those of
#             memory and threads also under AddressSanitizer and UBSan, the
#             Python tests on two processes, and the wheel's tests
# make docs : build the documentation site into build/docs/html, warnings as
#             errors, running the gallery's examples for their figures
# make wheel: build the Linux wheel and repair it into a manylinux wheel in
#             build/wheel/ (cibuildwheel builds the others: pyproject.toml)
# make test-aarch64: cross-build the C++ library and examples/cpp for aarch64
#             (g++-aarch64-linux-gnu) and run the examples under qemu-aarch64

VENV   := .venv
PYTHON := $(VENV)/bin/python
BUILD  := build
export PATH := $(abspath $(VENV))/bin:$(PATH)

# ccache, when present, lets `pip install .` reuse the objects of the C++ test
# build (same sources, same flags); without it every build compiles in full.
LAUNCHER = $$(command -v ccache)
# Paths inside this checkout count relative to it, so that another clone (or
# build folder) of the same sources finds the same cache entries.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Every build names the same compiler, so that the Python package finds the
# objects of the C++ test build in the cache: ccache tells c++ from g++ by
# name, and pip would otherwise build with the compiler Python was built with.
CXX_PATH := $(shell command -v $(CXX))
COMPILER = $(if $(CXX_PATH),-DCMAKE_CXX_COMPILER=$(CXX_PATH))

# The C++ test files of memory and threads, the only ones built and run under
# the sanitizers (tests/README.md says why these).
SANITIZED_TESTS := threads/test_threads.cpp;base/test_memory_limit.cpp;plans/test_plans.cpp;adaptive/test_adaptive_fmm.cpp;core/test_solve_settings.cpp;core/test_kernel_eval.cpp;solvers/test_direct.cpp;linalg/test_gemm.cpp;linalg/test_block_product.cpp;solvers/test_gradients.cpp;interpolation/test_interpolation.cpp;operators/test_p2m_l2p.cpp;kernels/test_fast_inverse_distance.cpp;kernels/test_mutual_inverse_distance.cpp;grid/test_mutual_near_field.cpp;grid/test_box_order.cpp;plans/test_kept_blocks.cpp

.PHONY: demo docs stubs test test-cpp test-cpp-sanitized test-python test-install test-wheel test-aarch64 wheel install gtest ccache qemu

demo: $(VENV)/.installed
	$(PYTHON) examples/demo.py

test: test-cpp test-cpp-sanitized test-python test-install test-wheel docs

$(PYTHON):
	python3 -m venv $(VENV)

$(VENV)/.deps: requirements-dev.txt | $(PYTHON)
	$(PYTHON) -m pip install -q -r requirements-dev.txt
	touch $@

install: $(VENV)/.installed

# Reinstalls only when a file the package is built from changed since.
PACKAGE_SOURCES := CMakeLists.txt pyproject.toml $(wildcard src/*.hpp src/*/* binding/*.cpp binding/*.hpp \
                     binding/pyzorlo/*.py binding/pyzorlo/*.pyi binding/pyzorlo/py.typed)

$(VENV)/.installed: $(VENV)/.deps $(PACKAGE_SOURCES) | ccache
	$(PYTHON) -m pip install -q --no-build-isolation \
	  -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER) \
	  $(if $(CXX_PATH),-C cmake.define.CMAKE_CXX_COMPILER=$(CXX_PATH)) .
	touch $@

# Writes the type stubs binding/pyzorlo/_core.pyi from the installed module's
# table of solver types (tests/python/test_stubs.py checks them).
stubs: $(VENV)/.installed
	$(PYTHON) binding/stubs.py

gtest:
	@test -f /usr/include/gtest/gtest.h || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev)

# qemu-user runs the wheel's tests on emulated processors without AVX-512
# and without AVX, so that the vector paths this machine does not take are
# tested too.
qemu:
	@command -v qemu-x86_64 >/dev/null || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user)

# Optional: a machine where it cannot be installed builds without it.
ccache:
	@command -v ccache >/dev/null || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache) || \
	  echo "ccache not installed: each build compiles the library in full"

test-cpp: gtest ccache $(VENV)/.deps
	cmake -S . -B $(BUILD)/cpp -G Ninja -DZORLO_BUILD_TESTS=ON -DZORLO_BUILD_PYTHON=OFF \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER) $(COMPILER)
	cmake --build $(BUILD)/cpp
	cd $(BUILD)/cpp && ctest --output-on-failure -j2

# Any sanitizer report aborts the test that caused it.
test-cpp-sanitized: gtest ccache $(VENV)/.deps
	cmake -S . -B $(BUILD)/sanitized -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DZORLO_BUILD_TESTS=ON -DZORLO_BUILD_PYTHON=OFF -DZORLO_SANITIZE=ON \
	  -DZORLO_TEST_FILES="$(SANITIZED_TESTS)" -DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER) $(COMPILER)
	cmake --build $(BUILD)/sanitized
	cd $(BUILD)/sanitized && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2

# Tests marked serial time the interpreter lock and run alone, after the rest.
test-python: $(VENV)/.installed
	$(PYTHON) -m pytest tests/python -q -n 2 --dist loadgroup -m "not serial"
	$(PYTHON) -m pytest tests/python -q -p no:xdist -m serial

# Installs the C++ library into a fresh prefix, checks that the prefix holds
# nothing but the public headers, the library and the CMake package, and
# builds and runs the programs of examples/cpp against that prefix alone.
test-install: ccache $(VENV)/.deps
	cmake -S . -B $(BUILD)/install -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORLO_BUILD_PYTHON=OFF \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER) $(COMPILER)
	cmake --build $(BUILD)/install
	rm -rf $(BUILD)/installed
	cmake --install $(BUILD)/install --prefix $(BUILD)/installed
	! find $(BUILD)/installed -type f ! -path '*/include/zorlo/*.hpp' \
	  ! -name libzorlo.a ! -path '*/cmake/zorlo/zorlo*.cmake' | grep .
	cmake -S examples/cpp -B $(BUILD)/examples -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_PREFIX_PATH=$(abspath $(BUILD)/installed) $(COMPILER)
	cmake --build $(BUILD)/examples
	cd $(BUILD)/examples && ctest --output-on-failure

# The wheel is built from the same build folder as `make install` (no
# -march flags anywhere: the vector paths are chosen at run time), then
# auditwheel bundles what the manylinux policy does not allow and tags it.
WHEEL_DIR := $(BUILD)/wheel

wheel: $(VENV)/.deps | ccache
	rm -rf $(WHEEL_DIR)
	$(PYTHON) -m pip wheel -q --no-deps --no-build-isolation -w $(WHEEL_DIR)/raw \
	  -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER) \
	  $(if $(CXX_PATH),-C cmake.define.CMAKE_CXX_COMPILER=$(CXX_PATH)) .
	auditwheel repair -w $(WHEEL_DIR) $(WHEEL_DIR)/raw/pyzorlo-*.whl
	auditwheel show $(WHEEL_DIR)/pyzorlo-*manylinux*.whl

# Installs the wheel into a fresh virtual environment whose PATH reaches no
# compiler, and runs it there natively and on emulated processors.
test-wheel: wheel qemu $(VENV)/.installed
	ZORLO_WHEEL=$$(ls $(WHEEL_DIR)/pyzorlo-*manylinux*.whl) \
	  $(PYTHON) -m pytest tests/python/test_wheel.py -q -p no:xdist

# The library without the x86 vector paths (ZORLO_X86 unset), as the aarch64
# wheels build it, and its examples run on an emulated aarch64 processor: slow
# (minutes), so not part of `make test`.
AARCH64_CXX := aarch64-linux-gnu-g++
AARCH64 = -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_CXX_COMPILER=$(AARCH64_CXX)

test-aarch64: ccache
	cmake -S . -B $(BUILD)/aarch64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORLO_BUILD_PYTHON=OFF \
	  $(AARCH64) -DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER)
	cmake --build $(BUILD)/aarch64
	rm -rf $(BUILD)/aarch64-installed
	cmake --install $(BUILD)/aarch64 --prefix $(BUILD)/aarch64-installed
	cmake -S examples/cpp -B $(BUILD)/aarch64-examples -G Ninja -DCMAKE_BUILD_TYPE=Release $(AARCH64) \
	  -DCMAKE_PREFIX_PATH=$(abspath $(BUILD)/aarch64-installed) \
	  -DCMAKE_FIND_ROOT_PATH=$(abspath $(BUILD)/aarch64-installed) \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=qemu-aarch64;-L;/usr/aarch64-linux-gnu"
	cmake --build $(BUILD)/aarch64-examples
	cd $(BUILD)/aarch64-examples && ctest --output-on-failure

$(VENV)/.docs-deps: docs/requirements.txt | $(PYTHON)
	$(PYTHON) -m pip install -q -r docs/requirements.txt
	touch $@

docs: $(VENV)/.installed $(VENV)/.docs-deps
	rm -rf docs/auto_examples $(BUILD)/docs
	$(PYTHON) -m sphinx -W --keep-going -q -b html -d $(BUILD)/docs/doctrees docs $(BUILD)/docs/html
