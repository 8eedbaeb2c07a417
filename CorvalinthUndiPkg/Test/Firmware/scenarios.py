"""Acceptance scenarios of the driver in Debian's OVMF (X64) and AAVMF (AArch64),
on each firmware of FIRMWARES (bookworm's, trixie's, trixie's strict-NX build).

The port is the controller model on a test bed (test_bed.py): by default the
tarn10g PCI device of the project's QEMU, on the platform's own PCI bus and
wired to QEMU's user network; with --bed virtual, VirtualControllerDxe.  The
firmware's own shell, network stack, boot manager and form browser then
drive the driver:

  a  load and connect: drivers, devices and dh show the driver, the
     controller and the child with NII 3.1
  b  DHCP through the port, ping to the gateway
  c  a TFTP download of several megabytes onto the FAT disk, compared here
  d  network boot from the boot manager's entry for the port (on the device,
     with the driver from the port's option ROM, seen in `pci` and `devtree`)
  e  drvdiag standard and extended tests; Driver Health healthy, and failed
     with its message on both ports of a two-port adapter with unsupported
     modules
  f  the setup pages in the Device Manager, with screenshots, also of the
     main page in Japanese (wide glyphs from CjkSetupDxe)
  g  disconnect and unload leave nothing of the driver on any handle
  h  (device only) a function whose registers all read zero: Start refuses
     it and the port carries nothing of the driver
  l  (device only) the monitor's set_link takes the port's link down and up
     at run time: no media and no ping while down, the network back after;
     the port status register read 8, 16 and 32 bits wide through `mm`
  ipv6  ifconfig6 auto configuration; ping6 to the router's site-local and
     link-local addresses

client_scenarios.py adds iPXE, GRUB booting Linux and the firmware's HTTP
boot (sessions ipxe, grub, http-boot).

Scenarios that share a boot run in one QEMU session (a, b, c, ipv6, e, g), so a
failure early in a session shows up in the scenarios after it too.  The
sessions of one firmware and architecture run one after the other; different
firmware and architectures run side by side, as many as --jobs.  Every result
line reads "scenario <id> <firmware> <arch>: PASS|FAIL (<seconds> s) <detail>".
"""

import argparse
import ipaddress
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bed  # noqa: E402
from qemu_shell import (KEY_DOWN, KEY_ENTER, KEY_UP, ShellSession,  # noqa: E402
                        read_fat_file)
from smoke_test import DRIVER_NAME  # noqa: E402

ADAPTER_NAME = "Vantrel 10 Gigabit Dual Port Server Adapter"
PORT_MAC = "00:1B:21:0A:0B:0C"
PORT_MAC_NODE = "MAC(001B210A0B0C,0x1)"
# The test bed the scenarios run on, and where it puts the ports (set by main).
BED = test_bed.BEDS["device"]
PORT_PATH, SECOND_PORT_PATH = BED.port_paths
HEALTH_MESSAGE = ("Rx/Tx is disabled on this device because an unsupported SFP+ or QSFP "
                  "module type was detected.")
# Protocols only the driver installs: the NII pointer and the stop/start protocol.
DRIVER_PROTOCOL_GUIDS = ["E3161450-AD0F-11D9-9669-0800200C9A66",
                         "34D59603-1428-4429-A414-E6B3B5FD7DC1"]
PAYLOAD_BYTES = 6 * 1024 * 1024
TFTP_BLOCK = 1428
NETBOOT_FILE = "marker.efi"
PXE_ENTRY = "UEFI PXEv4 (MAC:001B210A0B0C)"
HTTP_ENTRY = "UEFI HTTPv4 (MAC:001B210A0B0C)"

# Waits until ping reaches the gateway: DHCP finishes a few seconds after
# `ifconfig -s eth0 dhcp` returns.  At most 100 tries of about 0.1 s.
WAIT_FOR_NETWORK = """@echo -off
for %a run (1 100)
  ping -n 1 10.0.2.2
  if %lasterror% == 0x0 then
    goto up
  endif
  stall 100000
endfor
echo network-down
goto done
:up
echo network-up
:done
"""

# The same for IPv6: the address comes from the router advertisement some time
# after `ifconfig6 -s eth0 auto`.  (A run of ping6 that gives up before
# sending, see ping6 below, is one more try.)
WAIT_FOR_IPV6 = WAIT_FOR_NETWORK.replace("ping -n 1 10.0.2.2", "ping6 -n 1 fec0::2").replace(
    "network-", "ipv6-")
# The SLAAC address from the router's fec0::/64 prefix and the port's MAC.
PORT_IPV6 = ipaddress.ip_interface("fec0::21b:21ff:fe0a:b0c/64")
PORT_LINK_LOCAL = "fe80::21b:21ff:fe0a:b0c"


CACHE = os.environ.get("TARN_CACHE") or os.path.expanduser("~/.cache/tarnundi")
TRIXIE = os.path.join(CACHE, "firmware-trixie", "usr", "share")
SESSIONS = ("shell", "unsupported", "setup", "netboot", "zero", "link", "ipxe", "grub", "http-boot")


class Flash(NamedTuple):
    """A firmware's flash images for one architecture and the QEMU arguments it needs."""
    code: str
    vars: str
    args: tuple = ()


class Firmware(NamedTuple):
    """A firmware build the scenarios run on."""
    edk2: str            # the EDK II release whose images run on it (scripts/edk2-tree.sh)
    flash: dict          # arch -> Flash
    shell_on_disk: bool = False  # no built-in shell: boot the tree's shell from the disk
    sessions: tuple = SESSIONS


# Trixie's network stack seeds itself from EFI_RNG_PROTOCOL and does not start
# without a random-number source.  Its strict-NX build has no shell of its own,
# its vars are the blank ones (Secure Boot not enrolled), and on X64 it keeps
# the variable store in SMM, behind flash that only SMM may write.  The network
# drivers wait for EFI_RNG_PROTOCOL before they are dispatched; on its AArch64
# build virtio-rng alone does not get them dispatched, so the CPU has the RNDR
# instruction, which serves the firmware's own RngDxe from the start.
RNG = ("-device", "virtio-rng-pci")
SECURE_FLASH = ("-global", "driver=cfi.pflash01,property=secure,value=on")
CPU_WITH_RNDR = ("-cpu", "max,pauth-impdef=on")
FIRMWARES = {
    "bookworm": Firmware("2022.11", {
        "X64": Flash("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
        "AARCH64": Flash("/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd")}),
    "trixie": Firmware("2025.02", {
        "X64": Flash(f"{TRIXIE}/OVMF/OVMF_CODE_4M.fd", f"{TRIXIE}/OVMF/OVMF_VARS_4M.fd", RNG),
        "AARCH64": Flash(f"{TRIXIE}/AAVMF/AAVMF_CODE.no-secboot.fd",
                         f"{TRIXIE}/AAVMF/AAVMF_VARS.fd", RNG)}),
    "trixie-strictnx": Firmware("2025.02", {
        "X64": Flash(f"{TRIXIE}/OVMF/OVMF_CODE_4M.secboot.strictnx.fd",
                     f"{TRIXIE}/OVMF/OVMF_VARS_4M.fd", RNG + SECURE_FLASH),
        "AARCH64": Flash(f"{TRIXIE}/AAVMF/AAVMF_CODE.secboot.strictnx.fd",
                         f"{TRIXIE}/AAVMF/AAVMF_VARS.fd", RNG + CPU_WITH_RNDR)},
        shell_on_disk=True, sessions=("shell", "unsupported", "zero")),
}
# Sessions that need what only the device has: its faults, the monitor's set_link.
DEVICE_ONLY = ("zero", "link")
REMOVABLE_MEDIA_BOOT = {"X64": "BOOTX64.EFI", "AARCH64": "BOOTAA64.EFI"}


def build_dirs(build_root, edk2):
    """(product, test, shell, option ROM) of the images built with an EDK II release."""
    suffix = "" if edk2 == "2022.11" else f"-{edk2}"
    return (os.path.join(build_root, f"edk2{suffix}", "Build", "CorvalinthUndiPkg", "DEBUG_GCC5"),
            os.path.join(build_root, f"edk2-test{suffix}", "Build", "CorvalinthUndiTest", "DEBUG_GCC5"),
            os.path.join(build_root, f"edk2-test{suffix}", "Build", "Shell", "RELEASE_GCC5"),
            os.path.join(build_root, f"rom{suffix}", "TarnUndiDxe.rom"))


class Failed(Exception):
    """A check of a scenario did not hold."""


def expect(condition, message):
    if not condition:
        raise Failed(message)


def phrase(words):
    """A pattern for words however the form browser breaks the lines between them."""
    return r"\s+".join(re.escape(word) for word in words.split())


def squeeze(text):
    """Text with runs of white space made one blank (the form browser pads and wraps)."""
    return re.sub(r"\s+", " ", text)


class Images:
    """Where the driver and the test pieces of one architecture were built, and
    the firmware they boot on."""

    def __init__(self, arch, product_dir, test_dir, firmware=FIRMWARES["bookworm"],
                 shell_dir=None, rom=None):
        self.arch = arch
        # The option ROM as the adapter ships it (scripts/build-rom.sh), when built.
        self.rom = rom if rom and os.path.exists(rom) else None
        self.firmware = firmware
        # The shell and its tftp command, for firmware that has neither.
        self.shell = (os.path.join(shell_dir, arch, "Shell.efi") if firmware.shell_on_disk
                      else None)
        self.shell_tools = ([os.path.join(shell_dir, arch, "tftpDynamicCommand.efi")]
                            if firmware.shell_on_disk else [])
        self.driver = os.path.join(product_dir, arch, "TarnUndiDxe.efi")
        test = os.path.join(test_dir, arch)
        self.virtual_controller = os.path.join(test, "VirtualControllerDxe.efi")
        self.health = os.path.join(test, "DriverHealthApp.efi")
        self.marker = os.path.join(test, "PxeMarkerApp.efi")
        self.digest = os.path.join(test, "FileDigestApp.efi")
        self.cjk_setup = os.path.join(test, "CjkSetupDxe.efi")
        # AAVMF has no SnpDxe of its own; the test build provides EDK II's.
        self.snp = [os.path.join(test, "SnpDxe.efi")] if arch == "AARCH64" else []

    def drivers(self):
        """Images to load, in order, before the network stack can use the port."""
        return [os.path.basename(path) for path in self.shell_tools] + BED.drivers(self)

    def disk(self, folder, extra_files=()):
        for path in [*BED.disk_files(self), self.health, *self.shell_tools, *extra_files]:
            shutil.copy(path, folder)
        if self.shell:
            boot = os.path.join(folder, "EFI", "BOOT")
            os.makedirs(boot)
            shutil.copy(self.shell, os.path.join(boot, REMOVABLE_MEDIA_BOOT[self.arch]))
        for name, text in [("waitnet.nsh", WAIT_FOR_NETWORK), ("waitnet6.nsh", WAIT_FOR_IPV6)]:
            with open(os.path.join(folder, name), "w") as script:
                script.write(text)

    def boot(self, disk, extra_args=(), **options):
        """A shell session on this firmware with the disk made of folder disk."""
        flash = self.firmware.flash[self.arch]
        return ShellSession(self.arch, disk, extra_args=[*extra_args, *flash.args],
                            code_file=flash.code, vars_file=flash.vars, **options)


class Report:
    """Collects one result line per scenario of one firmware and architecture."""

    def __init__(self, label):
        self.label = label
        self.failures = 0

    def record(self, scenario, seconds, error):
        verdict = "PASS" if error is None else "FAIL"
        detail = "" if error is None else f" {error}"
        print(f"scenario {scenario} {self.label}: {verdict} ({seconds:.1f} s){detail}", flush=True)
        if error is not None:
            self.failures += 1

    def run(self, scenario, check, *args):
        started = time.monotonic()
        try:
            check(*args)
            error = None
        except Exception as failure:  # one scenario's fault must not end the others
            error = str(failure).splitlines()[0] if str(failure) else type(failure).__name__
        self.record(scenario, time.monotonic() - started, error)
        return error is None


def network_args(tftp_dir=None, bootfile=None, nic_bootindex=None, **port):
    """QEMU arguments for the bed's port on user networking (DHCP, TFTP from
    tftp_dir, bootfile offered by DHCP); port: ports, module, fault, rom."""
    return BED.network_args(tftp_dir, bootfile, nic_bootindex, **port)


def load_drivers(shell, images):
    """Loads the bed's images and the driver; each `load` connects all."""
    shell.run("fs0:")
    # A shell booted from the disk starts in the folder it was loaded from.
    shell.run("cd \\")
    for image in images.drivers():
        output = shell.run(f"load {image}")
        expect(re.search(r"loaded at .* - Success", output), f"load {image}: {output.strip()}")


def managed_handles(shell, driver):
    """(controller, child) handle numbers from `dh -d` of the driver."""
    output = shell.run(f"dh -d {driver}")
    controller = re.search(r"Ctrl\[([0-9A-F]+)\]", output)
    child = re.search(r"Child\[([0-9A-F]+)\]\s*:\s*(.*)", output)
    expect(controller, f"the driver manages no controller:\n{output}")
    expect(child, f"the driver has no child:\n{output}")
    return controller.group(1), child.group(1), child.group(2).strip(), output


def ping6(shell, command, tries=8):
    """Runs a ping6 command, again while it ends right after its header.

    The shell's ping6 measures the timer against Stall before its first send
    and gives up, silently, when the quotient rounds to zero: with the 1 ms
    platform tick the virtual controller sets, about one run in three.  (IPv4
    ping takes 1 then; ping6 of EDK II 2022.11 does not.)  Any other outcome
    is the answer."""
    for _ in range(tries):
        output = shell.run(command, timeout=60)
        if "packets transmitted" in output or "data bytes" not in output:
            return output
    return output


class ShellScenarios:
    """a, b, c, e (healthy) and g, one after the other in one boot."""

    def __init__(self, shell, images, payload):
        self.shell = shell
        self.images = images
        self.payload = payload
        self.driver = self.controller = self.child = None

    def load_and_connect(self):
        shell = self.shell
        load_drivers(shell, self.images)
        drivers = shell.run("drivers")
        line = next((l for l in drivers.splitlines() if DRIVER_NAME in l), None)
        expect(line, f'"{DRIVER_NAME}" missing from drivers')
        self.driver = line.split()[0]
        self.controller, self.child, child_name, dh = managed_handles(shell, self.driver)
        expect(child_name == ADAPTER_NAME, f"child named {child_name!r}")
        expect(PORT_PATH in dh, f"controller {self.controller} is not {PORT_PATH}")
        devices = shell.run("devices")
        expect(re.search(rf"^\s*{self.child}\b.*{re.escape(ADAPTER_NAME)}", devices, re.M),
               f"devices does not name child {self.child} {ADAPTER_NAME!r}")
        shell.run(f"dh -p NetworkInterfaceIdentifier31 >a a-nii.txt")
        shell.run(f"dh -v {self.child} >a a-child.txt")

    def check_load_files(self, image):
        nii = (read_fat_file(image, "a-nii.txt") or b"").decode("ascii", "replace")
        child = (read_fat_file(image, "a-child.txt") or b"").decode("ascii", "replace")
        expect(re.search(rf"^{self.child}:.*NetworkInterfaceIdentifier31", nii, re.M),
               f"a-nii.txt: child {self.child} has no NII 3.1")
        expect(PORT_MAC_NODE in child, f"a-child.txt: no {PORT_MAC_NODE} device path")

    def dhcp_and_ping(self):
        shell = self.shell
        shell.run("ifconfig -s eth0 dhcp")
        waited = shell.run("waitnet.nsh", timeout=90)
        expect("network-up" in waited, "no answer from 10.0.2.2 after DHCP")
        ping = shell.run("ping -n 4 10.0.2.2", timeout=60)
        received = re.search(r"(\d+) packets transmitted, (\d+) received", ping)
        expect(received and int(received.group(2)) > 0, f"ping: {ping.strip()[-200:]}")
        shell.run("ifconfig -l eth0 >a b-ifconfig.txt")

    def check_dhcp_files(self, image):
        config = (read_fat_file(image, "b-ifconfig.txt") or b"").decode("ascii", "replace")
        expect(re.search(r"ipv4 address\s*:\s*10\.0\.2\.15", config), "b-ifconfig.txt: no 10.0.2.15")
        expect(re.search(r"mac addr\s*:\s*" + PORT_MAC, config, re.I), "b-ifconfig.txt: not our MAC")

    def tftp_download(self):
        output = self.shell.run(f"tftp -s {TFTP_BLOCK} 10.0.2.2 payload.bin", timeout=300)
        expect(f"{PAYLOAD_BYTES // 1024} Kb" in output, f"tftp: {output.strip()[-200:]}")

    def check_download(self, image):
        data = read_fat_file(image, "payload.bin")
        expect(data is not None, "payload.bin is not on the disk")
        expect(len(data) == len(self.payload), f"payload.bin has {len(data)} bytes")
        expect(data == self.payload, "payload.bin differs from the served file")

    def ipv6(self):
        shell = self.shell
        shell.run("ifconfig6 -s eth0 auto")
        waited = shell.run("waitnet6.nsh", timeout=90)
        expect("ipv6-up" in waited, "no answer from fec0::2 after ifconfig6 auto")
        config = shell.run("ifconfig6 -l eth0")
        # ifconfig6 writes each group with four digits.
        addresses = {ipaddress.ip_interface(text) for text in re.findall(r"[0-9A-Fa-f:]+::[0-9A-Fa-f:]+/\d+", config)}
        expect(PORT_IPV6 in addresses, f"ifconfig6: no {PORT_IPV6} among {sorted(map(str, addresses))}")
        # A link-local target needs the interface's own link-local address as source.
        for address, source in [("fec0::2", ""), ("fe80::2", f"-s {PORT_LINK_LOCAL} ")]:
            ping = ping6(shell, f"ping6 {source}-n 3 {address}")
            received = re.search(r"(\d+) packets transmitted, (\d+) received", ping)
            expect(received and int(received.group(2)) > 0, f"ping6 {address}: {ping.strip()[-200:]}")

    def diagnostics_and_health(self):
        shell = self.shell
        for kind in ["-s", "-e"]:
            output = shell.run(f"drvdiag {kind} {self.driver} {self.controller}", timeout=300)
            expect(re.search(rf"\({self.driver},{self.controller},00\) Result Success", output),
                   f"drvdiag {kind}: {output.strip()}")
        shell.run("DriverHealthApp.efi >a e-health.txt")

    def check_health_file(self, image):
        health = (read_fat_file(image, "e-health.txt") or b"").decode("ascii", "replace")
        expect(f'health driver "{DRIVER_NAME}": Healthy' in health, f"e-health.txt: {health!r}")
        expect(f"health controller {PORT_PATH}: Healthy" in health, f"e-health.txt: {health!r}")
        expect("health message" not in health, "a healthy port reports a message")

    def disconnect_and_unload(self):
        shell = self.shell
        output = shell.run(f"disconnect {self.controller}")
        expect("Success" in output, f"disconnect: {output.strip()}")
        output = shell.run(f"unload -n {self.driver}")
        expect("Success" in output, f"unload: {output.strip()}")
        shell.run("dh >a g-dh.txt")
        shell.run("drivers >a g-drivers.txt")
        pci = shell.run("dh -p PciIo")
        expect(re.search(rf"^\s*{self.controller}: PCIIO DevicePath\({re.escape(PORT_PATH)}\)\s*$", pci, re.M),
               "the port does not carry just its PCI I/O and device path again")

    def check_unload_files(self, image):
        handles = (read_fat_file(image, "g-dh.txt") or b"").decode("ascii", "replace")
        drivers = (read_fat_file(image, "g-drivers.txt") or b"").decode("ascii", "replace")
        expect(handles, "g-dh.txt is empty")
        for guid in DRIVER_PROTOCOL_GUIDS + ["NetworkInterfaceIdentifier31", "TarnUndiDxe"]:
            expect(guid not in handles, f"g-dh.txt: {guid} still on a handle")
        expect(DRIVER_NAME not in drivers, "g-drivers.txt: the driver is still listed")


def shell_session(images, report, log_dir):
    payload = os.urandom(PAYLOAD_BYTES)
    with tempfile.TemporaryDirectory() as disk, tempfile.TemporaryDirectory() as tftp:
        images.disk(disk)
        with open(os.path.join(tftp, "payload.bin"), "wb") as served:
            served.write(payload)
        log = os.path.join(log_dir, f"scenarios-shell-{images.arch}.log")
        started = time.monotonic()
        try:
            shell = images.boot(disk, network_args(tftp), log_path=log)
        except (TimeoutError, RuntimeError) as failure:
            for scenario in ["a", "b", "c", "ipv6", "e", "g"]:
                report.record(scenario, time.monotonic() - started,
                              f"no shell: {str(failure).splitlines()[0]}")
            return
        steps = ShellScenarios(shell, images, payload)
        ran = {}
        with shell:
            for scenario, step in [("a", steps.load_and_connect), ("b", steps.dhcp_and_ping),
                                   ("c", steps.tftp_download), ("ipv6", steps.ipv6),
                                   ("e", steps.diagnostics_and_health),
                                   ("g", steps.disconnect_and_unload)]:
                step_started = time.monotonic()
                try:
                    step()
                    error = None
                except Exception as failure:  # the next steps still run and report
                    error = (str(failure) or type(failure).__name__).splitlines()[0]
                ran[scenario] = (error, time.monotonic() - step_started)
            shell.poweroff()
            checks = {"a": steps.check_load_files, "b": steps.check_dhcp_files,
                      "c": steps.check_download, "e": steps.check_health_file,
                      "g": steps.check_unload_files}
            for scenario, (error, seconds) in ran.items():
                if error is None and scenario in checks:
                    try:
                        checks[scenario](shell.image)
                    except Failed as failure:
                        error = str(failure)
                report.record(scenario, seconds, error)


def unsupported_module_session(images, report, log_dir):
    """e (failed): both ports of the adapter carry an unsupported module from power-on."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        log = os.path.join(log_dir, f"scenarios-unsupported-{images.arch}.log")

        def check():
            knobs = {"ports": 2, "module": "unsupported"}
            with images.boot(disk, network_args(**knobs), log_path=log) as shell:
                BED.before_load(shell, **knobs)
                load_drivers(shell, images)
                shell.run("DriverHealthApp.efi >a e-health.txt")
                serial = shell.run("DriverHealthApp.efi")
                media = shell.run("ifconfig -l")
                shell.poweroff()
                health = (read_fat_file(shell.image, "e-health.txt") or b"").decode("ascii", "replace")
            for text in [health, serial]:
                expect(f'health driver "{DRIVER_NAME}": Failed' in text, f"health: {text!r}")
                for port in [PORT_PATH, SECOND_PORT_PATH]:
                    expect(f"health controller {port}: Failed" in text, f"{port} not failed: {text!r}")
                messages = squeeze(text).count(f"health message: {HEALTH_MESSAGE}")
                expect(messages == 2, f"{messages} messages instead of one per port: {text!r}")
            # While the module is unsupported the port reports no link.
            expect(media.count("Media disconnected") == 2, f"ifconfig: {squeeze(media)[:300]}")

        report.run("e-unsupported", check)


def enter_device_manager_page(shell, title):
    """From the front page to the port's entry (title) in the Network Device List."""
    mark = len(shell.text())
    shell.send_keys(KEY_DOWN, KEY_ENTER)
    shell.wait_for(r"Devices List", 30, mark)
    mark = len(shell.text())
    # The Network Device List is the last entry; Up from the first wraps to it.
    shell.send_keys(KEY_UP)
    shell.wait_for(phrase("Select the network device"), 30, mark)
    mark = len(shell.text())
    shell.send_keys(KEY_ENTER)
    shell.wait_for(r"MAC:" + PORT_MAC, 30, mark)
    mark = len(shell.text())
    shell.send_keys(KEY_ENTER)
    shell.wait_for(r"Network Device MAC:" + PORT_MAC, 30, mark)
    shell.wait_for(phrase(title), 30, mark)
    time.sleep(1)


def japanese_main_page(images, disk, log, title, png):
    """The port's main page with ja-JP as the platform language: its help pane
    wraps the Japanese help of the highlighted entry by the width of its wide
    characters.  The serial console shows none of them; the waits are for
    the page's ASCII lines."""
    with images.boot(disk, network_args(), log_path=log, display=True) as shell:
        load_drivers(shell, images)
        output = shell.run(f"load {os.path.basename(images.cjk_setup)}")
        expect("TARN-CJK-SETUP ready" in output, f"CjkSetupDxe: {output.strip()}")
        mark = len(shell.text())
        shell.send("exit\r")
        shell.wait_for(r"Device Manager", 60, mark)
        time.sleep(1)
        enter_device_manager_page(shell, title)
        mark = len(shell.text())
        shell.send_keys(KEY_ENTER)
        shell.wait_for(r"10GbE", 30, mark)
        shell.wait_for(r"Vantrel", 30, mark)
        time.sleep(1)
        shell.screendump(png)


def setup_pages_session(images, report, log_dir, screens_dir):
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk, [images.cjk_setup])
        log = os.path.join(log_dir, f"scenarios-setup-{images.arch}.log")
        main_png = os.path.join(screens_dir, f"setup-main-{images.arch.lower()}.png")
        nic_png = os.path.join(screens_dir, f"setup-nic-configuration-{images.arch.lower()}.png")
        entry_png = os.path.join(screens_dir, f"setup-device-entry-{images.arch.lower()}.png")
        japanese_png = os.path.join(screens_dir, f"setup-main-ja-{images.arch.lower()}.png")
        screens = [entry_png, main_png, nic_png, japanese_png]

        def check():
            for png in screens:
                if os.path.exists(png):
                    os.remove(png)
            with images.boot(disk, network_args(), log_path=log, display=True) as shell:
                load_drivers(shell, images)
                mark = len(shell.text())
                shell.send("exit\r")
                shell.wait_for(r"Device Manager", 60, mark)
                time.sleep(1)
                # The port's page shows hex in lower case; the firmware's own lists use upper case.
                title = f"{ADAPTER_NAME} - {PORT_MAC.lower()}"
                enter_device_manager_page(shell, title)
                shell.screendump(entry_png)
                mark = len(shell.text())
                shell.send_keys(KEY_ENTER)
                shell.wait_for(r"Main Configuration Page", 30, mark)
                shell.wait_for(r"Link Status", 30, mark)
                time.sleep(1)
                shell.screendump(main_png)
                mark = len(shell.text())
                # The link to the NIC Configuration page is the first entry.
                shell.send_keys(KEY_ENTER)
                shell.wait_for(r"Link Speed", 30, mark)
                shell.wait_for(r"Wake On LAN", 30, mark)
                shell.wait_for(r"NIC Configuration", 30, mark)
                time.sleep(1)
                shell.screendump(nic_png)
            japanese_main_page(images, disk, log.replace(".log", "-ja.log"), title, japanese_png)
            for png in screens:
                expect(os.path.getsize(png) > 1000, f"{png} was not taken")
            print(f"  setup pages: entry {title!r}; screenshots {', '.join(screens)}")

        report.run("f", check)


def check_driver_from_rom(shell, images):
    """`pci` lists the port's function, `drivers` the driver from the port's ROM,
    and `devtree` the driver's child under the port."""
    shell.run("fs0:")
    shell.run("cd \\")
    # Where the firmware has no SnpDxe, the network stack still needs it.
    for path in images.snp:
        output = shell.run(f"load {os.path.basename(path)}")
        expect(re.search(r"loaded at .* - Success", output), f"load {path}: {output.strip()}")
    shell.run("connect -r", timeout=120)
    pci = squeeze(shell.run("pci"))
    expect(re.search(r"Vendor 8088 Device 1001", pci, re.I), f"pci: {pci[:300]}")
    drivers = shell.run("drivers")
    line = next((l for l in drivers.splitlines() if DRIVER_NAME in l), "")
    expect(line, f'"{DRIVER_NAME}" missing from drivers')
    # An image from a ROM is named by its place in the ROM.
    expect(re.search(r"Offset\(0x[0-9A-F]+,0x[0-9A-F]+\)\s*$", line, re.I),
           f"the driver is not the port's ROM image: {line.strip()}")
    devtree = shell.run("devtree", timeout=60)
    expect(re.search(rf"{re.escape(PORT_PATH)}\s*\n\s*Ctrl\[\w+\] {re.escape(ADAPTER_NAME)}", devtree),
           f"devtree shows no {ADAPTER_NAME!r} under {PORT_PATH}")


def start_boot_entry(shell, entry):
    """Leaves the shell for the boot manager and starts the boot entry whose
    title is entry (compared without blanks); returns the log offset then."""
    mark = len(shell.text())
    shell.send("exit\r")
    shell.wait_for(r"Device Manager", 60, mark)
    time.sleep(1)
    mark = len(shell.text())
    shell.send_keys(KEY_DOWN, KEY_DOWN, KEY_ENTER)
    shell.wait_for(r"Boot Manager Menu", 30, mark)
    shell.wait_for(r"Use the", 30, mark)
    return shell.choose_boot_entry(entry)


def netboot_session(images, report, log_dir):
    with tempfile.TemporaryDirectory() as disk, tempfile.TemporaryDirectory() as tftp:
        images.disk(disk)
        shutil.copy(images.marker, os.path.join(tftp, NETBOOT_FILE))
        log = os.path.join(log_dir, f"scenarios-netboot-{images.arch}.log")
        # On the device the driver comes as a vendor ships it: in the port's option ROM
        # (the shipped one when it is built, else one of the images under test).
        rom = None
        if BED.name == "device":
            rom = images.rom or test_bed.option_rom(images, os.path.join(tftp, "port.rom"))

        def check():
            with images.boot(disk, network_args(tftp, NETBOOT_FILE, rom=rom), log_path=log) as shell:
                if rom:
                    check_driver_from_rom(shell, images)
                else:
                    load_drivers(shell, images)
                mark = start_boot_entry(shell, PXE_ENTRY)
                marker = shell.wait_for(r"TARN-PXE-MARKER booted from", 120, mark)
                expect(shell.wait_exit(30), "the machine did not power off")
                # The console wraps the long device path over lines.
                booted_from = re.sub(r"\s+", "", shell.text()[marker.end():])
                expect(PORT_MAC_NODE in booted_from, f"booted from {booted_from[:120]}")

        report.run("d", check)


def zero_function_session(images, report, log_dir):
    """h: a function whose registers read zero is refused at Start and left bare."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        log = os.path.join(log_dir, f"scenarios-zero-{images.arch}.log")

        def check():
            with images.boot(disk, network_args(fault="dead"), log_path=log) as shell:
                load_drivers(shell, images)
                nii = shell.run("dh -p NetworkInterfaceIdentifier31")
                pci = shell.run("dh -p PciIo")
                health = shell.run("DriverHealthApp.efi")
            expect(not re.search(r"^\s*[0-9A-F]+:", nii, re.M), f"a port got NII 3.1: {squeeze(nii)}")
            expect(re.search(rf"^\s*[0-9A-F]+: PCIIO DevicePath\({re.escape(PORT_PATH)}\)\s*$", pci, re.M),
                   f"the function carries more than its PCI I/O and device path: {squeeze(pci)[:300]}")
            expect(f"health controller {PORT_PATH}" not in health, f"health reports the port: {health!r}")

        report.run("h", check)


PORT_STATUS_REGISTER = 0x14404   # bit 0 link up, bit 1 10 Gb/s, bit 8 LAN port 1


def read_with_mm(shell, address, width, space):
    """One read of the shell's `mm`, `width` bytes wide."""
    output = shell.run(f"mm {address:x} -w {width} -{space} -n")
    value = re.search(r":\s*0x([0-9A-F]+)", output, re.I)
    expect(value, f"mm: no value at {address:#x}: {squeeze(output)}")
    return int(value.group(1), 16)


def port_bar0(shell):
    """The address of BAR 0 of the port, function 0 of the device's slot (segment and bus 0)."""
    return read_with_mm(shell, test_bed.DeviceBed.SLOT << 16 | 0x10, 4, "PCI") & ~0xF


def link_session(images, report, log_dir):
    """l: the wire's link goes down and comes back while the port runs."""
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk)
        log = os.path.join(log_dir, f"scenarios-link-{images.arch}.log")

        def check():
            with images.boot(disk, network_args(), log_path=log) as shell:
                load_drivers(shell, images)
                shell.run("ifconfig -s eth0 dhcp")
                expect("network-up" in shell.run("waitnet.nsh", timeout=90), "no network to begin with")
                delivered = shell.monitor("qom-get /machine/peripheral/port0 rx-delivered")
                # Narrow reads answer the bytes of the 32-bit register they fall in.
                status_register = port_bar0(shell) + PORT_STATUS_REGISTER
                status = {(byte, width): read_with_mm(shell, status_register + byte, width, "MMIO")
                          for byte, width in [(0, 4), (0, 2), (0, 1), (1, 1), (2, 2)]}
                shell.monitor("set_link port0 off")
                down = squeeze(shell.run("ifconfig -l eth0"))
                status_down = read_with_mm(shell, status_register, 4, "MMIO")
                ping = shell.run("ping -n 2 10.0.2.2", timeout=60)
                shell.monitor("set_link port0 on")
                back = shell.run("waitnet.nsh", timeout=90)
            frames = re.search(r"^(\d+)\s*$", delivered.replace("\r", ""), re.M)
            expect(frames and int(frames.group(1)) > 0, f"qom-get rx-delivered: {delivered!r}")
            expect(status == {(0, 4): 0x3, (0, 2): 0x3, (0, 1): 0x3, (1, 1): 0, (2, 2): 0},
                   f"port status read by width: {status}")
            expect(status_down & 1 == 0, f"port status {status_down:#x} with the link down")
            expect("Media disconnected" in down, f"ifconfig with the link down: {down[:300]}")
            received = re.search(r"(\d+) packets transmitted, (\d+) received", ping)
            expect(not received or int(received.group(2)) == 0, f"ping answered with the link down: {squeeze(ping)}")
            expect("network-up" in back, "no network after the link came back")

        report.run("l", check)


def select_bed(name):
    """Runs every session of this process on the named test bed."""
    global BED, PORT_PATH, SECOND_PORT_PATH
    BED = test_bed.select(name)
    PORT_PATH, SECOND_PORT_PATH = BED.port_paths


def run_unit(firmware_name, arch, args):
    """The sessions of one firmware and architecture, one after the other; 0 if all passed."""
    firmware = FIRMWARES[firmware_name]
    log_dir = os.path.join(args.log_dir, firmware_name)
    os.makedirs(log_dir, exist_ok=True)
    screens = args.screens_dir or log_dir
    os.makedirs(screens, exist_ok=True)
    for name in os.listdir(log_dir):
        if name.startswith("scenarios-") and name.endswith(f"-{arch}.log"):
            os.remove(os.path.join(log_dir, name))
    product, test, shell, rom = build_dirs(args.build_dir, firmware.edk2)
    images = Images(arch, product, test, firmware, shell, rom)
    label = f"{firmware_name} {arch}"
    report = Report(label)
    # client_scenarios takes its helpers from this module: let it find this
    # very module (run as a script, it is __main__), with the bed main chose.
    sys.modules.setdefault("scenarios", sys.modules[__name__])
    import client_scenarios as clients
    sessions = {
        "shell": lambda: shell_session(images, report, log_dir),
        "unsupported": lambda: unsupported_module_session(images, report, log_dir),
        "setup": lambda: setup_pages_session(images, report, log_dir, screens),
        "netboot": lambda: netboot_session(images, report, log_dir),
        "zero": lambda: zero_function_session(images, report, log_dir),
        "link": lambda: link_session(images, report, log_dir),
        "grub": lambda: [clients.grub_session(images, report, log_dir, protocol)
                         for protocol in ["tftp", "http"]],
        "http-boot": lambda: clients.http_boot_session(images, report, log_dir),
    }
    # Debian builds iPXE for x86 only.
    if arch == "X64":
        sessions["ipxe"] = lambda: clients.ipxe_session(images, report, log_dir)
    for name in args.only.split(","):
        if (name not in firmware.sessions or name not in sessions
                or (name in DEVICE_ONLY and BED.name != "device")):
            continue
        started = time.monotonic()
        sessions[name]()
        print(f"  session {name} {label}: {time.monotonic() - started:.1f} s in QEMU, boot included",
              flush=True)
    return 1 if report.failures else 0


def run_in_parallel(units, args):
    """Each unit in a process of its own, at most args.jobs at a time; their
    lines are passed on whole as they come.  0 if every unit passed."""
    lock = threading.Lock()

    def one(unit):
        firmware_name, arch = unit
        command = [sys.executable, os.path.abspath(__file__), "--firmware", firmware_name,
                   "--arch", arch, "--build-dir", args.build_dir, "--log-dir", args.log_dir,
                   "--only", args.only, "--jobs", "1", "--bed", args.bed]
        if args.screens_dir:
            command += ["--screens-dir", args.screens_dir]
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True) as child:
            for line in child.stdout:
                with lock:
                    sys.stdout.write(line)
                    sys.stdout.flush()
        if child.returncode != 0:
            with lock:
                print(f"  {firmware_name} {arch}: exit status {child.returncode}", flush=True)
        return child.returncode

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        return 1 if any(list(pool.map(one, units))) else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--firmware", default=",".join(FIRMWARES),
                        help=f"comma-separated, of {', '.join(FIRMWARES)} (default: all)")
    parser.add_argument("--arch", default="X64,AARCH64", help="comma-separated (default: both)")
    parser.add_argument("--build-dir", required=True,
                        help="the repository's build folder, with the images of each EDK II release")
    parser.add_argument("--log-dir", required=True, help="logs go to <log dir>/<firmware>/")
    parser.add_argument("--screens-dir", help="where the setup-page screenshots go (default: log dir)")
    parser.add_argument("--only", default=",".join(SESSIONS),
                        help="sessions to run: shell (a b c e g), unsupported (e), setup (f), "
                             "netboot (d), zero (h, device only), link (l, device only), "
                             "ipxe (X64 only), grub (grub-tftp, grub-http), http-boot")
    parser.add_argument("--bed", default="device", choices=sorted(test_bed.BEDS),
                        help="the port: the tarn10g device of the project's QEMU (default), "
                             "or VirtualControllerDxe on the machine's QEMU")
    parser.add_argument("--jobs", type=int, default=0,
                        help="QEMU sessions at a time (default: one per core, at most one per unit)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    select_bed(args.bed)
    if not BED.available():
        parser.error(f"no QEMU with the tarn10g device in {BED.qemu_dir}: run scripts/setup-qemu.sh")
    for firmware in args.firmware.split(","):
        if firmware not in FIRMWARES:
            parser.error(f"unknown firmware: {firmware}")
    for arch in args.arch.split(","):
        if arch not in REMOVABLE_MEDIA_BOOT:
            parser.error(f"unknown architecture: {arch}")
    units = [(firmware, arch) for firmware in args.firmware.split(",")
             for arch in args.arch.split(",") if arch in FIRMWARES[firmware].flash]
    # The longest first: the firmware that runs every session.
    units.sort(key=lambda unit: -len(FIRMWARES[unit[0]].sessions))
    args.jobs = args.jobs or min(len(os.sched_getaffinity(0)), len(units))
    if len(units) == 1 or args.jobs == 1:
        return 1 if any([run_unit(firmware, arch, args) for firmware, arch in units]) else 0
    return run_in_parallel(units, args)


if __name__ == "__main__":
    sys.exit(main())
