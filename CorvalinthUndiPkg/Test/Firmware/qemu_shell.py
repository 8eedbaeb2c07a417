"""Drive the UEFI Shell of Debian's OVMF (X64) and AAVMF (AArch64) under QEMU.

A ShellSession boots the firmware with a FAT disk built from a folder, waits
for the shell prompt and then runs commands one at a time over the serial
console, returning each command's output with terminal escape sequences
removed.  Every wait is bounded; the whole serial log is kept for the test's
report.
"""

import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>]|\r")
PROMPT = re.compile(r"(?:^|\n)(FS\d+:\\[^\n>]*|Shell)> $")

FIRMWARE = {
    "X64": {
        "qemu": "qemu-system-x86_64",
        "machine": ["-machine", "q35", "-m", "512"],
        "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "display": ["-device", "VGA"],
    },
    "AARCH64": {
        "qemu": "qemu-system-aarch64",
        "machine": ["-M", "virt", "-cpu", "cortex-a57", "-m", "1024"],
        "code": "/usr/share/AAVMF/AAVMF_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF_VARS.fd",
        "display": ["-device", "virtio-gpu-pci"],
    },
}


# Folder of the QEMU binaries to run (the project's own build, with the tarn10g
# device); None runs the machine's QEMU from PATH.
QEMU_DIR = None

# Keys as the serial terminal sends them; the firmware's terminal driver
# reads them like a keyboard's.
KEY_UP = "\x1b[A"
KEY_DOWN = "\x1b[B"
KEY_ENTER = "\r"
KEY_ESC = "\x1b"

# Debian's imagemagick; a stand-in `convert` may shadow it on PATH.
CONVERT = "/usr/bin/convert"


def network_args(tftp_dir=None, bootfile=None, nic_bootindex=None):
    """QEMU arguments for a virtio-net NIC on user networking (DHCP, TFTP from
    tftp_dir, bootfile offered by DHCP), without iPXE's option ROM."""
    netdev = "user,id=n0"
    if tftp_dir:
        netdev += f",tftp={tftp_dir}"
    if bootfile:
        netdev += f",bootfile={bootfile}"
    device = "virtio-net-pci,netdev=n0,romfile="
    if nic_bootindex is not None:
        device += f",bootindex={nic_bootindex}"
    return ["-netdev", netdev, "-device", device]


def strip_terminal(text):
    """The serial text without colour codes, cursor moves and carriage returns."""
    return ANSI.sub("", text)


def make_fat_image(folder, image, size_mb=64):
    """A raw FAT32 disk image holding the files and folders of folder."""
    subprocess.run(["mkfs.fat", "-C", "-F", "32", image, str(size_mb * 1024)],
                   check=True, stdout=subprocess.DEVNULL)
    for name in sorted(os.listdir(folder)):
        subprocess.run(["mcopy", "-i", image, "-s", "-o", os.path.join(folder, name), "::" + name],
                       check=True)


def read_fat_file(image, name):
    """The bytes of a file on the FAT image, or None when it is absent."""
    result = subprocess.run(["mtype", "-i", image, "::" + name], capture_output=True)
    return result.stdout if result.returncode == 0 else None


class ShellSession:
    """One boot of the firmware into its shell, driven over the serial console."""

    def __init__(self, arch, disk_folder, extra_args=(), log_path=None, boot_timeout=120,
                 display=False, disk_bootindex=0, wait_for_shell=True, code_file=None, vars_file=None):
        """code_file and vars_file: the firmware's flash images (default: bookworm's
        OVMF or AAVMF); the session works on a copy of vars_file."""
        fw = dict(FIRMWARE[arch])
        fw["code"] = code_file or fw["code"]
        fw["vars"] = vars_file or fw["vars"]
        self.arch = arch
        self.workdir = tempfile.mkdtemp(prefix="tarn-qemu-")
        self.image = os.path.join(self.workdir, "disk.img")
        make_fat_image(disk_folder, self.image)
        varstore = os.path.join(self.workdir, "vars.fd")
        shutil.copyfile(fw["vars"], varstore)
        self.log_path = log_path
        self.raw = ""
        # The monitor socket takes screendump, set_link and qom-get commands.
        self.monitor_path = os.path.join(self.workdir, "monitor.sock")
        monitor = f"unix:{self.monitor_path},server=on,wait=off"
        disk_device = "virtio-blk-pci,drive=d0"
        if disk_bootindex is not None:
            disk_device += f",bootindex={disk_bootindex}"
        qemu = os.path.join(QEMU_DIR, fw["qemu"]) if QEMU_DIR else fw["qemu"]
        cmd = [qemu, *fw["machine"], "-nodefaults", "-display", "none",
               "-serial", "stdio", "-monitor", monitor, "-no-reboot",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={fw['code']}",
               "-drive", f"if=pflash,format=raw,unit=1,file={varstore}",
               "-drive", f"if=none,format=raw,id=d0,file={self.image}",
               "-device", disk_device,
               *(fw["display"] if display else []),
               *extra_args]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0)
        self.started = time.monotonic()
        if wait_for_shell:
            self._skip_countdown_and_wait(boot_timeout)

    def _read(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return ""
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            raise RuntimeError("QEMU exited:\n" + self.text()[-2000:])
        text = chunk.decode("utf-8", "replace")
        self.raw += text
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(text)
        return text

    def text(self):
        return strip_terminal(self.raw)

    def wait_for(self, pattern, timeout, start=0):
        """Waits until pattern matches the cleaned log after offset start."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.text(), start)
            if match:
                return match
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no /{pattern}/ within {timeout} s; log tail:\n"
                                   + self.text()[-3000:])
            self._read(min(remaining, 0.5))

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def _skip_countdown_and_wait(self, timeout):
        deadline = time.monotonic() + timeout
        match = self.wait_for(r"seconds to skip|Shell> |FS\d+:\\> ", timeout)
        if "skip" in match.group(0):
            self.send(" ")
        self.wait_for(PROMPT.pattern, max(1, deadline - time.monotonic()))

    def run(self, command, timeout=60):
        """Runs one shell command and returns its output (without the echo and prompt)."""
        start = len(self.text())
        # Typed one key at a time: the shell's line editor drops keys that
        # arrive faster than the serial console polls for them.
        for key in command:
            self.send(key)
            time.sleep(0.01)
        self.send("\r")
        match = self.wait_for(PROMPT.pattern, timeout, start + len(command))
        output = self.text()[start:match.start()]
        return output.split("\n", 1)[1] if "\n" in output else ""

    def send_keys(self, *keys, pause=0.3):
        """Sends keys to the firmware over the serial console, one at a time."""
        for key in keys:
            self.send(key)
            time.sleep(pause)

    def choose_boot_entry(self, entry):
        """In the Boot Manager Menu, moves the highlight down to the entry whose
        title is entry (compared without blanks) and presses Enter; returns the
        log offset of the key."""
        wanted = re.sub(r"\s+", "", entry) + "DevicePath"
        for _ in range(20):
            mark = len(self.text())
            self.send_keys(KEY_DOWN)
            self.wait_for(r"Device Path", 10, mark)
            time.sleep(0.5)
            self._read(0.5)
            if wanted in re.sub(r"\s+", "", self.text()[mark:]):
                break
        else:
            raise TimeoutError(f"no boot entry {entry!r} in the Boot Manager Menu")
        mark = len(self.text())
        self.send_keys(KEY_ENTER)
        return mark

    def monitor(self, command, timeout=10):
        """Runs one QEMU monitor command and returns its reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(self.monitor_path)
            reply = b""
            while not reply.endswith(b"(qemu) "):
                reply += sock.recv(4096)
            sock.sendall(command.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"(qemu) "):
                reply += sock.recv(4096)
        return reply.decode("utf-8", "replace")

    def screendump(self, png_path, timeout=10):
        """Captures the screen into png_path (through a PPM and convert)."""
        ppm = os.path.join(self.workdir, "screen.ppm")
        if os.path.exists(ppm):
            os.remove(ppm)
        self.monitor(f"screendump {ppm}")
        deadline = time.monotonic() + timeout
        while not (os.path.exists(ppm) and os.path.getsize(ppm) > 0):
            if time.monotonic() > deadline:
                raise TimeoutError("screendump wrote no file")
            time.sleep(0.1)
        subprocess.run([CONVERT, ppm, png_path], check=True)

    def wait_exit(self, timeout):
        """Waits until QEMU ends by itself (the guest powered off); True if it did."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            try:
                self._read(0.5)
            except RuntimeError:
                break
        while self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.proc.poll() is not None

    def poweroff(self, timeout=30):
        """Powers the machine off (reset -s); the disk image stays readable."""
        if self.proc.poll() is None:
            try:
                self.send("reset -s\r")
                self.proc.wait(timeout=timeout)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()

    def close(self, timeout=30):
        """Powers the machine off and cleans up."""
        self.poweroff(timeout)
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
