# Entry points: `make` builds and stages, `make test` builds and runs every
# test, `make demo` runs the example session against a temporary store,
# `make package` makes the .deb and the .tar.gz in $(BUILD)/packages/.
BUILD     ?= build
JOBS      ?= $(shell nproc)
PYTHON    := /usr/bin/python3
CMAKE_ARGS ?=

DEB_PACKAGES := cmake g++ make swig python3-dev python3-pytest libgtest-dev \
                libbenchmark-dev libsqlite3-dev libssl-dev nlohmann-json3-dev \
                clang libclang-rt-14-dev valgrind strace dpkg-dev file \
                python3-mypy python3-tqdm libcli11-dev help2man \
                libpq-dev libcurl4-openssl-dev python3-venv python3-build \
                python3-setuptools python3-wheel git \
                libunistring-dev
# What `make test-fresh` needs on the host itself.
FRESH_PACKAGES := mmdebstrap

.PHONY: all build deps test test-cpp test-python demo bench clean \
        test-asan test-tsan format package test-interpreters \
        test-remote test-cluster test-net demo-remote bench-remote bench-net \
        bench-scale bench-scale-pooler test-fresh

all: build

deps:
	@bash tools/install-deps.sh $(DEB_PACKAGES)

build: deps
	@cmake -S . -B $(BUILD) -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	@bash tools/run-tests.sh $(BUILD)

demo: build
	@bash tools/run-demo.sh $(BUILD)

# Builds for every CPython 3.8 to 3.13 on the machine and runs the demo with each.
test-interpreters: deps
	@bash tools/test-interpreters.sh

package: build
	@cmake --build $(BUILD) --target package

bench: build
	@bash tools/run-bench.sh $(BUILD)

# The remote backend against throwaway PostgreSQL and Ceph engines (root).
test-remote: build
	@bash tools/remote/run-remote-tests.sh $(BUILD)

# Fault tests on the multi-node engines: Patroni, PgBouncer, HAProxy, Ceph
# with four OSDs and two gateways (root; see docs/remote.md).
test-cluster: build
	@bash tools/remote/cluster/run-cluster-tests.sh $(BUILD)

# Desktops and engines in network namespaces, over a wire with delay, with
# partitions (root; see docs/network.md).
test-net: build
	@bash tools/remote/net/run-net-tests.sh $(BUILD)

demo-remote: build
	@bash tools/remote/with-engines.sh bash tools/remote/run-demo-remote.sh $(BUILD)

bench-remote: build
	@bash tools/run-bench.sh $(BUILD) --remote

bench-net: build
	@bash tools/remote/net/run-net-bench.sh $(BUILD)

# Many desktops against throwaway engines (root; see docs/scaling.md).
SCALE_MAX_CONNECTIONS ?= 1200
bench-scale: build
	@PG_MAX_CONNECTIONS=$(SCALE_MAX_CONNECTIONS) bash tools/remote/with-engines.sh \
	  /usr/bin/python3 bench/bench_scale.py $(BUILD)

# The same desktops through PgBouncer on the multi-node engines (root).
bench-scale-pooler: build
	@bash tools/remote/cluster/with-cluster.sh /usr/bin/python3 bench/bench_scale.py $(BUILD)

# make test in a fresh minimal Debian 12 root, then the .deb installed into
# another (root; see tools/test-fresh.sh).
test-fresh:
	@bash tools/test-fresh.sh $(FRESH_PACKAGES)

test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_ARGS="-DPCM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

test-tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_ARGS="-DPCM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-py build-interp dist *.egg-info
