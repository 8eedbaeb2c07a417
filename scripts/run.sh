#!/usr/bin/env bash
# The main job: build the driver images and boot X64 firmware in the project's
# QEMU with the controller as its PCI device and the driver loaded, showing
# DHCP, ping and a TFTP download through the driver's port in the UEFI Shell.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build-firmware.sh"
bash "$repo/scripts/build-test-firmware.sh" X64
mkdir -p "$repo/build/qemu"
python3 "$repo/CorvalinthUndiPkg/Test/Firmware/demo.py" --arch X64 \
  --product-dir "$repo/build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5" \
  --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
  --log "$repo/build/qemu/demo-X64.log"
