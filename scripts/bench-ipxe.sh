#!/usr/bin/env bash
# Throughput benchmark (prints figures, asserts nothing): iPXE's fetch of the
# same 32 MiB file over TFTP and over HTTP, iPXE driving the driver's NII on the
# tarn10g port and the platform's own virtio-net, alternating on the project's
# QEMU, which runs on the cores kept for measurements, with the ratios.  The
# driver is the RELEASE image, as platforms load it (BENCH_TARGET=DEBUG for
# the DEBUG one).  X64 only (Debian builds iPXE for x86 only).
# Usage: bench-ipxe.sh [--bed virtual]   (BENCH_WARMUP rounds not counted,
# default 1, then BENCH_ROUNDS rounds, default 7, each side making
# BENCH_REPEAT fetches by each protocol in one boot, default 5; BENCH_CORES,
# the CPUs for QEMU, default 11-14, "all" for no pinning)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
target=${BENCH_TARGET:-RELEASE}
bash "$repo/scripts/setup-qemu.sh"
bash "$repo/scripts/setup-clients.sh"
bash "$repo/scripts/build-firmware.sh" -b "$target" X64
bash "$repo/scripts/build-test-firmware.sh" X64
python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_ipxe.py" \
  --product-dir "$repo/build/edk2/Build/CorvalinthUndiPkg/${target}_GCC5" \
  --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
  --log-dir "$repo/build/qemu" --rounds "${BENCH_ROUNDS:-7}" --warmup "${BENCH_WARMUP:-1}" \
  --repeat "${BENCH_REPEAT:-5}" "$@"
