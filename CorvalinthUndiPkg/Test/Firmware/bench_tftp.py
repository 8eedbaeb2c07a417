"""Throughput benchmark, not a test: the same TFTP download (16 MiB, 1428-byte
blocks, from QEMU's TFTP server onto the FAT disk) through the driver on the
tarn10g port and through the platform's own virtio-net driver, on the same
QEMU (the project's build), firmware and CPUs.

By default each side downloads --repeat times in a boot of its own with only
its NIC, and each round swaps which side boots first.  With --one-boot each
round is one boot with both NICs, each on a user network of its own, and the
downloads alternate between them within it (--repeat pairs, each pair in the
other order than the one before): both sides then meet the same moment of the
machine's load, but each download also carries the other NIC's idle stack,
whose polls cost the driver's port more than virtio-net's, so that mode reads
about 0.1 high for the driver.  Warm-up rounds run first and are not counted.
Prints, per round, the seconds of each download, MB/s of both sides, QEMU's CPU
seconds meanwhile (all its threads), the share of its CPUs' time the
hypervisor took (steal), the frames the port dropped and the ratio driver /
virtio-net; then the median and spread of the ratios."""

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
# The driver's port on QEMU's default user network; in one boot with both,
# virtio-net on a second one.
DRIVER_NET = {"server": "10.0.2.2", "address": "10.0.2.15"}
VIRTIO_NET = {"server": "10.0.3.2", "address": "10.0.3.15"}
VIRTIO_MAC = "52:54:00:12:34:56"


def tftp_command(net, nic=None):
    return f"tftp {f'-i {nic} ' if nic else ''}-s 1428 {net['server']} bench.bin"


def port_counter(shell, name):
    """One of the tarn10g model's frame counters, from QEMU's monitor."""
    reply = shell.monitor(f"qom-get /machine/peripheral/port0 {name}").replace("\r", "")
    found = re.search(r"^(\d+)\s*$", reply, re.M)
    return int(found.group(1)) if found else -1


def dropped(shell):
    return (f"port dropped {port_counter(shell, 'rx-dropped')} in "
            f"{port_counter(shell, 'tx-dropped')} out")


def wait_for_network(shell, net, log):
    """Pings the network's server from the NIC's own address until it answers."""
    for _ in range(100):
        if ", 1 received" in shell.run(f"ping -s {net['address']} -n 1 {net['server']}", timeout=30):
            return
        shell.run("stall 100000")
    raise RuntimeError(f"no answer from {net['server']} (log: {log})")


def nic_names(shell):
    """{MAC in upper case: ethN} from the shell's ifconfig."""
    listing = shell.run("ifconfig -l", timeout=60)
    return {mac.upper(): name for name, mac in
            re.findall(r"name\s*:\s*(eth\d+).*?mac addr\s*:\s*([0-9A-Fa-f:]{17})", listing, re.S)}


def one_boot(images, tftp, log, repeat, driver_first):
    """({True: [driver Timing], False: [virtio Timing]}, note): repeat pairs
    of downloads alternating between the two NICs of one boot."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        nics = scenarios.network_args(tftp) + [
            "-netdev", f"user,id=n1,net=10.0.3.0/24,tftp={tftp}",
            "-device", f"virtio-net-pci,netdev=n1,mac={VIRTIO_MAC},romfile="]
        with ShellSession(images.arch, disk, extra_args=nics, log_path=log) as shell:
            shell.run("connect -r", timeout=120)
            scenarios.load_drivers(shell, images)
            names = nic_names(shell)
            nic = {True: names.get(scenarios.PORT_MAC), False: names.get(VIRTIO_MAC)}
            if None in nic.values():
                raise RuntimeError(f"ifconfig -l does not list both NICs: {names} (log: {log})")
            net = {True: DRIVER_NET, False: VIRTIO_NET}
            for side in (True, False):
                shell.run(f"ifconfig -s {nic[side]} dhcp")
            for side in (True, False):
                wait_for_network(shell, net[side], log)
            each = {True: [], False: []}
            order = (driver_first, not driver_first)
            for _ in range(repeat):
                for side in order:
                    timing, _ = bench_common.timed_command(
                        shell, tftp_command(net[side], nic[side]), PROMPT.pattern, 600)
                    each[side].append(timing)
                order = order[::-1]
            note = dropped(shell)
            shell.poweroff()
            data = read_fat_file(shell.image, "bench.bin")
    if data is None or len(data) != FILE_BYTES:
        raise RuntimeError(f"download incomplete (log: {log})")
    return each, note


def side_network_args(through_driver, tftp):
    """QEMU's arguments for one side's NIC: the tarn10g port, or virtio-net."""
    return scenarios.network_args(tftp) if through_driver else network_args(tftp)


def bring_up_side(shell, images, through_driver, log):
    """Loads the driver (or connects the platform's virtio-net driver) and
    brings eth0 up by DHCP."""
    if through_driver:
        scenarios.load_drivers(shell, images)
    else:
        shell.run("connect -r", timeout=120)
        shell.run("fs0:")
    shell.run("ifconfig -s eth0 dhcp")
    if "network-up" not in shell.run("waitnet.nsh", timeout=90):
        raise RuntimeError(f"no network (log: {log})")


def separate_boot(images, through_driver, tftp, log, repeat):
    """([Timing of each], note) of repeat downloads in a boot with only one
    side's NIC."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        with ShellSession(images.arch, disk, extra_args=side_network_args(through_driver, tftp), log_path=log) as shell:
            bring_up_side(shell, images, through_driver, log)
            each = []
            for _ in range(repeat):
                timing, _ = bench_common.timed_command(shell, tftp_command(DRIVER_NET),
                                                       PROMPT.pattern, 600)
                each.append(timing)
            note = dropped(shell) if through_driver else "no port"
            shell.poweroff()
            data = read_fat_file(shell.image, "bench.bin")
    if data is None or len(data) != FILE_BYTES:
        raise RuntimeError(f"download incomplete (log: {log})")
    return each, note


def figures(each, megabytes):
    """(total seconds, 'MB/s (s + s + s, CPU s, steal %)') of one side's downloads."""
    total = bench_common.Timing()
    for timing in each:
        total.add(timing)
    return total.seconds, (f"{megabytes / total.seconds:.2f} MB/s ("
                           + " + ".join(f"{timing.seconds:.2f}" for timing in each)
                           + f" s, CPU {total.cpu:.2f} s, steal {total.steal():.1f}%")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", default="X64", choices=["X64", "AARCH64"])
    parser.add_argument("--product-dir", required=True, help="the driver's <TARGET>_GCC5 folder")
    parser.add_argument("--test-dir", required=True)
    parser.add_argument("--snp-dir", help="<TARGET>_GCC5 folder of EDK II's SnpDxe for AARCH64 "
                                          "(default: the one in --test-dir)")
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--repeat", type=int, default=3, help="downloads of each side in each boot")
    parser.add_argument("--one-boot", action="store_true",
                        help="both NICs in one boot, the downloads alternating between them")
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
    mode = "one boot with both NICs" if args.one_boot else "separate boots"
    print(f"{args.arch}: driver {images.driver}" + "".join(f", {path}" for path in images.snp)
          + f"; {mode}; QEMU on {cores}", flush=True)
    megabytes = args.repeat * FILE_BYTES / 1e6
    ratios = []
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))
        if not args.one_boot:
            def measure(through_driver):
                name = "driver" if through_driver else "virtio"
                log = os.path.join(args.log_dir, f"bench-{name}-{args.arch}.log")
                if os.path.exists(log):
                    os.remove(log)
                return separate_boot(images, through_driver, tftp, log, args.repeat)

            def sides(result):
                return result[True][0], result[False][0], result[True][1]
        else:
            measured = {}

            def measure(through_driver):
                # Both sides come from the one boot of the round's first side.
                if through_driver not in measured:
                    log = os.path.join(args.log_dir, f"bench-both-{args.arch}.log")
                    if os.path.exists(log):
                        os.remove(log)
                    measured.clear()
                    measured[through_driver] = one_boot(images, tftp, log, args.repeat, through_driver)
                    measured[not through_driver] = measured[through_driver]
                return measured.pop(through_driver)

            def sides(result):
                each, note = result[True]
                return each[True], each[False], note

        for label, counted, order, result in bench_common.rounds(args.rounds, args.warmup, measure):
            our_each, platform_each, note = sides(result)
            ours, our_text = figures(our_each, megabytes)
            platform, platform_text = figures(platform_each, megabytes)
            if counted:
                ratios.append(platform / ours)
            print(f"{args.arch} {label}: {args.repeat} x 16 MiB by TFTP (1428-byte blocks): "
                  f"driver on tarn10g {our_text}, {note}), platform virtio-net {platform_text}), "
                  f"driver/virtio-net {platform / ours:.3f} "
                  f"({bench_common.first(order)}{'' if counted else ', not counted'})", flush=True)
    print(f"{args.arch}: TFTP driver/virtio-net ({mode}) {bench_common.summary(ratios)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
