"""/metrics as a real Prometheus parser reads it (prometheus_client)."""

import os
import unittest

from prometheus_client.parser import text_string_to_metric_families

from webfixture import KovaWebCase, wait_until


class MetricsTest(KovaWebCase):
    def scrape(self):
        status, headers, body = self.get("metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        text = body.decode("utf-8")  # the exposition is UTF-8 whatever the sources wrote
        families = list(text_string_to_metric_families(text))
        return text, families

    def test_names_are_sanitised_and_labels_escaped(self):
        writes = [
            ("sys.cpu", "load", "--double", "1.25"),
            ("sys.cpu0", "load", "--int", "-3"),
            ("sys.net.eth0", "rx.bytes", "--uint", "18446744073709551615"),
            ("sys.net.eth0", "rx_bytes", "--int", "7"),            # the same metric name, told apart by name=
            ('odd"path\\with\nall', "<script>", "--bool", "true"),
            ("sys.mem", "web_connected", "--bool", "false"),      # kova_web_* is kova-web's own
            ("sys.temp", "°C", "--double", "21.5"),
            ("sys.host", "name", "--string", "not exported"),
        ]
        for path, name, flag, value in writes:
            self.kova("set", flag, path, name, value)
        self.kova("set", "bad", os.fsdecode(b"v\xff"), "1")
        wait_until(lambda: self.get_json("api/v1/status")["attributes"] == len(writes) + 1, what="every write")

        text, families = self.scrape()
        by_name = {}
        for family in families:
            self.assertNotIn(family.name, by_name, "one family per metric name")
            by_name[family.name] = family
        samples = {}
        for family in families:
            if not family.name.startswith("kova_web_"):
                self.assertEqual(family.type, "gauge", family.name)
            for sample in family.samples:
                key = (sample.name, tuple(sorted(sample.labels.items())))
                self.assertNotIn(key, samples, "every series once")
                samples[key] = sample.value

        def value(metric, **labels):
            return samples[(metric, tuple(sorted(labels.items())))]

        self.assertEqual(value("kova_load", path="sys.cpu"), 1.25)
        self.assertEqual(value("kova_load", path="sys.cpu0"), -3)
        # Samples are doubles to the parser; the text keeps the integer exact.
        self.assertEqual(value("kova_rx_bytes", path="sys.net.eth0", name="rx.bytes"), float(2**64 - 1))
        self.assertIn('kova_rx_bytes{path="sys.net.eth0",name="rx.bytes"} 18446744073709551615\n', text)
        self.assertEqual(value("kova_rx_bytes", path="sys.net.eth0"), 7)
        self.assertEqual(value("kova__script_", path='odd"path\\with\nall', name="<script>"), 1)
        self.assertEqual(value("kova_attr_web_connected", path="sys.mem", name="web_connected"), 0)
        self.assertEqual(value("kova___C", path="sys.temp", name="°C"), 21.5)
        self.assertEqual(value("kova_v_", path="bad", name="v\ufffd"), 1)
        self.assertFalse(any(name == "kova_name" for name, _ in samples), "strings are not exported")
        # Escaped as the format wants: a backslash, a quote and a newline.
        self.assertIn('kova__script_{path="odd\\"path\\\\with\\nall",name="<script>"} 1\n', text)

        # kova-web's own metrics.
        self.assertEqual(value("kova_web_connected"), 1)
        self.assertEqual(value("kova_web_attributes"), len(writes) + 1)
        self.assertEqual(value("kova_web_reconnects_total"), 0)
        self.assertGreaterEqual(value("kova_web_changes_total"), len(writes) + 1)
        self.assertIn("kova_web_changes_per_second", by_name)
        self.assertEqual(by_name["kova_web_changes"].type, "counter")


if __name__ == "__main__":
    unittest.main()
