#!/usr/bin/env bash
# Fetches the network clients the firmware scenarios boot over the port: iPXE's
# snponly.efi, GRUB's network images, a Linux kernel and a static busybox for
# each architecture.  The packages come from the archive the machine already
# uses (apt-get download with the machine's own sources file and an apt state of
# our own) and are unpacked into the cache with dpkg-deb -x: nothing is
# installed on the machine.  Idempotent: a stamp per architecture.
#
# Afterwards $CACHE/clients/<arch>/ holds snponly.efi (X64 only), grubnet.efi,
# http.mod (GRUB's HTTP module, which the network image does not carry and
# loads from its prefix on the server), vmlinuz and busybox.
set -euo pipefail

. "$(dirname "$0")/apt-archive.sh"

CACHE=${TARN_CACHE:-$HOME/.cache/tarnundi}
CLIENTS=$CACHE/clients

# Debian architecture, GRUB's network image inside grub-efi-<arch>-bin.
declare -A DEB_ARCH=([X64]=amd64 [AARCH64]=arm64)
declare -A GRUB_DIR=([X64]=usr/lib/grub/x86_64-efi [AARCH64]=usr/lib/grub/arm64-efi)
declare -A GRUB_IMAGE=([X64]=monolithic/grubnetx64.efi [AARCH64]=monolithic/grubnetaa64.efi)

fetch_clients() {
  local arch=$1 deb=${DEB_ARCH[$1]}
  local out=$CLIENTS/$arch
  [ -f "$out/.tarn-fetched" ] && [ -f "$out/http.mod" ] && return 0
  local work=$CLIENTS/work-$deb
  rm -rf "$work" "$out"
  mkdir -p "$work/root" "$out"
  apt_archive "$work" deb "" "$deb"
  # The kernel metapackage names the versioned image package of the day.
  local kernel
  kernel=$(apt-cache "${APT_OPTS[@]}" depends "linux-image-$deb" |
           sed -n "s/^ *Depends: \(linux-image-[0-9][^ ]*-$deb\)$/\1/p" | head -n 1)
  [ -n "$kernel" ] || { echo "setup-clients: no kernel package for $deb" >&2; return 1; }
  local packages=("grub-efi-$deb-bin" busybox-static "$kernel")
  [ "$arch" = X64 ] && packages+=(ipxe)
  apt_download "$work/debs" "${packages[@]}"
  for package in "$work"/debs/*.deb; do
    dpkg-deb -x "$package" "$work/root"
  done
  cp "$work/root/${GRUB_DIR[$arch]}/${GRUB_IMAGE[$arch]}" "$out/grubnet.efi"
  cp "$work/root/${GRUB_DIR[$arch]}/http.mod" "$out/http.mod"
  cp "$work/root/bin/busybox" "$out/busybox"
  cp "$(ls "$work"/root/boot/vmlinuz-* | head -n 1)" "$out/vmlinuz"
  [ "$arch" = X64 ] && cp "$work/root/usr/lib/ipxe/snponly.efi" "$out/snponly.efi"
  rm -rf "$work"
  touch "$out/.tarn-fetched"
  echo "setup-clients: $arch: ${packages[*]}"
}

for arch in X64 AARCH64; do
  fetch_clients "$arch"
done
