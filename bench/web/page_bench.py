#!/usr/bin/python3
"""kova-web end to end: the page with many attributes under a steady stream
of changes, and a /metrics scrape of a large tree.

Starts the release kovad and kova-web of this build in a temporary
directory, fills the cache through `kova publish`, then:
  * opens the page in headless chromium, expands every container (all
    attributes in view) and, while a publisher changes RATE attributes per
    second, reads the page's own frame timing (window.kovaStats), the
    longest gap between animation frames and how long a trivial script
    takes to run in the page (its responsiveness);
  * with --scrape N, fills N attributes instead and times GET /metrics
    while the publisher changes RATE attributes per second.

  bench/web/page_bench.py [--attributes 100000] [--rate 1000] [--seconds 10]
  bench/web/page_bench.py --scrape 1000000 [--rate 1000]
"""

import argparse
import os
import random
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/web"))
os.environ.setdefault("KOVA_BIN_DIR", os.path.join(HERE, "../../build/release/bin"))

import webfixture  # noqa: E402
from webfixture import Process, wait_until  # noqa: E402

PER_CONTAINER = 100


def attribute(i):
    return f"fleet.host{i // PER_CONTAINER // 10}.dev{i // PER_CONTAINER}", f"metric_{i % PER_CONTAINER}"


class Daemons(webfixture.KovaWebCase):
    """The fixture's start-up and shutdown, outside unittest."""

    def runTest(self):
        pass


def fill(case, count):
    lines = "".join(f"set --double {p} {n} {random.random() * 100:.3f}\n" for p, n in map(attribute, range(count)))
    t = time.monotonic()
    result = subprocess.run([os.path.join(webfixture.BIN, "kova"), "--socket", case.run_dir, "publish"],
                            input=lines.encode(), capture_output=True)
    if result.returncode != 0:
        raise SystemExit("kova publish failed: " + result.stderr.decode(errors="replace"))
    wait_until(lambda: case.get_json("api/v1/status")["attributes"] >= count, timeout=600,
               what="kova-web to mirror every attribute")
    return time.monotonic() - t


def scrape(case, count, rate):
    print(f"filled {count} attributes in {fill(case, count):.1f} s (kova publish -> kovad -> kova-web)")
    changer = Changer(case, count, rate)
    changer.start()
    applied = lambda: case.get_json("api/v1/status")["changes"]
    try:
        for _ in range(3):
            before, t = applied(), time.monotonic()
            with urllib.request.urlopen(case.base + "metrics", timeout=600) as r:
                body = r.read()
            seconds = time.monotonic() - t
            during = applied() - before
            print(f"GET /metrics: {seconds:.2f} s, {len(body)} bytes ({len(body) / 1e6:.1f} MB), "
                  f"{body.count(b'{path=')} attribute samples; the mirror applied {during / seconds:.0f} changes/s "
                  f"meanwhile ({rate}/s offered)")
    finally:
        changer.stop.set()
        changer.join()
    t = time.monotonic()
    with urllib.request.urlopen(case.base + "api/v1/tree", timeout=600) as r:
        body = r.read()
    print(f"GET /api/v1/tree: {time.monotonic() - t:.2f} s, {len(body)} bytes")


class Changer(threading.Thread):
    """Feeds `rate` changes per second through one `kova publish`."""

    def __init__(self, case, count, rate):
        super().__init__(daemon=True)
        self.proc = subprocess.Popen([os.path.join(webfixture.BIN, "kova"), "--socket", case.run_dir, "publish"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.count, self.rate, self.sent = count, rate, 0
        self.stop = threading.Event()

    def run(self):
        start = time.monotonic()
        while not self.stop.is_set():
            due = int((time.monotonic() - start) * self.rate)
            if due > self.sent:
                lines = "".join(f"set --double {p} {n} {random.random() * 100:.3f}\n"
                                for p, n in (attribute(random.randrange(self.count)) for _ in range(due - self.sent)))
                self.proc.stdin.write(lines.encode())
                self.proc.stdin.flush()
                self.sent = due
            time.sleep(0.005)
        self.proc.stdin.close()
        self.proc.wait()


JANK = """
window.kovaJank = {max: 0, frames: 0, last: performance.now()};
function tick(t) { const j = window.kovaJank; const gap = t - j.last; if (gap > j.max) j.max = gap;
  j.last = t; j.frames++; requestAnimationFrame(tick); }
requestAnimationFrame(tick);
"""


def page(case, count, rate, seconds):
    from browser_test import start_browser
    print(f"filled {count} attributes in {fill(case, count):.1f} s")
    browser = start_browser()
    try:
        t = time.monotonic()
        browser.get(case.base)
        wait_until(lambda: browser.execute_script("return window.kovaStats && window.kovaStats.synced"), timeout=300,
                   what="the page to receive the tree")
        print(f"page: tree of {count} received and shown (containers closed) in {time.monotonic() - t:.2f} s")
        t = time.monotonic()
        browser.execute_script("document.getElementById('expand').click()")
        rows = wait_until(lambda: browser.execute_script("return document.querySelectorAll('.row').length") >= count
                          and browser.execute_script("return document.querySelectorAll('.row').length"),
                          timeout=300, what="every attribute in view")
        print(f"page: expand all -> {rows} attribute rows in the DOM in {time.monotonic() - t:.2f} s")
        browser.execute_script("window.kovaStats.reset()")
        browser.execute_script(JANK)
        changer = Changer(case, count, rate)
        changer.start()
        latencies = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t = time.monotonic()
            browser.execute_script("return 1")
            latencies.append((time.monotonic() - t) * 1000)
            time.sleep(0.1)
        changer.stop.set()
        changer.join()
        stats = browser.execute_script("return window.kovaStats")
        jank = browser.execute_script("return window.kovaJank")
        latencies.sort()
        print(f"page under {rate} changes/s for {seconds} s ({changer.sent} sent, {stats['changes']} applied by the page):")
        print(f"  update frames: {stats['frames']}, average {stats['frameMsTotal'] / max(1, stats['frames']):.2f} ms, "
              f"longest {stats['frameMsMax']:.1f} ms, {stats['longFrames']} over 50 ms")
        print(f"  animation frames: {jank['frames'] / seconds:.0f}/s, longest gap {jank['max']:.0f} ms")
        print(f"  a script round trip to the page: median {latencies[len(latencies) // 2]:.1f} ms, "
              f"longest {latencies[-1]:.1f} ms")
        browser.save_screenshot(os.path.join(case.dir, "..", "kova-web-bench-page.png"))
    finally:
        browser.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--attributes", type=int, default=100000)
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--scrape", type=int, default=0, metavar="N", help="time /metrics with N attributes instead")
    args = parser.parse_args()
    case = Daemons()
    case.setUp()
    try:
        if args.scrape:
            scrape(case, args.scrape, args.rate)
        else:
            page(case, args.attributes, args.rate, args.seconds)
    finally:
        case.tearDown()


if __name__ == "__main__":
    main()
