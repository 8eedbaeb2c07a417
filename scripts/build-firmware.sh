#!/usr/bin/env bash
# Builds the driver images with EDK II's own build: every combination of
# architecture (X64, AARCH64) and target (DEBUG, RELEASE) given, by default all
# four, with the EDK II tree of the release given (default 2022.11) into
# build/edk2<suffix> (scripts/edk2-tree.sh).  --tsc-accounting makes the
# measurement build of the driver, whose UNDI entry point counts its time
# stamp counter ticks (X64), into build/edk2<suffix>-tsc.
# Usage: build-firmware.sh [--edk2 RELEASE] [--tsc-accounting] [ARCH...] [-b TARGET...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/edk2-tree.sh"

release=2022.11 archs=() targets=() defines=() workspace_tag=
while [ $# -gt 0 ]; do
  case "$1" in
    -b) targets+=("$2"); shift 2 ;;
    --edk2) release=$2; shift 2 ;;
    --tsc-accounting) defines+=(-D TSC_ACCOUNTING=TRUE); workspace_tag=-tsc; shift ;;
    *) archs+=("$1"); shift ;;
  esac
done
[ ${#archs[@]} -gt 0 ] || archs=(X64 AARCH64)
[ ${#targets[@]} -gt 0 ] || targets=(DEBUG RELEASE)
edk2_select "$release"
edk2_workspace "$repo/build/edk2$EDK2_SUFFIX$workspace_tag"

for arch in "${archs[@]}"; do
  for target in "${targets[@]}"; do
    edk2_build "$WORKSPACE/build-$arch-$target.log" "build-firmware: $arch $target" \
      -p CorvalinthUndiPkg/CorvalinthUndiPkg.dsc -a "$arch" -t GCC5 -b "$target" "${defines[@]}" || exit 1
    efi=$WORKSPACE/Build/CorvalinthUndiPkg/${target}_GCC5/$arch/TarnUndiDxe.efi
    printf 'build-firmware: EDK II %s %-7s %-7s %7d bytes  %s\n' "$release" "$arch" "$target" "$(stat -c %s "$efi")" "$efi"
  done
done
