#!/usr/bin/env bash
# Throughput benchmark (prints figures, asserts nothing): the same 16 MiB TFTP
# download through the driver on the tarn10g port and through the platform's
# own virtio-net driver, alternating on the project's QEMU.
# Usage: bench-tftp.sh [ARCH...]   (BENCH_ROUNDS rounds per architecture, default 3)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(X64 AARCH64)
bash "$repo/scripts/setup-qemu.sh"
bash "$repo/scripts/build-firmware.sh" -b DEBUG "${archs[@]}"
bash "$repo/scripts/build-test-firmware.sh" "${archs[@]}"
for arch in "${archs[@]}"; do
  python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_tftp.py" --arch "$arch" \
    --product-dir "$repo/build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5" \
    --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
    --log-dir "$repo/build/qemu" --rounds "${BENCH_ROUNDS:-3}"
done
