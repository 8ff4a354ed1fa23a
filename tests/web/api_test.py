"""The JSON and event-stream API of kova-web against a real kovad."""

import http.client
import json
import os
import subprocess
import unittest
import urllib.parse

from webfixture import DEADLINE, KovaWebCase, wait_until


class EventStreamReader:
    """Reads Server-Sent Events from kova-web as (event, data) pairs."""

    def __init__(self, base, path):
        url = urllib.parse.urlsplit(base)
        self.connection = http.client.HTTPConnection(url.hostname, url.port, timeout=DEADLINE)
        self.connection.request("GET", path, headers={"Accept": "text/event-stream"})
        self.response = self.connection.getresponse()

    def next(self):
        event, data = None, None
        while True:
            line = self.response.fp.readline()
            if not line:
                raise AssertionError("the event stream ended")
            line = line.decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                data = json.loads(line[6:])
            elif line == "" and event:
                return event, data

    def until(self, predicate):
        """Reads events until one satisfies `predicate`; returns it."""
        while True:
            event, data = self.next()
            if predicate(event, data):
                return event, data

    def close(self):
        self.connection.close()


class ApiTest(KovaWebCase):
    def test_tree_alerts_and_history_show_what_the_daemon_holds(self):
        self.kova("set", "--double", "sys.cpu", "load", "0.5")
        self.kova("set", "sys.cpu", "load", "1.5")
        self.kova("set", "sys.cpu", "<script>alert(1)</script>", "x")
        self.kova("set", "other", "n", "1")
        self.kova("alert", "--severity", "warning", "--origin", "sys.disk", "--detail", "free=3", "disk almost full")
        tree = wait_until(lambda: (t := self.get_json("api/v1/tree?prefix=sys"))["containers"].get("sys.cpu", {})
                          .get("<script>alert(1)</script>") and t, what="the tree to show the writes")
        self.assertTrue(tree["connected"])
        self.assertEqual(tree["prefix"], "sys")
        self.assertEqual(tree["containers"]["sys.cpu"]["load"], 1.5)
        self.assertNotIn("other", tree["containers"])
        # The raw bytes of the answer hold no markup that a page could run.
        _, headers, body = self.get("api/v1/tree")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertIn(b"<script>", body)  # JSON strings carry it as data...
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")  # ...never sniffed as HTML

        alerts = wait_until(lambda: self.get_json("api/v1/alerts")["alerts"], what="the alert")
        self.assertEqual(alerts[-1]["text"], "disk almost full")
        self.assertEqual(alerts[-1]["severity"], "warning")
        self.assertEqual(alerts[-1]["origin"], "sys.disk")
        self.assertEqual(alerts[-1]["details"][0]["name"], "free")

        history = self.get_json("api/v1/history?" + urllib.parse.urlencode({"path": "sys.cpu", "name": "load"}))
        self.assertTrue(history["connected"])
        self.assertEqual(history["samples"][-1][1], 1.5)
        status, _, body = self.get("api/v1/history?path=sys.cpu&name=%3Cscript%3Ealert(1)%3C%2Fscript%3E")
        self.assertEqual(status, 404)  # a string has no history
        self.assertIn("no numeric attribute", json.loads(body)["error"])

    def test_text_that_is_not_utf8_is_replaced_not_refused(self):
        self.kova("set", "bad", os.fsdecode(b"name\xff"), os.fsdecode(b"value\xfe\xc3"))
        containers = wait_until(lambda: self.get_json("api/v1/tree?prefix=bad")["containers"].get("bad"),
                                what="the attribute")
        self.assertEqual(containers, {"name\ufffd": "value\ufffd\ufffd"})

    def test_events_send_the_tree_then_a_marker_then_changes(self):
        self.kova("set", "sys.cpu", "load", "1")
        self.kova("set", "system", "up", "true")
        wait_until(lambda: self.get_json("api/v1/status")["attributes"] == 2, what="the mirror to hold both")
        stream = EventStreamReader(self.base, "/api/v1/events?prefix=sys")
        try:
            self.assertEqual(stream.response.getheader("Content-Type"), "text/event-stream")
            event, data = stream.next()
            self.assertEqual(event, "status")
            self.assertTrue(data["connected"])
            snapshot = {}
            while True:
                event, data = stream.next()
                if event == "synced":
                    break
                self.assertEqual(event, "tree")
                snapshot.update(data["containers"])
            self.assertEqual(snapshot, {"sys": {}, "sys.cpu": {"load": 1}})  # "system" is not under "sys"

            self.kova("set", "system", "up", "false")
            self.kova("set", "sys.cpu", "load", "2")
            self.kova("alert", "--origin", "sys.cpu", "hot")
            self.kova("rmdir", "sys.cpu")
            event, data = stream.next()
            self.assertEqual((event, data["event"], data["path"], data["value"]), ("change", "set", "sys.cpu", 2))
            event, data = stream.next()
            self.assertEqual((event, data["text"]), ("alert", "hot"))
            event, data = stream.next()
            self.assertEqual((event, data["event"], data["path"]), ("change", "delete", "sys.cpu"))
        finally:
            stream.close()

    def test_a_restarted_daemon_replaces_the_tree(self):
        self.kova("set", "before", "x", "1")
        wait_until(lambda: "before" in self.get_json("api/v1/tree")["containers"], what="the first write")
        stream = EventStreamReader(self.base, "/api/v1/events")
        try:
            stream.until(lambda e, d: e == "synced")
            self.stop_kovad()
            status = wait_until(lambda: (s := self.get_json("api/v1/status")) and not s["connected"] and s,
                                what="kova-web to notice the daemon is gone")
            self.assertTrue(status["error"])
            stream.until(lambda e, d: e == "status" and not d["connected"])
            tree = self.get_json("api/v1/tree")
            self.assertFalse(tree["connected"])
            self.assertIn("before", tree["containers"])  # the last tree, marked as not connected
            _, _, metrics = self.get("metrics")
            self.assertIn(b"\nkova_web_connected 0\n", metrics)

            self.start_kovad()  # a daemon with an empty cache
            wait_until(lambda: self.get_json("api/v1/status")["connected"], what="kova-web to reconnect")
            stream.until(lambda e, d: e == "reset")
            self.kova("set", "after", "y", "2")
            stream.until(lambda e, d: e == "change" and d["path"] == "after")
            containers = self.get_json("api/v1/tree")["containers"]
            self.assertNotIn("before", containers)
            self.assertIn("after", containers)
            _, _, metrics = self.get("metrics")
            self.assertIn(b"\nkova_web_reconnects_total 1\n", metrics)
        finally:
            stream.close()


class CommandLineTest(unittest.TestCase):
    """Bad command lines are usage errors (exit status 2) that say what is wrong."""

    def test_bad_options_exit_2_with_a_message(self):
        program = os.path.join(os.environ["KOVA_BIN_DIR"], "kova-web")
        cases = [
            (["--no-such-option"], "--no-such-option"),
            (["--max-connections", "0"], "--max-connections"),
            (["--max-connections"], "--max-connections"),
            (["--tls"], "--tls needs --host"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                result = subprocess.run([program] + args, capture_output=True, timeout=DEADLINE)
                err = result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, 2, err)
                self.assertIn("kova-web: ", err)
                self.assertIn(says, err)
        result = subprocess.run([program, "--help"], capture_output=True, timeout=DEADLINE)
        self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main()
