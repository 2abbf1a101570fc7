# Everything a fresh Debian machine needs, in two commands: `make demo` and
# `make test`. `make check` adds the sanitizer build, a short soak, the
# gateway's armhf build with its tests under qemu-arm, and the Debian packages.
# `make bench` builds and runs the benchmarks; `make soak` and `make fuzz`
# are the long hard tests. Each builds by the presets of CMakePresets.json;
# JOBS sets how many compilers and tests run at once.
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export CTEST_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps deps-armhf deps-fuzz build test check asan armhf armhf-build packages package-test bench demo clean fuzz soak soak-check

# Each checks the installed packages and calls apt only for missing ones.
deps:
	scripts/install-deps.sh

deps-armhf:
	scripts/install-deps.sh armhf

deps-fuzz:
	scripts/install-deps.sh fuzz

build: deps
	cmake --preset default
	cmake --build --preset default

test: deps
	cmake --workflow --preset default

asan: deps
	cmake --workflow --preset asan

armhf-build: deps-armhf
	cmake --preset armhf
	cmake --build --preset armhf

armhf: deps-armhf
	cmake --workflow --preset armhf

# Every .deb into build/packages: the plug-in and the tools, each for armhf
# and amd64.
packages: deps deps-armhf
	scripts/build-packages.sh

package-test: packages
	ctest --preset packages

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

fuzz: deps-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) cmake --workflow --preset fuzz

# Benchmarks print figures against a floor measured in the same run; they
# never fail on a slow machine. Their own Release build in build/bench, then
# each program in turn, the end-to-end comparison last. BENCH_PROGRAMS keeps
# only the programs it names; BENCH_ARGS goes to each Google Benchmark
# program, e.g. BENCH_PROGRAMS=receive_bench BENCH_ARGS=--benchmark_filter=2500.
BENCH_PROGRAMS ?=
BENCH_ARGS ?=

bench: deps
	BENCH_PROGRAMS='$(BENCH_PROGRAMS)' BENCH_ARGS='$(BENCH_ARGS)' cmake --workflow --preset bench

demo: build
	scripts/demo.sh build/default

clean:
	rm -rf build
