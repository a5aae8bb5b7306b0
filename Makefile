# Set-up, build, run and test. Every target installs the Debian packages it needs when missing.
BUILD ?= build
JOBS ?= $(shell nproc)
comma := ,
CMAKE_FLAGS ?=

DEB_PACKAGES := cmake ninja-build g++ pkg-config libboost1.81-dev zlib1g-dev libidn2-dev \
                libunistring-dev libgtest-dev libgmock-dev curl iproute2 util-linux \
                python3 python3-websockets chromium

.PHONY: all deps build run test bench test-asan test-tsan fuzz soak install clean

all: build

deps:
	@missing=""; for p in $(DEB_PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "apt-get install -y$$missing"; \
	    (apt-get install -y $$missing || (apt-get update && apt-get install -y $$missing)); \
	  else echo "missing packages; run: sudo apt-get install -y$$missing"; exit 1; fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Runs the launcher in a scratch directory whose ./user-server is the demo server.
run: build
	rm -rf $(BUILD)/demo-run && mkdir -p $(BUILD)/demo-run
	ln -s ../examples/demo/demo-server $(BUILD)/demo-run/user-server
	cd $(BUILD)/demo-run && exec ../kodaru-launcher

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Side-by-side benchmarks against direct access, nginx, HAProxy and Caddy, in a private network
# namespace; writes bench/results/latest.{md,png,json}. BENCH_QUICK=1 for a short smoke run.
BENCH_PACKAGES := wrk nginx haproxy caddy python3-matplotlib libbenchmark-dev
bench: EXTRA_PACKAGES += $(BENCH_PACKAGES)
bench: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target kodaru-launcher
	cmake -S bench -B $(BUILD)/bench -G Ninja
	cmake --build $(BUILD)/bench -j $(JOBS)
	BENCH_TOOLS=$(abspath $(BUILD))/bench BENCH_LAUNCHER=$(abspath $(BUILD))/kodaru-launcher \
	  /usr/bin/python3 bench/run.py

# The suite under sanitizers, each in a build directory of its own. Every program of such a
# build (test binaries, the launcher, fixtures) writes its reports into <dir>/sanitizer-logs;
# a report fails the run even when the test that caused it passed. Warnings are the normal
# build's business: under sanitizers GCC reports false ones in Asio and libstdc++ (and Asio's
# fences trip TSan's), so these builds do not treat them as errors. -O1 -g1 keeps the builds
# quick and the traces readable. KODARU_TEST_TIME_SCALE stretches the tests' bounds against
# hangs by how much slower the sanitizer makes every program (tests/support/time_scale.hpp).
SAN_CTEST_TIMEOUT ?= 900
ASAN_TIME_SCALE ?= 3
TSAN_TIME_SCALE ?= 10
define sanitized_suite
	cmake -S . -B $(1) -G Ninja $(CMAKE_FLAGS) -DKODARU_SANITIZE=$(2) -DKODARU_WERROR=OFF \
	  -DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1 -fno-sanitize-recover=all $(4)"
	cmake --build $(1) -j $(JOBS)
	rm -rf $(1)/sanitizer-logs && mkdir -p $(1)/sanitizer-logs
	cd $(1) && status=0; KODARU_TEST_TIME_SCALE=$(3) ctest --output-on-failure -j $(JOBS) \
	  --timeout $(SAN_CTEST_TIMEOUT) || status=$$?; \
	  if [ -n "$$(ls -A sanitizer-logs)" ]; then \
	    for f in sanitizer-logs/*; do echo "==== $$f"; cat "$$f"; done; status=1; fi; \
	  exit $$status
endef

test-asan: deps
	$(call sanitized_suite,build-asan,address$(comma)undefined,$(ASAN_TIME_SCALE))

test-tsan: deps
	$(call sanitized_suite,build-tsan,thread,$(TSAN_TIME_SCALE))

# Fuzzing: a clang build of its own (the g++ build stays as it is), then each target of fuzz/
# for FUZZ_SECONDS, FUZZ_JOBS targets at a time. New inputs collect in <dir>/corpus (seeded
# from fuzz/corpus); a crash or broken property fails the run and is written to
# fuzz/crashes/<target>/, which the ordinary suite replays.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2
FUZZ_PACKAGES := clang libclang-rt-14-dev llvm-14
fuzz:
	$(MAKE) deps EXTRA_PACKAGES="$(FUZZ_PACKAGES)"
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKODARU_FUZZ=ON \
	  -DKODARU_TESTS=OFF -DKODARU_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run_all.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The soak: SOAK_REQUESTS requests through the real launcher, memory and descriptors checked.
SOAK_REQUESTS ?= 1000000
soak: build
	cd $(BUILD) && KODARU_SOAK=$(SOAK_REQUESTS) ./tests/e2e_tests \
	  --gtest_filter='Soak.*' --gtest_also_run_disabled_tests

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
