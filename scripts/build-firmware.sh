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
[ -f "$EDK2/.tarn-basetools" ] || bash "$repo/scripts/setup.sh"

export WORKSPACE=$repo/build/edk2$EDK2_SUFFIX$workspace_tag
export PACKAGES_PATH=$repo:$EDK2
export EDK_TOOLS_PATH=$EDK2/BaseTools
export GCC5_AARCH64_PREFIX=aarch64-linux-gnu-
mkdir -p "$WORKSPACE/Conf"
set +u
# edksetup.sh parses the positional parameters: give it none.
set --
# edksetup.sh copies the build configuration templates into $WORKSPACE/Conf.
. "$EDK2/edksetup.sh" >/dev/null
set -u

for arch in "${archs[@]}"; do
  for target in "${targets[@]}"; do
    log=$WORKSPACE/build-$arch-$target.log
    if ! build -p CorvalinthUndiPkg/CorvalinthUndiPkg.dsc -a "$arch" -t GCC5 -b "$target" "${defines[@]}" \
         -n "${TARN_JOBS:-$(nproc)}" >"$log" 2>&1; then
      grep -E 'error:|: error|^build.py|Error [0-9]|undefined reference' "$log" | head -n 40 >&2
      echo "build-firmware: $arch $target failed (log: $log)" >&2
      exit 1
    fi
    efi=$WORKSPACE/Build/CorvalinthUndiPkg/${target}_GCC5/$arch/TarnUndiDxe.efi
    printf 'build-firmware: EDK II %s %-7s %-7s %7d bytes  %s\n' "$release" "$arch" "$target" "$(stat -c %s "$efi")" "$efi"
  done
done
