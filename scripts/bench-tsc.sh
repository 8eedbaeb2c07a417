#!/usr/bin/env bash
# Measurement (prints figures, asserts nothing): the driver's own share of a
# TFTP download's time on the tarn10g port, X64, from the measurement build
# of the RELEASE driver (build-firmware.sh --tsc-accounting; never shipped),
# which splits the time stamp counter ticks inside its UNDI entry point into
# its PCI I/O calls, the caller's callbacks and its own, for the whole
# session and for the download alone (between two GET_STATEs that the test
# application UndiGetStateApp issues).
# QEMU runs on the cores kept for measurements.
# Usage: bench-tsc.sh   (BENCH_WARMUP rounds not counted, default 1, then
# BENCH_ROUNDS rounds, default 5; BENCH_CORES, the CPUs for QEMU, default
# 11-14, "all" for no pinning)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup-qemu.sh"
bash "$repo/scripts/build-firmware.sh" --tsc-accounting -b RELEASE X64
bash "$repo/scripts/build-test-firmware.sh" X64
python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_tsc.py" \
  --product-dir "$repo/build/edk2-tsc/Build/CorvalinthUndiPkg/RELEASE_GCC5" \
  --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
  --log-dir "$repo/build/qemu" --rounds "${BENCH_ROUNDS:-5}" --warmup "${BENCH_WARMUP:-1}"
