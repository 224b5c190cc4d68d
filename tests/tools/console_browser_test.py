"""The simulator's web console in a real browser: headless Chromium through WebDriver opens the
page, a host sends requests, the tester's clicks answer them, and the session's history replays
as a script. Runs in a network namespace of its own (fixed ports), with QOV_POS and
QOV_TERMINAL_SIM naming the programs; QOV_CHROMIUM and QOV_CHROMEDRIVER may name the browser
and its driver, else they are found on PATH; QOV_CONSOLE_SCREENSHOT names where the page's
picture goes."""

import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

POS = os.environ["QOV_POS"]
SIM = os.environ["QOV_TERMINAL_SIM"]
KEY = "console-browser-key-5d1e"
WAIT = 15  # seconds: the bound of every wait here
APPROVED = '{"result":"APPROVED","code":"00"}'
DECLINED = '{"result":"DECLINED","code":"05"}'
MARKUP = "<script>window.injected=1</script><img src=x onerror=window.injected=2><b>bold</b>"


def program(name, setting):
    path = os.environ.get(setting) or shutil.which(name)
    if path:
        return path
    if os.environ.get("CI"):
        raise AssertionError(f"no {name} on PATH and no {setting}")
    raise unittest.SkipTest(f"no {name}: set {setting} or install it")


def until(condition, what, seconds=WAIT):
    """Polls condition until it holds, within seconds; fails naming what was awaited."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"no {what} after {seconds} s")


class Simulator:
    """qov-terminal-sim in the background, its output gathered in a file."""

    def __init__(self, work, arguments):
        self.log_path = os.path.join(work, "sim-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w+")
        self.process = subprocess.Popen([SIM] + arguments, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path) as log:
            return log.read()

    def wait_for(self, pattern):
        return until(lambda: re.search(pattern, self.output()), f"'{pattern}' from the simulator")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        status = self.process.wait(timeout=WAIT)
        self.log.close()
        return status


class Host:
    """qov-pos send in the background."""

    running = []  # ended by the test's tear-down when a failure left them waiting

    def __init__(self, key_file, request, timeout_ms):
        self.process = subprocess.Popen(
            [POS, "send", "--ip", "127.0.0.1", "--timeout", str(timeout_ms), "--key-file",
             key_file, request], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        Host.running.append(self.process)

    def result(self):
        output, _ = self.process.communicate(timeout=WAIT + 30)
        return self.process.returncode, output


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qov-console-")
        self.key_file = os.path.join(self.work, "key")
        with open(self.key_file, "w") as key:
            key.write(KEY)
        self.downloads = os.path.join(self.work, "downloads")
        os.mkdir(self.downloads)
        self.simulators = []
        self.browser = None

    def tearDown(self):
        if self.browser:
            self.browser.quit()
        for process in Host.running:
            if process.poll() is None:
                process.kill()
            process.communicate(timeout=WAIT)
        Host.running.clear()
        for simulator in self.simulators:
            simulator.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, arguments, ready="listening"):
        simulator = Simulator(self.work, ["--key-file", self.key_file] + arguments)
        self.simulators.append(simulator)
        simulator.wait_for(ready)
        return simulator

    def open_console(self, simulator):
        url = simulator.wait_for(r"console: (http://\S+)").group(1)
        options = webdriver.ChromeOptions()
        options.binary_location = program("chromium", "QOV_CHROMIUM")
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1280,1120",
                     "--user-data-dir=" + os.path.join(self.work, "profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        service = Service(executable_path=program("chromedriver", "QOV_CHROMEDRIVER"))
        self.browser = webdriver.Chrome(service=service, options=options)
        self.browser.set_page_load_timeout(WAIT)
        self.browser.execute_cdp_cmd("Browser.setDownloadBehavior",
                                     {"behavior": "allow", "downloadPath": self.downloads})
        self.browser.get(url)
        until(lambda: self.text("#status") == "live", "live stream")
        return url

    def text(self, selector):
        found = self.browser.find_elements(By.CSS_SELECTOR, selector)
        return found[0].text if found else ""

    def exchange(self, number):
        """The page's entry of request number, once it shows."""
        selector = f'#exchanges li[data-id="{number}"]'
        until(lambda: self.browser.find_elements(By.CSS_SELECTOR, selector), f"request {number}")
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def waiting(self, number):
        entry = self.exchange(number)
        until(lambda: "waiting for an answer" in entry.text, f"request {number} waiting")
        return entry

    def click(self, mode, data=""):
        field = self.browser.find_element(By.ID, "data")
        field.clear()
        if data:
            field.send_keys(data)
        self.browser.find_element(By.CSS_SELECTOR, f'#modes button[data-mode="{mode}"]').click()

    def settings(self, automatic, within_ms):
        box = self.browser.find_element(By.ID, "automatic")
        if box.is_selected() != automatic:
            box.click()
        field = self.browser.find_element(By.ID, "answer-within")
        field.clear()
        field.send_keys(str(within_ms))
        self.browser.find_element(By.ID, "apply-settings").click()
        until(lambda: self.text("#notice") == "settings applied", "settings applied")

    def download_script(self):
        self.browser.find_element(By.ID, "download").click()
        path = os.path.join(self.downloads, "console-session.script")
        until(lambda: os.path.exists(path), "downloaded script")
        with open(path) as script:
            return script.read()


class ConsoleOverIp(ConsoleTest):
    def test_the_tester_answers_the_history_replays_and_the_key_stays_out(self):
        simulator = self.start(["ip", "--console", "127.0.0.1:8080", "--reply", "approve"])
        url = self.open_console(simulator)
        self.settings(False, 60000)

        # A request with markup in it: shown as text, verdict and data, then declined by a click.
        request = json.dumps({"amount": 125, "note": MARKUP})
        host = Host(self.key_file, request, 30000)
        entry = self.waiting(1)
        self.assertIn("signature valid", entry.text)
        wire = entry.find_element(By.CSS_SELECTOR, "pre.wire").text
        self.assertTrue(wire.startswith("@") and wire.endswith(request), wire)
        data = entry.find_element(By.CSS_SELECTOR, "pre.data").text
        self.assertEqual(json.loads(data), json.loads(request))
        self.assertIn('\n  "amount": 125', data, "pretty-printed")
        self.assertIn(MARKUP, data)
        self.assertIn(MARKUP, wire)
        self.assertEqual(entry.find_elements(By.CSS_SELECTOR, "b, img, script"), [])
        self.assertIsNone(self.browser.execute_script("return window.injected"))
        self.click("decline")
        self.assertEqual(host.result(), (0, DECLINED + "\n"))
        until(lambda: "exchange over" in self.exchange(1).text, "timeline of request 1")
        self.assertIn("answer: decline (by the tester)", self.exchange(1).text)

        # Half a signed reply, then the line held: it never verifies, so the wait ends as a
        # reply that stops half-way does (code 6: exit status 7).
        host = Host(self.key_file, '{"amount":2}', 1500)
        self.waiting(2)
        screenshot = os.environ.get("QOV_CONSOLE_SCREENSHOT")
        if screenshot:
            self.browser.save_screenshot(screenshot)
        self.click("stall")
        self.assertEqual(host.result()[0], 7)

        # Nobody answers: the automatic rule (--reply approve) does, within the time set. The
        # host signs with another key, so the request's verdict is INVALID, and the reply
        # does not verify for the host either (exit status 9).
        self.settings(False, 500)
        other_key = os.path.join(self.work, "other-key")
        with open(other_key, "w") as key:
            key.write("another-key")
        host = Host(other_key, '{"amount":3}', 30000)
        self.assertEqual(host.result()[0], 9)
        until(lambda: "by the automatic rule" in self.exchange(3).text, "automatic answer shown")
        self.assertIn("signature INVALID", self.exchange(3).text)
        self.assertIn("took", self.exchange(3).text)

        self.assertNotIn(KEY, self.browser.page_source)
        self.check_every_endpoint(url)
        self.check_refusals(url)

        script = self.download_script()
        lines = [line for line in script.splitlines() if line and not line.startswith("#")]
        self.assertEqual(lines, ["decline", "stall", "approve"], script)
        self.assertEqual(simulator.stop(), 0, "a SIGTERM ends the console cleanly")

        # The history as a plan: the same answers, with no console and no tester.
        plan = os.path.join(self.work, "plan.script")
        with open(plan, "w") as file:
            file.write(script)
        self.start(["ip", "--script", plan])
        self.assertEqual(Host(self.key_file, "{}", 30000).result(), (0, DECLINED + "\n"))
        self.assertEqual(Host(self.key_file, "{}", 1500).result()[0], 7)
        self.assertEqual(Host(self.key_file, "{}", 30000).result(), (0, APPROVED + "\n"))

    def check_every_endpoint(self, url):
        """Every answer the page can get, fetched with the token, lacks the key."""
        token = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["token"][0]
        bodies = []
        for path in ("/?token=" + token, "/app.js", "/style.css", "/state", "/script"):
            status, body = fetch("GET", path, token=token)
            self.assertEqual(status, 200, path)
            bodies.append(body)
        status, body = fetch("POST", "/settings", token=token, body='{"automatic":false}')
        self.assertEqual(status, 200)
        bodies.append(body)
        bodies.append(read_stream("/events?token=" + token))
        self.assertIn("decline", bodies[-1])
        for body in bodies:
            self.assertNotIn(KEY, body)

    def check_refusals(self, url):
        """A request without the token, with another, from another name or origin, or a GET
        that would change something: each refused."""
        token = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["token"][0]
        cases = [
            ("GET", "/state", {}, 403),  # no token
            ("GET", "/state?token=" + token[:-1] + ("1" if token.endswith("0") else "0"), {}, 403),
            ("GET", "/?token=" + token, {"Host": "attacker.example:8080"}, 403),  # rebinding
            ("POST", "/settings?token=" + token, {"Origin": "http://attacker.example"}, 403),
            ("GET", "/answer?token=" + token, {}, 405),  # nothing changes on a GET
            ("GET", "/settings?token=" + token, {}, 405),
        ]
        for method, path, headers, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                status, _ = fetch(method, path, headers=headers, body="{}")
                self.assertEqual(status, expected)


class ConsoleOverUsb(ConsoleTest):
    def test_a_click_answers_the_host_inside_the_namespace(self):
        simulator = self.start(
            ["serial", "--console", "127.0.0.1:8081", "--reply", "approve", "--run", "--",
             POS, "send", "--usb", "--timeout", "30000", "--key-file", self.key_file,
             '{"amount":7}'], ready="console: ")
        if simulator.process.poll() == 125:
            self.skipTest(simulator.output())
        self.open_console(simulator)
        self.settings(False, 60000)
        entry = self.waiting(1)
        self.assertIn("signature valid", entry.text)
        self.assertNotIn("from ", entry.find_element(By.CSS_SELECTOR, ".head").text)
        self.click("decline")
        self.assertEqual(simulator.process.wait(timeout=WAIT), 0)
        self.assertIn(DECLINED, simulator.output())


def fetch(method, path, token=None, headers=None, body=None, port=8080):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    sent = {"Host": f"127.0.0.1:{port}"}
    if token:
        sent["X-Console-Token"] = token
    sent.update(headers or {})
    connection.request(method, path, body=body if method == "POST" else None, headers=sent)
    response = connection.getresponse()
    data = response.read().decode("utf-8", "replace")
    connection.close()
    return response.status, data


def read_stream(path, seconds=1.0, port=8080):
    """What the live stream sends within seconds."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=seconds)
    connection.request("GET", path, headers={"Host": f"127.0.0.1:{port}"})
    response = connection.getresponse()
    data = b""
    try:
        while True:
            chunk = response.read1(4096)
            if not chunk:
                break
            data += chunk
    except (TimeoutError, OSError):
        pass
    connection.close()
    return data.decode("utf-8", "replace")


if __name__ == "__main__":
    unittest.main(verbosity=2)
