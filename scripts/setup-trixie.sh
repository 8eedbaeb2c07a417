#!/usr/bin/env bash
# The second generation beside the first, in the cache: the EDK II 2025.02 tree
# from trixie's `edk2` source package with Debian's patches and its BaseTools,
# and trixie's `ovmf` and `qemu-efi-aarch64` packages unpacked (not installed).
# Called by setup.sh; idempotent like it: each step leaves a stamp and is
# skipped when the stamp is present.
set -euo pipefail

CACHE=${TARN_CACHE:-$HOME/.cache/tarnundi}
EDK2_NEXT=$CACHE/edk2-2025.02
FIRMWARE_NEXT=$CACHE/firmware-trixie
mkdir -p "$CACHE"

# A sources file for trixie made from the machine's own (so no archive host is
# written anywhere): the bookworm suites renamed, of the given type.
trixie_sources() {
  sed -e "s/^Types: deb\$/Types: $1/" -e '/^Suites:/s/bookworm/trixie/g' \
    /etc/apt/sources.list.d/debian.sources
}

apt_options() {
  echo "-o Dir::Etc::sourcelist=$1/trixie.sources -o Dir::Etc::sourceparts=- -o Dir::State::Lists=$1/lists"
}

# Unpacks the upstream tarball and Debian's folder into it and applies
# debian/patches/series in order, as dpkg-source would.
unpack_source() {
  local work=$1 orig debian tree
  orig=$(ls "$work"/edk2_*.orig.tar.xz)
  debian=$(ls "$work"/edk2_*.debian.tar.xz)
  tar -xf "$orig" -C "$work"
  tree=$(find "$work" -maxdepth 1 -type d -name 'edk2-*' | head -n 1)
  [ -n "$tree" ] || { echo "setup: $orig holds no edk2 tree" >&2; return 1; }
  tar -xf "$debian" -C "$tree"
  while read -r patch options; do
    case "$patch" in ''|'#'*) continue ;; esac
    patch -d "$tree" -p1 -s ${options:-} < "$tree/debian/patches/$patch"
  done < "$tree/debian/patches/series"
}

if [ ! -f "$EDK2_NEXT/.tarn-fetched" ]; then
  work=$CACHE/src-2025.02
  rm -rf "$work" "$EDK2_NEXT"
  mkdir -p "$work/lists/partial"
  trixie_sources deb-src > "$work/trixie.sources"
  read -ra opts <<< "$(apt_options "$work")"
  apt-get "${opts[@]}" update -qq
  # The archive may no longer carry the .dsc of the version its index names
  # while both tarballs are still there: then unpack and patch by hand.
  if (cd "$work" && apt-get "${opts[@]}" source -qq edk2 >/dev/null 2>"$work/source.log"); then
    :
  else
    ls "$work"/edk2_*.orig.tar.xz "$work"/edk2_*.debian.tar.xz >/dev/null 2>&1 \
      || { cat "$work/source.log" >&2; exit 1; }
    unpack_source "$work"
  fi
  tree=$(find "$work" -maxdepth 1 -type d -name 'edk2-*' | head -n 1)
  [ -n "$tree" ] || { echo "setup: edk2 2025.02 source not unpacked" >&2; exit 1; }
  mv "$tree" "$EDK2_NEXT"
  rm -rf "$work"
  touch "$EDK2_NEXT/.tarn-fetched"
fi

if [ ! -f "$EDK2_NEXT/.tarn-basetools" ]; then
  make -C "$EDK2_NEXT/BaseTools" -j"$(nproc)" >"$CACHE/basetools-2025.02.log" 2>&1 \
    || { tail -n 40 "$CACHE/basetools-2025.02.log" >&2; exit 1; }
  touch "$EDK2_NEXT/.tarn-basetools"
fi

lto=$EDK2_NEXT/BaseTools/Bin/GccLto/liblto-aarch64.a
if [ ! -f "$lto" ]; then
  aarch64-linux-gnu-gcc -c -fpic "${lto%.a}.s" -o "$lto"
fi

if [ ! -f "$FIRMWARE_NEXT/.tarn-unpacked" ]; then
  work=$CACHE/debs-trixie
  rm -rf "$work" "$FIRMWARE_NEXT"
  mkdir -p "$work/lists/partial" "$FIRMWARE_NEXT"
  trixie_sources deb > "$work/trixie.sources"
  read -ra opts <<< "$(apt_options "$work")"
  apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" download -qq ovmf qemu-efi-aarch64 2>"$work/download.log") \
    || { cat "$work/download.log" >&2; exit 1; }
  for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$FIRMWARE_NEXT"
  done
  rm -rf "$work"
  touch "$FIRMWARE_NEXT/.tarn-unpacked"
fi

echo "setup: ready ($EDK2_NEXT, $FIRMWARE_NEXT)"
