"""kova-web against hostile HTTP clients, with a real kovad and kova-web.

The clients come from several loopback addresses (127.0.0.2 and up), the
normal client from 127.0.0.1. Timeouts are set short on kova-web's command
line so that the attacks end quickly; every wait has a deadline.
"""

import os
import signal
import subprocess
import time
import unittest
import urllib.request

from attackers import Slowloris, connect, range_request, read_answer, vm_hwm_kib
from webfixture import BIN, KovaWebCase, wait_until

# Attackers may hold a normal request back only this long. The bound is a
# generous one on purpose: this test is about an attack not stalling
# everyone (before, a GET waited for as long as the attack lasted), not
# about latency, and a loaded machine running sanitizers is slow.
NORMAL_GET_BOUND = 2.0
# kova-web must stop within this after SIGTERM, attack or not.
STOP_BOUND = 5.0


def fill(case, count):
    lines = "".join(f"set --int fleet.dev{i // 100} metric_{i % 100} {i}\n" for i in range(count))
    result = subprocess.run([os.path.join(BIN, "kova"), "--socket", case.run_dir, "publish"],
                            input=lines.encode(), capture_output=True)
    case.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    wait_until(lambda: case.get_json("api/v1/status")["attributes"] == count, timeout=120,
               what="kova-web to mirror every attribute")


def timed_status(case):
    """Seconds a normal GET /api/v1/status took (from 127.0.0.1)."""
    t = time.monotonic()
    with urllib.request.urlopen(case.base + "api/v1/status", timeout=30) as response:
        case.assertEqual(response.status, 200)
        response.read()
    return time.monotonic() - t


class RangeTest(KovaWebCase):
    def test_many_ranges_get_the_whole_answer_once(self):
        fill(self, 30000)
        with urllib.request.urlopen(self.base + "metrics", timeout=30) as response:
            whole = len(response.read())
        self.assertGreater(whole, 1 << 20)
        before = vm_hwm_kib(self.web.proc.pid)
        # 2,000 ranges (a 6 KiB header) would have made 2,000 copies of the
        # answer, over 2 GB; now every answer is whole, once.
        for path, ranges in (("/metrics", 2000), ("/metrics", 2), ("/api/v1/tree", 2000), ("/", 1)):
            with self.subTest(path=path, ranges=ranges):
                s = connect(self.port)
                s.sendall(range_request(path, ranges))
                answer = read_answer(s, limit=64 << 20, timeout=30)
                s.close()
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:200])
                self.assertIn(b"\r\nAccept-Ranges: none\r\n", head)
                self.assertNotIn(b"multipart/byteranges", head)
                length = int([h for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0]
                             .split(b":")[1])
                self.assertEqual(len(body), length)
                if path == "/metrics":
                    self.assertTrue(body.startswith(b"# HELP kova_web_connected"), body[:100])
        # The answers were made and sent one at a time: far less than even
        # ten copies of the largest.
        grown = (vm_hwm_kib(self.web.proc.pid) - before) * 1024
        self.assertLess(grown, 10 * whole + (32 << 20), f"VmHWM grew {grown} bytes for answers of {whole}")


class AnswerSizeTest(KovaWebCase):
    kova_web_args = ["--max-answer-bytes", "65536"]

    def test_an_answer_over_the_limit_is_an_error_not_cut_short(self):
        fill(self, 6000)
        for path in ("metrics", "api/v1/tree"):
            with self.subTest(path=path):
                status, _, body = self.get(path)
                self.assertEqual(status, 500)
                self.assertIn(b"larger than --max-answer-bytes (65536 bytes)", body)
        status, _, body = self.get("api/v1/tree?prefix=fleet.dev1")
        self.assertEqual(status, 200, body)


class SlowlorisTest(KovaWebCase):
    kova_web_args = ["--request-timeout", "2", "--idle-timeout", "2"]

    def test_trickling_and_silent_clients_are_cut_and_hold_nobody_back(self):
        attack = Slowloris(self.port, count=200, sources=10, interval=0.5, max_seconds=60)
        try:
            for _ in range(3):
                self.assertLess(timed_status(self), NORMAL_GET_BOUND)
            # Trickling one byte every half second, a request never completes
            # within the request timeout: everyone is cut, not only the silent.
            wait_until(lambda: attack.open_count() == 0, timeout=30, what="every attacker to be cut")
            self.assertLess(timed_status(self), NORMAL_GET_BOUND)
        finally:
            attack.stop()

    def test_sigterm_stops_it_while_the_attack_runs(self):
        attack = Slowloris(self.port, count=200, sources=10, interval=0.5, max_seconds=60)
        try:
            self.assertLess(timed_status(self), NORMAL_GET_BOUND)
            t = time.monotonic()
            self.web.proc.send_signal(signal.SIGTERM)
            self.web.proc.wait(30)
            self.assertLess(time.monotonic() - t, STOP_BOUND)
            self.assertEqual(self.web.stop(), 0, self.web.output())
            self.web = None
        finally:
            attack.stop()


class CapTest(KovaWebCase):
    kova_web_args = ["--max-connections", "8", "--max-connections-per-address", "4", "--idle-timeout", "60"]

    def kept_alive(self, source):
        """A connection from `source` that kova-web has served and keeps open."""
        s = connect(self.port, source)
        s.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: kova-web\r\n\r\n")
        data = b""
        end = time.monotonic() + 10
        while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
            self.assertLess(time.monotonic(), end, data)
            chunk = s.recv(65536)
            self.assertTrue(chunk, "closed instead of kept alive")
            data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:100])
        return s

    def refused(self, source):
        s = connect(self.port, source)
        answer = read_answer(s, timeout=10)
        s.close()
        return answer

    def test_a_connection_over_a_cap_is_refused_at_once(self):
        held = [self.kept_alive("127.0.0.12") for _ in range(4)]
        try:
            answer = self.refused("127.0.0.12")
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:100])
            self.assertIn(b"too many connections from 127.0.0.12 (at most 4)", answer)
            self.assertLess(timed_status(self), NORMAL_GET_BOUND)  # from another address
            # Another address still gets in, up to the total.
            held += [self.kept_alive("127.0.0.13") for _ in range(4)]
            answer = self.refused("127.0.0.14")
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:100])
            self.assertIn(b"too many connections (at most 8)", answer)
            wait_until(lambda: "refusing the connection from 127.0.0.12: too many" in self.web.output(),
                       timeout=10, what="the refusal on standard error")
        finally:
            for s in held:
                s.close()
        # Closed connections give their places back.
        wait_until(lambda: self.get("api/v1/status")[0] == 200, timeout=10, what="a place to be free again")


if __name__ == "__main__":
    unittest.main()
