#!/usr/bin/env bash
# Cross-builds the four programs for the panel (Debian armel), statically linked:
#   scripts/build-armel.sh [DIR] [cmake options...]     (DIR defaults to build-armel)
# The stripped programs land in DIR/bin. The target's libraries come from Debian's armel packages,
# downloaded once into DIR/debs with an apt state of DIR's own (the host's apt and dpkg
# configuration stay as they are) and unpacked into DIR/sysroot.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
dir=$(realpath -m "${1:-build-armel}")
shift $(($# > 0 ? 1 : 0))

programs=(velk-5827 velk-5827-btn-color velk-5827-dump-input velk-5827-led)
# libssl-dev only for the unit tests: the programs need no OpenSSL.
target_packages=(libevdev-dev libgtest-dev libgmock-dev libssl-dev)
header_only=(boost toml++ CLI kainjow)
sysroot=$dir/sysroot

download_packages() {
    local apt=$dir/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dir/debs"
    : >"$apt/status"
    local options=(-qq -o APT::Architecture=armel -o APT::Architectures::=armel
        -o Dir::State::Lists="$apt/lists" -o Dir::State::Status="$apt/status"
        -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
    apt-get "${options[@]}" update
    (cd "$dir/debs" && apt-get "${options[@]}" download "${target_packages[@]}")
}

make_sysroot() {
    local stamp=$sysroot/.packages
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${target_packages[*]}" ] && return
    local missing=0 p
    for p in "${target_packages[@]}"; do
        compgen -G "$dir/debs/${p}_*_armel.deb" >/dev/null || missing=1
    done
    ((missing == 0)) || download_packages
    rm -rf "$sysroot"
    mkdir -p "$sysroot/usr/include"
    for p in "${target_packages[@]}"; do
        dpkg -x "$(compgen -G "$dir/debs/${p}_*_armel.deb" | tail -n 1)" "$sysroot"
    done
    # Without the shared objects the libraries' pkg-config and CMake files link the archives.
    find "$sysroot" -name '*.so' -delete
    echo "${target_packages[*]}" >"$stamp"
}

# Header-only libraries are the host's, with CLI11's package file beside its headers.
link_header_only() {
    local h
    for h in "${header_only[@]}"; do
        ln -sfn "/usr/include/$h" "$sysroot/usr/include/$h"
    done
    mkdir -p "$sysroot/usr/share/cmake"
    ln -sfn /usr/share/cmake/CLI11 "$sysroot/usr/share/cmake/CLI11"
}

# The asset tool only writes sources, so it is built and run for the host.
host_asset_tool() {
    cmake -S "$repo" -B "$dir/host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$dir/host" --target embed_assets >/dev/null
}

make_sysroot
link_header_only
host_asset_tool
cmake -S "$repo" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-linux-gnueabi.cmake" \
    -DVELK_ARMEL_SYSROOT="$sysroot" \
    -DVELK_EMBED_ASSETS="$dir/host/embed_assets" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "$@" >/dev/null
cmake --build "$dir" --target "${programs[@]}"

mkdir -p "$dir/bin"
for p in "${programs[@]}"; do
    arm-linux-gnueabi-strip -o "$dir/bin/$p" "$dir/src/$p"
    printf '%-22s %9d bytes\n' "$p" "$(stat -c %s "$dir/bin/$p")"
done
