"""Measurement, not a test: the driver's own share of a TFTP download's time
on the tarn10g port (X64).  The driver of the measurement build
(build-firmware.sh --tsc-accounting) splits the time stamp counter ticks
spent inside its UNDI entry point into the ticks in its PCI I/O calls
(register accesses; Map, Unmap and the rest), in the caller's callbacks
(SnpDxe's Delay and Block) and its own, the rest, the frame copy included.
It prints them, with the number of calls, at every GET_STATE and at
SHUTDOWN.  A session brings the port up (DHCP), runs a script that issues
GET_STATE (UndiGetStateApp), downloads 16 MiB over TFTP with 1428-byte
blocks and issues GET_STATE again, then disconnects the controller, whose
SnpDxe then shuts the UNDI down.  Prints each share of the whole session
from INITIALIZE and of the download's own ticks, those between the two
GET_STATEs.

What the shares hold on this test bed: a PCI I/O register write runs
through PciBusDxe, the root bridge and CpuIo into QEMU, where under TCG the
device model's own work (a frame sent through QEMU's network backend, whose
answer often arrives within that same write) runs inside the access; Block's
RestoreTPL can dispatch other drivers' timer events, and an entry-point call
they make counts as the driver's again."""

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
DOWNLOAD_SCRIPT = "@echo -off\r\nUndiGetStateApp.efi\r\ntftp -s 1428 10.0.2.2 bench.bin\r\nUndiGetStateApp.efi\r\n"
FIGURE = re.compile(r"UNDI TSC at (GET_STATE|SHUTDOWN): (session|entry point|register read|register write|other PCI I/O|callbacks|own)"
                    r" (\d+) ticks(?:, (\d+) calls|, counter read (\d+) ticks)?")
SHARES = ("entry point", "PCI I/O", "register read", "register write", "other PCI I/O", "callbacks", "own")


class Figures:
    """One report of the driver: ticks and calls by share, and the session's ticks."""

    def __init__(self, at):
        self.at = at
        self.ticks = {}
        self.calls = {}
        self.read_ticks = 0

    def minus(self, earlier):
        """The figures of the time between earlier and this report."""
        between = Figures(f"{earlier.at} to {self.at}")
        for share, ticks in self.ticks.items():
            between.ticks[share] = ticks - earlier.ticks[share]
        for share, calls in self.calls.items():
            between.calls[share] = calls - earlier.calls[share]
        between.read_ticks = self.read_ticks
        return between

    def percent(self, share):
        if share == "PCI I/O":
            return sum(self.percent(part) for part in ("register read", "register write", "other PCI I/O"))
        return 100.0 * self.ticks[share] / self.ticks["session"]

    def per_call(self, share):
        return f"{self.ticks[share] / max(self.calls[share], 1):.0f}"

    def line(self):
        return (f"{self.ticks['session']} ticks; entry point {self.percent('entry point'):.2f}% "
                f"({self.calls['entry point']} calls), of it PCI I/O {self.percent('PCI I/O'):.2f}% "
                f"(register reads {self.percent('register read'):.2f}% in {self.calls['register read']} calls, "
                f"{self.per_call('register read')} ticks a call, register writes {self.percent('register write'):.2f}% "
                f"in {self.calls['register write']} calls, {self.per_call('register write')} ticks a call, "
                f"Map, Unmap and the rest {self.percent('other PCI I/O'):.2f}% in {self.calls['other PCI I/O']}), "
                f"callbacks {self.percent('callbacks'):.2f}% ({self.calls['callbacks']} calls), "
                f"the driver's own {self.percent('own'):.2f}%")


def parse_figures(text):
    """Every report in text, in order."""
    reports = []
    for at, share, ticks, calls, read_ticks in FIGURE.findall(text):
        if share == "session":
            reports.append(Figures(at))
            reports[-1].read_ticks = int(read_ticks)
        reports[-1].ticks[share] = int(ticks)
        if calls:
            reports[-1].calls[share] = int(calls)
    return reports


def tsc_hertz():
    """The host's time stamp counter rate, which TCG's guest reads as its own:
    the kernel's figure in /proc/cpuinfo."""
    with open("/proc/cpuinfo") as cpuinfo:
        found = re.search(r"^cpu MHz\s*:\s*([0-9.]+)", cpuinfo.read(), re.M)
    return float(found.group(1)) * 1e6


def session_figures(images, get_state_app, tftp, log):
    """(the session's figures, the download's, the download script's seconds
    from the host) of one session."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk, extra_files=[get_state_app])
        with open(os.path.join(disk, "download.nsh"), "w") as script:
            script.write(DOWNLOAD_SCRIPT)
        with ShellSession(images.arch, disk, extra_args=scenarios.network_args(tftp), log_path=log) as shell:
            steps = scenarios.ShellScenarios(shell, images, None)
            steps.load_and_connect()
            shell.run("ifconfig -s eth0 dhcp")
            if "network-up" not in shell.run("waitnet.nsh", timeout=90):
                raise RuntimeError(f"no network (log: {log})")
            download, output = bench_common.timed_command(shell, "download.nsh", PROMPT.pattern, 600)
            output += shell.run(f"disconnect {steps.controller}", timeout=60)
            shell.poweroff()
    reports = parse_figures(output)
    if [report.at for report in reports] != ["GET_STATE", "GET_STATE", "SHUTDOWN"]:
        raise RuntimeError(f"TSC figures at {[report.at for report in reports]}, not at two GET_STATEs and "
                           f"SHUTDOWN (is the driver a measurement build? log: {log})")
    return reports[2], reports[1].minus(reports[0]), download.seconds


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
    get_state_app = os.path.join(args.test_dir, "X64", "UndiGetStateApp.efi")
    print(f"X64: driver {images.driver}; QEMU on {cores}", flush=True)
    shares = {"session": {share: [] for share in SHARES}, "download": {share: [] for share in SHARES}}
    hertz = tsc_hertz()
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))
        for number in range(1 - args.warmup, args.rounds + 1):
            session, download, seconds = session_figures(images, get_state_app, tftp,
                                                         os.path.join(args.log_dir, "bench-tsc-X64.log"))
            label = f"round {number}" if number > 0 else f"warm-up {number + args.warmup} (not counted)"
            print(f"X64 {label}: session from INITIALIZE to SHUTDOWN: {session.line()}", flush=True)
            print(f"X64 {label}: download, GET_STATE to GET_STATE ({download.ticks['session'] / hertz:.2f} s "
                  f"at {hertz / 1e6:.1f} MHz; the host timed the script at {seconds:.2f} s): {download.line()}; "
                  f"one counter read {download.read_ticks} ticks", flush=True)
            if number > 0:
                for base, figures in (("session", session), ("download", download)):
                    for share in SHARES:
                        shares[base][share].append(figures.percent(share))
    for base, label in (("session", "of the session"), ("download", "of the download's own ticks")):
        for share, name in zip(SHARES, ("all ticks in the entry point", "PCI I/O calls", "PCI I/O register reads",
                                        "PCI I/O register writes",
                                        "other PCI I/O (Map, Unmap, ...)", "the caller's callbacks",
                                        "the driver's own")):
            print(f"X64: {name}, percent {label}: {bench_common.summary(shares[base][share])}", flush=True)
    print("X64: goal for the driver's own share of the download: <= 5%", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
