#!/usr/bin/env bash
# The test command: builds the PE32+ images for both architectures with both
# EDK II releases (2022.11 and 2025.02), runs the host test suites (CTest) and
# the firmware tests in QEMU on bookworm's and trixie's firmware, and ends with
# one line "N passed, N failed" counting every check and host test.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
finish() { echo; echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

bash "$repo/scripts/setup.sh" || { fail "setup"; finish; }
. "$repo/scripts/edk2-tree.sh"

for release in "${EDK2_RELEASES[@]}"; do
  edk2_select "$release"
  if bash "$repo/scripts/build-firmware.sh" --edk2 "$release"; then
    out=$repo/build/edk2$EDK2_SUFFIX/Build/CorvalinthUndiPkg
    for target in DEBUG RELEASE; do
      for pair in "X64:x86-64" "AARCH64:Aarch64"; do
        arch=${pair%%:*} machine=${pair#*:}
        what=$(file -b "$out/${target}_GCC5/$arch/TarnUndiDxe.efi")
        case "$what" in
          *"PE32+ executable (EFI boot service driver) $machine"*) pass "image EDK II $release $arch $target: $what" ;;
          *) fail "image EDK II $release $arch $target: $what" ;;
        esac
      done
    done
  else
    fail "firmware build with EDK II $release"
  fi
done

# The option ROM as the adapter ships it, for each EDK II release, unsigned and
# signed with Debian's snakeoil test key (trixie's ovmf package; its passphrase
# is in that package's README): read back by check-rom.py, which also checks
# `EfiRom -d`, and the headers of every shipped image read by peimage.py.
if python3 "$repo/scripts/test_peimage.py" >"$repo/build/test-peimage.log" 2>&1; then
  pass "peimage.py sets NX_COMPAT only on compliant images and finds each fault"
else
  cat "$repo/build/test-peimage.log"
  fail "peimage.py (log: build/test-peimage.log)"
fi
snakeoil=${TARN_CACHE:-$HOME/.cache/tarnundi}/firmware-trixie/usr/share/ovmf/PkKek-1-snakeoil
for release in "${EDK2_RELEASES[@]}"; do
  edk2_select "$release"
  rom=$repo/build/rom$EDK2_SUFFIX
  if bash "$repo/scripts/build-rom.sh" --edk2 "$release" \
       --key "$snakeoil.key" --cert "$snakeoil.pem" --passin pass:snakeoil; then
    for variant in "" signed/; do
      report=$rom/${variant}check-rom.txt
      if python3 "$repo/scripts/check-rom.py" --tools "$EDK2/BaseTools/Source/C/bin" \
           "$rom/${variant}TarnUndiDxe.rom" X64="$rom/${variant}X64/TarnUndiDxe.efi" \
           AARCH64="$rom/${variant}AARCH64/TarnUndiDxe.efi" >"$report" 2>&1; then
        pass "option ROM EDK II $release: $(tail -n 1 "$report")"
      else
        grep -E 'FAULT|rror' "$report"
        fail "option ROM EDK II $release: $(tail -n 1 "$report")"
      fi
      # The dump once in full; the others stay in their reports.
      if [ "$release$variant" = "${EDK2_RELEASES[0]}" ]; then grep -v '^/' "$report"; fi
    done
    for image in "$rom"/*/TarnUndiDxe.efi "$rom"/signed/*/TarnUndiDxe.efi; do
      signed=(); case "$image" in */signed/*) signed=(--signed) ;; esac
      if line=$(python3 "$repo/scripts/peimage.py" check "${signed[@]}" "$image" 2>&1); then
        pass "image headers: $line"
      else
        fail "image headers: $line"
      fi
    done
  else
    fail "option ROM build with EDK II $release"
  fi
done

# host_suite <label> <log name> <cmake option...>: configures and builds one
# host build in build/<log name> with the options given, runs its CTest suite
# (a sanitizer report fails the test it happens in) and counts every test;
# the logs are build/<log name>-configure.log, -build.log and -test.log.
host_suite() {
  local label=$1 name=$2
  shift 2
  local dir=$repo/build/$name log=$repo/build/$name
  if cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >"$log-configure.log" 2>&1 &&
     cmake --build "$dir" -j "$(nproc)" >"$log-build.log" 2>&1; then
    LSAN_OPTIONS=suppressions=$repo/scripts/lsan-suppressions.txt:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure >"$log-test.log" 2>&1
    local summary
    summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log-test.log" | tail -n 1)
    grep -E '^\s*[0-9]+/[0-9]+ Test' "$log-test.log" | grep -v ' Passed ' || true
    if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
      local bad=${BASH_REMATCH[1]} all=${BASH_REMATCH[2]}
      passed=$((passed + all - bad)) failed=$((failed + bad))
      echo "$label: $summary (log: build/$name-test.log)"
      [ "$bad" -eq 0 ] || sed -n '/The following tests FAILED/,$p' "$log-test.log"
    else
      fail "$label produced no summary (log: build/$name-test.log)"
    fi
  else
    tail -n 30 "$log-build.log" "$log-configure.log" 2>/dev/null
    fail "$label: build"
  fi
}

# The host tests, then again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzz target for a short bounded run
# from its seed corpus.
if [ -f "$repo/CMakeLists.txt" ]; then
  host_suite "host tests" host
  generator=()
  command -v ninja >/dev/null && [ ! -f "$repo/build/host-asan/CMakeCache.txt" ] && generator=(-G Ninja)
  host_suite "sanitizer host tests" host-asan "${generator[@]}" -DTARN_SANITIZE=ON

  for target in undi_api_entry receive_frame extract_config route_config; do
    if line=$(bash "$repo/scripts/fuzz.sh" -t 30 "$target"); then
      pass "$line"
    else
      echo "$line"
      fail "fuzz $target"
    fi
  done
fi

mkdir -p "$repo/build/qemu"
for arch in X64 AARCH64; do
  if python3 "$repo/CorvalinthUndiPkg/Test/Firmware/smoke_test.py" --arch "$arch" \
       --image "$repo/build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5/$arch/TarnUndiDxe.efi" \
       --log "$repo/build/qemu/smoke-$arch.log"; then
    pass "firmware smoke $arch"
  else
    fail "firmware smoke $arch"
  fi
done

# run_scenarios <output> <what> <command...>: runs a scenario script into
# <output> (and the console) and counts one check per "scenario ...: PASS" or
# FAIL line; a script that stops without a failing scenario is a failure too.
run_scenarios() {
  local out=$1 what=$2
  shift 2
  "$@" 2>&1 | tee "$out"
  local status=${PIPESTATUS[0]} good bad
  good=$(grep -c '^scenario .*: PASS ' "$out") bad=$(grep -c '^scenario .*: FAIL ' "$out")
  passed=$((passed + good)) failed=$((failed + bad))
  [ "$status" -eq 0 ] || [ "$bad" -gt 0 ] || fail "$what ended early (log: $out)"
}

# Acceptance scenarios: the port as the tarn10g device of the project's QEMU
# under the firmware's own shell, network stack, boot manager and form browser,
# on each firmware (each with the
# images of its own EDK II release); one counted check per scenario.  The
# firmware and architectures run side by side, one QEMU per core
# (TARN_QEMU_JOBS overrides).
if bash "$repo/scripts/build-test-firmware.sh" --edk2 2022.11 &&
   bash "$repo/scripts/build-test-firmware.sh" --edk2 2025.02 --shell; then
  run_scenarios "$repo/build/qemu/scenarios.txt" "firmware scenarios" \
    python3 "$repo/CorvalinthUndiPkg/Test/Firmware/scenarios.py" --build-dir "$repo/build" \
    --log-dir "$repo/build/qemu" --jobs "${TARN_QEMU_JOBS:-0}"

  # The driver as the adapter ships it, with no shell at all: the ROMs built
  # above in the device's ROM BAR; Secure Boot with the signed ROM, a tampered
  # and a signed marker, and the page-protection report.
  run_scenarios "$repo/build/qemu/rom-scenarios.txt" "no-shell scenarios" \
    python3 "$repo/CorvalinthUndiPkg/Test/Firmware/rom_scenarios.py" --build-dir "$repo/build" \
    --log-dir "$repo/build/qemu/rom"
else
  fail "test firmware build"
fi

finish
