"""Scenarios with no shell: the driver reaches the machine only in the adapter's
option ROM, as a NIC driver ships (scripts/build-rom.sh).

The port is the tarn10g PCI device of the project's QEMU (docs/qemu-device.md)
with the product ROM in its ROM BAR.  Nothing is loaded by hand: the
platform's PciBusDxe dispatches the ROM's image of its architecture, the boot
manager offers the port, and the test only presses keys on the serial console.
One boot per scenario:

  rom          power on; the boot manager boots its entry for the port,
               named on the console as "UEFI PXEv4 (MAC:001B210A0B0C)", and
               the marker application comes over the port
  secure-boot  trixie's strict-NX, Secure Boot firmware with Debian's
               snakeoil keys enrolled and the signed ROM: the disk boots the
               signed page-protection application, which reports how the
               driver's sections are mapped (on AArch64 code read-only and
               data non-executable, required); the Boot Manager Menu lists
               the port's PXEv4 entry; chosen while a tampered marker is
               served, the firmware downloads it and does not run it (its
               words are shown); with the signed marker served, the same
               entry boots it
  tampered-rom (AArch64) the same firmware with one byte of the ROM's signed
               image changed: the driver does not run (the firmware says
               nothing; the page-protection application finds no driver)

Where the firmware has no SnpDxe (AAVMF), EDK II's comes in the option ROM of
the machine's random-number device, as a platform would carry it; it is
signed like everything else under Secure Boot.  The two device IDs of the
family share the ROM: each architecture runs one scenario with each.

Every result line reads "scenario <name> <arch>: PASS|FAIL (<seconds> s) <detail>",
with the seconds in QEMU, power-on included.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bed  # noqa: E402
from qemu_shell import KEY_DOWN, KEY_ENTER, ShellSession  # noqa: E402

CACHE = os.environ.get("TARN_CACHE") or os.path.expanduser("~/.cache/tarnundi")
TRIXIE = os.path.join(CACHE, "firmware-trixie", "usr", "share")
SNAKEOIL = os.path.join(TRIXIE, "ovmf", "PkKek-1-snakeoil")
PXE_ENTRY = "UEFI PXEv4 (MAC:001B210A0B0C)"
PORT_MAC_NODE = "MAC(001B210A0B0C,0x1)"
NETBOOT_FILE = "marker.efi"
REMOVABLE_MEDIA_BOOT = {"X64": "BOOTX64.EFI", "AARCH64": "BOOTAA64.EFI"}
# Virtio's vendor and the modern random-number device: the carrier of SnpDxe.
VIRTIO_VENDOR, VIRTIO_RNG = "0x1AF4", "0x1044"


class Firmware(NamedTuple):
    code: str
    vars: str
    args: tuple = ()


SECURE_FLASH = ("-global", "driver=cfi.pflash01,property=secure,value=on")
# Trixie's strict-NX AAVMF starts its network stack only with the CPU's RNDR.
CPU_WITH_RNDR = ("-cpu", "max,pauth-impdef=on")
FIRMWARES = {
    ("rom", "X64"): Firmware("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("rom", "AARCH64"): Firmware("/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd"),
    ("secure-boot", "X64"): Firmware(f"{TRIXIE}/OVMF/OVMF_CODE_4M.secboot.strictnx.fd",
                                     f"{TRIXIE}/OVMF/OVMF_VARS_4M.snakeoil.fd", SECURE_FLASH),
    ("secure-boot", "AARCH64"): Firmware(f"{TRIXIE}/AAVMF/AAVMF_CODE.secboot.strictnx.fd",
                                         f"{TRIXIE}/AAVMF/AAVMF_VARS.snakeoil.fd", CPU_WITH_RNDR),
}
# OVMF does not verify the images of option ROMs (PcdOptionRomImageVerificationPolicy
# 0), so a tampered ROM is tried only where the firmware checks it.
FIRMWARES[("tampered-rom", "AARCH64")] = FIRMWARES[("secure-boot", "AARCH64")]
DEVICE_IDS = {("rom", "X64"): "0x1001", ("rom", "AARCH64"): "0x2001",
              ("secure-boot", "X64"): "0x2001", ("secure-boot", "AARCH64"): "0x1001",
              ("tampered-rom", "AARCH64"): "0x1001"}
# A byte of a shipped image's header padding (4 KiB of headers, the section
# table ends far before).
HEADER_PADDING = 0x800


class Failed(Exception):
    """A check of a scenario did not hold."""


def expect(condition, message):
    if not condition:
        raise Failed(message)


class Builds:
    """Where the ROMs and the test images of both EDK II releases are."""

    def __init__(self, build_root):
        self.root = build_root

    def rom(self, signed):
        # Bookworm's firmware runs the 2022.11 ROM, trixie's the 2025.02 one.
        return os.path.join(self.root, "rom-2025.02", "signed", "TarnUndiDxe.rom") if signed else \
            os.path.join(self.root, "rom", "TarnUndiDxe.rom")

    def rom_image(self, arch):
        """The signed image of the 2025.02 ROM."""
        return os.path.join(self.root, "rom-2025.02", "signed", arch, "TarnUndiDxe.efi")

    def test_image(self, edk2, arch, name):
        suffix = "" if edk2 == "2022.11" else f"-{edk2}"
        return os.path.join(self.root, f"edk2-test{suffix}", "Build", "CorvalinthUndiTest",
                            "DEBUG_GCC5", arch, name)


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sign(image, output):
    """image signed with the snakeoil key (its passphrase is public, in Debian's
    README); the decrypted key goes to sbsign through a pipe, not the disk."""
    key = subprocess.run(["openssl", "pkey", "-in", f"{SNAKEOIL}.key", "-passin", "pass:snakeoil"],
                         check=True, capture_output=True).stdout
    read, write = os.pipe()
    os.write(write, key)
    os.close(write)
    try:
        subprocess.run(["sbsign", "--key", f"/dev/fd/{read}", "--cert", f"{SNAKEOIL}.pem",
                        "--output", output, image], check=True, pass_fds=(read,),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.close(read)
    return output


def tamper(image, output):
    """A copy of a signed image whose marker text reads TARN-PXE-TAMPER: if the
    firmware ran it anyway, the console would say so."""
    with open(image, "rb") as source:
        data = source.read()
    marker, tampered = "TARN-PXE-MARKER".encode("utf-16-le"), "TARN-PXE-TAMPER".encode("utf-16-le")
    expect(marker in data, f"{image} holds no marker text")
    with open(output, "wb") as out:
        out.write(data.replace(marker, tampered))
    return output


def snp_rom(snp_image, path):
    """An option ROM for the random-number device holding SnpDxe."""
    efirom = os.path.join(CACHE, "edk2", "BaseTools", "Source", "C", "bin", "EfiRom")
    run([efirom, "-f", VIRTIO_VENDOR, "-i", VIRTIO_RNG, "-ec", snp_image, "-o", path])
    return path


class Session:
    """One power-on with no shell: the port with a ROM, user networking with a
    TFTP folder, a disk (bootable or empty), and the serial console.  No boot
    order is given, so that the firmware connects every device; its own order
    puts the disk before the network."""

    def __init__(self, arch, firmware, rom, device_id, tftp, disk, log, extra_rom=None):
        netdev = f"user,id=n0,tftp={tftp},bootfile={NETBOOT_FILE}"
        port = f"tarn10g,netdev=n0,addr=0x5.0,device-id={device_id},romfile={rom}"
        rng = "virtio-rng-pci,romfile=" + (extra_rom or "")
        self.started = time.monotonic()
        self.shell = ShellSession(arch, disk, extra_args=["-netdev", netdev, "-device", port,
                                                          "-device", rng, *firmware.args],
                                  log_path=log, disk_bootindex=None,
                                  wait_for_shell=False, code_file=firmware.code,
                                  vars_file=firmware.vars)

    def seconds(self):
        return time.monotonic() - self.started

    def boot_manager_menu(self, mark):
        """From the front page (shown after offset mark) into the Boot Manager
        Menu, its third entry; returns the menu's text."""
        shell = self.shell
        shell.wait_for(r"Boot Maintenance Manager", 120, mark)
        time.sleep(1)
        mark = len(shell.text())
        shell.send_keys(KEY_DOWN, KEY_DOWN, KEY_ENTER)
        shell.wait_for(r"Boot Manager Menu", 30, mark)
        shell.wait_for(r"Use the", 30, mark)
        time.sleep(1)
        shell._read(0.5)
        return shell.text()[mark:]

    def choose(self, entry):
        """Moves the highlight down to entry in the Boot Manager Menu and
        presses Enter; returns the log offset of the key."""
        return self.shell.choose_boot_entry(entry)

    def marker(self, mark):
        """The marker booted over the port and powered the machine off."""
        shell = self.shell
        found = shell.wait_for(r"TARN-PXE-MARKER booted from", 180, mark)
        expect(shell.wait_exit(30), "the machine did not power off after the marker")
        booted_from = re.sub(r"\s+", "", shell.text()[found.end():])
        expect(PORT_MAC_NODE in booted_from, f"the marker booted from {booted_from[:120]}")

    def close(self):
        self.shell.close()


def squeeze(text):
    return re.sub(r"\s+", " ", text)


def plain_boot(session):
    """Power on: the boot manager boots its entry for the port, which loads the marker."""
    booting = session.shell.wait_for(r'loading Boot[0-9A-F]{4} "([^"]*)"', 180)
    while booting.group(1) != PXE_ENTRY:
        booting = session.shell.wait_for(r'loading Boot[0-9A-F]{4} "([^"]*)"', 180, booting.end())
    print(f"  the boot manager: {squeeze(booting.group(0))}")
    session.marker(booting.end())


def secure_boot(session, arch, tftp, marker):
    """The page report from the disk, then the tampered marker refused and
    the signed one booted, both from the Boot Manager Menu."""
    shell = session.shell
    verdict = shell.wait_for(r"TARN-PAGES verdict: ([^\r\n]*)\r?\n", 180)
    report = re.findall(r"TARN-PAGES [^\r\n]*", shell.text()[:verdict.end()])
    print("\n".join(f"  {line}" for line in report))
    # ArmVirtQemu protects every image it loads; OVMF only those of its own
    # firmware volumes, so on X64 the report is shown, not required.
    if arch == "AARCH64":
        expect(verdict.group(1) == "code read-only, data non-executable", f"pages: {verdict.group(0)}")
    menu = session.boot_manager_menu(verdict.end())
    expect(PXE_ENTRY in squeeze(menu), f"the Boot Manager Menu does not list {PXE_ENTRY!r}: {squeeze(menu)[:400]}")
    mark = session.choose(PXE_ENTRY)
    shell.wait_for(r"NBP file downloaded successfully", 120, mark)
    refusal = shell.wait_for(r"Press any key to continue", 60, mark)
    print(f"  the tampered marker: {squeeze(shell.text()[mark:refusal.end()])[-200:]}")
    expect(not re.search(r"TARN-PXE-(TAMPER|MARKER)", shell.text()[mark:]), "the tampered marker ran")
    shutil.copy(marker, os.path.join(tftp, NETBOOT_FILE))
    # Any key back to the menu, whose highlight stays on the entry chosen:
    # the serial console's Enter both dismisses the message and, to the menu,
    # chooses the entry again.  Should the menu wait instead, Enter once more.
    mark = len(shell.text())
    shell.send_keys(KEY_ENTER)
    try:
        shell.wait_for(r"Downloading NBP file", 15, mark)
    except TimeoutError:
        help_text = re.sub(r"\s+", "", shell.text()[mark:]).rsplit("DevicePath:", 1)[-1]
        expect(PORT_MAC_NODE + "/IPv4(" in help_text and "Uri(" not in help_text,
               f"the highlight left the PXEv4 entry: {help_text[:160]}")
        shell.send_keys(KEY_ENTER)
    session.marker(mark)


def tampered_rom(builds, path):
    """The signed ROM with one byte changed in the AArch64 image's header
    padding, which the loader ignores and the signature covers."""
    images = []
    for arch in ("X64", "AARCH64"):
        with open(builds.rom_image(arch), "rb") as source:
            data = bytearray(source.read())
        if arch == "AARCH64":
            expect(data[HEADER_PADDING] == 0, "the image's header padding is not zero")
            data[HEADER_PADDING] = 0x5A
        images.append(os.path.join(os.path.dirname(path), f"{arch}.efi"))
        with open(images[-1], "wb") as out:
            out.write(data)
    efirom = os.path.join(CACHE, "edk2", "BaseTools", "Source", "C", "bin", "EfiRom")
    command = [efirom, "-f", "0x8088", "-i", "0x1001", "0x2001"]
    for image in images:
        command += ["-l", "0x020000", "-ec", image]
    run([*command, "-o", path])
    return path


def refused_rom(session):
    """The firmware did not start the driver from the tampered ROM."""
    verdict = session.shell.wait_for(r"TARN-PAGES verdict: ([^\r\n]*)\r?\n", 180)
    print(f"  the tampered ROM: {verdict.group(0).strip()}")
    expect(verdict.group(1) == "FAILED, the network driver is not running",
           f"the driver from the tampered ROM runs: {verdict.group(0).strip()}")


def rom_scenario(name, arch, builds, log_dir):
    firmware = FIRMWARES[(name, arch)]
    secure = name != "rom"
    edk2 = "2025.02" if secure else "2022.11"
    with tempfile.TemporaryDirectory() as disk, tempfile.TemporaryDirectory() as tftp, \
            tempfile.TemporaryDirectory() as work:
        marker = builds.test_image(edk2, arch, "PxeMarkerApp.efi")
        rom, extra_rom = builds.rom(secure), None
        if arch == "AARCH64" and name != "tampered-rom":
            snp = builds.test_image(edk2, arch, "SnpDxe.efi")
            extra_rom = snp_rom(sign(snp, os.path.join(work, "SnpDxe.efi")) if secure else snp,
                                os.path.join(work, "snp.rom"))
        if secure:
            marker = sign(marker, os.path.join(work, "marker.efi"))
            shutil.copy(tamper(marker, os.path.join(work, "tampered.efi")), os.path.join(tftp, NETBOOT_FILE))
            boot = os.path.join(disk, "EFI", "BOOT")
            os.makedirs(boot)
            sign(builds.test_image(edk2, arch, "PageProtectionApp.efi"),
                 os.path.join(boot, REMOVABLE_MEDIA_BOOT[arch]))
        else:
            shutil.copy(marker, os.path.join(tftp, NETBOOT_FILE))
        if name == "tampered-rom":
            os.makedirs(os.path.join(work, "rom"))
            rom = tampered_rom(builds, os.path.join(work, "rom", "TarnUndiDxe.rom"))
        log = os.path.join(log_dir, f"rom-scenarios-{name}-{arch}.log")
        if os.path.exists(log):
            os.remove(log)
        session = Session(arch, firmware, rom, DEVICE_IDS[(name, arch)], tftp, disk, log, extra_rom)
        try:
            {"rom": lambda: plain_boot(session),
             "secure-boot": lambda: secure_boot(session, arch, tftp, marker),
             "tampered-rom": lambda: refused_rom(session)}[name]()
        finally:
            seconds = session.seconds()
            session.close()
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True,
                        help="the repository's build folder, with the ROMs and the test images")
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--arch", default="X64,AARCH64", help="comma-separated (default: both)")
    parser.add_argument("--only", default="rom,secure-boot,tampered-rom", help="scenarios (default: all)")
    args = parser.parse_args()
    bed = test_bed.select("device")
    if not bed.available():
        parser.error(f"no QEMU with the tarn10g device in {bed.qemu_dir}: run scripts/setup-qemu.sh")
    os.makedirs(args.log_dir, exist_ok=True)
    builds = Builds(os.path.abspath(args.build_dir))
    failures = 0
    for name in args.only.split(","):
        for arch in args.arch.split(","):
            if (name, arch) not in FIRMWARES:
                continue
            started = time.monotonic()
            try:
                seconds = rom_scenario(name, arch, builds, args.log_dir)
                error = None
            except Exception as failure:  # one scenario's fault must not end the others
                seconds = time.monotonic() - started
                error = (str(failure) or type(failure).__name__).splitlines()[0]
            verdict = "PASS" if error is None else "FAIL"
            print(f"scenario {name} {arch}: {verdict} ({seconds:.1f} s)" + (f" {error}" if error else ""),
                  flush=True)
            failures += error is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
