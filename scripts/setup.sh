#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages, the EDK II
# 2022.11 tree from Debian's source package (with Debian's patches), BaseTools
# and the AArch64 LTO stub; then the EDK II 2025.02
# tree and trixie's firmware (setup-trixie.sh).  Idempotent: every step
# leaves a stamp in the cache and is skipped when its stamp is present.
set -euo pipefail

. "$(dirname "$0")/apt-archive.sh"

CACHE=${TARN_CACHE:-$HOME/.cache/tarnundi}
EDK2=$CACHE/edk2
mkdir -p "$CACHE"

PACKAGES=(build-essential uuid-dev python3 nasm acpica-tools dpkg-dev file
          gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
          qemu-system-x86 qemu-system-arm ovmf qemu-efi-aarch64
          mtools dosfstools imagemagick sbsigntool openssl unifont
          cmake libgtest-dev libgmock-dev googletest valgrind clang libclang-rt-14-dev)

apt_install_missing "${PACKAGES[@]}"

# The EDK II tree, fetched with apt's source client from the archive the machine
# already uses (the host comes from the machine's own sources file).
if [ ! -f "$EDK2/.tarn-fetched" ]; then
  work=$CACHE/src
  rm -rf "$work" "$EDK2"
  tree=$(apt_source edk2 "$work")
  mv "$tree" "$EDK2"
  rm -rf "$work"
  touch "$EDK2/.tarn-fetched"
fi

if [ ! -f "$EDK2/.tarn-basetools" ]; then
  make -C "$EDK2/BaseTools" -j"$(nproc)" >"$CACHE/basetools.log" 2>&1 \
    || { tail -n 40 "$CACHE/basetools.log" >&2; exit 1; }
  touch "$EDK2/.tarn-basetools"
fi

lto=$EDK2/ArmPkg/Library/GccLto/liblto-aarch64.a
if [ ! -f "$lto" ]; then
  aarch64-linux-gnu-gcc -c -fpic "$EDK2/ArmPkg/Library/GccLto/liblto-aarch64.s" -o "$lto"
fi

# Network clients the firmware scenarios boot over the port (iPXE, GRUB, Linux).
bash "$(dirname "$0")/setup-clients.sh"

# The project's QEMU with the controller as a PCI device (the firmware scenarios' test bed).
bash "$(dirname "$0")/setup-qemu.sh"

echo "setup: ready ($EDK2)"

# The second generation: EDK II 2025.02 and trixie's firmware.
bash "$(dirname "$0")/setup-trixie.sh"
