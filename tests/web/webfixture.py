"""A real kovad and a real kova-web for end-to-end tests.

Each test case gets a temporary configuration and run directory, a kovad
on its local socket (no TCP listener) and a kova-web serving HTTP on a
loopback port the system picks (kova-web prints the address it serves).
Nothing sleeps for a fixed time: every wait polls a condition until a
deadline.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BIN = os.environ.get("KOVA_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/debug/bin"))
ARTIFACTS = os.environ.get("KOVA_WEB_ARTIFACTS", os.path.join(tempfile.gettempdir(), "kova-web-artifacts"))
DEADLINE = 30.0


def wait_until(condition, timeout=DEADLINE, what="condition"):
    """Polls `condition` until it returns something true; returns that."""
    end = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < end:
        try:
            result = condition()
            if result:
                return result
        except Exception as e:  # the condition may look at things not there yet
            last_error = e
        time.sleep(0.02)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}" +
                         (f" (last error: {last_error!r})" if last_error else ""))


class Process:
    """A child whose output is collected by a thread, so pipes never fill."""

    def __init__(self, argv):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self._lock:
            return "\n".join(self.lines)

    def find_line(self, prefix):
        with self._lock:
            for line in self.lines:
                if line.startswith(prefix):
                    return line
        return None

    def stop(self, sig_timeout=30):
        """SIGTERM, then the exit status (SIGKILL after the timeout)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(sig_timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()
        return self.proc.returncode


class KovaWebCase(unittest.TestCase):
    """Starts kovad and kova-web before each test and stops both after it."""

    kova_web_args = []
    # The kova-web program to run; None: the one of this build.
    kova_web_program = None
    # The machine-status agent is left out unless a test wants its tree, so
    # the cache holds only what the test writes.
    kovad_conf = "[settings]\nip-enabled = false\n\n[agents.sysinfo]\nenabled = false\n"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kova-web-test-")
        self.etc = os.path.join(self.dir, "etc")
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(self.etc)
        os.makedirs(self.run_dir)
        with open(os.path.join(self.etc, "kovad.conf"), "w") as f:
            f.write(self.kovad_conf)
        self.kovad = None
        self.web = None
        self.start_kovad()
        self.start_web()

    def tearDown(self):
        if self.web:
            status = self.web.stop()
            self.assertEqual(status, 0, "kova-web did not stop cleanly:\n" + self.web.output())
        if self.kovad:
            self.kovad.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def socket(self):
        return os.path.join(self.run_dir, "net.kova.kova.sock")

    def start_kovad(self):
        self.kovad = Process([os.path.join(BIN, "kovad"), "--config-dir", self.etc, "--run-dir", self.run_dir])
        wait_until(lambda: os.path.exists(self.socket) and
                   subprocess.run([os.path.join(BIN, "kova"), "--socket", self.run_dir, "dump"],
                                  capture_output=True).returncode == 0,
                   what="kovad to accept connections")

    def stop_kovad(self):
        status = self.kovad.stop()
        self.kovad = None
        return status

    def start_web(self):
        program = self.kova_web_program or os.path.join(BIN, "kova-web")
        self.web = Process([program, "--socket", self.run_dir, "--listen", "127.0.0.1:0"]
                           + self.kova_web_args)
        line = wait_until(lambda: self.web.find_line("kova-web: serving http://") or
                          (self.web.proc.poll() is not None and self.fail("kova-web exited:\n" + self.web.output())),
                          what="kova-web to serve")
        self.base = line.split()[2]  # "http://127.0.0.1:PORT/"
        self.port = int(self.base.rstrip("/").rsplit(":", 1)[1])
        wait_until(lambda: self.get_json("api/v1/status")["connected"], what="kova-web to connect to kovad")

    def kova(self, *args):
        """Runs the kova tool against this kovad; fails the test when it fails."""
        result = subprocess.run([os.path.join(BIN, "kova"), "--socket", self.run_dir, *args], capture_output=True)
        self.assertEqual(result.returncode, 0, f"kova {' '.join(args)}: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode()

    def get(self, path, method="GET"):
        """(status, headers, body bytes) of one request to kova-web."""
        request = urllib.request.Request(self.base + path, method=method)
        try:
            with urllib.request.urlopen(request, timeout=DEADLINE) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def get_json(self, path):
        status, _, body = self.get(path)
        self.assertEqual(status, 200, body)
        return json.loads(body)
