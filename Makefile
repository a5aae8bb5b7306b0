# Set-up, build, run and test. Every target installs the Debian packages it needs when missing.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

DEB_PACKAGES := cmake ninja-build g++ pkg-config libboost1.81-dev zlib1g-dev libidn2-dev \
                libgtest-dev libgmock-dev libbenchmark-dev curl iproute2 util-linux python3 \
                python3-websockets chromium

.PHONY: all deps build run test bench install clean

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
BENCH_PACKAGES := wrk nginx haproxy caddy python3-matplotlib
bench: EXTRA_PACKAGES += $(BENCH_PACKAGES)
bench: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target kodaru-launcher
	cmake -S bench -B $(BUILD)/bench -G Ninja
	cmake --build $(BUILD)/bench -j $(JOBS)
	BENCH_TOOLS=$(abspath $(BUILD))/bench BENCH_LAUNCHER=$(abspath $(BUILD))/kodaru-launcher \
	  /usr/bin/python3 bench/run.py

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
