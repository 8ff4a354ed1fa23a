"""The live page in a real browser (Debian's chromium through selenium).

Against a real kovad and kova-web: the page shows what `kova set` writes,
follows its changes, shows alerts, shows markup in names and values as
text without running it, and says when the daemon is gone. A screenshot of
the page is saved as an artifact of the run.
"""

import os
import shutil
import unittest

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from webfixture import ARTIFACTS, KovaWebCase, wait_until

ROWS = """
return [...document.querySelectorAll('.row')].map((r) => [
  r.querySelector('.path') ? r.querySelector('.path').textContent : null,
  r.querySelector('.attr').textContent, r.querySelector('.value').textContent]);
"""


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    options.add_argument("--window-size=1400,1000")
    options.add_argument("--disable-dev-shm-usage")
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


class BrowserTest(KovaWebCase):
    # This machine's status, published every second so that the sparklines
    # have something to draw.
    kovad_conf = "[settings]\nip-enabled = false\n\n[agents.sysinfo]\ninterval-seconds = 1\n"

    def setUp(self):
        super().setUp()
        self.browser = start_browser()
        self.addCleanup(self.browser.quit)
        os.makedirs(ARTIFACTS, exist_ok=True)

    def rows(self):
        return self.browser.execute_script(ROWS)

    def value_shown(self, name):
        for _, attr, value in self.rows():
            if attr == name:
                return value
        return None

    def assert_no_dialog(self):
        try:
            alert = self.browser.switch_to.alert
        except NoAlertPresentException:
            return
        text = alert.text
        alert.dismiss()
        self.fail(f"the page ran a script from the data: a dialog said {text!r}")

    def test_the_page_follows_the_tree_live(self):
        self.browser.get(self.base)
        wait_until(lambda: "connected to unix:" in self.browser.find_element(By.ID, "banner").text,
                   what="the banner to say connected")

        # A value written by kova set appears, then changes.
        self.kova("set", "sys.demo", "greeting", "hello")
        wait_until(lambda: self.value_shown("greeting") == "hello", what="the page to show hello")
        self.kova("set", "sys.demo", "greeting", "world")
        wait_until(lambda: self.value_shown("greeting") == "world", what="the page to show the change")

        # Markup in a name and in a value is text.
        evil = "<img src=x onerror=alert(1)>"
        self.kova("set", "sys.demo", evil, "<script>alert(2)</script>")
        self.kova("set", "sys.demo." + evil, "x", "1")
        wait_until(lambda: self.value_shown(evil) == "<script>alert(2)</script>", what="the markup shown as text")
        heads = self.browser.execute_script("return [...document.querySelectorAll('.head .name')].map(e => e.textContent)")
        self.assertIn(evil, heads)
        self.assertEqual(self.browser.execute_script("return document.querySelectorAll('img, main script').length"), 0)
        self.assert_no_dialog()

        # An alert, coloured by its severity.
        self.kova("alert", "--severity", "critical", "--origin", "sys.disk", "disk on fire " + evil)
        alert = wait_until(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#alerts li.critical"),
                           what="the alert")[0]
        self.assertIn("disk on fire " + evil, alert.text)
        self.assertIn("sys.disk", alert.text)
        self.assert_no_dialog()

        # This machine's status, as the agent publishes it.
        self.kova("alert", "--severity", "warning", "--origin", "sys.load", "load above 4 for 5 minutes")
        self.kova("alert", "--severity", "info", "--origin", "sys.host", "agent started")
        wait_until(lambda: self.value_shown("15min") is not None, what="the sys tree")
        # A sparkline needs two samples: the agent's second round.
        wait_until(lambda: self.browser.execute_script(
            "return document.querySelectorAll('.row canvas').length") > 5, what="sparklines")
        # The filter shows matching attributes with their paths.
        box = self.browser.find_element(By.ID, "filter")
        box.send_keys("greet")
        wait_until(lambda: [r for r in self.rows() if r[0] == "sys.demo" and r[1] == "greeting"],
                   what="the filter to match")
        self.assertTrue(all(r[0] is not None for r in self.rows()), "only matches are listed")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.BACKSPACE)
        wait_until(lambda: self.rows() and all(r[0] is None for r in self.rows()), what="the tree to come back")
        self.assert_no_dialog()
        self.browser.execute_script("window.scrollTo(0, 0)")
        self.browser.save_screenshot(os.path.join(ARTIFACTS, "page.png"))

        # The daemon goes away: the banner says so and the tree stays.
        self.stop_kovad()
        wait_until(lambda: "not connected" in self.browser.find_element(By.ID, "banner").text,
                   what="the banner to say not connected")
        self.assertEqual(self.value_shown("greeting"), "world")
        self.browser.save_screenshot(os.path.join(ARTIFACTS, "page-disconnected.png"))
        # It comes back empty: the page shows its tree, not the old one.
        self.start_kovad()
        wait_until(lambda: "connected to unix:" in self.browser.find_element(By.ID, "banner").text,
                   what="the banner to say connected again")
        self.kova("set", "sys.demo", "again", "yes")
        wait_until(lambda: self.value_shown("again") == "yes", what="the new tree")
        self.assertIsNone(self.value_shown("greeting"))
        stats = self.browser.execute_script("return window.kovaStats")
        print(f"page frames: {stats['frames']}, longest {stats['frameMsMax']:.1f} ms")


if __name__ == "__main__":
    unittest.main()
