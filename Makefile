# Everything a fresh Debian machine needs, in two commands: `make demo` and
# `make test`. `make check` adds the sanitizer build, the gateway's armhf
# build with its tests under qemu-arm, and the Debian packages.
JOBS ?= $(shell nproc)
PKG_BUILD := build/pkg

.PHONY: deps deps-armhf build test check asan armhf armhf-build packages package-test demo clean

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

check: test asan armhf package-test

demo: build
	scripts/demo.sh build/default

clean:
	rm -rf build
