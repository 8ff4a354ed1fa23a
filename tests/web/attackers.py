"""Hostile HTTP clients for kova-web's attack test and benchmark.

Every client comes from a loopback address of its own choosing (all of
127.0.0.0/8 is loopback on Linux), so that per-address caps can be
exercised from one machine. Every wait has a deadline.
"""

import socket
import threading
import time


def connect(port, source="127.0.0.1", timeout=5.0):
    """A TCP connection to kova-web on 127.0.0.1:port from `source`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s, limit=1 << 20, timeout=10.0):
    """Everything the server sends until it closes (at most `limit` bytes)."""
    s.settimeout(timeout)
    data = b""
    end = time.monotonic() + timeout
    while len(data) < limit and time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def is_closed_by_peer(s):
    """True when the server has closed `s` (EOF or reset), without waiting;
    reads and drops whatever the server wrote before closing."""
    s.setblocking(False)
    try:
        for _ in range(64):
            if s.recv(65536) == b"":
                return True
        return False
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


def vm_hwm_kib(pid):
    """The peak resident set of process `pid` (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


def range_request(path, ranges):
    """A GET of `path` asking for `ranges` overlapping ranges of the whole answer."""
    header = "bytes=" + ",".join(["0-"] * ranges)
    return (f"GET {path} HTTP/1.1\r\nHost: kova-web\r\nRange: {header}\r\nConnection: close\r\n\r\n").encode()


class Slowloris:
    """`count` connections spread over loopback sources 127.0.0.{first}...;
    half stay silent, half trickle one byte of a request every `interval`
    seconds. Runs until stop() or `max_seconds`, whichever comes first."""

    def __init__(self, port, count=200, sources=10, first=2, interval=0.5, max_seconds=60.0):
        self.sockets = []
        for i in range(count):
            self.sockets.append(connect(port, f"127.0.0.{first + i % sources}"))
        self.trickling = self.sockets[::2]
        self.silent = self.sockets[1::2]
        self.interval = interval
        self.max_seconds = max_seconds
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()

    def _trickle(self):
        request = b"GET /metrics HTTP/1.1\r\nHost: kova-web\r\nX-Padding: " + b"a" * 60000
        end = time.monotonic() + self.max_seconds
        offset = 0
        while not self._stop.is_set() and time.monotonic() < end and offset < len(request):
            for s in self.trickling:
                try:
                    s.send(request[offset:offset + 1])
                except OSError:
                    pass  # cut by the server
            offset += 1
            self._stop.wait(self.interval)

    def open_count(self):
        """How many attackers the server has not closed yet."""
        return sum(1 for s in self.sockets if not is_closed_by_peer(s))

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        for s in self.sockets:
            s.close()
