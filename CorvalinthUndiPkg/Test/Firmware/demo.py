"""The main job: boot OVMF with the driver and show it at work in the shell."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_shell import ShellSession  # noqa: E402
from smoke_test import driver_handle  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", default="X64", choices=["X64", "AARCH64"])
    parser.add_argument("--image", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    if os.path.exists(args.log):
        os.remove(args.log)
    with tempfile.TemporaryDirectory() as disk:
        with open(args.image, "rb") as src, open(os.path.join(disk, "TarnUndiDxe.efi"), "wb") as dst:
            dst.write(src.read())
        print(f"Booting {args.arch} firmware with TarnUndiDxe (serial log: {args.log})")
        with ShellSession(args.arch, disk, log_path=args.log) as shell:
            for command in [r"load fs0:\TarnUndiDxe.efi", "drivers"]:
                output = shell.run(command)
                print(f"Shell> {command}")
                if command == "drivers":
                    header = output.splitlines()[:2]
                    ours = [line for line in output.splitlines() if "Vantrel" in line]
                    output = "\n".join(header + ["..."] + ours)
                print(output.rstrip())
            handle = driver_handle(shell.run("drivers"))
            command = f"dh -v {handle}"
            print(f"Shell> {command}")
            print(shell.run(command).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
