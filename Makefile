# Everything a fresh Debian machine needs, in two commands: `make demo` and
# `make test`. `make check` adds the sanitizer build, the gateway's armhf
# build with its tests under qemu-arm, and the Debian packages.
JOBS ?= $(shell nproc)
PKG_BUILD := build/pkg

.PHONY: deps deps-armhf build test check asan armhf armhf-build packages package-test demo bench clean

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
# for amd64. The native side builds what the packages hold, not the suite.
packages: deps armhf-build
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUWB_PACKAGE_TESTS=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	cmake --build $(PKG_BUILD) --target uwb_packaged -j $(JOBS)
	rm -rf build/packages
	cd $(PKG_BUILD) && cpack
	cd build/armhf && cpack

package-test: packages
	ctest --test-dir $(PKG_BUILD) -L packages -j $(JOBS) --output-on-failure --no-tests=error

check: test asan armhf package-test

demo: build
	scripts/demo.sh build/default

# Figures, never a verdict: zebhost against a libcurl poller over loopback.
bench: deps
	bench/exchange_bench.sh build/bench

clean:
	rm -rf build
