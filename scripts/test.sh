#!/usr/bin/env bash
# The whole test suite: unit and component tests in a normal and a sanitizer build,
# then the black-box tests of the four programs under the hardware simulator, then the
# cross build for the panel with its unit tests and the key-record utility under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -d tests/fuzz ]; then
  scripts/fuzz.sh
fi

if [ -d tests/blackbox ] && compgen -G "tests/blackbox/test_*.py" >/dev/null; then
  VELK_BUILD="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/blackbox
fi

# The daemon and the LED utilities make spidev and evdev requests that qemu-user does not emulate,
# so of the ARM programs only the key-record utility runs in the simulator.
scripts/build-armel.sh build-armel
cmake --build build-armel
ctest --test-dir build-armel --output-on-failure -j "$jobs"
VELK_BUILD="$PWD/build" VELK_PROGRAM_BUILD="$PWD/build-armel" VELK_EMULATOR=qemu-arm \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/blackbox/test_dump_input.py
