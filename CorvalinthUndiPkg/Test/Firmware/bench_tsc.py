"""Measurement, not a test: the driver's own share of a TFTP download's time
on the tarn10g port (X64).  The driver of the measurement build
(build-firmware.sh --tsc-accounting) counts the time stamp counter ticks its
UNDI entry point spends, the caller's callbacks included, from INITIALIZE to
SHUTDOWN, and prints them at SHUTDOWN.  A session brings the port up (DHCP),
downloads 16 MiB over TFTP with 1428-byte blocks and disconnects the
controller, whose SnpDxe then shuts the UNDI down; the share covers the whole
session from INITIALIZE, the download being most of it."""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import scenarios  # noqa: E402
from qemu_shell import ShellSession  # noqa: E402

FILE_BYTES = 16 * 1024 * 1024
ACCOUNT = re.compile(r"UNDI TSC accounting: (\d+) of (\d+) ticks from INITIALIZE to SHUTDOWN in the driver, (\d+) calls")


def session_share(images, tftp, log):
    """(ticks in the driver, ticks of the session, calls) of one download."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        with ShellSession(images.arch, disk, extra_args=scenarios.network_args(tftp), log_path=log) as shell:
            steps = scenarios.ShellScenarios(shell, images, None)
            steps.load_and_connect()
            shell.run("ifconfig -s eth0 dhcp")
            if "network-up" not in shell.run("waitnet.nsh", timeout=90):
                raise RuntimeError(f"no network (log: {log})")
            shell.run("tftp -s 1428 10.0.2.2 bench.bin", timeout=600)
            output = shell.run(f"disconnect {steps.controller}", timeout=60)
            shell.poweroff()
    found = ACCOUNT.search(output)
    if not found:
        raise RuntimeError(f"no TSC accounting after the disconnect (is the driver a measurement build? log: {log})")
    return tuple(int(value) for value in found.groups())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--product-dir", required=True, help="the measurement build's <TARGET>_GCC5 folder")
    parser.add_argument("--test-dir", required=True)
    parser.add_argument("--log-dir", required=True)
    bench_common.add_arguments(parser, rounds=5)
    args = parser.parse_args()
    os.makedirs(args.log_dir, exist_ok=True)
    cores = bench_common.pin(args.cores, args.nice)
    scenarios.select_bed("device")
    if not scenarios.BED.available():
        sys.exit("bench-tsc: no QEMU with the tarn10g device: run scripts/setup-qemu.sh")
    images = scenarios.Images("X64", args.product_dir, args.test_dir)
    print(f"X64: driver {images.driver}; QEMU on {cores}", flush=True)
    shares = []
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))
        for number in range(1 - args.warmup, args.rounds + 1):
            inside, session, calls = session_share(images, tftp, os.path.join(args.log_dir, "bench-tsc-X64.log"))
            share = 100.0 * inside / session
            if number > 0:
                shares.append(share)
            label = f"round {number}" if number > 0 else f"warm-up {number + args.warmup}"
            print(f"X64 {label}: DHCP and 16 MiB by TFTP on tarn10g: {inside} of {session} ticks "
                  f"in the driver's UNDI entry point ({share:.2f}%), {calls} UNDI calls, "
                  f"{inside / calls:.0f} ticks a call{'' if number > 0 else ' (not counted)'}", flush=True)
    print(f"X64: share of the driver in percent: {bench_common.summary(shares)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
