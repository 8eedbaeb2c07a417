#!/usr/bin/env python3
"""Checks the adapter's option ROM as the platform's PCI bus will read it.

Reads the ROM itself (every image: 0xAA55, the EFI ROM header, the PCI data
structure with its device list), decompresses each image with BaseTools'
TianoCompress and compares it with the image that was meant to go in, and
checks that `EfiRom -d` reports the same: vendor 0x8088, devices 0x1001 and
0x2001 in the list, class code 0x020000, PCI 3.0 layout, EFI boot service
driver, compressed, one image per architecture, the last image marked last.
Prints the dump and one line per image.

Usage: check-rom.py --tools BASETOOLS_BIN ROM ARCH=IMAGE...
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

VENDOR = 0x8088
DEVICES = [0x1001, 0x2001]
CLASS = 0x020000
PCI_30 = 3
CODE_TYPE_EFI = 3
EFI_SIGNATURE = 0x0EF1
BOOT_SERVICE_DRIVER = 11
COMPRESSED = 1
LAST_IMAGE = 0x80
MACHINES = {0x8664: "X64", 0xAA64: "AARCH64"}


def images_of(rom):
    """Each image of the ROM as a dictionary of its header fields."""
    offset = 0
    while offset + 0x1A <= len(rom):
        signature, size, efi, subsystem, machine, compression = struct.unpack_from("<HHIHHH", rom, offset)
        if signature != 0xAA55:
            raise ValueError(f"no 0xAA55 at 0x{offset:X}")
        image_offset, pcir_offset = struct.unpack_from("<HH", rom, offset + 0x16)
        pcir = offset + pcir_offset
        if rom[pcir:pcir + 4] != b"PCIR":
            raise ValueError(f"no PCIR at 0x{pcir:X}")
        vendor, device, list_offset, length, revision = struct.unpack_from("<HHHHB", rom, pcir + 4)
        class_code = int.from_bytes(rom[pcir + 0x0D:pcir + 0x10], "little")
        blocks, _, code_type, indicator = struct.unpack_from("<HHBB", rom, pcir + 0x10)
        devices = []
        if revision >= PCI_30 and list_offset:
            at = pcir + list_offset
            while struct.unpack_from("<H", rom, at)[0]:
                devices.append(struct.unpack_from("<H", rom, at)[0])
                at += 2
        end = offset + blocks * 512
        yield {"offset": offset, "efi": efi, "subsystem": subsystem, "machine": machine,
               "compression": compression, "vendor": vendor, "device": device,
               "devices": devices, "revision": revision, "class": class_code,
               "code_type": code_type, "indicator": indicator,
               "payload": rom[offset + image_offset:end], "end": end}
        if indicator & LAST_IMAGE or blocks == 0:
            return
        offset = end


def decompress(tools, payload):
    with tempfile.TemporaryDirectory() as work:
        packed, unpacked = os.path.join(work, "packed"), os.path.join(work, "unpacked")
        with open(packed, "wb") as out:
            out.write(payload)
        subprocess.run([os.path.join(tools, "TianoCompress"), "-d", "--uefi", "-o", unpacked, packed],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(unpacked, "rb") as result:
            return result.read()


def check_dump(dump, count):
    """Faults in `EfiRom -d`'s account of the ROM."""
    faults = []
    expected = {
        "Vendor ID": f"0x{VENDOR:04X}", "Revision": f"0x{PCI_30:04X}",
        "Class Code": f"0x{CLASS:06X}", "Code type": f"0x{CODE_TYPE_EFI:02X}",
        "EFI Signature": f"0x{EFI_SIGNATURE:04X}", "Compression Type": f"0x{COMPRESSED:04X}",
        "Subsystem": f"0x{BOOT_SERVICE_DRIVER:04X}",
    }
    for field, value in expected.items():
        found = re.findall(rf"^\s*{field}\s+(\S+)", dump, re.M)
        if found != [value] * count:
            faults.append(f"EfiRom -d: {field} {found}, expected {value} on each of {count} images")
    lists = re.findall(r"Device list contents\n((?:\s+0x[0-9A-F]+\n)+)", dump)
    wanted = [f"0x{device:04X}" for device in DEVICES]
    if [item.split() for item in lists] != [wanted] * count:
        faults.append(f"EfiRom -d: device lists {lists}, expected {wanted} on each image")
    machines = re.findall(r"Machine type\s+0x([0-9A-F]+)", dump)
    if sorted(int(machine, 16) for machine in machines) != sorted(MACHINES):
        faults.append(f"EfiRom -d: machine types {machines}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tools", required=True, help="BaseTools/Source/C/bin of the EDK II tree")
    parser.add_argument("rom")
    parser.add_argument("expected", nargs="+", metavar="ARCH=IMAGE")
    args = parser.parse_args()
    expected = dict(item.split("=", 1) for item in args.expected)
    with open(args.rom, "rb") as rom_file:
        rom = rom_file.read()

    dump = subprocess.run([os.path.join(args.tools, "EfiRom"), "-d", args.rom],
                          capture_output=True, text=True, check=True).stdout
    print(dump, end="")
    faults = []
    images = list(images_of(rom))
    faults += check_dump(dump, len(images))
    seen = []
    for index, image in enumerate(images):
        arch = MACHINES.get(image["machine"], f"0x{image['machine']:X}")
        seen.append(arch)
        problems = []
        for field, value in [("vendor", VENDOR), ("device", DEVICES[0]), ("devices", DEVICES),
                             ("revision", PCI_30), ("class", CLASS), ("code_type", CODE_TYPE_EFI),
                             ("efi", EFI_SIGNATURE), ("subsystem", BOOT_SERVICE_DRIVER),
                             ("compression", COMPRESSED)]:
            if image[field] != value:
                problems.append(f"{field} {image[field]!r}, expected {value!r}")
        last = index == len(images) - 1
        if bool(image["indicator"] & LAST_IMAGE) != last:
            problems.append(f"indicator 0x{image['indicator']:02X} on image {index + 1} of {len(images)}")
        if arch in expected:
            with open(expected[arch], "rb") as wanted:
                if decompress(args.tools, image["payload"]) != wanted.read():
                    problems.append(f"does not decompress to {expected[arch]}")
        else:
            problems.append("an architecture nobody asked for")
        print(f"{args.rom}: image {index + 1} at 0x{image['offset']:X}, {image['end'] - image['offset']} bytes: "
              f"{arch}, vendor 0x{image['vendor']:04X}, devices "
              f"{' '.join(f'0x{device:04X}' for device in image['devices'])}, class 0x{image['class']:06X}, "
              f"PCI data structure revision {image['revision']}, compressed {image['compression'] == COMPRESSED}"
              + (f" -- FAULT: {'; '.join(problems)}" if problems else ""))
        faults += problems
    if sorted(seen) != sorted(expected):
        faults.append(f"images for {seen}, expected one each for {sorted(expected)}")
    print(f"{args.rom}: {len(rom)} bytes, {len(images)} images"
          + (f" -- FAULT: {'; '.join(faults)}" if faults else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
