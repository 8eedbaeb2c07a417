#!/usr/bin/env bash
# The main job: build the driver images and boot X64 firmware in QEMU with the
# driver loaded, showing it in the UEFI Shell.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build-firmware.sh"
python3 "$repo/CorvalinthUndiPkg/Test/Firmware/demo.py" --arch X64 \
  --image "$repo/build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5/X64/TarnUndiDxe.efi" \
  --log "$repo/build/qemu/demo-X64.log"
