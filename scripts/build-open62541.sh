#!/usr/bin/env bash
# Builds open62541, the OPC UA stack serve's [opcua] runs on, as a static
# library with mbedTLS for its encryption, from the upstream tarball Debian
# ships for trixie (Debian 12 has no package of it). The tarball is taken
# only once its SHA-256 matches the one in trixie's source index, and the
# index only once its own SHA-256 matches the Release file that gpgv has
# checked against Debian's archive keys: nothing comes from anywhere else.
# Built once per machine into a cache outside the clone, in a folder named
# by the version, the first digits of the tarball's SHA-256, of the build's
# options and the target, so a second run (or clone) reuses it.
# Prints the folder (include/, lib/, licenses/).
# Usage: scripts/build-open62541.sh TRIPLET [fuzz]
#   x86_64-linux-gnu, aarch64-linux-gnu or x86_64-w64-mingw32; "fuzz": with
#   clang, ASan, UBSan and libFuzzer's coverage, for the fuzz targets' tree
#   (x86_64-linux-gnu only)
# The cache: $BRIVANT_CACHE_DIR, else $XDG_CACHE_HOME/brivant, else
# ~/.cache/brivant.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

version=1.4.11.1
suite=trixie
triplet=${1:?usage: build-open62541.sh TRIPLET [fuzz]}
flavor=${2:-}
case $triplet in
x86_64-linux-gnu) toolchain= ; mbedtls_package=libmbedtls-dev ;;
aarch64-linux-gnu) toolchain=$BRIVANT_ROOT/cmake/linux-aarch64.cmake ; mbedtls_package=libmbedtls-dev:arm64 ;;
x86_64-w64-mingw32) toolchain=$BRIVANT_ROOT/cmake/mingw-w64-x86_64.cmake ; mbedtls_package= ;;
*) echo "build-open62541.sh: no target '$triplet'" >&2; exit 64 ;;
esac
cache=${BRIVANT_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/brivant}/third-party
mkdir -p "$cache"

# What serve needs and no more: the reduced namespace zero, no PubSub, no
# discovery server or multicast, no JSON, no node management by clients, no
# sanitizer forced into the library, warnings and worse logged. One thread
# (serve's OPC UA thread) uses the server, so no locks inside it.
options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
    -DUA_NAMESPACE_ZERO=REDUCED -DUA_ENABLE_PUBSUB=OFF -DUA_ENABLE_PUBSUB_INFORMATIONMODEL=OFF
    -DUA_ENABLE_DISCOVERY=OFF -DUA_ENABLE_DISCOVERY_MULTICAST=OFF -DUA_ENABLE_DEBUG_SANITIZER=OFF
    -DUA_LOGLEVEL=400 -DUA_ENABLE_ENCRYPTION=MBEDTLS -DUA_ENABLE_HISTORIZING=ON -DUA_MULTITHREADING=0
    -DUA_ENABLE_SUBSCRIPTIONS_EVENTS=OFF -DUA_ENABLE_JSON_ENCODING=OFF -DUA_ENABLE_NODEMANAGEMENT=OFF
    -DUA_ENABLE_DIAGNOSTICS=OFF -DUA_BUILD_EXAMPLES=OFF -DUA_BUILD_UNIT_TESTS=OFF
)

if [ -n "$mbedtls_package" ]; then
    need_packages "$mbedtls_package" >&2
    mbedtls_version=$(dpkg-query -W -f='${Version}' "$mbedtls_package")
    mbedtls_options=()
    [ "$triplet" = aarch64-linux-gnu ] && mbedtls_options=(
        -DMBEDTLS_FOLDER_LIBRARY=/usr/lib/aarch64-linux-gnu)
else
    # mingw-w64: mbedTLS built from Debian's source with the other
    # third-party libraries of brivant.exe.
    mbedtls_dir=$(bash "$BRIVANT_ROOT/scripts/build-third-party.sh" "$triplet" | grep '/mbedtls-')
    mbedtls_version=$(basename "$mbedtls_dir")
    # Named outright: a cross build finds nothing outside its root.
    mbedtls_options=(-DMBEDTLS_INCLUDE_DIRS="$mbedtls_dir/include" -DMBEDTLS_LIBRARY="$mbedtls_dir/lib/libmbedtls.a"
        -DMBEDX509_LIBRARY="$mbedtls_dir/lib/libmbedx509.a" -DMBEDCRYPTO_LIBRARY="$mbedtls_dir/lib/libmbedcrypto.a")
fi
[ -n "$toolchain" ] && options+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
if [ "$flavor" = fuzz ]; then
    [ "$triplet" = x86_64-linux-gnu ] || { echo "build-open62541.sh: fuzz is for x86_64-linux-gnu" >&2; exit 64; }
    # The decoding the fuzz targets drive is the stack's own: it is
    # instrumented as they are.
    options+=(-DCMAKE_C_COMPILER=clang -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -g1")
    triplet_name=$triplet-fuzz
fi
triplet_name=${triplet_name:-$triplet}

# Stages that run at once build it once: the second waits for the first.
exec 9>"$cache/.open62541-$triplet_name.lock"
flock 9
options_sha=$(printf '%s\n' "${options[@]}" "mbedtls $mbedtls_version" | sha256sum | cut -c1-12)
found=$(find "$cache" -maxdepth 2 -path "*/open62541-$version-*-$options_sha-$triplet_name/.built" 2>/dev/null | head -n1)
if [ -n "$found" ]; then
    dirname "$found"
    exit 0
fi

need_packages gpgv xz-utils curl python3 cmake ninja-build >&2
# The mirror apt already uses for Debian.
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\/debian\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fetch() {
    curl -fsS --retry 3 -o "$2" "$1" || { echo "cannot fetch $1" >&2; return 1; }
}
fetch "$mirror/dists/$suite/InRelease" "$work/InRelease"
gpgv --keyring /usr/share/keyrings/debian-archive-keyring.gpg --output "$work/Release" \
    "$work/InRelease" 2>"$work/gpgv.log" || {
    cat "$work/gpgv.log" >&2
    echo "the $suite Release file's signature does not check out" >&2
    exit 1
}
index_sha=$(awk '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 }
    s && $3 == "main/source/Sources.xz" { print $1 }' "$work/Release")
[ -n "$index_sha" ] || { echo "the $suite Release file lists no source index" >&2; exit 1; }
fetch "$mirror/dists/$suite/main/source/Sources.xz" "$work/Sources.xz"
echo "$index_sha  $work/Sources.xz" | sha256sum -c --quiet - >&2 ||
    { echo "the $suite source index does not match its Release file" >&2; exit 1; }
tarball=open62541_$version.orig.tar.gz
# The tarball's SHA-256 in the stanza of any Debian revision of $version.
tar_sha=$(xz -dc "$work/Sources.xz" | awk -v pkg=open62541 -v want="$version" -v file="$tarball" '
    /^Package:/ { keep = ($2 == pkg) }
    keep && /^Version:/ { v = $2; sub(/^[0-9]+:/, "", v); sub(/-[^-]*$/, "", v); keep = (v == want) }
    keep && /^Checksums-Sha256:/ { sums = 1; next }
    keep && sums && /^ / { if ($3 == file) print $1; next }
    { sums = 0 }' | head -n1)
[ -n "$tar_sha" ] || { echo "the $suite source index has no open62541 $version" >&2; exit 1; }
out=$cache/open62541-$version-${tar_sha:0:12}-$options_sha-$triplet_name
fetch "$mirror/pool/main/o/open62541/$tarball" "$work/$tarball"
echo "$tar_sha  $work/$tarball" | sha256sum -c --quiet - >&2 ||
    { echo "$tarball does not match the $suite source index" >&2; exit 1; }

echo "building open62541 $version for $triplet_name into $out (once)" >&2
started=$(date +%s)
tar -xzf "$work/$tarball" -C "$work"
src=$work/open62541-$version
rm -rf "$out"
# Its warnings go to a log, shown only if the build fails.
(cmake -S "$src" -B "$work/build" -G Ninja "${options[@]}" "${mbedtls_options[@]}" \
    -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_INSTALL_LIBDIR=lib &&
    cmake --build "$work/build" -j "$BRIVANT_JOBS" && cmake --install "$work/build") >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    exit 1
}
# Only the library and its headers are kept.
rm -rf "$out/share" "$out/lib/cmake" "$out/lib/pkgconfig"
mkdir -p "$out/licenses"
cp "$src/LICENSE" "$out/licenses/open62541-LICENSE.txt"
echo "open62541 $version, SHA-256 $tar_sha, mbedTLS $mbedtls_version" >"$out/SOURCE"
touch "$out/.built"
echo "installed: open62541 $version for $triplet_name, built from Debian's $suite tarball ($(( $(date +%s) - started )) s)" >&2
echo "$out"
