# Cross build for the gateway: 32-bit ARM, hard-float, Debian's multiarch
# armhf libraries (scripts/install-deps.sh armhf installs all of it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UWB_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UWB_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UWB_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${UWB_TRIPLET})
# GCC's note that a parameter's passing changed in GCC 7.1 concerns objects
# built by older compilers; everything here comes from this one.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The multiarch packages (libcjson-dev:armhf, libgtest-dev:armhf) live in the
# host's own /usr, beside the amd64 ones: the root stays "/", and the
# architecture directory keeps the two apart.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_INCLUDE_PATH /usr/include/${UWB_TRIPLET})
set(CMAKE_LIBRARY_PATH /usr/lib/${UWB_TRIPLET})

# pkg-config must see only the armhf .pc files, never the amd64 ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UWB_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The cross toolchain's sysroot holds ld-linux-armhf.so.3, the C library and
# libstdc++ the binaries were linked against; libcjson.so.1 comes from the
# multiarch directory. The cross libc and the multiarch libc6:armhf are
# separate builds, so LD_LIBRARY_PATH names the sysroot first: the loader
# and the libc it loads must be the same build. -E sets it for the ARM
# program alone, not for qemu itself. Our own libraries come by RPATH.
find_program(UWB_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${UWB_QEMU_ARM} -L /usr/${UWB_TRIPLET}
  -E LD_LIBRARY_PATH=/usr/${UWB_TRIPLET}/lib:/usr/lib/${UWB_TRIPLET})
