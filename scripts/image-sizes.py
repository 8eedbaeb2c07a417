#!/usr/bin/env python3
"""Prints the size table of the driver's images as the package's DSC builds
them: for each EDK II release built, the DEBUG and RELEASE images of both
architectures with their code and data sections, the shipped images (GenFw -z)
and each one's compressed share of the option ROM, and the ROM itself.

RELEASE is built as platforms build their own drivers (assertions compiled
out; X64 without MMX or SSE), so the RELEASE column is also the figure with
the platform's flags.  Run after scripts/build-firmware.sh and
scripts/build-rom.sh (make sizes does both).

Usage: image-sizes.py [--build DIR] RELEASE[:SUFFIX]...
"""
import argparse
import os
import shlex
import struct
import subprocess
import sys
import tempfile

ARCHS = ("X64", "AARCH64")


def sections(path):
    """Bytes of each section of the linked ELF file the image was made from, by name."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:5] != b"\x7fELF\x02":
        sys.exit(f"image-sizes: {path} is not a 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    entsize, count, names = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<I20xQQ", data, shoff + entsize * index) for index in range(count)]
    strings = headers[names][1]
    found = {}
    for name, _, size in headers:
        end = data.index(b"\0", strings + name)
        found[data[strings + name:end].decode()] = size
    return found


def rom_images(path):
    """Bytes of each image in a PCI option ROM, in order (PCI data structure image lengths)."""
    with open(path, "rb") as f:
        data = f.read()
    offset, lengths = 0, []
    while offset + 0x1A <= len(data) and data[offset:offset + 2] == b"\x55\xaa":
        pcir = offset + struct.unpack_from("<H", data, offset + 0x18)[0]
        length = struct.unpack_from("<H", data, pcir + 0x10)[0] * 512
        lengths.append(length)
        if data[pcir + 0x15] & 0x80:
            break
        offset += length
    return lengths


# The INF's 4 KiB section alignment, as it stands in the module's X64 link flags.
PAGE_ALIGNMENT_FLAGS = ["-z", "common-page-size=0x1000"]

# Prints the module makefile's link command and its parts, expanded by make itself.
LINK_VARIABLES_MAKEFILE = """
tarn-link-variables:
\t@printf '%s\\n' '$(DLINK)' '$(DLINK_FLAGS)' '$(STATIC_LIBRARY_FILES_LIST)' '$(CC_FLAGS)' '$(DLINK2_FLAGS)' '$(OBJCOPY_STRIPFLAG)' '$(MODULE_TYPE)'
"""


def edk2_tree(release):
    """The EDK II tree of a release, as the build scripts choose it (scripts/edk2-tree.sh)."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "edk2-tree.sh")
    return subprocess.run(["bash", "-c", f'. "{script}" && edk2_select "$1" && echo "$EDK2"', "-", release],
                          check=True, capture_output=True, text=True).stdout.strip()


def default_alignment_image(module_dir, release):
    """Bytes of the image linked again from the module's own objects and libraries with the
    toolchain's default section alignment, that is without the INF's 4 KiB one; None when the
    module's build is not there."""
    module_dir = os.path.abspath(module_dir)
    makefile = os.path.join(module_dir, "GNUmakefile")
    if not os.path.exists(makefile):
        return None
    tools = os.path.join(edk2_tree(release), "BaseTools")
    with tempfile.TemporaryDirectory() as scratch:
        variables = os.path.join(scratch, "link-variables.mk")
        with open(variables, "w") as f:
            f.write(LINK_VARIABLES_MAKEFILE)
        env = dict(os.environ, EDK_TOOLS_PATH=tools)
        lines = subprocess.run(["make", "-s", "-f", makefile, "-f", variables, f"DEST_DIR_DEBUG={scratch}",
                                "tarn-link-variables"], cwd=module_dir, env=env, check=True,
                               capture_output=True, text=True).stdout.splitlines()
        dlink, dlink_flags, libraries, cc_flags, dlink2_flags, strip_flags, module_type = lines[:7]
        flags = shlex.split(dlink_flags)
        for index in range(len(flags) - 1):
            if flags[index:index + 2] == PAGE_ALIGNMENT_FLAGS:
                del flags[index:index + 2]
                break
        dll = os.path.join(scratch, "TarnUndiDxe.dll")
        efi = os.path.join(scratch, "TarnUndiDxe.efi")
        subprocess.run([dlink, "-o", dll, *flags, f"-Wl,--start-group,@{libraries},--end-group",
                        *shlex.split(cc_flags), *shlex.split(dlink2_flags)],
                       cwd=module_dir, env=env, check=True, capture_output=True)
        subprocess.run(["objcopy", *shlex.split(strip_flags), dll], check=True, capture_output=True)
        subprocess.run([os.path.join(tools, "BinWrappers", "PosixLike", "GenFw"), "-e", module_type, "-o", efi, dll],
                       env=env, check=True, capture_output=True)
        return os.path.getsize(efi)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("releases", nargs="+", help="RELEASE:SUFFIX, e.g. 2022.11: 2025.02:-2025.02")
    args = parser.parse_args()

    row = "{:<8} {:<8} {:>8} {:>8} {:>8} {:>8} {:>9} {:>10}"
    for item in args.releases:
        release, _, suffix = item.partition(":")
        built = os.path.join(args.build, f"edk2{suffix}", "Build", "CorvalinthUndiPkg")
        rom_dir = os.path.join(args.build, f"rom{suffix}")
        rom = os.path.join(rom_dir, "TarnUndiDxe.rom")
        shares = rom_images(rom) if os.path.exists(rom) else []
        print(f"== EDK II {release}: image bytes (sections on 4 KiB boundaries), the linked sections' bytes, the shipped image (GenFw -z) and its compressed share of the option ROM")
        print(row.format("arch", "target", "image", ".text", ".data", ".rela", "shipped", "in ROM"))
        for index, arch in enumerate(ARCHS):
            for target in ("DEBUG", "RELEASE"):
                image = os.path.join(built, f"{target}_GCC5", arch, "TarnUndiDxe.efi")
                if not os.path.exists(image):
                    continue
                parts = sections(os.path.join(built, f"{target}_GCC5", arch, "CorvalinthUndiPkg", "TarnUndiDxe",
                                              "TarnUndiDxe", "DEBUG", "TarnUndiDxe.debug"))
                shipped = os.path.join(rom_dir, arch, "TarnUndiDxe.efi")
                last = target == "RELEASE" and os.path.exists(shipped)
                print(row.format(
                    arch, target, os.path.getsize(image), parts.get(".text", 0), parts.get(".data", 0),
                    parts.get(".rela", 0), os.path.getsize(shipped) if last else "",
                    shares[index] if last and index < len(shares) else ""))
        if shares:
            print(f"option ROM (both RELEASE images, compressed): {os.path.getsize(rom)} bytes")
        relinked = default_alignment_image(
            os.path.join(built, "RELEASE_GCC5", "X64", "CorvalinthUndiPkg", "TarnUndiDxe", "TarnUndiDxe"), release)
        if relinked is not None:
            print(f"X64 RELEASE image with the toolchain's default section alignment "
                  f"(linked again without the INF's 4 KiB one; not shipped): {relinked} bytes")


if __name__ == "__main__":
    main()
