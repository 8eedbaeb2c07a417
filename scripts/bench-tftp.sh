#!/usr/bin/env bash
# Throughput benchmark (prints figures, asserts nothing): the same 16 MiB TFTP
# download through the driver on the virtual controller and through the
# platform's own virtio-net driver, back to back.  Usage: bench-tftp.sh [ARCH...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(X64 AARCH64)
bash "$repo/scripts/build-firmware.sh" -b DEBUG
bash "$repo/scripts/build-test-firmware.sh" "${archs[@]}"
for arch in "${archs[@]}"; do
  python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_tftp.py" --arch "$arch" \
    --product-dir "$repo/build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5" \
    --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
    --log-dir "$repo/build/qemu" --rounds "${BENCH_ROUNDS:-1}"
done
