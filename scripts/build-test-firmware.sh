#!/usr/bin/env bash
# Builds the test-only firmware pieces (CorvalinthUndiPkg/Test/CorvalinthUndiTest.dsc:
# VirtualControllerDxe, PxeMarkerApp, DriverHealthApp, FileDigestApp,
# UndiGetStateApp, CjkSetupDxe, NetProbeDxe) for X64 and AARCH64,
# DEBUG, with the EDK II tree of the release given (default 2022.11), in a
# workspace of their own (build/edk2-test<suffix>) so that they never mix with
# the product build.  With --shell also the tree's UEFI Shell and its tftp
# command, for firmware that has no shell of its own.
# Usage: build-test-firmware.sh [--edk2 RELEASE] [--shell] [ARCH...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/edk2-tree.sh"

release=2022.11 shell=no archs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --edk2) release=$2; shift 2 ;;
    --shell) shell=yes; shift ;;
    *) archs+=("$1"); shift ;;
  esac
done
[ ${#archs[@]} -gt 0 ] || archs=(X64 AARCH64)
edk2_select "$release"
edk2_workspace "$repo/build/edk2-test$EDK2_SUFFIX"

# The setup page's Japanese and Chinese characters, from Debian's GNU Unifont.
python3 "$repo/scripts/make-cjk-glyphs.py" "$repo/CorvalinthUndiPkg/TarnUndiDxe/TarnUndiDxeStrings.uni" \
  "$repo/CorvalinthUndiPkg/Test/CjkSetupDxe/CjkGlyphs.h" /usr/share/unifont/unifont_jp.hex /usr/share/unifont/unifont.hex

for arch in "${archs[@]}"; do
  edk2_build "$WORKSPACE/build-$arch.log" "build-test-firmware: $arch" \
    -p CorvalinthUndiPkg/Test/CorvalinthUndiTest.dsc -a "$arch" -t GCC5 -b DEBUG || exit 1
  out=$WORKSPACE/Build/CorvalinthUndiTest/DEBUG_GCC5/$arch
  for image in VirtualControllerDxe PxeMarkerApp DriverHealthApp FileDigestApp UndiGetStateApp CjkSetupDxe NetProbeDxe; do
    printf 'build-test-firmware: EDK II %s %-7s %7d bytes  %s\n' "$release" "$arch" "$(stat -c %s "$out/$image.efi")" "$out/$image.efi"
  done
done

[ "$shell" = yes ] || exit 0
for arch in "${archs[@]}"; do
  for module in Application/Shell/Shell.inf DynamicCommand/TftpDynamicCommand/TftpDynamicCommand.inf; do
    edk2_build "$WORKSPACE/build-shell-$arch-$(basename "$module" .inf).log" "build-test-firmware: $module $arch" \
      -p ShellPkg/ShellPkg.dsc -m "ShellPkg/$module" -a "$arch" -t GCC5 -b RELEASE || exit 1
  done
  out=$WORKSPACE/Build/Shell/RELEASE_GCC5/$arch
  # ShellPkg.dsc builds the shell twice and names each image after its
  # FILE_GUID; the one of Shell.inf's own GUID is the shell the platforms ship.
  guid=$(sed -n 's/^ *FILE_GUID *= *\([-0-9A-Fa-f]*\).*/\1/p' "$EDK2/ShellPkg/Application/Shell/Shell.inf")
  cp "$out/Shell_$guid.efi" "$out/Shell.efi"
  for image in Shell tftpDynamicCommand; do
    printf 'build-test-firmware: EDK II %s %-7s %7d bytes  %s\n' "$release" "$arch" "$(stat -c %s "$out/$image.efi")" "$out/$image.efi"
  done
done
