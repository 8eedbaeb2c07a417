"""Throughput benchmark, not a test: the same TFTP download (16 MiB, 1428-byte
blocks, from QEMU's TFTP server onto the FAT disk) through the driver's port
on the virtual controller and through the platform's own virtio-net driver,
back to back on the same machine; prints MB/s of both and their ratio."""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_shell import ShellSession, network_args, read_fat_file  # noqa: E402
from scenarios import Images  # noqa: E402
from test_bed import VIRTUAL_SETTINGS as SETTINGS_VARIABLE  # noqa: E402

FILE_BYTES = 16 * 1024 * 1024


def download_seconds(images, through_driver, tftp, log, settings=None):
    """Seconds the shell's tftp command took, measured from the host."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        with ShellSession(images.arch, disk, extra_args=network_args(tftp), log_path=log) as shell:
            if through_driver:
                if settings:
                    shell.run(f'setvar {SETTINGS_VARIABLE} =S"{settings}"')
                shell.run("fs0:")
                for image in images.drivers():
                    shell.run(f"load {image}")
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
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--settings", help="virtual controller settings, e.g. tick=250")
    args = parser.parse_args()
    os.makedirs(args.log_dir, exist_ok=True)
    images = Images(args.arch, args.product_dir, args.test_dir)
    megabytes = FILE_BYTES / 1e6
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))
        for round_number in range(1, args.rounds + 1):
            ours = download_seconds(images, True, tftp,
                                    os.path.join(args.log_dir, f"bench-driver-{args.arch}.log"),
                                    args.settings)
            platform = download_seconds(images, False, tftp,
                                        os.path.join(args.log_dir, f"bench-virtio-{args.arch}.log"))
            print(f"{args.arch} round {round_number}: 16 MiB by TFTP (1428-byte blocks): "
                  f"driver on the virtual controller {megabytes / ours:.2f} MB/s ({ours:.1f} s), "
                  f"platform virtio-net {megabytes / platform:.2f} MB/s ({platform:.1f} s), "
                  f"driver/virtio-net {platform / ours:.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
