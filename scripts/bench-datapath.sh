#!/usr/bin/env bash
# Builds the data-path benchmark (optimised) and prints its figures: frames
# per second through the UNDI entry point against the controller model in
# loopback beside a plain copy, register accesses per frame, and, from
# callgrind, the driver's own instructions per frame for 64- and 1514-byte
# frames and per idle poll (GET_STATUS for transmitted buffers that finds
# none, RECEIVE that finds no frame: what the network stack keeps sending
# while the wire is quiet), leaving out the controller model, the host
# platform (PCI I/O and the caller's callbacks) and the frame copy; then the
# virtual time the driver-binding Start spends beyond the port reset's waits.
#
# The driver is compiled with -Os, the optimisation level of the firmware
# build (CMake's MinSizeRel; TARN_BENCH_BUILD_TYPE picks another), and
# with the options the RELEASE X64 firmware build compiles it with; the
# instructions are counted once as compiled and once linked with LTO across
# the driver's units, as the firmware links it.  The per-frame register
# accesses fence inline on X64, the same compiler barrier as the base
# library's MemoryFence there, which the firmware's LTO inlines too.
#
# Usage: scripts/bench-datapath.sh [FRAMES]   (default 200000; callgrind runs use FRAMES / 20)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARN_BENCH_BUILD:-$repo/build/bench}"
frames="${1:-200000}"
build_type="${TARN_BENCH_BUILD_TYPE:-MinSizeRel}"
cg_frames=$(( frames / 20 > 1000 ? frames / 20 : 1000 ))

command -v valgrind >/dev/null || { echo "bench-datapath: valgrind is needed" >&2; exit 1; }

# The driver's own code compiled as the firmware's RELEASE X64 build does it:
# without MMX and SSE, and with the compile options the driver's INF gives
# X64 code (its GCC CC_FLAGS lines for every architecture and for X64;
# TARN_BENCH_INF_OPTIONS=no leaves them out).
inf="$repo/CorvalinthUndiPkg/TarnUndiDxe/TarnUndiDxe.inf"
inf_options() {
  sed -nE 's/^[[:space:]]*GCC:(\*|RELEASE)_(\*|GCC5)_(\*|X64)_CC_FLAGS[[:space:]]*=(.*)$/\4/p' "$inf" | tr '\n' ' ' |
    sed -E 's/[[:space:]]+/ /g; s/^ //; s/ $//'
}
driver_options="-mno-mmx -mno-sse"
if [ "${TARN_BENCH_INF_OPTIONS:-yes}" != no ]; then
  driver_options+=" $(inf_options)"
fi

# configure DIR [CMAKE OPTION...]: a build tree of the benchmarks.
configure() {
  local dir=$1 extra=()
  shift
  mkdir -p "$dir"
  if ! grep -q "Test/Benchmark" "$repo/CMakeLists.txt"; then
    # Until the top level adds the benchmark directory, read its list file at
    # the end of the top-level directory's processing, once every target exists.
    printf 'cmake_language(DEFER DIRECTORY "%s" CALL include "%s")\n' \
      "$repo" "$repo/CorvalinthUndiPkg/Test/Benchmark/CMakeLists.txt" > "$dir/add-benchmark.cmake"
    extra+=("-DCMAKE_PROJECT_TarnUndi_INCLUDE=$dir/add-benchmark.cmake")
  fi
  cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE="$build_type" "-DTARN_DRIVER_CODE_OPTIONS=$driver_options" \
    "${extra[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"${TARN_JOBS:-$(nproc)}" --target tarn_datapath_bench tarn_start_bench >/dev/null
}

# count_instructions BENCH: the driver's own instructions per frame and per idle poll, from callgrind.
count_instructions() {
  local bench=$1 size out run
for size in 64 1514 idle; do
  out="$(dirname "$bench")/callgrind.$size.out"
  rm -f "$out" "$out".*
  run=(--size "$size")
  [ "$size" != idle ] || run=(--idle)
  valgrind --tool=callgrind --collect-atstart=no "--toggle-collect=UndiApiEntry*" \
    --callgrind-out-file="$out" "$bench" --callgrind "${run[@]}" --frames "$cg_frames" >/dev/null 2>&1
  # The client request dumps the measured loop as part 1.
  callgrind_annotate --inclusive=yes --threshold=100 "$out.1" 2>/dev/null | python3 -c '
import re, sys
size, frames = sys.argv[1], int(sys.argv[2])
what = "idle poll:       " if size == "idle" else "frame %4d bytes:" % int(size)
unit = "poll" if size == "idle" else "frame"
total = None
excluded = {"platform": 0, "copy": 0}
driver_self = {}
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+\S*?:(.*?) \[", line)
    if not m:
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
        continue
    cost, func = int(m.group(1).replace(",", "")), m.group(2)
    # The driver reaches the platform (and through it the model) only through
    # PCI I/O and the caller callbacks; the frame copy is CopyMem.
    if re.search(r"::(MemReadThunk|MemWriteThunk|MapThunk|UnmapThunk|FlushThunk)\(", func) or re.match(r"(BenchBlock|BenchDelay)\b", func.split("::")[-1]):
        excluded["platform"] += cost
    elif func == "CopyMem":
        excluded["copy"] += cost
if total is None:
    sys.exit("bench-datapath: no totals in the callgrind profile")
driver = total - excluded["platform"] - excluded["copy"]
print("%s %7.1f driver instructions per %s (all UNDI calls %.1f, of which PCI I/O, model and callbacks %.1f, CopyMem %.1f)"
      % (what, driver / frames, unit, total / frames, excluded["platform"] / frames, excluded["copy"] / frames))
' "$size" "$cg_frames"
  callgrind_annotate --inclusive=no --threshold=100 "$out.1" 2>/dev/null | python3 -c '
import re, sys
frames, unit = int(sys.argv[1]), sys.argv[2]
rows = []
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+\S*?:(.*?) \[(.*)\]", line)
    if not m:
        continue
    cost, func, obj = int(m.group(1).replace(",", "")), m.group(2), m.group(3)
    # DebugAssertEnabled is reached here only from CopyMem, which the total leaves out.
    if re.search(r"TarnModel::|TarnHost::|std::|operator |Bench|CopyMem|DebugAssertEnabled|below main|^main$|^0x", func) or ".so" in obj:
        continue
    rows.append((cost, func.replace("(anonymous namespace)::", "").split("(")[0]))
print("    own instructions per %s: " % unit + ", ".join("%s %.0f" % (name, cost / frames) for cost, name in sorted(rows, reverse=True)))
' "$cg_frames" "$([ "$size" = idle ] && echo poll || echo frame)"
done
}

configure "$build"
configure "$build-lto" -DTARN_DRIVER_LTO=ON
bench="$(find "$build" -type f -name tarn_datapath_bench -perm -u+x | head -n 1)"
lto_bench="$(find "$build-lto" -type f -name tarn_datapath_bench -perm -u+x | head -n 1)"
start_bench="$(find "$build" -type f -name tarn_start_bench -perm -u+x | head -n 1)"

echo "== $build_type build: $(grep -E "^CMAKE_CXX_FLAGS_${build_type^^}:" "$build/CMakeCache.txt" | cut -d= -f2-), the driver's code also $driver_options"
echo "== native run ($frames frames per size)"
"$bench" --frames "$frames"

echo "== callgrind, $build_type build ($cg_frames frames per size, $cg_frames idle polls; driver instructions exclude the model, the platform and CopyMem)"
count_instructions "$bench"
echo "== callgrind, $build_type build with link-time optimisation of the driver's units"
count_instructions "$lto_bench"

echo "== Start's own cost (virtual clock)"
"$start_bench"
