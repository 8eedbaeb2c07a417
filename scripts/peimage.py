#!/usr/bin/env python3
"""Reads the PE/COFF headers of the driver's images, as they are shipped.

  nx-compat IMAGE...   sets IMAGE_DLLCHARACTERISTICS_NX_COMPAT in each image
                       after checking that it complies (sections on 4 KiB
                       boundaries, none both writable and executable); refuses,
                       and leaves untouched, an image that does not comply
  check IMAGE...       one report per image: machine, subsystem, alignment,
                       each section with its permissions, NX_COMPAT, the debug
                       directory, the Authenticode signature, absolute paths
                       among its strings; fails unless every image is NX
                       compatible with the bit set and carries no absolute path
                       (--signed: and carries a signature)

EDK II 2025.02's GenFw sets NX_COMPAT itself on compliant images; 2022.11's
cannot, which is what nx-compat is for.  The bit is set before signing: the
signature covers the headers.
"""

import argparse
import re
import struct
import sys

PAGE = 0x1000
NX_COMPAT = 0x0100
SCN_EXECUTE = 0x20000000
SCN_READ = 0x40000000
SCN_WRITE = 0x80000000
DIRECTORY_SECURITY = 4
DIRECTORY_DEBUG = 6
MACHINES = {0x8664: "X64", 0xAA64: "AARCH64", 0x014C: "IA32", 0x01C2: "ARM"}
SUBSYSTEMS = {10: "application", 11: "boot service driver", 12: "runtime driver"}
# A path from the root with at least two folders, in a C string or a UCS-2 one.
ABSOLUTE_PATH = re.compile(rb"(?<![\w.+/-])(/[\w.+-]+/[\w.+-]+/[\w./+-]*)")


class ImageError(Exception):
    """The file is not a PE32+ image this script can read."""


class PeImage:
    """The headers of one PE32+ image and the offsets needed to change them."""

    def __init__(self, data):
        self.data = bytearray(data)
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise ImageError("no DOS header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ImageError("no PE signature")
        coff = pe + 4
        (self.machine, sections, _, _, _, optional_size, _) = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic != 0x20B:
            raise ImageError(f"optional header magic 0x{magic:X} is not PE32+")
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", data, optional + 32)
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.characteristics_offset = optional + 70
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * index)
                            for index in range(min(directories, 16))]
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            entry = table + 40 * index
            name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
            virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
            flags = struct.unpack_from("<I", data, entry + 36)[0]
            self.sections.append((name, address, virtual_size, flags))

    @property
    def dll_characteristics(self):
        return struct.unpack_from("<H", self.data, self.characteristics_offset)[0]

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def nx_problems(self):
        """Why the image may not claim NX compatibility (empty when it may)."""
        problems = []
        if self.section_alignment % PAGE:
            problems.append(f"section alignment 0x{self.section_alignment:X} is not a multiple of 4 KiB")
        for name, address, _, flags in self.sections:
            if address % PAGE:
                problems.append(f"section {name} starts at 0x{address:X}, inside a page")
            if flags & SCN_WRITE and flags & SCN_EXECUTE:
                problems.append(f"section {name} is writable and executable")
        return problems

    def set_nx_compat(self):
        struct.pack_into("<H", self.data, self.characteristics_offset,
                         self.dll_characteristics | NX_COMPAT)

    def absolute_paths(self):
        """Absolute paths among the image's strings, C strings and UCS-2 alike."""
        ucs2 = re.sub(rb"([\x20-\x7e])\x00", rb"\1", bytes(self.data))
        found = {match.group(1).decode("ascii", "replace")
                 for blob in (bytes(self.data), ucs2)
                 for match in ABSOLUTE_PATH.finditer(blob)}
        return sorted(found)


def permissions(flags):
    return "".join(letter if flags & bit else "-"
                   for letter, bit in (("r", SCN_READ), ("w", SCN_WRITE), ("x", SCN_EXECUTE)))


def nx_compat(paths):
    status = 0
    for path in paths:
        with open(path, "rb") as image_file:
            image = PeImage(image_file.read())
        problems = image.nx_problems()
        if problems:
            print(f"nx-compat: {path}: refused: {'; '.join(problems)}", file=sys.stderr)
            status = 1
            continue
        image.set_nx_compat()
        with open(path, "wb") as image_file:
            image_file.write(image.data)
        print(f"nx-compat: {path}: NX_COMPAT set")
    return status


def check(paths, signed):
    status = 0
    for path in paths:
        with open(path, "rb") as image_file:
            image = PeImage(image_file.read())
        faults = image.nx_problems()
        nx = bool(image.dll_characteristics & NX_COMPAT)
        if not nx:
            faults.append("NX_COMPAT not set")
        paths_found = image.absolute_paths()
        if paths_found:
            faults.append(f"absolute paths {', '.join(paths_found)}")
        debug_offset, debug_size = image.directory(DIRECTORY_DEBUG)
        certificate_offset, certificate_size = image.directory(DIRECTORY_SECURITY)
        if signed and not certificate_size:
            faults.append("not signed")
        sections = ", ".join(f"{name} {permissions(flags)} at 0x{address:X}"
                             for name, address, _, flags in image.sections)
        print(f"{path}: {MACHINES.get(image.machine, hex(image.machine))} "
              f"{SUBSYSTEMS.get(image.subsystem, image.subsystem)}, {len(image.data)} bytes; "
              f"section alignment 0x{image.section_alignment:X}, file alignment 0x{image.file_alignment:X}; "
              f"{sections}; NX_COMPAT {'set' if nx else 'clear'}; "
              f"debug directory {f'{debug_size} bytes' if debug_size else 'none'}; "
              f"signature {f'{certificate_size} bytes' if certificate_size else 'none'}; "
              f"absolute paths {len(paths_found)}"
              + (f" -- FAULT: {'; '.join(faults)}" if faults else ""))
        status |= bool(faults)
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("nx-compat").add_argument("images", nargs="+")
    checker = commands.add_parser("check")
    checker.add_argument("--signed", action="store_true", help="also require an Authenticode signature")
    checker.add_argument("images", nargs="+")
    args = parser.parse_args()
    try:
        if args.command == "nx-compat":
            return nx_compat(args.images)
        return check(args.images, args.signed)
    except (ImageError, OSError, struct.error) as failure:
        print(f"peimage: {failure}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
