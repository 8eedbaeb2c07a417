#!/usr/bin/env bash
# Builds the project's QEMU: Debian's qemu source package (fetched with apt's
# source client from the archive the machine already uses) with the tarn10g
# device of CorvalinthUndiPkg/Test/QemuDevice and the controller model added,
# for x86_64 and aarch64 only, installed as $CACHE/qemu/<stamp>/qemu-system-*,
# where the stamp is a hash of everything of the repository that goes in.
# build/qemu-bin in the repository points at the binaries of its sources, so
# worktrees with different versions of the model each run their own.  The
# machine's own QEMU is never touched.
#
# Cached: the unpacked tree and its build stay in the cache; nothing is
# built when binaries of the same stamp exist, and a change rebuilds only
# what it touches.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/apt-archive.sh"
CACHE=${TARN_CACHE:-$HOME/.cache/tarnundi}
SRC=$CACHE/qemu-src
OUT=$CACHE/qemu
DEVICE=$repo/CorvalinthUndiPkg/Test/QemuDevice
MODEL=$repo/CorvalinthUndiPkg/Test/ControllerModel
JOBS=${TARN_QEMU_JOBS:-$(nproc)}

PACKAGES=(dpkg-dev meson ninja-build python3 pkg-config libglib2.0-dev libpixman-1-dev
          libslirp-dev libfdt-dev zlib1g-dev)

CONFIGURE=(--target-list=x86_64-softmmu,aarch64-softmmu
           --without-default-features --without-default-devices
           --with-devices-x86_64=tarn --with-devices-aarch64=tarn
           --enable-tcg --enable-slirp --enable-fdt=system --enable-vvfat
           --disable-docs --disable-tools --disable-werror
           --meson=/usr/bin/meson --extra-cxxflags=-std=gnu++17
           # Debian's source carries no firmware blobs; use those of Debian's packages.
           --firmwarepath=/usr/share/qemu:/usr/share/seabios:/usr/lib/ipxe/qemu)

# What the built binaries depend on from the repository: the files and their
# paths within it, so that every clone and worktree of the same sources has
# the same stamp and shares one build.
stamp_of_inputs() {
  {
    printf '%s\n' "${CONFIGURE[@]}"
    cat "$0"
    cd "$repo" && find "${DEVICE#"$repo"/}" "${MODEL#"$repo"/}" -maxdepth 1 -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \
         -o -name 'meson.build' -o -name 'Kconfig' -o -name '*.mak' \) -print0 | sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}

# One build at a time in the shared cache.
mkdir -p "$CACHE"
exec 9>"$CACHE/qemu.lock"
flock 9

stamp=$(stamp_of_inputs)
bin=$OUT/$stamp
link_worktree() {
  mkdir -p "$repo/build"
  ln -sfn "$bin" "$repo/build/qemu-bin"
}
if [ -x "$bin/qemu-system-x86_64" ] && [ -x "$bin/qemu-system-aarch64" ]; then
  # A build in use counts as new: the clean-up below keeps the newest.
  touch "$bin"
  link_worktree
  echo "setup: QEMU with tarn10g up to date ($bin)"
  exit 0
fi

apt_install_missing "${PACKAGES[@]}"

if [ ! -f "$SRC/.tarn-fetched" ]; then
  work=$CACHE/qemu-fetch
  rm -rf "$work" "$SRC"
  tree=$(apt_source qemu "$work")
  mv "$tree" "$SRC"
  rm -rf "$work"
  # The only change to QEMU's own files: one line each that takes in hw/tarn10g.
  echo "source tarn10g/Kconfig" >> "$SRC/hw/Kconfig"
  echo "subdir('tarn10g')" >> "$SRC/hw/meson.build"
  touch "$SRC/.tarn-fetched"
fi

# The device and the model beside it.  Unchanged files keep their times, so
# ninja recompiles only what changed.
copy_if_changed() {
  cmp -s "$1" "$2" 2>/dev/null || cp "$1" "$2"
}
dest=$SRC/hw/tarn10g
mkdir -p "$dest/model"
for file in "$DEVICE"/*.c "$DEVICE"/*.cpp "$DEVICE"/*.h "$DEVICE"/meson.build "$DEVICE"/Kconfig; do
  copy_if_changed "$file" "$dest/$(basename "$file")"
done
find "$dest/model" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) | while read -r file; do
  [ -f "$MODEL/$(basename "$file")" ] || rm "$file"
done
for file in "$MODEL"/*.cpp "$MODEL"/*.h; do
  copy_if_changed "$file" "$dest/model/$(basename "$file")"
done
(cd "$MODEL" && ls *.cpp | sed "s|^|model/|") > "$dest/model/sources.new"
copy_if_changed "$dest/model/sources.new" "$dest/model/sources.txt"
rm "$dest/model/sources.new"
for target in x86_64 aarch64; do
  cp -p "$DEVICE/devices-$target.mak" "$SRC/configs/devices/$target-softmmu/tarn.mak"
done

started=$(date +%s)
configured=$(printf '%s\n' "${CONFIGURE[@]}" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$SRC/build/.tarn-configured" 2>/dev/null)" != "$configured" ]; then
  rm -rf "$SRC/build"
  mkdir -p "$SRC/build"
  (cd "$SRC/build" && ../configure "${CONFIGURE[@]}" >"$CACHE/qemu-configure.log" 2>&1) \
    || { tail -n 40 "$CACHE/qemu-configure.log" >&2; exit 1; }
  echo "$configured" > "$SRC/build/.tarn-configured"
fi
ninja -C "$SRC/build" -j "$JOBS" qemu-system-x86_64 qemu-system-aarch64 >"$CACHE/qemu-build.log" 2>&1 \
  || { grep -E -A3 ': error' "$CACHE/qemu-build.log" | head -n 40 >&2; tail -n 5 "$CACHE/qemu-build.log" >&2; exit 1; }

mkdir -p "$bin.new"
for binary in qemu-system-x86_64 qemu-system-aarch64; do
  strip -o "$bin.new/$binary" "$SRC/build/$binary"
done
rm -rf "$bin"
mv "$bin.new" "$bin"
# Keep the eight newest builds (about 18 MB each); bin is the newest.
find "$OUT" -mindepth 1 -maxdepth 1 -type d -regextype egrep -regex '.*/[0-9a-f]{64}' -printf '%T@ %p\n' |
  sort -rn | tail -n +9 | cut -d' ' -f2 | xargs -r rm -rf
ln -sfn "$stamp" "$OUT/bin"
link_worktree
echo "setup: QEMU with tarn10g built in $(( $(date +%s) - started )) s ($bin, -j$JOBS)"
