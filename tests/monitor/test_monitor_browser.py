"""The monitor's page in a real browser, during a live run.

Debian's headless Chromium loads the page while the converter reads a
capture from a pipe that the test feeds a piece at a time: 12 s of a
240 kHz stream with a tone at +60 kHz and a PPS whose pulse of second 4 is
left out. At pauses in the feed, so that the run stands still, the page is
read through the DevTools protocol (python3-websocket):

- the waterfall's brightest columns, from the canvas's own pixels, are the
  tone's bin, 512 + 1024 * 60 / 240 = 768, and so is the peak the page
  keeps of the latest row;
- the PPS reads locked after four pulses, then lost once the dropped
  pulse is 1.5 periods late, then locked again, with second 4 shown
  missed;
- every figure on the page equals its sample in /metrics;
- once the input ends, the page says the run has ended.

The stream goes in at its own rate for its first 4 s, then at twice that,
so the run lasts eight seconds and more. A screenshot is saved to the path given last. Exits 77 when Chromium or
the websocket module is missing.

    test_monitor_browser.py IQCONV IQGEN SCRATCH SCREENSHOT
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_run  # noqa: E402
from monitor_run import MonitoredRun, RATE, SECOND_BYTES, PAGE_BYTES, wait_for  # noqa: E402

TONE = 60000
TONE_BIN = 512 + 1024 * TONE // RATE
DROPPED = 4


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """A headless Chromium with one page, driven over the DevTools protocol."""

    def __init__(self, chromium, scratch):
        import websocket
        self.profile = tempfile.mkdtemp(prefix="profile.", dir=scratch)
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
                "--window-size=1400,1000", "about:blank"]
        # Chromium will not start as root with its sandbox.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        active = os.path.join(self.profile, "DevToolsActivePort")
        wait_for(lambda: os.path.exists(active) and len(open(active).read().split("\n")) >= 2,
                 "Chromium's DevTools port", watchdog=60)
        port = int(open(active).read().split("\n")[0])
        pages = json.loads(monitor_run.get(f"http://127.0.0.1:{port}/json/list")[2])
        page = next(p for p in pages if p.get("type") == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=60)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        try:
            self.socket.close()
        finally:
            self.process.kill()
            self.process.wait(60)
            shutil.rmtree(self.profile, ignore_errors=True)


# The page's state the checks read, in one evaluation.
PAGE_STATE = """(() => {
  const w = document.getElementById('waterfall');
  const figures = {};
  for (const cell of document.querySelectorAll('[data-sample]')) figures[cell.dataset.sample] = cell.dataset.value;
  return {state: document.body.dataset.state, seq: Number(document.body.dataset.seq || 0),
          pps: document.getElementById('pps-state').dataset.state,
          missed: document.getElementById('pps-seconds').dataset.missed,
          rows: Number(w.dataset.rows), peak: w.dataset.peakBin, figures: figures};
})()"""

# The columns of the canvas's drawn rows, by the summed brightness of their
# pixels: viridis grows brighter from its first colour to its last.
BRIGHTEST = """(() => {
  const w = document.getElementById('waterfall'), rows = Number(w.dataset.rows);
  const data = w.getContext('2d').getImageData(0, 0, w.width, rows).data;
  const sums = new Array(w.width).fill(0);
  for (let y = 0; y < rows; ++y)
    for (let x = 0; x < w.width; ++x) {
      const at = 4 * (y * w.width + x);
      sums[x] += 0.2126 * data[at] + 0.7152 * data[at + 1] + 0.0722 * data[at + 2];
    }
  const most = Math.max(...sums);
  return sums.map((s, x) => [s, x]).filter(p => p[0] >= most - 1e-6).map(p => p[1]);
})()"""


def page_state(browser):
    return browser.evaluate(PAGE_STATE)


def check_figures_equal_metrics(browser, run):
    """Wait until the page shows the update of the stream as it stands, then compare."""
    def settled():
        shown = page_state(browser)["figures"]
        samples = monitor_run.metrics(run)
        differences = []
        for name, value in shown.items():
            if name.startswith("iqconv_monitor_"):
                continue  # the test's own connections come and go
            if name not in samples:
                if value != "":
                    differences.append(f"{name}: page {value}, not in /metrics")
            elif value == "" or float(value) != samples[name]:
                differences.append(f"{name}: page {value!r}, /metrics {samples[name]!r}")
        return (differences == [], differences)
    last = [None]

    def equal():
        ok, differences = settled()
        last[0] = differences
        return ok
    try:
        wait_for(equal, "the page's figures to equal /metrics", watchdog=30)
    except AssertionError:
        raise AssertionError(f"figures differ: {last[0]}")


def main():
    iqconv, iqgen, scratch, screenshot = sys.argv[1:5]
    chromium = find_chromium()
    if chromium is None:
        print("skipped: no chromium on PATH (apt-get install chromium)")
        return 77
    try:
        import websocket  # noqa: F401
    except ImportError:
        print("skipped: no websocket module for python3 (apt-get install python3-websocket)")
        return 77
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    data = monitor_run.make_capture(iqgen, os.path.join(scratch, "tone.raw"), 12, tone=TONE, drop=DROPPED)

    def upto(seconds):
        return int(seconds * SECOND_BYTES) // PAGE_BYTES * PAGE_BYTES

    run = MonitoredRun(iqconv, ["-o", os.path.join(scratch, "tone.cs16"), "-v", "--sample-rate", "240k",
                                "--frequency", "100M"])
    browser = None
    try:
        # With a rate the PPS locks once its first pulse, at 0.5 s, has
        # waited three periods.
        run.feed_slowly(data[:upto(4.0)], speed=1.0)
        browser = Browser(chromium, scratch)
        browser.call("Emulation.setDeviceMetricsOverride", width=1400, height=600, deviceScaleFactor=1,
                     mobile=False)
        browser.call("Page.navigate", url=run.url("/"))
        state = wait_for(lambda: (lambda s: s if s["state"] == "running" and s["pps"] == "locked" and s["rows"] > 0
                                  else None)(page_state(browser)), "the page to show a locked PPS")
        assert state["missed"] == "", state

        # Pulse 4, at 4.5 s, is left out: 1.5 periods after pulse 3 the PPS is lost.
        run.feed_slowly(data[upto(4.0):upto(5.25)])
        wait_for(lambda: page_state(browser)["pps"] == "lost", "the page to show the PPS lost")

        # Pulse 5 comes back on time: locked again, and second 4 is missed.
        run.feed_slowly(data[upto(5.25):upto(7.0)])
        state = wait_for(lambda: (lambda s: s if s["pps"] == "locked" and s["missed"] else None)(page_state(browser)),
                         "the page to show the missed second")
        assert state["missed"] == str(DROPPED), state

        # The tone's column: the canvas's brightest, and the latest row's peak.
        brightest = browser.evaluate(BRIGHTEST)
        middle = brightest[len(brightest) // 2]
        assert abs(middle - TONE_BIN) <= 1 and len(brightest) <= 7, (brightest, TONE_BIN)
        assert int(page_state(browser)["peak"]) == TONE_BIN, page_state(browser)

        check_figures_equal_metrics(browser, run)
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        # The rest of the stream, then its end: the page says so.
        run.feed_slowly(data[upto(7.0):])
        status, err = run.finish()
        assert status == 0, err
        wait_for(lambda: page_state(browser)["state"] == "ended", "the page to show the run ended")
        shown = page_state(browser)["figures"]
        counts = monitor_run.summary_counts(err)
        assert float(shown["iqconv_input_pages_total"]) == counts["records in"], (shown, err)
        assert float(shown["iqconv_output_pages_total"]) == counts["records out"], (shown, err)
        assert float(shown["iqconv_invalid_samples_total"]) == counts["Invalid Samples"], (shown, err)
        print("the page showed the tone, the locked, lost and missed PPS and the figures of /metrics")
        return 0
    finally:
        if browser is not None:
            browser.close()
        run.kill()


if __name__ == "__main__":
    sys.exit(main())
