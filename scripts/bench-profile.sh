#!/usr/bin/env bash
# Where a TFTP download's time goes (prints figures, asserts nothing): one
# boot of the driver's port or of the platform's virtio-net, one 16 MiB
# download, seen as the guest's program counter by image, as perf of the
# QEMU process, or as register accesses per TFTP block (bench_profile.py).
# RELEASE images as in bench-tftp.sh (BENCH_TARGET=DEBUG for DEBUG).
# Usage: bench-profile.sh ARCH driver|virtio guest|host|mmio|probe [OPTION...]
#   (options of bench_profile.py, such as --call-sites MetronomeDxe;
#   BENCH_CORES, the CPUs for QEMU, default 11-14)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 3 ] || { sed -n 's/^# Usage: //p' "$0" >&2; exit 2; }
target=${BENCH_TARGET:-RELEASE}
python3 "$repo/CorvalinthUndiPkg/Test/Firmware/bench_profile.py" --arch "$1" --side "$2" --what "$3" \
  --product-dir "$repo/build/edk2/Build/CorvalinthUndiPkg/${target}_GCC5" \
  --test-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/DEBUG_GCC5" \
  --snp-dir "$repo/build/edk2-test/Build/CorvalinthUndiTest/${target}_GCC5" \
  --log-dir "$repo/build/qemu" "${@:4}"
