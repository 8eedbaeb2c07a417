#!/usr/bin/env python3
"""Tests of peimage.py on small PE32+ images made here: nx-compat sets the bit
only on an image that complies and leaves any other untouched; check finds a
missing bit, a missing signature and absolute paths in either string form."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peimage.py")
CODE = 0x60000020   # code, read, execute
DATA = 0xC0000040   # initialised data, read, write
PE_OFFSET = 0x40
OPTIONAL = PE_OFFSET + 4 + 20


def make_image(alignment=0x1000, sections=((".text", 0x1000, CODE), (".data", 0x2000, DATA)),
               characteristics=0x0040, payload=b"", security=(0, 0)):
    """A PE32+ EFI boot service driver whose headers say what the arguments say."""
    header = bytearray(0x400)
    header[0:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, PE_OFFSET)
    header[PE_OFFSET:PE_OFFSET + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", header, PE_OFFSET + 4, 0x8664, len(sections), 0, 0, 0, 240, 0x22)
    struct.pack_into("<H", header, OPTIONAL, 0x20B)
    struct.pack_into("<II", header, OPTIONAL + 32, alignment, alignment)
    struct.pack_into("<HH", header, OPTIONAL + 68, 11, characteristics)
    struct.pack_into("<I", header, OPTIONAL + 108, 16)
    struct.pack_into("<II", header, OPTIONAL + 112 + 8 * 4, *security)
    for index, (name, address, flags) in enumerate(sections):
        entry = OPTIONAL + 240 + 40 * index
        header[entry:entry + 8] = name.encode().ljust(8, b"\0")
        struct.pack_into("<IIII", header, entry + 8, 0x100, address, 0x100, 0x400)
        struct.pack_into("<I", header, entry + 36, flags)
    return bytes(header) + payload.ljust(0x400, b"\0")


def characteristics_of(data):
    return struct.unpack_from("<H", data, OPTIONAL + 70)[0]


class PeImageTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)

    def run_script(self, data, *args):
        path = os.path.join(self.work.name, "image.efi")
        with open(path, "wb") as image:
            image.write(data)
        result = subprocess.run([sys.executable, SCRIPT, *args, path], capture_output=True, text=True)
        with open(path, "rb") as image:
            return result, image.read()

    def test_nx_compat_sets_the_bit_on_a_compliant_image_and_keeps_the_others(self):
        result, data = self.run_script(make_image(), "nx-compat")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(characteristics_of(data), 0x0140)
        result, _ = self.run_script(data, "check")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("NX_COMPAT set", result.stdout)

    def test_nx_compat_refuses_a_non_compliant_image_and_leaves_it_as_it_was(self):
        cases = [
            ("0x40-aligned", make_image(alignment=0x40), "section alignment 0x40"),
            ("writable code", make_image(sections=((".text", 0x1000, CODE | DATA),)),
             "section .text is writable and executable"),
            ("section inside a page", make_image(sections=((".text", 0x1000, CODE), (".data", 0x1840, DATA))),
             "section .data starts at 0x1840"),
        ]
        for name, image, reason in cases:
            with self.subTest(name):
                result, data = self.run_script(image, "nx-compat")
                self.assertEqual(result.returncode, 1)
                self.assertIn("refused", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(data, image)

    def test_check_reports_each_fault(self):
        nx = 0x0140
        cases = [
            ("bit clear", make_image(), [], "NX_COMPAT not set"),
            ("C string path", make_image(characteristics=nx, payload=b"\0/home/builder/edk2/Build/X.dll\0"),
             [], "absolute paths /home/builder/edk2/Build/X.dll"),
            ("UCS-2 path", make_image(characteristics=nx, payload="\0/srv/ws/Pkg/A.c\0".encode("utf-16-le")),
             [], "absolute paths /srv/ws/Pkg/A.c"),
            ("unsigned", make_image(characteristics=nx), ["--signed"], "not signed"),
        ]
        for name, image, options, fault in cases:
            with self.subTest(name):
                result, _ = self.run_script(image, "check", *options)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("FAULT", result.stdout)
                self.assertIn(fault, result.stdout)

    def test_check_takes_relative_paths_and_slashes_in_text_for_what_they_are(self):
        text = b"\0%02d/%02d/%04d\0100 Mbit/s duplex\0MdePkg/Library/BaseLib/String.c\0"
        result, _ = self.run_script(make_image(characteristics=0x0140, payload=text, security=(0x800, 0x700)),
                                    "check", "--signed")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("absolute paths 0", result.stdout)
        self.assertIn("signature 1792 bytes", result.stdout)


if __name__ == "__main__":
    unittest.main()
