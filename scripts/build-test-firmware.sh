#!/usr/bin/env bash
# Builds the test-only firmware pieces (CorvalinthUndiPkg/Test/CorvalinthUndiTest.dsc:
# VirtualControllerDxe, PxeMarkerApp, DriverHealthApp) for X64 and AARCH64,
# DEBUG, in a workspace of their own so that they never mix with the product
# build.  Usage: build-test-firmware.sh [ARCH...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${TARN_CACHE:-$HOME/.cache/tarnundi}
EDK2=$CACHE/edk2
[ -f "$EDK2/.tarn-basetools" ] || bash "$repo/scripts/setup.sh"

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(X64 AARCH64)

export WORKSPACE=$repo/build/edk2-test
export PACKAGES_PATH=$repo:$EDK2
export EDK_TOOLS_PATH=$EDK2/BaseTools
export GCC5_AARCH64_PREFIX=aarch64-linux-gnu-
mkdir -p "$WORKSPACE/Conf"
set +u
# edksetup.sh parses the positional parameters: give it none.
set --
. "$EDK2/edksetup.sh" >/dev/null
set -u

for arch in "${archs[@]}"; do
  log=$WORKSPACE/build-$arch.log
  if ! build -p CorvalinthUndiPkg/Test/CorvalinthUndiTest.dsc -a "$arch" -t GCC5 -b DEBUG \
       -n "$(nproc)" >"$log" 2>&1; then
    grep -E 'error:|: error|^build.py|Error [0-9]|undefined reference' "$log" | head -n 40 >&2
    echo "build-test-firmware: $arch failed (log: $log)" >&2
    exit 1
  fi
  out=$WORKSPACE/Build/CorvalinthUndiTest/DEBUG_GCC5/$arch
  for image in VirtualControllerDxe PxeMarkerApp DriverHealthApp; do
    printf 'build-test-firmware: %-7s %7d bytes  %s\n' "$arch" "$(stat -c %s "$out/$image.efi")" "$out/$image.efi"
  done
done
