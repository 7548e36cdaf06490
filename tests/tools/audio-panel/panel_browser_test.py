#!/usr/bin/python3
"""The panel in a real browser: Debian's chromium, headless, driven by chromedriver through selenium.

Each test starts its own simulator (audio-sim --live --listen on the default socket of a runtime
directory of its own, as a person starts it) and its own audio-panel (on a free port), and opens the
printed address. Every wait is for a condition, bounded.

Usage: panel_browser_test.py TEST_NAME   (the programs and files from the environment: AUDIO_SIM,
AUDIO_PANEL, AUDIO_DEMO_SCRIPT, AUDIO_PANEL_SHOT)
"""
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

WAIT_S = 30  # a safety net: every wait ends as soon as its condition holds

SETUP = """
tone 4 1000 0.5
AUD_SUMSLOT_ADD 0 4
AUD_SUMSLOT_ADD 0 27
AUD_SPKR_TS 36
AUD_DEMOD_TS 20
wait 3600
"""


class PanelCase(unittest.TestCase):
    script = SETUP

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="panel-browser.")
        self.run_dir = os.path.join(self.dir, "run")
        os.mkdir(self.run_dir, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.run_dir, no_proxy="127.0.0.1,localhost",
                        NO_PROXY="127.0.0.1,localhost")
        self.env.pop("AUDIO_SIM_SOCKET", None)
        self.sims = []
        self.start_sim()
        self.panel = subprocess.Popen([os.environ["AUDIO_PANEL"], "--port", "0", "--no-browser"], cwd=self.dir,
                                      env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.url = self.printed_url()
        self.browser = self.open_browser()
        self.browser.get(self.url)

    def tearDown(self):
        if getattr(self, "browser", None):
            self.browser.quit()
        for p in [self.panel] + self.sims:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=WAIT_S)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.panel.stdout:
            self.panel.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_sim(self):
        script = os.path.join(self.dir, "setup.script")
        with open(script, "w") as f:
            f.write(self.script)
        log = open(os.path.join(self.dir, "sim%d.log" % len(self.sims)), "w")
        self.sims.append(subprocess.Popen([os.environ["AUDIO_SIM"], "--live", "--listen", "--quiet", script],
                                          cwd=self.dir, env=self.env, stdout=log, stderr=subprocess.STDOUT))
        log.close()

    def stop_sim(self):
        sim = self.sims[-1]
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=WAIT_S)

    def printed_url(self):
        sel = selectors.DefaultSelector()
        sel.register(self.panel.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + WAIT_S
        seen = ""
        while time.monotonic() < deadline:
            if not sel.select(timeout=deadline - time.monotonic()):
                break
            line = self.panel.stdout.readline()
            if not line:
                break
            seen += line
            m = re.search(r"open (http://\S+)", line)
            if m:
                return m.group(1)
        self.fail("audio-panel printed no address: " + seen)

    def open_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-proxy-server", "--window-size=1400,1500", "--no-first-run",
                    "--user-data-dir=" + os.path.join(self.dir, "profile")):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                          log_path=os.path.join(self.dir, "chromedriver.log"))
        return webdriver.Chrome(service=service, options=options)

    # ---- helpers

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.browser, WAIT_S, poll_frequency=0.05).until(lambda d: condition())
        except Exception:
            self.fail("no %s within %d s; link: %r" % (what, WAIT_S, self.text("link")))

    def text(self, element_id):
        try:
            return self.browser.find_element(By.ID, element_id).text
        except Exception:
            return ""

    def linked(self):
        return self.text("link").startswith("simulator at")

    def register_cells(self, name):
        try:
            row = self.browser.find_element(By.ID, "reg-" + name)
            return (row.find_element(By.CSS_SELECTOR, ".value").text, row.find_element(By.CSS_SELECTOR, ".meaning").text)
        except Exception:
            return ("", "")

    def meter(self, key):
        try:
            row = self.browser.find_element(By.ID, "meter-" + key)
            return row.find_element(By.CSS_SELECTOR, ".peak-db").text
        except Exception:
            return ""

    def send(self, line):
        box = self.browser.find_element(By.ID, "command")
        box.clear()
        box.send_keys(line + Keys.ENTER)

    def events(self):
        return [li.text for li in self.browser.find_elements(By.CSS_SELECTOR, "#events li")]

    def severe_console_messages(self):
        return [e for e in self.browser.get_log("browser") if e.get("level") == "SEVERE"]


class PanelTest(PanelCase):
    def test_meters_show_a_tone_and_silence(self):
        self.wait_for(self.linked, "link to the simulator")
        # 1 kHz at 0.5 of full scale: a peak of 20 log10(0.5) = -6.0 dBFS.
        started = time.monotonic()
        self.wait_for(lambda: self.meter("4") not in ("", "silence") and abs(float(self.meter("4")) + 6.0) <= 0.3,
                      "meter of timeslot 4 at about -6 dBFS (it shows %r)" % self.meter("4"))
        print("timeslot 4 at %s dBFS after %.2f s" % (self.meter("4"), time.monotonic() - started))
        # Timeslot 20 (filter 5, no source) carries nothing: the demod output plays it, and its meter says so.
        self.wait_for(lambda: self.meter("20") == "silence", "silent meter of timeslot 20 (%r)" % self.meter("20"))
        self.assertEqual(self.severe_console_messages(), [])

    def test_a_command_changes_its_register_row_and_adds_an_event(self):
        self.wait_for(lambda: self.register_cells("mstr_vol")[0] == "0x8000", "mstr_vol row at power-on")
        self.send("AUD_SPKR_VOL 6")
        self.wait_for(lambda: "sent AUD_SPKR_VOL" in self.text("command-result"), "the command's result")
        self.assertIn("mstr_vol 0x8000 → 0x8600: speaker volume 6, off", self.text("command-result"))
        self.wait_for(lambda: self.register_cells("mstr_vol") == ("0x8600", "speaker volume 6, off"),
                      "mstr_vol row at volume 6 (%r)" % (self.register_cells("mstr_vol"),))
        self.wait_for(lambda: any("AUD_SPKR_VOL" in e for e in self.events()), "event of the command")
        self.wait_for(lambda: any("kavoac97/mstr_vol" in e or "mstr_vol 0x8000" in e for e in self.events()),
                      "event of the register change")
        self.assertEqual(self.severe_console_messages(), [])

    def test_a_refused_command_shows_why_and_sends_nothing(self):
        self.wait_for(lambda: self.register_cells("mstr_vol")[0] == "0x8000", "mstr_vol row at power-on")
        self.wait_for(lambda: len(self.events()) > 0, "the first event")
        self.send("AUD_SPKR_VOL 40")
        self.wait_for(lambda: "nothing sent" in self.text("command-result"), "the refusal")
        self.assertIn("VOLUME 40 is out of range (0..31)", self.text("command-result"))
        self.send("spkr vol 3")
        self.wait_for(lambda: "did you mean AUD_SPKR_VOL?" in self.text("command-result"), "the suggestion")
        # What was sent shows next; nothing of the refused ones came before it.
        self.send("AUD_DEMOD_LEV 2")
        self.wait_for(lambda: any("AUD_DEMOD_LEV" in e for e in self.events()), "event of the command sent")
        self.assertFalse([e for e in self.events() if "AUD_SPKR_VOL" in e])
        self.assertEqual(self.register_cells("mstr_vol")[0], "0x8000")

    def test_the_page_says_when_the_simulator_goes_and_reconnects_when_it_is_back(self):
        self.wait_for(self.linked, "link to the simulator")
        self.stop_sim()
        self.wait_for(lambda: self.text("link").startswith("no simulator"), "word that the simulator went")
        self.assertIsNone(self.panel.poll(), "the panel ended with the simulator")
        self.start_sim()
        self.wait_for(self.linked, "link to the new simulator")
        self.send("AUD_SPKR_VOL 7")
        self.wait_for(lambda: self.register_cells("mstr_vol")[0] == "0x8700", "mstr_vol of the new simulator")
        self.assertEqual(self.severe_console_messages(), [])


class DemoPanelTest(PanelCase):
    """The README's demo, with the panel on it: its picture goes to AUDIO_PANEL_SHOT."""

    @classmethod
    def setUpClass(cls):
        with open(os.environ["AUDIO_DEMO_SCRIPT"]) as f:
            # The demo's last line asks for the TDM report; the simulator then stays for the panel.
            cls.script = f.read() + "\nwait 3600\n"

    def test_the_demos_panel_loads_cleanly_and_draws_the_routing(self):
        self.wait_for(self.linked, "link to the simulator")
        # The demo ends with its report: by then the speaker plays summing block 0.
        self.wait_for(lambda: any("AUD_TDM_REPORT" in e for e in self.events()), "the demo's last command")
        self.wait_for(lambda: "summing block 0" in self.text("graph") and "speaker" in self.text("graph"),
                      "routing picture with the speaker and a summing block (%r)" % self.text("graph")[:200])
        self.wait_for(lambda: self.meter("36") not in ("", "silence"), "meter of the summing block")
        self.wait_for(lambda: self.meter("speaker") not in ("", "silence"), "meter of the speaker")
        self.assertEqual(self.severe_console_messages(), [])
        shot = os.environ.get("AUDIO_PANEL_SHOT")
        if shot:
            os.makedirs(os.path.dirname(shot), exist_ok=True)
            # The whole page, as tall as it is.
            height = self.browser.execute_script("return document.documentElement.scrollHeight")
            self.browser.set_window_size(1400, max(1000, min(int(height) + 40, 4000)))
            partial = shot + ".part.png"
            self.assertTrue(self.browser.save_screenshot(partial))
            os.replace(partial, shot)
            print("picture of the demo's panel: " + shot)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
