"""Measurement, not a test: the driver's own share of a TFTP download's time
on the tarn10g port (X64).  The driver of the measurement build
(build-firmware.sh --tsc-accounting) counts the time stamp counter ticks its
UNDI entry point spends, the caller's callbacks included, from INITIALIZE to
SHUTDOWN, and prints them at SHUTDOWN.  A session brings the port up (DHCP),
downloads 16 MiB over TFTP with 1428-byte blocks and disconnects the
controller, whose SnpDxe then shuts the UNDI down.  Prints the share of the
whole session from INITIALIZE, and the driver's ticks over the download's
ticks (its seconds from the host at the host's TSC rate, which TCG's guest
counter follows), an upper bound of the driver's share of the download.  The
driver's ticks include its callers' callbacks and its PCI I/O calls, and on
this test bed a register write that sends a frame also runs QEMU's network
backend, whose answer often arrives within that same write."""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import scenarios  # noqa: E402
from qemu_shell import PROMPT, ShellSession  # noqa: E402

FILE_BYTES = 16 * 1024 * 1024
ACCOUNT = re.compile(r"UNDI TSC accounting: (\d+) of (\d+) ticks from INITIALIZE to SHUTDOWN in the driver, (\d+) calls")


def tsc_hertz():
    """The host's time stamp counter rate, which TCG's guest reads as its own:
    the kernel's figure in /proc/cpuinfo."""
    with open("/proc/cpuinfo") as cpuinfo:
        found = re.search(r"^cpu MHz\s*:\s*([0-9.]+)", cpuinfo.read(), re.M)
    return float(found.group(1)) * 1e6


def session_share(images, tftp, log):
    """(ticks in the driver, ticks of the session, calls, seconds of the
    download from the host) of one session."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        with ShellSession(images.arch, disk, extra_args=scenarios.network_args(tftp), log_path=log) as shell:
            steps = scenarios.ShellScenarios(shell, images, None)
            steps.load_and_connect()
            shell.run("ifconfig -s eth0 dhcp")
            if "network-up" not in shell.run("waitnet.nsh", timeout=90):
                raise RuntimeError(f"no network (log: {log})")
            download, _ = bench_common.timed_command(shell, "tftp -s 1428 10.0.2.2 bench.bin", PROMPT.pattern, 600)
            output = shell.run(f"disconnect {steps.controller}", timeout=60)
            shell.poweroff()
    found = ACCOUNT.search(output)
    if not found:
        raise RuntimeError(f"no TSC accounting after the disconnect (is the driver a measurement build? log: {log})")
    return (*(int(value) for value in found.groups()), download.seconds)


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
    shares, download_shares = [], []
    hertz = tsc_hertz()
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))
        for number in range(1 - args.warmup, args.rounds + 1):
            inside, session, calls, download = session_share(images, tftp, os.path.join(args.log_dir, "bench-tsc-X64.log"))
            share = 100.0 * inside / session
            # All the driver's ticks over the download's alone: an upper bound,
            # since the idle polls before and after it count in.
            download_share = 100.0 * inside / (download * hertz)
            if number > 0:
                shares.append(share)
                download_shares.append(download_share)
            label = f"round {number}" if number > 0 else f"warm-up {number + args.warmup}"
            print(f"X64 {label}: DHCP and 16 MiB by TFTP on tarn10g: {inside} of {session} ticks "
                  f"in the driver's UNDI entry point ({share:.2f}% of the session), {calls} UNDI calls, "
                  f"{inside / calls:.0f} ticks a call; download {download:.2f} s = {download * hertz:.0f} ticks "
                  f"at {hertz / 1e6:.1f} MHz, the driver's ticks {download_share:.2f}% of it"
                  f"{'' if number > 0 else ' (not counted)'}", flush=True)
    print(f"X64: the driver's share of the session in percent: {bench_common.summary(shares)}", flush=True)
    print(f"X64: the driver's ticks over the download's in percent: {bench_common.summary(download_shares)}",
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
