#!/usr/bin/env bash
# Measurement (prints figures, asserts nothing): the driver's own share of a
# TFTP download's time on the tarn10g port, X64, from the measurement build
# of the RELEASE driver whose UNDI entry point counts its time stamp counter
# ticks (build-firmware.sh --tsc-accounting; never shipped).
# Usage: bench-tsc.sh   (BENCH_ROUNDS rounds, default 3)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup-qemu.sh"
bash "$repo/scripts/build-firmware.sh" --tsc-accounting -b RELEASE X64
bash "$repo/scripts/build-test-firmware.sh" X64
python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_tsc.py" \
  --product-dir "$repo/build/edk2-tsc/Build/CorvalinthUndiPkg/RELEASE_GCC5" \
  --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
  --log-dir "$repo/build/qemu" --rounds "${BENCH_ROUNDS:-3}"
