"""Companion clients for the tests: real TCP on loopback, frames of a 4-byte little-endian
length and a binary property list, written with plistlib. The server is the real program
under lumigrade-host, with HOME and the XDG folders in a folder of its own."""

import os
import plistlib
import queue
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

PROGRAM = os.environ.get("LG_LUMIGRADE_PROGRAM", "lumigrade")
HOST = os.environ.get("LG_HOST_PROGRAM", "lumigrade-host")
DOMAIN = "com.lumigrade.Lumigrade"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def bound_port_before_a_free_one():
    """A listening socket on a port whose next port is free at this moment: other programs
    (tests running side by side) take ports at any time, so a port is only known free by
    binding it."""
    for _ in range(50):
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.bind(("0.0.0.0", 0))
        port = held.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("0.0.0.0", port + 1))
        except OSError:
            held.close()
            continue
        held.listen(1)
        return held, port
    raise RuntimeError("no port found whose next port is free")


def frame(body):
    return struct.pack("<I", len(body)) + body


def encode(command):
    return plistlib.dumps(command, fmt=plistlib.FMT_BINARY)


class Client:
    """One companion connection."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.timeout = timeout

    def close(self):
        self.sock.close()

    def send(self, command):
        self.sock.sendall(frame(encode(command)))

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_frame(self, timeout=None):
        """The next command as a dictionary; None when the server closed or nothing came in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack("<I", self.buffer[:4])
                if len(self.buffer) >= 4 + length:
                    body = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return plistlib.loads(body)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                data = self.sock.recv(1 << 20)
            except (ConnectionResetError, TimeoutError):
                return None
            if not data:
                return None
            self.buffer += data

    def read_until(self, predicate, timeout=None):
        """Commands until one for which predicate holds; (that one, all read before it)."""
        seen = []
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, seen
            command = self.read_frame(left)
            if command is None:
                return None, seen
            if predicate(command):
                return command, seen
            seen.append(command)

    def read_all(self, quiet=0.5):
        """Every command that comes until the line stays quiet for that long."""
        commands = []
        while True:
            command = self.read_frame(quiet)
            if command is None:
                return commands
            commands.append(command)

    def closed_by_server(self, timeout=5.0):
        """True when the server closes the connection within the time (frames before it are dropped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], deadline - time.monotonic())
            if not ready:
                return False
            try:
                data = self.sock.recv(1 << 20)
            except ConnectionResetError:
                return True
            if not data:
                return True
        return False

    def login(self, **fields):
        command = {"Command": 13}
        command.update(fields)
        self.send(command)
        reply, _ = self.read_until(lambda c: c.get("Command") == 13)
        return reply


class Server:
    """The program under lumigrade-host, with user defaults written beforehand."""

    def __init__(self, defaults=None, camera=False, args=()):
        self.folder = tempfile.mkdtemp(prefix="lg-mobile-")
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env.update({
            "HOME": self.folder,
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_DATA_HOME": os.path.join(self.folder, "data"),
            "XDG_CACHE_HOME": os.path.join(self.folder, "cache"),
            "LUMIGRADE_ECHO_LOG": "1",
        })
        self.port = None
        values = {"AllowRemote": True}
        if defaults:
            values.update(defaults)
        self.write_defaults(values)
        command = [HOST, "-w", "100", PROGRAM] + (["--simulated-camera"] if camera else []) + list(args)
        self.log_path = os.path.join(self.folder, "log.txt")
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log_file, env=self.env, cwd=self.folder)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def defaults_path(self):
        return os.path.join(self.folder, "config", "Lumigrade", DOMAIN + ".plist")

    def write_defaults(self, values):
        os.makedirs(os.path.dirname(self.defaults_path()), exist_ok=True)
        with open(self.defaults_path(), "wb") as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_XML)

    def read_defaults(self):
        with open(self.defaults_path(), "rb") as f:
            return plistlib.load(f)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def request(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def wait_line(self, needle, timeout=60.0):
        """The first host line holding the text; None when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if needle in line:
                return line

    def log(self):
        if not self.log_file.closed:
            self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, needle, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.log():
                return True
            time.sleep(0.05)
        return False

    def listening_port(self, timeout=30.0):
        """The port from the log line the server writes when it listens."""
        deadline = time.monotonic() + timeout
        marker = "MobileController: listening on port "
        while time.monotonic() < deadline:
            text = self.log()
            at = text.rfind(marker)
            if at >= 0:
                self.port = int(text[at + len(marker):].split()[0])
                return self.port
            time.sleep(0.05)
        return None

    def stop(self):
        """Ends the program (closing the host's input) and gives its exit status."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()
        self.final_log = self.log()
        shutil.rmtree(self.folder, ignore_errors=True)
        return self.process.returncode
