"""Scenarios with network clients nobody here wrote, from Debian's packages
(scripts/setup-clients.sh puts them in the cache), booted over the port:

  ipxe       iPXE's snponly.efi, PXE-booted from the port's entry, drives our
             NII itself: dhcp, IPv4 and SLAAC IPv6 routes, 32 MiB fetched over
             TFTP and over HTTP, checked by FileDigestApp chained from iPXE
             (X64 only: Debian builds no arm64 iPXE)
  grub-tftp  GRUB's network image, PXE-booted, fetches a Linux kernel and a
  grub-http  busybox initrd (over TFTP, over HTTP) and boots them: the kernel
             runs past ExitBootServices and the initrd's /init prints a marker
  http-boot  the firmware's HTTP boot entry for the port boots PxeMarkerApp
             from the URI that DHCP hands out

HTTP comes from http_server.HttpServer, reached by the guest as 10.0.2.4.
"""

import gzip
import io
import os
import re
import shutil
import stat
import tempfile
import time
import zlib

from http_server import GUEST_ADDRESS as HTTP_ADDRESS, HttpServer
from scenarios import (HTTP_ENTRY, PORT_MAC_NODE, PXE_ENTRY, Failed, expect, load_drivers,
                       network_args, start_boot_entry)

CACHE = os.environ.get("TARN_CACHE", os.path.expanduser("~/.cache/tarnundi"))
IPXE_PAYLOAD_BYTES = 32 * 1024 * 1024
IPXE_PROMPT = r"iPXE> $"
CTRL_B = "\x02"
INIT_MARKER = "TARN-INIT-MARKER"
KERNEL_CONSOLE = {"X64": "ttyS0", "AARCH64": "ttyAMA0"}
GRUB_PLATFORM = {"X64": "x86_64-efi", "AARCH64": "arm64-efi"}


def client_file(arch, name):
    """A client file fetched by scripts/setup-clients.sh."""
    path = os.path.join(CACHE, "clients", arch, name)
    if not os.path.exists(path):
        raise Failed(f"{path} is missing: run scripts/setup-clients.sh")
    return path


def network_with_http(server, tftp_dir, bootfile):
    """User networking with TFTP from tftp_dir, bootfile offered by DHCP and
    10.0.2.4:80 forwarded to server."""
    args = network_args(tftp_dir, bootfile)
    args[args.index("-netdev") + 1] += "," + server.guestfwd()
    return args


def log_path(log_dir, name, arch):
    return os.path.join(log_dir, f"scenarios-{name}-{arch}.log")


# ---- iPXE ----------------------------------------------------------------

class IpxePrompt:
    """iPXE's command line on the serial console."""

    def __init__(self, shell):
        self.shell = shell

    def run(self, command, timeout=60):
        shell = self.shell
        start = len(shell.text())
        for key in command:
            shell.send(key)
            time.sleep(0.01)
        shell.send("\r")
        match = shell.wait_for(IPXE_PROMPT, timeout, start + len(command))
        return shell.text()[start + len(command):match.start()]


def ipxe_session(images, report, log_dir):
    arch = images.arch

    def check():
        payload = os.urandom(IPXE_PAYLOAD_BYTES)
        digest = f"{len(payload)} {zlib.crc32(payload):08x}"
        with tempfile.TemporaryDirectory() as disk, tempfile.TemporaryDirectory() as served:
            images.disk(disk)
            shutil.copy(client_file(arch, "snponly.efi"), served)
            shutil.copy(images.digest, os.path.join(served, "digest.efi"))
            with open(os.path.join(served, "payload.bin"), "wb") as out:
                out.write(payload)
            with HttpServer(served) as server, images.boot(
                    disk, network_with_http(server, served, "snponly.efi"),
                    log_path=log_path(log_dir, "ipxe", arch)) as shell:
                load_drivers(shell, images)
                mark = start_boot_entry(shell, PXE_ENTRY)
                shell.wait_for(r"Ctrl-B", 120, mark)
                shell.send(CTRL_B)
                shell.wait_for(IPXE_PROMPT, 30, mark)
                ipxe = IpxePrompt(shell)
                output = ipxe.run("dhcp", timeout=90)
                expect(re.search(r"Configuring .*ok", output), f"dhcp: {output.strip()}")
                routes = ipxe.run("route")
                expect("10.0.2.15/255.255.255.0 gw 10.0.2.2" in routes, f"route: {routes.strip()}")
                expect(re.search(r"fec0::21b:21ff:fe0a:b0c/64 gw fe80::2", routes),
                       f"no SLAAC IPv6 route: {routes.strip()}")
                fetches = [("ptftp", "tftp://10.0.2.2/payload.bin"),
                           ("phttp", f"http://{HTTP_ADDRESS}/payload.bin")]
                for name, url in fetches:
                    output = ipxe.run(f"imgfetch --name {name} {url}", timeout=300)
                    expect(re.search(r"\.\.\..*ok\s*$", output), f"imgfetch {url}: {output.strip()[-200:]}")
                output = ipxe.run("chain tftp://10.0.2.2/digest.efi ptftp phttp", timeout=120)
                for name, url in fetches:
                    line = re.search(rf"TARN-DIGEST {name} (.*)", output)
                    expect(line and line.group(1).strip().lower() == digest,
                           f"{url}: {line.group(1).strip() if line else 'no digest'}, served {digest}")
                # One frame in flight, each handed back once: no error counted on either path.
                stats = ipxe.run("ifstat")
                expect("using NII" in stats, f"iPXE does not drive our NII: {stats.strip()}")
                counts = re.search(r"TX:\d+ TXE:(\d+) RX:\d+ RXE:(\d+)", stats)
                expect(counts and counts.groups() == ("0", "0"), f"ifstat: {stats.strip()}")
                shell.proc.kill()

    report.run("ipxe", check)


# ---- GRUB and Linux ------------------------------------------------------

def cpio_archive(entries):
    """A newc cpio archive (the kernel's initramfs format) of (name, mode, bytes)."""
    out = io.BytesIO()

    def pad(length):
        out.write(b"\0" * (-length % 4))

    for inode, (name, mode, data) in enumerate([*entries, ("TRAILER!!!", 0, b"")], 1):
        encoded = name.encode() + b"\0"
        fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out.write(("070701" + "".join(f"{value:08X}" for value in fields)).encode())
        out.write(encoded)
        pad(110 + len(encoded))
        out.write(data)
        pad(len(data))
    return out.getvalue()


def busybox_initrd(arch, protocol):
    """A gzip initramfs with busybox whose /init prints the marker and the
    protocol the kernel was fetched with, then powers off."""
    with open(client_file(arch, "busybox"), "rb") as binary:
        busybox = binary.read()
    init = (f"#!/bin/busybox sh\n"
            f"/bin/busybox echo {INIT_MARKER} {protocol} $(/bin/busybox uname -m)\n"
            f"/bin/busybox poweroff -f\n").encode()
    return gzip.compress(cpio_archive([("bin", stat.S_IFDIR | 0o755, b""),
                                       ("bin/busybox", stat.S_IFREG | 0o755, busybox),
                                       ("init", stat.S_IFREG | 0o755, init)]))


def grub_tree(arch, folder, protocol):
    """The server's files: GRUB, its HTTP module and configuration, the kernel
    (gzip-compressed; GRUB decompresses it) and the initrd."""
    shutil.copy(client_file(arch, "grubnet.efi"), folder)
    modules = os.path.join(folder, "grub", GRUB_PLATFORM[arch])
    os.makedirs(modules)
    shutil.copy(client_file(arch, "http.mod"), modules)
    with open(client_file(arch, "vmlinuz"), "rb") as kernel:
        with open(os.path.join(folder, "vmlinuz.gz"), "wb") as out:
            out.write(gzip.compress(kernel.read(), 6))
    with open(os.path.join(folder, "initrd.gz"), "wb") as out:
        out.write(busybox_initrd(arch, protocol))
    server = "tftp,10.0.2.2" if protocol == "tftp" else f"http,{HTTP_ADDRESS}"
    with open(os.path.join(folder, "grub", "grub.cfg"), "w") as config:
        config.write(f"insmod http\n"
                     f"echo TARN-GRUB fetching over {protocol}\n"
                     f"linux ({server})/vmlinuz.gz console={KERNEL_CONSOLE[arch]} panic=-1\n"
                     f"initrd ({server})/initrd.gz\n"
                     f"echo TARN-GRUB booting\n"
                     f"boot\n")


def grub_session(images, report, log_dir, protocol):
    arch = images.arch

    def check():
        with tempfile.TemporaryDirectory() as disk, tempfile.TemporaryDirectory() as served:
            images.disk(disk)
            grub_tree(arch, served, protocol)
            with HttpServer(served) as server, images.boot(
                    disk, network_with_http(server, served, "grubnet.efi"),
                    log_path=log_path(log_dir, f"grub-{protocol}", arch)) as shell:
                load_drivers(shell, images)
                mark = start_boot_entry(shell, PXE_ENTRY)
                shell.wait_for(rf"TARN-GRUB fetching over {protocol}", 120, mark)
                booting = shell.wait_for(r"TARN-GRUB booting|error: .*", 300, mark)
                expect(booting.group(0) == "TARN-GRUB booting", f"GRUB: {booting.group(0)}")
                # The whole line: the serial log may hold only part of it yet.
                marker = shell.wait_for(rf"{INIT_MARKER} (\S+) \S+\r?\n", 180, booting.end())
                expect(marker.group(1) == protocol, f"init says {marker.group(0).strip()!r}")
                expect(shell.wait_exit(60), "Linux did not power the machine off")

    report.run(f"grub-{protocol}", check)


# ---- The firmware's HTTP boot ---------------------------------------------

def http_boot_session(images, report, log_dir):
    arch = images.arch
    url = f"http://{HTTP_ADDRESS}/marker.efi"

    def check():
        with tempfile.TemporaryDirectory() as disk, tempfile.TemporaryDirectory() as served:
            images.disk(disk)
            shutil.copy(images.marker, os.path.join(served, "marker.efi"))
            with HttpServer(served) as server, images.boot(
                    disk, network_with_http(server, served, url),
                    log_path=log_path(log_dir, "http-boot", arch)) as shell:
                load_drivers(shell, images)
                mark = start_boot_entry(shell, HTTP_ENTRY)
                marker = shell.wait_for(r"TARN-PXE-MARKER booted from", 120, mark)
                expect(shell.wait_exit(30), "the machine did not power off")
                booted_from = re.sub(r"\s+", "", shell.text()[marker.end():])
                expect(PORT_MAC_NODE in booted_from and f"Uri({url})" in booted_from,
                       f"booted from {booted_from[:160]}")

    report.run("http-boot", check)
