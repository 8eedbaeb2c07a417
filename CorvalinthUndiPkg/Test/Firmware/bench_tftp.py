"""Throughput benchmark, not a test: the same TFTP download (16 MiB, 1428-byte
blocks, from QEMU's TFTP server onto the FAT disk) through the driver on the
tarn10g port and through the platform's own virtio-net driver, on the same
QEMU (the project's build) and firmware.  The two alternate, and each round
swaps which goes first, so that a change in the machine's load falls on both;
prints MB/s of both per round, their ratio, and the median ratio."""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402
from qemu_shell import ShellSession, network_args, read_fat_file  # noqa: E402

FILE_BYTES = 16 * 1024 * 1024


def download_seconds(images, through_driver, tftp, log):
    """Seconds the shell's tftp command took, measured from the host."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        nic = scenarios.network_args(tftp) if through_driver else network_args(tftp)
        with ShellSession(images.arch, disk, extra_args=nic, log_path=log) as shell:
            if through_driver:
                scenarios.load_drivers(shell, images)
            else:
                shell.run("connect -r", timeout=120)
                shell.run("fs0:")
            shell.run("ifconfig -s eth0 dhcp")
            if "network-up" not in shell.run("waitnet.nsh", timeout=90):
                raise RuntimeError(f"no network (log: {log})")
            started = time.monotonic()
            shell.run("tftp -s 1428 10.0.2.2 bench.bin", timeout=600)
            seconds = time.monotonic() - started
            shell.poweroff()
            data = read_fat_file(shell.image, "bench.bin")
    if data is None or len(data) != FILE_BYTES:
        raise RuntimeError(f"download incomplete (log: {log})")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", default="X64", choices=["X64", "AARCH64"])
    parser.add_argument("--product-dir", required=True)
    parser.add_argument("--test-dir", required=True)
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.makedirs(args.log_dir, exist_ok=True)
    scenarios.select_bed("device")
    if not scenarios.BED.available():
        sys.exit("bench-tftp: no QEMU with the tarn10g device: run scripts/setup-qemu.sh")
    images = scenarios.Images(args.arch, args.product_dir, args.test_dir)
    megabytes = FILE_BYTES / 1e6
    ratios = []
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))
        for round_number in range(1, args.rounds + 1):
            seconds = {}
            order = [True, False] if round_number % 2 else [False, True]
            for through_driver in order:
                name = "driver" if through_driver else "virtio"
                log = os.path.join(args.log_dir, f"bench-{name}-{args.arch}.log")
                if os.path.exists(log):
                    os.remove(log)
                seconds[through_driver] = download_seconds(images, through_driver, tftp, log)
            ours, platform = seconds[True], seconds[False]
            ratios.append(platform / ours)
            print(f"{args.arch} round {round_number}: 16 MiB by TFTP (1428-byte blocks): "
                  f"driver on tarn10g {megabytes / ours:.2f} MB/s ({ours:.1f} s), "
                  f"platform virtio-net {megabytes / platform:.2f} MB/s ({platform:.1f} s), "
                  f"driver/virtio-net {platform / ours:.2f}"
                  f"{' (virtio-net first)' if not order[0] else ''}", flush=True)
    print(f"{args.arch}: median driver/virtio-net over {len(ratios)} rounds "
          f"{statistics.median(ratios):.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
