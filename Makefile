# Everything a fresh Debian machine needs, in two commands: `make demo` and
# `make test`. `make check` adds the sanitizer build, a short soak, the
# gateway's armhf build with its tests under qemu-arm, and the Debian packages.
# `make bench` builds and runs the benchmarks; `make soak` and `make fuzz`
# are the long hard tests.
JOBS ?= $(shell nproc)
PKG_BUILD := build/pkg

.PHONY: deps deps-armhf deps-fuzz build test check asan armhf armhf-build packages package-test bench demo clean fuzz soak soak-check

deps:
	scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

deps-armhf:
	scripts/install-deps.sh armhf

armhf-build: deps-armhf
	cmake --preset armhf
	cmake --build --preset armhf -j $(JOBS)

armhf: armhf-build
	ctest --preset armhf -j $(JOBS)

# Every .deb into build/packages: the plug-in for armhf and amd64, the tools
# for amd64.
packages: deps deps-armhf
	JOBS=$(JOBS) scripts/build-packages.sh

package-test: packages
	ctest --test-dir $(PKG_BUILD) -L packages -j $(JOBS) --output-on-failure --no-tests=error

# zebhost against uwb-sim with faults mixed, SOAK_EXCHANGES answers; `make
# check` runs a short one.
SOAK_EXCHANGES ?= 10000

soak: build
	SOAK_EXCHANGES=$(SOAK_EXCHANGES) build/default/bin/soak_run

soak-check: build
	SOAK_EXCHANGES=1000 build/default/bin/soak_run

check: test asan soak-check armhf package-test

# Both libFuzzer targets, each for FUZZ_SECONDS, from the seeds in
# fuzz/corpus; what they find to keep goes to build/fuzz/corpus, and a crash
# leaves its input in build/fuzz as crash-*.
FUZZ_SECONDS ?= 60
FUZZ_BUILD := build/fuzz

deps-fuzz:
	scripts/install-deps.sh fuzz

fuzz: deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUWB_BUILD_FUZZ=ON -DUWB_BUILD_TESTS=OFF -DUWB_BUILD_TOOLS=OFF
	cmake --build $(FUZZ_BUILD) --target fuzz_response fuzz_passes -j $(JOBS)
	for t in response passes; do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	  (cd $(FUZZ_BUILD) && bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	    -print_final_stats=1 corpus/$$t $(CURDIR)/fuzz/corpus/$$t) || exit 1; \
	done

# Benchmarks print figures against a floor measured in the same run; they
# never fail on a slow machine. Their own Release build, then each program of
# build/bench/bin in turn; the end-to-end comparison joins BENCH_PROGRAMS.
# BENCH_ARGS goes to every program, e.g. BENCH_ARGS=--benchmark_filter=2500.
BENCH_BUILD := build/bench
BENCH_PROGRAMS ?= receive_bench framing_bench position_bench
BENCH_ARGS ?=

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DUWB_BUILD_BENCH=ON -DUWB_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for program in $(BENCH_PROGRAMS); do \
	  echo "== $$program"; $(BENCH_BUILD)/bin/$$program $(BENCH_ARGS) || exit 1; \
	done
	@echo "== exchange_bench: zebhost against a libcurl poller over loopback, both against nginx"
	bench/exchange_bench.sh $(BENCH_BUILD)

demo: build
	scripts/demo.sh build/default

clean:
	rm -rf build
