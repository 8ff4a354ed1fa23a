#!/usr/bin/python3
"""kova-web under attack: figures, not pass or fail.

Starts kovad and kova-web of this build (or --kova-web PROGRAM, to measure
another build of it against the same kovad) in a temporary directory,
fills the cache through `kova publish`, then measures:
  * ranges: one GET /metrics asking for K overlapping ranges
    (`Range: bytes=0-,0-,...`): the answer's status and size, and
    kova-web's peak resident set (VmHWM) before and after;
  * slowloris: C connections from ten loopback addresses, half silent,
    half trickling a request a byte at a time: how long normal GETs take
    meanwhile, how many attackers are still open after a while, and how
    long SIGTERM takes to stop kova-web while they are.

  bench/web/attack_bench.py [--attributes 200000] [--ranges 128] [--connections 200] [--kova-web PROGRAM]
"""

import argparse
import os
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/web"))
os.environ.setdefault("KOVA_BIN_DIR", os.path.join(HERE, "../../build/release/bin"))

import webfixture  # noqa: E402
from attackers import Slowloris, connect, range_request, read_answer, vm_hwm_kib  # noqa: E402
from webfixture import wait_until  # noqa: E402


class Daemons(webfixture.KovaWebCase):
    """The fixture's start-up and shutdown, outside unittest."""

    def runTest(self):
        pass


def fill(case, count):
    lines = "".join(f"set --int fleet.host{i // 1000}.dev{i // 100} metric_{i % 100} {i}\n" for i in range(count))
    result = subprocess.run([os.path.join(webfixture.BIN, "kova"), "--socket", case.run_dir, "publish"],
                            input=lines.encode(), capture_output=True)
    if result.returncode != 0:
        raise SystemExit("kova publish failed: " + result.stderr.decode(errors="replace"))
    wait_until(lambda: case.get_json("api/v1/status")["attributes"] >= count, timeout=900,
               what="kova-web to mirror every attribute")


def timed_get(port, path="api/v1/status", timeout=10.0):
    t = time.monotonic()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/{path}", timeout=timeout) as r:
            r.read()
            return f"{r.status} in {time.monotonic() - t:.3f} s"
    except Exception as e:  # a timeout is the figure here
        return f"failed after {time.monotonic() - t:.3f} s ({type(e).__name__})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--attributes", type=int, default=200000)
    parser.add_argument("--ranges", type=int, default=128)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--kova-web", dest="program")
    args = parser.parse_args()

    case = Daemons()
    case.kova_web_program = args.program
    case.setUp()
    try:
        fill(case, args.attributes)
        pid = case.web.proc.pid
        with urllib.request.urlopen(case.base + "metrics", timeout=120) as r:
            whole = len(r.read())
        before = vm_hwm_kib(pid)
        s = connect(case.port)
        request = range_request("/metrics", args.ranges)
        s.sendall(request)
        answer = read_answer(s, limit=1 << 40, timeout=300)
        s.close()
        after = vm_hwm_kib(pid)
        status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
        print(f"ranges: {args.attributes} attributes, /metrics {whole} bytes; {args.ranges} ranges "
              f"({len(request)}-byte request): '{status}', {len(answer)} bytes back; "
              f"VmHWM {before // 1024} MiB before, {after // 1024} MiB after")

        attack = Slowloris(case.port, count=args.connections, max_seconds=120)
        try:
            t0 = time.monotonic()
            for i in range(3):
                print(f"slowloris: {args.connections} attackers open, normal GET {i + 1}: {timed_get(case.port)}")
            end = time.monotonic() + 20
            while attack.open_count() > 0 and time.monotonic() < end:
                time.sleep(0.2)
            print(f"slowloris: {attack.open_count()} of {args.connections} attackers still open "
                  f"{time.monotonic() - t0:.1f} s after they connected")
        finally:
            attack.stop()

        attack = Slowloris(case.port, count=args.connections, max_seconds=120)
        try:
            t = time.monotonic()
            case.web.proc.send_signal(signal.SIGTERM)
            try:
                case.web.proc.wait(60)
                print(f"slowloris: SIGTERM with {args.connections} attackers open: "
                      f"stopped in {time.monotonic() - t:.2f} s, status {case.web.proc.returncode}")
            except subprocess.TimeoutExpired:
                print("slowloris: SIGTERM with attackers open: still running after 60 s")
            case.web.stop()
            case.web = None
        finally:
            attack.stop()
    finally:
        case.tearDown()


if __name__ == "__main__":
    main()
