#!/usr/bin/env bash
# Builds the driver as the adapter ships it: the RELEASE images of both
# architectures, made shippable, compressed into one PCI option ROM.
#
#   build/rom<suffix>/<ARCH>/TarnUndiDxe.efi   the shipped images: GenFw's debug
#                                              directory (the build machine's path
#                                              of the .dll) zeroed, NX_COMPAT set
#                                              after the checks of peimage.py
#   build/rom<suffix>/TarnUndiDxe.rom          vendor 0x8088, devices 0x1001 and
#                                              0x2001, class 0x020000 on every
#                                              image, PCI 3.0 layout, compressed
#
# With --key and --cert (the integrator's Secure Boot signing key and its
# certificate) also the signed images, build/rom<suffix>/signed/<ARCH>/, and
# the signed ROM build/rom<suffix>/signed/TarnUndiDxe.rom.  An encrypted key is
# read by sbsign, which asks for its passphrase; --passin hands it over
# unattended instead, in openssl's notation (pass:..., env:VAR, file:PATH), and
# the key is then decrypted into a pipe, never onto the disk.
#
# Usage: build-rom.sh [--edk2 RELEASE] [--key KEY --cert CERT [--passin SOURCE]]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/edk2-tree.sh"

release=2022.11 key= cert= passin= sign=no
while [ $# -gt 0 ]; do
  case "$1" in
    --edk2) release=$2; shift 2 ;;
    --key) key=$2 sign=yes; shift 2 ;;
    --cert) cert=$2 sign=yes; shift 2 ;;
    --passin) passin=$2; shift 2 ;;
    *) echo "usage: build-rom.sh [--edk2 RELEASE] [--key KEY --cert CERT [--passin SOURCE]]" >&2; exit 2 ;;
  esac
done
if [ "$sign" = yes ] && { [ ! -r "$key" ] || [ ! -r "$cert" ]; }; then
  echo "build-rom: signing needs a readable --key and --cert (got '$key', '$cert')" >&2
  exit 2
fi
edk2_select "$release"

VENDOR=0x8088
DEVICES=(0x1001 0x2001)
CLASS=0x020000
ARCHS=(X64 AARCH64)
tools=$EDK2/BaseTools/Source/C/bin
built=$repo/build/edk2$EDK2_SUFFIX/Build/CorvalinthUndiPkg/RELEASE_GCC5
out=$repo/build/rom$EDK2_SUFFIX

bash "$repo/scripts/build-firmware.sh" --edk2 "$release" "${ARCHS[@]}" -b RELEASE >/dev/null

# make_rom ROM IMAGE...: every image compressed, each with the class code.
make_rom() {
  local rom=$1 image args=()
  shift
  for image in "$@"; do
    args+=(-l "$CLASS" -ec "$image")
  done
  "$tools/EfiRom" -f "$VENDOR" -i "${DEVICES[@]}" "${args[@]}" -o "$rom" >/dev/null
  printf 'build-rom: EDK II %s %7d bytes  %s\n' "$release" "$(stat -c %s "$rom")" "$rom"
}

rm -rf "$out"
images=()
for arch in "${ARCHS[@]}"; do
  mkdir -p "$out/$arch"
  image=$out/$arch/TarnUndiDxe.efi
  "$tools/GenFw" -z -o "$image" "$built/$arch/TarnUndiDxe.efi"
  # 2025.02's GenFw has set the bit already; the checks run either way.
  python3 "$repo/scripts/peimage.py" nx-compat "$image" >/dev/null
  images+=("$image")
done
python3 "$repo/scripts/peimage.py" check "${images[@]}" >/dev/null
make_rom "$out/TarnUndiDxe.rom" "${images[@]}"

[ "$sign" = yes ] || exit 0
command -v sbsign >/dev/null || { echo "build-rom: sbsign missing (Debian's sbsigntool; scripts/setup.sh installs it)" >&2; exit 1; }
signed=()
for arch in "${ARCHS[@]}"; do
  mkdir -p "$out/signed/$arch"
  image=$out/signed/$arch/TarnUndiDxe.efi
  if [ -n "$passin" ]; then
    sbsign --key <(openssl pkey -in "$key" -passin "$passin") --cert "$cert" \
      --output "$image" "$out/$arch/TarnUndiDxe.efi" 2>/dev/null
  else
    sbsign --key "$key" --cert "$cert" --output "$image" "$out/$arch/TarnUndiDxe.efi"
  fi
  sbverify --cert "$cert" "$image" >/dev/null
  signed+=("$image")
done
python3 "$repo/scripts/peimage.py" check --signed "${signed[@]}" >/dev/null
make_rom "$out/signed/TarnUndiDxe.rom" "${signed[@]}"
