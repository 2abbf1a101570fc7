# Everything a fresh Debian machine needs, in two commands: `make demo` and
# `make test`. `make check` adds the sanitizer build.
JOBS ?= $(shell nproc)

.PHONY: deps build test check asan demo clean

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

check: test asan

demo: build
	scripts/demo.sh build/default

clean:
	rm -rf build
