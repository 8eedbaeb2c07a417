"""The main job: boot OVMF with the controller as a PCI device of the project's
QEMU (or, with --bed virtual, the virtual controller) and the driver, and show
the firmware's own network stack at work over the driver's port: the driver
and its port in the shell, an address from QEMU's DHCP server, ping to the
gateway, and a TFTP download checked byte for byte."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402
from qemu_shell import ShellSession, read_fat_file  # noqa: E402
from scenarios import WAIT_FOR_NETWORK, Images, managed_handles  # noqa: E402
from smoke_test import DRIVER_NAME, driver_handle  # noqa: E402

DOWNLOAD_BYTES = 4 * 1024 * 1024


def show(shell, command, timeout=60, keep=None):
    """Runs a command and prints it with its output (only lines containing keep, if given)."""
    output = shell.run(command, timeout=timeout)
    print(f"Shell> {command}")
    lines = output.rstrip().splitlines()
    if keep is not None:
        lines = [line for line in lines if any(word in line for word in keep)]
    print("\n".join(lines))
    return output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", default="X64", choices=["X64", "AARCH64"])
    parser.add_argument("--product-dir", required=True, help="folder with <ARCH>/TarnUndiDxe.efi")
    parser.add_argument("--test-dir", required=True, help="folder with <ARCH>/VirtualControllerDxe.efi")
    parser.add_argument("--log", required=True)
    parser.add_argument("--bed", default="device", choices=["device", "virtual"],
                        help="where the port comes from (see test_bed.py)")
    args = parser.parse_args()
    scenarios.select_bed(args.bed)
    if os.path.exists(args.log):
        os.remove(args.log)
    images = Images(args.arch, args.product_dir, args.test_dir)
    payload = os.urandom(DOWNLOAD_BYTES)
    with tempfile.TemporaryDirectory() as disk, tempfile.TemporaryDirectory() as tftp:
        images.disk(disk)
        with open(os.path.join(tftp, "demo.bin"), "wb") as served:
            served.write(payload)
        with open(os.path.join(disk, "waitnet.nsh"), "w") as script:
            script.write(WAIT_FOR_NETWORK.replace("echo network-up", "echo DHCP done, gateway answers"))
        print(f"Booting {args.arch} firmware with the {args.bed} port and TarnUndiDxe "
              f"(serial log: {args.log})")
        with ShellSession(args.arch, disk, extra_args=scenarios.BED.network_args(tftp),
                          log_path=args.log) as shell:
            shell.run("fs0:")
            for image in images.drivers():
                show(shell, f"load {image}")
            handle = driver_handle(show(shell, "drivers", keep=[DRIVER_NAME, "DRIVER NAME"]))
            managed_handles(shell, handle)
            show(shell, f"dh -d {handle}", keep=["Driver Name", "Ctrl[", "Child["])
            show(shell, "ifconfig -s eth0 dhcp")
            show(shell, "waitnet.nsh", timeout=90, keep=["DHCP done", "network-down"])
            show(shell, "ifconfig -l eth0", keep=["name", "mac addr", "ipv4 address", "gateway"])
            show(shell, "ping -n 3 10.0.2.2")
            output = shell.run("tftp -s 1428 10.0.2.2 demo.bin", timeout=300)
            print("Shell> tftp -s 1428 10.0.2.2 demo.bin")
            print(output.splitlines()[0] if output.strip() else "(no output)")
            print("  ... " + (output.rstrip().rsplit("]", 1)[-1].strip() or output.strip()[-200:]))
            shell.poweroff()
            received = read_fat_file(shell.image, "demo.bin")
    if received == payload:
        print(f"demo.bin: {len(received)} bytes on the FAT disk, identical to the file QEMU served")
        return 0
    print("demo.bin: the download differs from the file QEMU served")
    return 1


if __name__ == "__main__":
    sys.exit(main())
