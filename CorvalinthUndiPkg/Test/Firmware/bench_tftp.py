"""Throughput benchmark, not a test: the same TFTP download (16 MiB, 1428-byte
blocks, from QEMU's TFTP server onto the FAT disk) through the driver on the
tarn10g port and through the platform's own virtio-net driver, on the same
QEMU (the project's build), firmware and CPUs.  The two alternate, and each
round swaps which goes first, so that a change in the machine's load falls
on both; warm-up rounds run first and are not counted.  Each side downloads
the file --repeat times in one boot.  Prints, per round,
the seconds of each download and MB/s of both sides, QEMU's CPU seconds
meanwhile (all its threads), the frames the port dropped, and the ratio
driver / virtio-net; then the median and spread of the ratios."""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import scenarios  # noqa: E402
from qemu_shell import PROMPT, ShellSession, network_args, read_fat_file  # noqa: E402

FILE_BYTES = 16 * 1024 * 1024
COMMAND = "tftp -s 1428 10.0.2.2 bench.bin"


def port_counter(shell, name):
    """One of the tarn10g model's frame counters, from QEMU's monitor."""
    reply = shell.monitor(f"qom-get /machine/peripheral/port0 {name}").replace("\r", "")
    found = re.search(r"^(\d+)\s*$", reply, re.M)
    return int(found.group(1)) if found else -1


def download(images, through_driver, tftp, log, repeat):
    """([seconds of each], QEMU CPU seconds, note) of the shell's tftp command
    run repeat times in one boot (the boot costs far more than a download),
    from the host; the note has the port's dropped frames."""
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
            each, cpu = [], 0.0
            for _ in range(repeat):
                once, once_cpu, _ = bench_common.timed_command(shell, COMMAND, PROMPT.pattern, 600)
                each.append(once)
                cpu += once_cpu
            note = (f", port dropped {port_counter(shell, 'rx-dropped')} in "
                    f"{port_counter(shell, 'tx-dropped')} out" if through_driver else "")
            shell.poweroff()
            data = read_fat_file(shell.image, "bench.bin")
    if data is None or len(data) != FILE_BYTES:
        raise RuntimeError(f"download incomplete (log: {log})")
    return each, cpu, note


def seconds(each):
    return " + ".join(f"{value:.2f}" for value in each) + " s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", default="X64", choices=["X64", "AARCH64"])
    parser.add_argument("--product-dir", required=True, help="the driver's <TARGET>_GCC5 folder")
    parser.add_argument("--test-dir", required=True)
    parser.add_argument("--snp-dir", help="<TARGET>_GCC5 folder of EDK II's SnpDxe for AARCH64 "
                                          "(default: the one in --test-dir)")
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--repeat", type=int, default=3, help="downloads in each boot")
    bench_common.add_arguments(parser)
    args = parser.parse_args()
    os.makedirs(args.log_dir, exist_ok=True)
    cores = bench_common.pin(args.cores, args.nice)
    scenarios.select_bed("device")
    if not scenarios.BED.available():
        sys.exit("bench-tftp: no QEMU with the tarn10g device: run scripts/setup-qemu.sh")
    images = scenarios.Images(args.arch, args.product_dir, args.test_dir)
    if args.snp_dir and images.snp:
        images.snp = [os.path.join(args.snp_dir, args.arch, "SnpDxe.efi")]
    print(f"{args.arch}: driver {images.driver}"
          + "".join(f", {path}" for path in images.snp) + f"; QEMU on {cores}", flush=True)
    megabytes = args.repeat * FILE_BYTES / 1e6
    speed = []
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))

        def measure(through_driver):
            name = "driver" if through_driver else "virtio"
            log = os.path.join(args.log_dir, f"bench-{name}-{args.arch}.log")
            if os.path.exists(log):
                os.remove(log)
            return download(images, through_driver, tftp, log, args.repeat)

        for label, counted, order, result in bench_common.rounds(args.rounds, args.warmup, measure):
            (our_each, our_cpu, note), (platform_each, platform_cpu, _) = result[True], result[False]
            ours, platform = sum(our_each), sum(platform_each)
            if counted:
                speed.append(platform / ours)
            print(f"{args.arch} {label}: {args.repeat} x 16 MiB by TFTP (1428-byte blocks): "
                  f"driver on tarn10g {megabytes / ours:.2f} MB/s ({seconds(our_each)}, CPU {our_cpu:.2f} s{note}), "
                  f"platform virtio-net {megabytes / platform:.2f} MB/s "
                  f"({seconds(platform_each)}, CPU {platform_cpu:.2f} s), "
                  f"driver/virtio-net {platform / ours:.3f} "
                  f"({bench_common.first(order)}{'' if counted else ', not counted'})", flush=True)
    print(f"{args.arch}: TFTP driver/virtio-net {bench_common.summary(speed)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
