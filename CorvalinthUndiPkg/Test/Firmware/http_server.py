"""An HTTP server for the firmware scenarios, on the host's loopback, reached by
the guest as 10.0.2.4 port 80.

QEMU's user network forwards a guest connection to 10.0.2.4:80 with
`guestfwd=...-cmd:`, which starts the command once per connection with the
connection on its standard input and output.  The command is this file with
--forward PORT: it relays the one connection to the server and ends.  A
`guestfwd` to a TCP address would carry one connection only, and GRUB's HTTP
client cannot be told another port than 80.  The address is not the gateway's
10.0.2.2: the user network refuses a forwarding rule on its own address, and
its own mapping of 10.0.2.2:80 to the host's port 80 would have all sessions
on the machine share one port.  10.0.2.4 is the user network's default
forwarding address, outside its DHCP range.

    with HttpServer(folder) as server:
        args = network_args(..., extra_netdev=server.guestfwd())
"""

import argparse
import functools
import http.server
import os
import re
import select
import socket
import sys
import threading

GUEST_ADDRESS = "10.0.2.4"
GUEST_PORT = 80


RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class _FileHandler(http.server.SimpleHTTPRequestHandler):
    """GET and HEAD of the folder's files, with single byte ranges: GRUB seeks
    in a file (the gzip trailer of a compressed kernel) by asking for a range."""

    # Keep-alive with Content-Length: the firmware's HTTP boot asks twice on one connection.
    protocol_version = "HTTP/1.1"

    def send_head(self):
        wanted = RANGE.match(self.headers.get("Range", ""))
        path = self.translate_path(self.path)
        if not wanted or not os.path.isfile(path):
            return super().send_head()
        size = os.path.getsize(path)
        first = int(wanted.group(1))
        last = min(int(wanted.group(2)), size - 1) if wanted.group(2) else size - 1
        if first > last:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        served = open(path, "rb")
        served.seek(first)
        self.send_response(206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        return _Slice(served, last - first + 1)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def handle_one_request(self):
        # A client that closes a connection in the middle of a file (GRUB when
        # it seeks) is not the server's fault.
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class _Slice:
    """The next length bytes of an open file, as the handler copies a file."""

    def __init__(self, file, length):
        self.file = file
        self.left = length

    def read(self, size=-1):
        size = self.left if size < 0 else min(size, self.left)
        data = self.file.read(size)
        self.left -= len(data)
        return data

    def close(self):
        self.file.close()


class HttpServer:
    """Serves the files of folder on 127.0.0.1 (a free port) until closed."""

    def __init__(self, folder):
        handler = functools.partial(_FileHandler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def guestfwd(self):
        """The -netdev user option that forwards each guest connection to
        10.0.2.4:80 to this server."""
        return (f"guestfwd=tcp:{GUEST_ADDRESS}:{GUEST_PORT}-cmd:"
                f"{sys.executable} {os.path.abspath(__file__)} --forward {self.port}")

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def relay(port, idle_seconds=120):
    """Relays standard input/output to 127.0.0.1:port until either side ends
    (or nothing moves for idle_seconds)."""
    upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
    guest_in, guest_out = sys.stdin.fileno(), sys.stdout.fileno()
    guest_open = True
    while True:
        watched = [upstream] + ([guest_in] if guest_open else [])
        ready, _, _ = select.select(watched, [], [], idle_seconds)
        if not ready:
            break
        if guest_in in ready:
            data = os.read(guest_in, 65536)
            if data:
                upstream.sendall(data)
            else:
                upstream.shutdown(socket.SHUT_WR)
                guest_open = False
        if upstream in ready:
            data = upstream.recv(65536)
            if not data:
                break
            while data:
                data = data[os.write(guest_out, data):]
    upstream.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--forward", type=int, required=True, help="the server's port on 127.0.0.1")
    relay(parser.parse_args().forward)
