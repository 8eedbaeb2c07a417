"""Where the driver's port comes from in a QEMU session.

device   the tarn10g PCI device of the project's QEMU (scripts/setup-qemu.sh):
         the platform's PCI bus enumerates it, its ROM BAR can carry the
         driver, its wire is QEMU's user network (docs/qemu-device.md)
virtual  VirtualControllerDxe on the machine's own QEMU: the model behind a
         PCI I/O of its own, wired through the platform's virtio-net
         (docs/virtual-controller.md)

Both give the same port (adapter, MAC, modules), so a scenario says what it
wants (ports, module, fault, a network, an option ROM) and the bed turns that
into QEMU arguments and the images to load.
"""

import os
import subprocess

import qemu_shell
from qemu_shell import FIRMWARE, network_args

CACHE = os.environ.get("TARN_CACHE", os.path.expanduser("~/.cache/tarnundi"))
VIRTUAL_SETTINGS = "TarnVirtualController -guid 5B3E7C0A-9D41-4E7F-A2C8-6F1D0B9E3A57 -bs"


def user_netdev(tftp_dir=None, bootfile=None):
    netdev = "user,id=n0"
    if tftp_dir:
        netdev += f",tftp={tftp_dir}"
    if bootfile:
        netdev += f",bootfile={bootfile}"
    return netdev


class DeviceBed:
    """The port is tarn10g at slot 5 of the root bus; a second port is function 1."""

    name = "device"
    SLOT = 5
    port_paths = [f"PciRoot(0x0)/Pci(0x{SLOT:X},0x0)", f"PciRoot(0x0)/Pci(0x{SLOT:X},0x1)"]

    # The project's QEMU built from this repository's device and model (scripts/setup-qemu.sh).
    qemu_dir = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "..", "..", "..", "build", "qemu-bin"))

    def available(self):
        return all(os.access(os.path.join(self.qemu_dir, fw["qemu"]), os.X_OK)
                   for fw in FIRMWARE.values())

    def network_args(self, tftp_dir=None, bootfile=None, nic_bootindex=None,
                     ports=1, module=None, fault=None, rom=None):
        knobs = ""
        if module:
            knobs += f",module={module}"
        if fault:
            knobs += f",fault={fault}"
        first = f"tarn10g,id=port0,netdev=n0,addr=0x{self.SLOT:x}.0,romfile={rom or ''}{knobs}"
        if ports == 2:
            first += ",multifunction=on"
        if nic_bootindex is not None:
            first += f",bootindex={nic_bootindex}"
        args = ["-netdev", user_netdev(tftp_dir, bootfile), "-device", first]
        if ports == 2:
            # Without a netdev of its own, function 1 joins function 0's wire.
            args += ["-device", f"tarn10g,id=port1,addr=0x{self.SLOT:x}.1,romfile=" + knobs]
        return args

    def drivers(self, images):
        return [os.path.basename(path) for path in images.snp] + ["TarnUndiDxe.efi"]

    def disk_files(self, images):
        return [images.driver, *images.snp]

    def before_load(self, shell, ports=1, module=None):
        """Nothing: the device's knobs are its properties, set at power-on."""


class VirtualBed:
    """The port is VirtualControllerDxe's, on a root bridge of its own (0x80)."""

    name = "virtual"
    port_paths = ["PciRoot(0x80)/Pci(0x0,0x0)", "PciRoot(0x80)/Pci(0x0,0x1)"]

    qemu_dir = None

    def available(self):
        return True

    def network_args(self, tftp_dir=None, bootfile=None, nic_bootindex=None,
                     ports=1, module=None, fault=None, rom=None):
        if fault or rom:
            raise ValueError("the virtual controller has no faults and no option ROM")
        return network_args(tftp_dir, bootfile, nic_bootindex)

    def drivers(self, images):
        return [os.path.basename(path) for path in images.snp] + ["VirtualControllerDxe.efi",
                                                                 "TarnUndiDxe.efi"]

    def disk_files(self, images):
        return [images.driver, images.virtual_controller, *images.snp]

    def before_load(self, shell, ports=1, module=None):
        """The virtual controller reads its knobs from a variable when it starts."""
        settings = []
        if ports != 1:
            settings.append(f"ports={ports}")
        if module:
            settings.append(f"module={module}")
        if settings:
            shell.run(f'setvar {VIRTUAL_SETTINGS} =S"{" ".join(settings)}"')


BEDS = {"device": DeviceBed(), "virtual": VirtualBed()}


def select(name):
    """The bed of that name; every ShellSession from now on runs its QEMU."""
    bed = BEDS[name]
    qemu_shell.QEMU_DIR = bed.qemu_dir
    return bed


def option_rom(images, path):
    """A PCI option ROM for the port holding the driver image under test, made
    with EDK II's EfiRom as scripts/build-rom.sh makes the shipped one."""
    efirom = os.path.join(CACHE, "edk2", "BaseTools", "Source", "C", "bin", "EfiRom")
    subprocess.run([efirom, "-f", "0x8088", "-i", "0x1001", "0x2001",
                    "-l", "0x020000", "-ec", images.driver, "-o", path],
                   check=True, stdout=subprocess.DEVNULL)
    return path
