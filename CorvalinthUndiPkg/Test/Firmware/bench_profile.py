"""Where a TFTP download's time goes, not a test: one boot with the driver on
the tarn10g port or with the platform's virtio-net (--side), DHCP, then the
16 MiB download of bench_tftp.py while one of these looks on (--what):

  guest  the guest's program counter, sampled through QEMU's monitor, by the
         image it falls in (the shell's list of loaded images)
  host   perf record of the QEMU process, by thread and symbol, each with
         the share of the samples in it and in what it calls (code that QEMU
         translated from the guest shows as unknown)
  mmio   QEMU's memory_region_ops trace: register accesses by region and
         offset, per TFTP block
  probe  the test build's NetProbeDxe: the boot-services Stall calls by the
         image and offset they return to, the Simple Network calls by kind
         and the PCI I/O register accesses and mappings by device, each per
         TFTP block with the time spent inside

Prints a table of each; run scripts/bench-profile.sh."""

import argparse
import collections
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
import bench_tftp  # noqa: E402
import bench_tsc  # noqa: E402
import scenarios  # noqa: E402
from qemu_shell import PROMPT, ShellSession  # noqa: E402

FILE_BYTES = 16 * 1024 * 1024
BLOCK = 1428
COMMAND = "tftp -s 1428 10.0.2.2 bench.bin"
IMAGE = re.compile(r"FilePath\.+: (?P<path>.*)\n(?:.*\n)*?\s*PdbFileName\.+: (?P<pdb>.*)\n"
                   r"(?:.*\n)*?\s*ImageBase\.+: (?P<base>[0-9A-Fa-f]+)\n\s*ImageSize\.+: (?P<size>[0-9A-Fa-f]+)")
PC = {"X64": re.compile(r"RIP=([0-9a-f]+)"), "AARCH64": re.compile(r"PC=([0-9a-f]+)")}
# AArch64 code keeps its frame records (x29 the frame pointer, x30 the link
# register): a sample there also names the images of its callers.
FRAME = re.compile(r"X29=([0-9a-f]+)\s+X30=([0-9a-f]+)")
WORDS = re.compile(r":\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)")
PROBE = re.compile(r"NET-PROBE (clock|stall|snp|pci) (\S+)(?: (\S+) (\S+)(?: (\S+))?)?")
# The PCI functions the probe's table names.
PCI_NAMES = {"8088": "tarn10g", "1af4": "virtio"}
MMIO = re.compile(r"memory_region_ops_(read|write) .* addr 0x([0-9a-f]+) .* name '([^']*)'")


class Monitor:
    """One open connection to QEMU's human monitor."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self._until_prompt()

    def _until_prompt(self):
        reply = b""
        while not reply.endswith(b"(qemu) "):
            reply += self.sock.recv(65536)
        return reply.decode("utf-8", "replace")

    def run(self, command):
        self.sock.sendall(command.encode() + b"\n")
        return self._until_prompt()

    def close(self):
        self.sock.close()


FV_FILE = re.compile(r"FvFile\(([0-9A-Fa-f-]{36})\)")


def module_names():
    """{FILE_GUID in upper case: BASE_NAME} of the EDK II tree's modules, which
    name the firmware's own images where it keeps no debug file name."""
    names = {}
    tree = os.path.join(scenarios.CACHE, "edk2")
    for folder, _, files in os.walk(tree):
        for inf in (name for name in files if name.endswith(".inf")):
            with open(os.path.join(folder, inf), errors="replace") as text:
                defines = dict(re.findall(r"^\s*(FILE_GUID|BASE_NAME)\s*=\s*(\S+)", text.read(), re.M))
            if len(defines) == 2:
                names.setdefault(defines["FILE_GUID"].upper(), defines["BASE_NAME"])
    return names


def loaded_images(shell):
    """[(base, end, name)] of every loaded image, from the shell's dh."""
    output = shell.run("dh -p LoadedImage -v", timeout=120)
    images = []
    modules = None
    for found in IMAGE.finditer(output):
        pdb = found["pdb"].strip()
        name = os.path.basename(pdb)[:-4] if pdb.endswith(".dll") else found["path"].strip()
        guid = FV_FILE.fullmatch(name)
        if guid:
            modules = modules if modules is not None else module_names()
            name = modules.get(guid.group(1).upper(), name)
        base = int(found["base"], 16)
        images.append((base, base + int(found["size"], 16), name))
    return sorted(images)


def image_of(images, pc, offsets=False):
    """The name of the image holding pc; with offsets, also pc's offset in it."""
    for base, end, name in images:
        if base <= pc < end:
            return f"{name}+0x{pc - base:x}" if offsets else name
    return f"0x{pc:x}" if offsets else "outside the loaded images"


def caller_images(monitor, table, frame, link, depth, offsets):
    """The images of the return addresses up the guest's frame records."""
    names = [image_of(table, link, offsets)]
    for _ in range(depth - 1):
        if frame == 0 or frame % 8:
            break
        found = WORDS.search(monitor.run(f"xp /2gx 0x{frame:x}"))
        if not found:
            break
        frame, link = int(found.group(1), 16), int(found.group(2), 16)
        names.append(image_of(table, link, offsets))
    return names


def print_table(title, counts, total, unit):
    print(title)
    for name, count in counts.most_common(25):
        print(f"  {100.0 * count / total:6.2f}%  {count:8}  {name}")
    print(f"  total {total} {unit}", flush=True)


def start_download(shell):
    """Types the download and presses Enter; returns the log offset of the Enter."""
    for key in COMMAND:
        shell.send(key)
        time.sleep(0.01)
    shell.wait_for(re.escape(COMMAND[-10:]) + "$", 10)
    mark = len(shell.text())
    shell.send("\r")
    return mark


def until_prompt(shell, mark, timeout=600, each=None, period=0.0):
    """Waits for the prompt after mark, calling each() every period seconds meanwhile."""
    deadline = time.monotonic() + timeout
    while not PROMPT.search(shell.text(), mark):
        if time.monotonic() > deadline:
            raise TimeoutError("the download did not end")
        if each:
            each()
        shell._read(period if each else 0.5)


def probe(shell, images, label):
    """The download with NetProbeDxe's counters in place, and their tables."""
    output = shell.run("load NetProbeDxe.efi")
    if "- Success" not in output:
        raise RuntimeError(f"load NetProbeDxe.efi: {output.strip()}")
    table = loaded_images(shell)
    # Counted from here on: the listing is cleared, the typing of the command is not.
    shell.run("load NetProbeDxe.efi")
    download, _ = bench_common.timed_command(shell, COMMAND, PROMPT.pattern, 600)
    lines = shell.run("load NetProbeDxe.efi")
    hertz, stalls, calls, pci = 0.0, [], [], []
    for found in PROBE.finditer(lines):
        kind, first, *rest = found.groups()
        if kind == "clock":
            hertz = float(first) or bench_tsc.tsc_hertz()
        elif kind == "stall":
            stalls.append((image_of(table, int(first, 16), offsets=True), *(int(value) for value in rest)))
        elif kind == "snp":
            calls.append((first, int(rest[0]), int(rest[1])))
        else:
            vendor, device = first.split(":")
            pci.append((f"{PCI_NAMES.get(vendor.lower(), vendor)} {vendor}:{device} {rest[0]}", int(rest[1]), int(rest[2])))
    if not hertz:
        raise RuntimeError(f"no NET-PROBE lines after the download: {lines.strip()}")
    blocks = FILE_BYTES // BLOCK + 1
    ticks = download.seconds * hertz
    print(f"{label}: download {download.seconds:.2f} s, {blocks} blocks; clock {hertz / 1e6:.1f} MHz")
    print(f"{label}: boot-services Stall by the place it returns to")
    print("     calls  a block  us asked a block  seconds inside  share of the download")
    for site, count, asked, inside in sorted(stalls, key=lambda stall: -stall[3]):
        print(f"  {count:8}  {count / blocks:7.3f}  {asked / blocks:16.1f}  {inside / hertz:14.3f}  "
              f"{100.0 * inside / ticks:6.2f}%  {site}")
    print(f"{label}: Simple Network calls by kind")
    print("     calls  a block  us a call  seconds inside  share of the download")
    for name, count, inside in calls:
        if count:
            print(f"  {count:8}  {count / blocks:7.3f}  {1e6 * inside / hertz / count:9.2f}  {inside / hertz:14.3f}  "
                  f"{100.0 * inside / ticks:6.2f}%  {name}")
    total = sum(inside for _, _, inside in calls)
    print(f"  all Simple Network calls: {total / hertz:.3f} s, {100.0 * total / ticks:.2f}% of the download, "
          f"{1e6 * total / hertz / blocks:.1f} us a block")
    print(f"{label}: PCI I/O calls by device and member, inside the calls above or not")
    print("     calls  a block  us a call  seconds inside  share of the download")
    for name, count, inside in pci:
        print(f"  {count:8}  {count / blocks:7.3f}  {1e6 * inside / hertz / count:9.2f}  {inside / hertz:14.3f}  "
              f"{100.0 * inside / ticks:6.2f}%  {name}")
    print(flush=True)


def profile(args, images, tftp, log, trace):
    with tempfile.TemporaryDirectory() as disk:
        images.disk(disk, [images.probe] if args.what == "probe" else [])
        through_driver = args.side == "driver"
        nic = bench_tftp.side_network_args(through_driver, tftp)
        extra = ["-d", "trace:memory_region_ops_read,trace:memory_region_ops_write", "-D", trace] \
            if args.what == "mmio" else []
        with ShellSession(images.arch, disk, extra_args=nic + extra, log_path=log) as shell:
            bench_tftp.bring_up_side(shell, images, through_driver, log)
            label = f"{images.arch} {args.side}"
            if args.what == "guest":
                table = loaded_images(shell)
                monitor = Monitor(shell.monitor_path)
                samples = collections.Counter()

                callers = collections.Counter()

                def sample():
                    registers = monitor.run("info registers")
                    found = PC[images.arch].search(registers)
                    if not found:
                        return
                    chain = [image_of(table, int(found.group(1), 16))]
                    frame = FRAME.search(registers)
                    if frame and args.depth:
                        chain += caller_images(monitor, table, int(frame.group(1), 16),
                                               int(frame.group(2), 16), args.depth,
                                               chain[0] in args.call_sites)
                    samples[chain[0]] += 1
                    # Consecutive frames in one image count once.
                    callers[" < ".join(name for index, name in enumerate(chain)
                                       if index == 0 or name != chain[index - 1])] += 1

                until_prompt(shell, start_download(shell), each=sample, period=1.0 / args.rate)
                monitor.close()
                print_table(f"{label}: guest program counter during the download, by image",
                            samples, sum(samples.values()), "samples")
                if len(callers) > len(samples):
                    print_table(f"{label}: the same by image and its callers' images",
                                callers, sum(callers.values()), "samples")
            elif args.what == "probe":
                probe(shell, images, label)
            elif args.what == "host":
                mark = start_download(shell)
                data = os.path.join(args.log_dir, f"perf-{args.side}-{images.arch}.data")
                # QEMU keeps no frame pointers: the call chains come from DWARF.
                subprocess.run(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384",
                                "-p", str(shell.proc.pid), "-o", data, "--", "sleep", str(args.seconds)],
                               check=True)
                until_prompt(shell, mark)
                report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children",
                                         "--sort", "comm,sym", "-g", "none", "--percent-limit", "1.5"],
                                        capture_output=True, text=True, check=True).stdout
                print(f"{label}: perf of the QEMU process for {args.seconds} s of the download")
                print("\n".join(line for line in report.splitlines() if line and not line.startswith("#")),
                      flush=True)
            else:
                start = os.path.getsize(trace)
                until_prompt(shell, start_download(shell))
                counts = collections.Counter()
                with open(trace, errors="replace") as lines:
                    lines.seek(start)
                    for line in lines:
                        found = MMIO.search(line)
                        if found:
                            counts[f"{found.group(1)} {found.group(3)} 0x{int(found.group(2), 16):x}"] += 1
                blocks = FILE_BYTES // BLOCK + 1
                print(f"{label}: register accesses during the download, per TFTP block "
                      f"({blocks} blocks of {BLOCK} bytes, each one frame in and one out)")
                for name, count in counts.most_common():
                    print(f"  {count / blocks:8.3f}  {count:9}  {name}")
                print(f"  {sum(counts.values()) / blocks:8.3f}  {sum(counts.values()):9}  all", flush=True)
            shell.poweroff()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", default="X64", choices=["X64", "AARCH64"])
    parser.add_argument("--side", default="driver", choices=["driver", "virtio"])
    parser.add_argument("--what", default="guest", choices=["guest", "host", "mmio", "probe"])
    parser.add_argument("--rate", type=float, default=50.0, help="guest samples a second")
    parser.add_argument("--depth", type=int, default=8, help="AArch64: callers to follow per sample")
    parser.add_argument("--call-sites", nargs="*", default=[], metavar="IMAGE",
                        help="AArch64: name the callers of samples in these images by offset")
    parser.add_argument("--seconds", type=float, default=3.0, help="seconds of perf record")
    parser.add_argument("--product-dir", required=True)
    parser.add_argument("--test-dir", required=True)
    parser.add_argument("--snp-dir")
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--cores", default=bench_common.MEASUREMENT_CORES)
    parser.add_argument("--nice", type=int, default=bench_common.MEASUREMENT_NICE)
    args = parser.parse_args()
    os.makedirs(args.log_dir, exist_ok=True)
    print(f"{args.arch} {args.side}: QEMU on {bench_common.pin(args.cores, args.nice)}", flush=True)
    scenarios.select_bed("device")
    images = scenarios.Images(args.arch, args.product_dir, args.test_dir)
    if args.snp_dir and images.snp:
        images.snp = [os.path.join(args.snp_dir, args.arch, "SnpDxe.efi")]
    images.probe = os.path.join(args.test_dir, args.arch, "NetProbeDxe.efi")
    log = os.path.join(args.log_dir, f"bench-profile-{args.side}-{args.arch}.log")
    if os.path.exists(log):
        os.remove(log)
    with tempfile.TemporaryDirectory() as tftp:
        with open(os.path.join(tftp, "bench.bin"), "wb") as served:
            served.write(os.urandom(FILE_BYTES))
        trace = os.path.join(tftp, "mmio.trace")
        profile(args, images, tftp, log, trace)
    return 0


if __name__ == "__main__":
    sys.exit(main())
