#!/usr/bin/env bash
# The second generation beside the first, in the cache: the EDK II 2025.02 tree
# from trixie's `edk2` source package with Debian's patches and its BaseTools,
# and trixie's `ovmf` and `qemu-efi-aarch64` packages unpacked (not installed).
# Called by setup.sh; idempotent like it: each step leaves a stamp and is
# skipped when the stamp is present.
set -euo pipefail

. "$(dirname "$0")/apt-archive.sh"

CACHE=${TARN_CACHE:-$HOME/.cache/tarnundi}
EDK2_NEXT=$CACHE/edk2-2025.02
FIRMWARE_NEXT=$CACHE/firmware-trixie
mkdir -p "$CACHE"

if [ ! -f "$EDK2_NEXT/.tarn-fetched" ]; then
  work=$CACHE/src-2025.02
  rm -rf "$work" "$EDK2_NEXT"
  tree=$(apt_source edk2 "$work" trixie)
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
  mkdir -p "$FIRMWARE_NEXT"
  apt_archive "$work" deb trixie
  apt_download "$work/debs" ovmf qemu-efi-aarch64
  for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$FIRMWARE_NEXT"
  done
  rm -rf "$work"
  touch "$FIRMWARE_NEXT/.tarn-unpacked"
fi

echo "setup: ready ($EDK2_NEXT, $FIRMWARE_NEXT)"
