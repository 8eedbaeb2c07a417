"""Throughput benchmark, not a test: iPXE's `imgfetch` of the same 32 MiB file
over TFTP and over HTTP, iPXE driving the driver's NII on the tarn10g port (or
on VirtualControllerDxe with --bed virtual) and iPXE driving the platform's
own virtio-net SNP, on the same QEMU and firmware.  The two alternate, and
each round swaps which goes first, so that a change in the machine's load
falls on both; warm-up rounds run first and are not counted.  Each side
fetches the file --repeat times by each protocol in one boot.  Prints MB/s of
both per round and protocol (with QEMU's CPU seconds and the share of its
CPUs' time the hypervisor took), their ratio (driver / virtio-net), then the
median and spread of the ratios (X64 only: Debian builds iPXE for x86 only)."""

import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import scenarios  # noqa: E402
from client_scenarios import CTRL_B, IPXE_PROMPT, IpxePrompt, client_file  # noqa: E402
from http_server import GUEST_ADDRESS as HTTP_ADDRESS, HttpServer  # noqa: E402
from qemu_shell import network_args  # noqa: E402

FILE_BYTES = 32 * 1024 * 1024
URLS = {"tftp": "tftp://10.0.2.2/bench.bin", "http": f"http://{HTTP_ADDRESS}/bench.bin"}


def fetch_seconds(images, through_driver, served, log, repeat):
    """{protocol: Timing} of iPXE's imgfetch, repeat fetches of each
    protocol in turn in one boot, summed; from the host."""
    with tempfile.TemporaryDirectory() as disk, HttpServer(served) as server:
        images.disk(disk)
        if through_driver:
            args = scenarios.network_args(served, "snponly.efi")
        else:
            # The platform's virtio-net first in the boot order: its PXE entry
            # boots iPXE, which then drives virtio-net's SNP.
            args = network_args(served, "snponly.efi", nic_bootindex=0)
        args[args.index("-netdev") + 1] += "," + server.guestfwd()
        if through_driver:
            shell = images.boot(disk, args, log_path=log)
            scenarios.load_drivers(shell, images)
            mark = scenarios.start_boot_entry(shell, scenarios.PXE_ENTRY)
        else:
            shell = images.boot(disk, args, log_path=log, disk_bootindex=None,
                                wait_for_shell=False)
            mark = 0
        with shell:
            shell.wait_for(r"Ctrl-B", 180, mark)
            shell.send(CTRL_B)
            shell.wait_for(IPXE_PROMPT, 30, mark)
            ipxe = IpxePrompt(shell)
            if "ok" not in ipxe.run("dhcp", timeout=90):
                raise RuntimeError(f"iPXE got no address (log: {log})")
            seconds = {protocol: bench_common.Timing() for protocol in URLS}
            for _ in range(repeat):
                for protocol, url in URLS.items():
                    timing, output = bench_common.timed_command(
                        shell, f"imgfetch --name {protocol} {url}", IPXE_PROMPT, 600)
                    if not re.search(r"\.\.\..*ok\s*$", output):
                        raise RuntimeError(f"imgfetch {url} failed (log: {log})")
                    ipxe.run(f"imgfree {protocol}")
                    seconds[protocol].add(timing)
            stats = ipxe.run("ifstat")
            expected = "using NII" if through_driver else "using SNP"
            if expected not in stats:
                raise RuntimeError(f"iPXE is not {expected} (log: {log})")
            shell.proc.kill()
    return seconds


def figures(timing, megabytes):
    return (f"{megabytes / timing.seconds:.2f} MB/s ({timing.seconds:.2f} s, CPU {timing.cpu:.2f} s, "
            f"steal {timing.steal():.1f}%)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--product-dir", required=True, help="the driver's <TARGET>_GCC5 folder")
    parser.add_argument("--test-dir", required=True)
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--bed", default="device", choices=sorted(scenarios.test_bed.BEDS))
    parser.add_argument("--repeat", type=int, default=5, help="fetches of each protocol in each boot")
    bench_common.add_arguments(parser)
    args = parser.parse_args()
    os.makedirs(args.log_dir, exist_ok=True)
    cores = bench_common.pin(args.cores, args.nice)
    scenarios.select_bed(args.bed)
    if not scenarios.BED.available():
        sys.exit("bench-ipxe: no QEMU with the tarn10g device: run scripts/setup-qemu.sh")
    images = scenarios.Images("X64", args.product_dir, args.test_dir)
    print(f"X64: driver {images.driver}; QEMU on {cores}", flush=True)
    port = "tarn10g" if args.bed == "device" else "the virtual controller"
    megabytes = args.repeat * FILE_BYTES / 1e6
    ratios = {protocol: [] for protocol in URLS}
    with tempfile.TemporaryDirectory() as served:
        shutil.copy(client_file("X64", "snponly.efi"), served)
        with open(os.path.join(served, "bench.bin"), "wb") as out:
            out.write(os.urandom(FILE_BYTES))

        def measure(through_driver):
            name = "driver" if through_driver else "virtio"
            log = os.path.join(args.log_dir, f"bench-ipxe-{name}-X64.log")
            if os.path.exists(log):
                os.remove(log)
            return fetch_seconds(images, through_driver, served, log, args.repeat)

        for label, counted, order, result in bench_common.rounds(args.rounds, args.warmup, measure):
            for protocol in URLS:
                ours, platform = result[True][protocol], result[False][protocol]
                if counted:
                    ratios[protocol].append(platform.seconds / ours.seconds)
                print(f"X64 {label}: iPXE {args.repeat} x 32 MiB by {protocol.upper()}: "
                      f"NII on {port} {figures(ours, megabytes)}, "
                      f"SNP on virtio-net {figures(platform, megabytes)}, "
                      f"driver/virtio-net {platform.seconds / ours.seconds:.3f} "
                      f"({bench_common.first(order)}{'' if counted else ', not counted'})", flush=True)
    for protocol, values in ratios.items():
        print(f"X64: iPXE {protocol.upper()} driver/virtio-net {bench_common.summary(values)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
