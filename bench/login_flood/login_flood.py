#!/usr/bin/env python3
"""Login flood against a real kovad on loopback, and what the other clients feel.

Starts kovad in a fresh directory with one downlink "leaf" whose password is
hashed (PBKDF2-SHA256, the default 600000 rounds), then measures, first idle
and then while `--concurrency` connections at a time send wrong passwords for
"leaf" from `--addresses` loopback source addresses (127.1.x.y):

  - set-to-viewer: from starting `kova set` to the change showing in a
    running `kova watch` (includes starting the tool: compare idle and flood);
  - set+dump: `kova set` then `kova dump`, one after the other;
  - a correct downlink's login: TCP connect, HELLO, AUTH with the right
    password until OK, reconnecting after the time a refusal names;
  - kovad's CPU over the flood, and how the wrong logins were answered.

Bounded: the flood lasts `--seconds`; every wait has a deadline. Prints
figures; it is not a test.
"""
import argparse
import collections
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

KIND_HELLO, KIND_AUTH, KIND_ACTIVATE = 1, 2, 3
KIND_WELCOME, KIND_OK, KIND_ERROR = 0x81, 0x82, 0x83
MAGIC = 0x3156494B


def frame(kind, payload):
    return struct.pack("<IB", len(payload) + 1, kind) + payload


def wire_str(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def hello(endpoint):
    return frame(KIND_HELLO, struct.pack("<I", MAGIC) + wire_str(endpoint) + struct.pack("<II", 2, 2))


def auth(ident, password):
    return frame(KIND_AUTH, struct.pack("<I", 1) + wire_str(ident) + wire_str(password))


def read_frame(sock):
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            return None, None
        head += chunk
    (size,) = struct.unpack("<I", head)
    body = b""
    while len(body) < size:
        chunk = sock.recv(size - len(body))
        if not chunk:
            return None, None
        body += chunk
    return body[0], body[1:]


def read_answer(sock):
    """The first frame after WELCOME that is not a PING: (kind, payload)."""
    while True:
        kind, payload = read_frame(sock)
        if kind is None or kind not in (0x06, KIND_WELCOME):
            return kind, payload


def error_code(payload):
    """'module code' of an error record, and the wait a kiv 47 names (ms)."""
    at = 4  # class
    (mlen,) = struct.unpack_from("<I", payload, at)
    module = payload[at + 4:at + 4 + mlen].decode(errors="replace")
    at += 4 + mlen
    (code, argc) = struct.unpack_from("<II", payload, at)
    at += 8
    args = []
    for _ in range(argc):
        (n,) = struct.unpack_from("<I", payload, at)
        args.append(payload[at + 4:at + 4 + n].decode(errors="replace"))
        at += 4 + n
    retry = int(args[-1]) if module == "kiv" and code == 47 and args and args[-1].isdigit() else None
    return f"{module} {code}", retry


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


class Daemon:
    def __init__(self, kovad, kova, port):
        self.kova = kova
        self.dir = tempfile.mkdtemp(prefix="kova-login-flood-")
        etc = os.path.join(self.dir, "etc")
        self.run = os.path.join(self.dir, "run")
        os.makedirs(etc)
        os.makedirs(self.run)
        hashed = subprocess.run([kova, "passwd"], input="leaf-secret\n", capture_output=True, text=True,
                                timeout=60).stdout.strip().splitlines()[-1]
        with open(os.path.join(etc, "kovad.conf"), "w") as f:
            f.write(f'[settings]\nip-port = {port}\n[downlinks.leaf]\npassword = "{hashed}"\n')
        with open(os.path.join(etc, "kiv.conf"), "w") as f:
            # Room for the flood's connections; the back-off is per address,
            # and every flood connection comes from an address of its own.
            f.write("[ipc]\nmax-pending-connections = 1024\n")
        self.proc = subprocess.Popen([kovad, "--config-dir", etc, "--run-dir", self.run],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "kovad.err"), "w"))
        deadline = time.time() + 30
        while not any(n.endswith(".sock") for n in os.listdir(self.run)):
            if time.time() > deadline or self.proc.poll() is not None:
                raise SystemExit("kovad did not start; see " + os.path.join(self.dir, "kovad.err"))
            time.sleep(0.05)
        self.port = port

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def tool(self, *args, timeout=60):
        return subprocess.run([self.kova, "--socket", self.run, "--timeout", "60", *args], capture_output=True,
                              text=True, timeout=timeout)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure_clients(d, samples, tag):
    """Set-to-viewer latency, set+dump time and a correct login, `samples` times."""
    watch = subprocess.Popen([d.kova, "--socket", d.run, "--timeout", "0", "watch", "bench"], stdout=subprocess.PIPE,
                             text=True, bufsize=1)
    seen = {}
    lock = threading.Condition()

    def reader():
        for line in watch.stdout:
            m = re.search(r"bench t (\S+)", line)
            if m:
                with lock:
                    seen[m.group(1).strip('"')] = time.monotonic()
                    lock.notify_all()

    threading.Thread(target=reader, daemon=True).start()
    d.tool("mkdir", "bench")
    viewer, setdump, logins = [], [], []
    for i in range(samples):
        value = f"{tag}{i}"
        start = time.monotonic()
        d.tool("set", "--string", "bench", "t", value)
        with lock:
            lock.wait_for(lambda: value in seen, timeout=30)
            if value in seen:
                viewer.append((seen[value] - start) * 1000)
        start = time.monotonic()
        d.tool("set", "--string", "bench", "u", value)
        d.tool("dump", "bench")
        setdump.append((time.monotonic() - start) * 1000)
        logins.append(correct_login(d.port))
    watch.terminate()
    watch.wait(timeout=10)
    return viewer, setdump, logins


def correct_login(port, deadline_s=60):
    """ms from the first connect to OK for the right password, reconnecting after refusals."""
    start = time.monotonic()
    attempts = 0
    while time.monotonic() - start < deadline_s:
        attempts += 1
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        try:
            s.sendall(hello("kova-uplink") + auth("leaf", "leaf-secret"))
            kind, payload = read_answer(s)
            if kind == KIND_OK:
                ms = (time.monotonic() - start) * 1000
                print(f"  a correct login took {ms:.0f} ms, {attempts} attempts", file=sys.stderr)
                return ms
            retry = 1000
            if kind == KIND_ERROR:
                _, r = error_code(payload)
                retry = r or 1000
        except OSError:
            retry = 100
        finally:
            s.close()
        time.sleep(retry / 1000)
    return float("inf")


def flood(port, concurrency, addresses, stop, answers, lock):
    def one(worker):
        n = worker
        while not stop.is_set():
            k = n % addresses
            n += concurrency
            src = f"127.1.{k // 250}.{k % 250 + 1}"
            try:
                s = socket.socket()
                s.settimeout(30)
                s.bind((src, 0))
                s.connect(("127.0.0.1", port))
                s.sendall(hello("kova-uplink") + auth("leaf", f"wrong-{n}"))
                kind, payload = read_answer(s)
                what = error_code(payload)[0] if kind == KIND_ERROR else ("closed" if kind is None else f"kind {kind}")
            except OSError as e:
                what = type(e).__name__
            finally:
                s.close()
            with lock:
                answers[what] += 1

    threads = [threading.Thread(target=one, args=(w,), daemon=True) for w in range(concurrency)]
    for t in threads:
        t.start()
    return threads


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "..", "build", "release", "bin")
    ap.add_argument("--kovad", default=os.path.join(build, "kovad"))
    ap.add_argument("--kova", default=os.path.join(build, "kova"))
    ap.add_argument("--port", type=int, default=0, help="TCP port (0: a free one)")
    ap.add_argument("--seconds", type=float, default=20, help="how long the flood lasts")
    ap.add_argument("--concurrency", type=int, default=100)
    ap.add_argument("--addresses", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=10)
    a = ap.parse_args()
    port = a.port
    if port == 0:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    d = Daemon(a.kovad, a.kova, port)
    try:
        idle = measure_clients(d, a.samples, "idle")
        stop = threading.Event()
        answers = collections.Counter()
        lock = threading.Lock()
        cpu0, t0 = d.cpu_seconds(), time.monotonic()
        threads = flood(port, a.concurrency, a.addresses, stop, answers, lock)
        time.sleep(min(2.0, a.seconds / 4))  # the flood reaches its pace
        busy = measure_clients(d, a.samples, "flood")
        rest = a.seconds - (time.monotonic() - t0)
        if rest > 0:
            time.sleep(rest)
        cpu = (d.cpu_seconds() - cpu0) / (time.monotonic() - t0) * 100
        stop.set()
        for t in threads:
            t.join(timeout=35)
        elapsed = time.monotonic() - t0
    finally:
        d.stop()

    def row(name, idle_v, busy_v):
        return (f"{name:28s} idle p50 {percentile(idle_v, 50):8.1f} max {max(idle_v, default=float('nan')):8.1f}"
                f" | flood p50 {percentile(busy_v, 50):8.1f} max {max(busy_v, default=float('nan')):8.1f}  (ms)")

    print(f"kovad {a.kovad}; flood: {a.concurrency} at a time from {a.addresses} addresses, {elapsed:.1f} s")
    print(row("set-to-viewer", idle[0], busy[0]))
    print(row("set+dump", idle[1], busy[1]))
    print(row("correct downlink login", idle[2], busy[2]))
    print(f"kovad CPU during the flood: {cpu:.0f} %")
    total = sum(answers.values())
    print(f"wrong logins answered: {total} ({total / elapsed:.1f}/s): " +
          ", ".join(f"{k}: {v}" for k, v in answers.most_common()))


if __name__ == "__main__":
    sys.exit(main())
