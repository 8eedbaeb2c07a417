#!/usr/bin/env bash
# Throughput benchmark (prints figures, asserts nothing): the same 16 MiB TFTP
# download through the driver on the tarn10g port and through the platform's
# own virtio-net driver, in boots of their own that alternate (or, with
# --one-boot, alternating within one boot with both NICs, which reads about
# 0.1 high for the driver) on the project's QEMU, which runs on the cores kept
# for measurements.  The driver is the RELEASE image, as platforms load it,
# and on AARCH64 so is EDK II's SnpDxe, which AAVMF lacks and the benchmark
# loads under the driver; BENCH_TARGET=DEBUG measures both DEBUG.
# Usage: bench-tftp.sh [--one-boot] [ARCH...]   (per architecture
# BENCH_WARMUP rounds not counted, default 1, then BENCH_ROUNDS rounds,
# default 7, in which each side makes BENCH_REPEAT downloads in a boot,
# default 3; BENCH_CORES, the CPUs for QEMU, default 11-14, "all" for no
# pinning)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mode=()
[ "${1:-}" != --one-boot ] || { mode=(--one-boot); shift; }
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(X64 AARCH64)
target=${BENCH_TARGET:-RELEASE}
bash "$repo/scripts/setup-qemu.sh"
bash "$repo/scripts/build-firmware.sh" -b "$target" "${archs[@]}"
bash "$repo/scripts/build-test-firmware.sh" "${archs[@]}"
if [[ " ${archs[*]} " == *" AARCH64 "* ]]; then
  (
    . "$repo/scripts/edk2-tree.sh"
    edk2_select 2022.11
    edk2_workspace "$repo/build/edk2-test"
    edk2_build "$WORKSPACE/build-SnpDxe-AARCH64-$target.log" "bench-tftp: SnpDxe AARCH64 $target" \
      -p CorvalinthUndiPkg/Test/CorvalinthUndiTest.dsc -m NetworkPkg/SnpDxe/SnpDxe.inf \
      -a AARCH64 -t GCC5 -b "$target"
  )
fi
for arch in "${archs[@]}"; do
  python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_tftp.py" --arch "$arch" \
    --product-dir "$repo/build/edk2/Build/CorvalinthUndiPkg/${target}_GCC5" \
    --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
    --snp-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/${target}_GCC5" \
    --log-dir "$repo/build/qemu" --rounds "${BENCH_ROUNDS:-7}" --warmup "${BENCH_WARMUP:-1}" \
    --repeat "${BENCH_REPEAT:-3}" "${mode[@]}"
done
