"""Firmware smoke test: the shell loads the driver image, `drivers` lists it
under its name, and `unload` removes it again."""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_shell import ShellSession  # noqa: E402

DRIVER_NAME = "Vantrel(R) 10GbE Open Source 1.0.00"


def driver_handle(drivers_output):
    """The handle number of the driver's line in `drivers` output, or None."""
    for line in drivers_output.splitlines():
        if DRIVER_NAME in line:
            return line.split()[0]
    return None


def smoke(arch, image, log_path):
    with tempfile.TemporaryDirectory() as disk:
        with open(image, "rb") as src, open(os.path.join(disk, "TarnUndiDxe.efi"), "wb") as dst:
            dst.write(src.read())
        with ShellSession(arch, disk, log_path=log_path) as shell:
            loaded = shell.run(r"load fs0:\TarnUndiDxe.efi")
            if not re.search(r"loaded at .* - Success", loaded):
                return f"load failed: {loaded.strip()}"
            handle = driver_handle(shell.run("drivers"))
            if handle is None:
                return f'"{DRIVER_NAME}" missing from `drivers`'
            unloaded = shell.run(f"unload -n {handle}")
            if "Success" not in unloaded:
                return f"unload failed: {unloaded.strip()}"
            if driver_handle(shell.run("drivers")) is not None:
                return "driver still listed after unload"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=["X64", "AARCH64"])
    parser.add_argument("--image", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    if os.path.exists(args.log):
        os.remove(args.log)
    failure = smoke(args.arch, args.image, args.log)
    if failure:
        print(f"smoke {args.arch}: FAILED: {failure} (serial log: {args.log})")
        return 1
    print(f"smoke {args.arch}: driver loaded, listed as \"{DRIVER_NAME}\" and unloaded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
