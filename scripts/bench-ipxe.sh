#!/usr/bin/env bash
# Throughput benchmark (prints figures, asserts nothing): iPXE's fetch of the
# same 32 MiB file over TFTP and over HTTP, iPXE driving the driver's NII on the
# tarn10g port and the platform's own virtio-net, alternating on the project's
# QEMU, with the ratios.  X64 only (Debian builds iPXE for x86 only).
# Usage: bench-ipxe.sh [--bed virtual]   (BENCH_ROUNDS rounds, default 3)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup-qemu.sh"
bash "$repo/scripts/setup-clients.sh"
bash "$repo/scripts/build-firmware.sh" -b DEBUG X64
bash "$repo/scripts/build-test-firmware.sh" X64
python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_ipxe.py" \
  --product-dir "$repo/build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5" \
  --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
  --log-dir "$repo/build/qemu" --rounds "${BENCH_ROUNDS:-3}" "$@"
