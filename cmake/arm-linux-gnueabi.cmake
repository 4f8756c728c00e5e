# Cross-builds static programs for the panel (Debian armel: ARMv5TE, soft float) with Debian's
# g++-arm-linux-gnueabi. The compiler brings the C and C++ libraries; VELK_ARMEL_SYSROOT holds the
# other target libraries, unpacked from Debian's armel packages, and links to the host's header-only
# libraries (scripts/build-armel.sh lays it out).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_ASM_COMPILER arm-linux-gnueabi-gcc)

if(NOT VELK_ARMEL_SYSROOT)
  message(FATAL_ERROR "Set VELK_ARMEL_SYSROOT to the unpacked armel libraries (scripts/build-armel.sh)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELK_ARMEL_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${VELK_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VELK_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VELK_ARMEL_SYSROOT})

# The headers go after the compiler's own C and C++ headers, so nothing there is shadowed. Each
# function and object in its own section lets the linker drop what no program uses. -Wno-psabi:
# GCC notes on every std::vector of larger elements that GCC 7.1 changed how it passes them.
set(flags "-idirafter ${VELK_ARMEL_SYSROOT}/usr/include -idirafter ${VELK_ARMEL_SYSROOT}/usr/include/arm-linux-gnueabi")
string(APPEND flags " -ffunction-sections -fdata-sections -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
# A static program runs without the target's C library, and under qemu-arm, which cannot run
# dynamically linked threaded programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# ARMv5 has no atomic instructions: atomics the kernel's user helpers do not cover are in libatomic.
set(CMAKE_CXX_STANDARD_LIBRARIES -latomic)
