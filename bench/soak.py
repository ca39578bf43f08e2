#!/usr/bin/env python3
"""Memory soak of the window, run by hand.

Drives the real program's window through WebKitWebDriver (the program started with
--automation) on an Xvfb display of its own, against the development server on loopback:
signs in through the page, then runs N cycles of "check the list" (the page's check-now
button: the same `products` call the page makes on refresh) and, spread over them, M real
installs of a small plug-in from the server, each followed by its uninstall (so the next
install installs again). Every 10 cycles it reports the PSS and RSS of every process of the
window (the program, WebKit's web and network processes), and at the end the change from
the first reading after the page settled.

Usage: bench/soak.py [--cycles 200] [--installs 50] [--product tilt-eq] [--build-dir build]
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from startup import ROOT, descendants, memory_kib, start_xvfb, stop  # noqa: E402

EMAIL = "soak@example.com"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One WebKitWebDriver on loopback and one session of the program's window."""

    def __init__(self, env, log):
        self.port = free_port()
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                        stdout=log, stderr=subprocess.STDOUT)
        for _ in range(200):
            try:
                self.call("GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        else:
            sys.exit("soak: WebKitWebDriver did not answer")
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                return json.load(answer)["value"]
        except urllib.error.HTTPError as error:
            value = json.load(error).get("value", {})
            raise RuntimeError(f"{value.get('error')}: {value.get('message')}") from None

    def open(self, program, args):
        options = {"binary": str(program), "args": args}
        value = self.call("POST", "/session",
                          {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}})
        self.session = value["sessionId"]

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def wait_until(self, script, limit=60, *args):
        end = time.monotonic() + limit
        while True:
            try:
                if self.run(script, *args) is True:
                    return True
            except RuntimeError:
                pass  # between documents: ask again
            if time.monotonic() >= end:
                return False
            time.sleep(0.05)

    def element(self, css):
        value = self.call("POST", f"/session/{self.session}/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css, limit=60):
        """Clicks the element once it is there and enabled, brought to the middle first."""
        end = time.monotonic() + limit
        while True:
            try:
                if self.run("const n = document.querySelector(arguments[0]);"
                            "if (!n || n.disabled) return false;"
                            "n.scrollIntoView({ block: 'center', behavior: 'instant' }); return true;", css):
                    self.call("POST", f"/session/{self.session}/element/{self.element(css)}/click", {})
                    return
            except RuntimeError:
                if time.monotonic() >= end:
                    raise
            if time.monotonic() >= end:
                raise RuntimeError(f"nothing to click at {css}")
            time.sleep(0.1)

    def type(self, css, text):
        self.call("POST", f"/session/{self.session}/element/{self.element(css)}/value", {"text": text})

    def close(self):
        if self.session:
            try:
                self.call("DELETE", f"/session/{self.session}")
            except (RuntimeError, OSError):
                pass
        stop(self.process)


def shown(css):
    return (f"const n = document.querySelector({json.dumps(css)});"
            "return !!n && !n.hidden && n.getClientRects().length > 0;")


def card(product):
    return f'.card[data-id="{product}"]'


def settles_on(product, label):
    return (f"const a = document.querySelector({json.dumps(card(product) + ' .action')});"
            f"return !!a && !a.querySelector('.working') && a.textContent === {json.dumps(label)};")


def window_env(display, server, scratch):
    """The window's environment for a benchmark: this display and server, and every folder
    the program writes in inside `scratch`, away from the account's own."""
    env = dict(os.environ, DISPLAY=display, GTK_OVERLAY_SCROLLING="0", KRL_SERVER=server,
               HOME=str(scratch / "home"), APPDATA=str(scratch / "roaming"),
               XDG_DATA_HOME=str(scratch / "home/.local/share"), XDG_CACHE_HOME=str(scratch / "home/.cache"),
               KRL_VST3_ROOT=str(scratch / "vst3"), TMPDIR=str(scratch / "tmp"))
    for name in ("WAYLAND_DISPLAY", "KRL_SESSION_FILE", "KRL_VST3_DIR", "KRL_AU_DIR", "XDG_RUNTIME_DIR"):
        env.pop(name, None)
    return env


def ask_for_code(driver, codes, email, who):
    """Asks the page for a sign-in code for `email` and gives the code the development server
    wrote down in `codes` ("" when none came); ends the benchmark when the page does not ask."""
    if not driver.wait_until(shown("#email"), 60):
        sys.exit(who + ": the sign-in card did not show")
    driver.type("#email", email)
    driver.click("#email-form button[type=submit]")
    if not driver.wait_until(shown("#code"), 30):
        sys.exit(who + ": no code was asked for")
    for _ in range(100):
        code = next((line.split()[1] for line in codes.read_text().splitlines() if line.startswith(email + " ")), "")
        if code:
            return code
        time.sleep(0.1)
    return ""


def window_memory(driver_pid):
    """(name, RSS KiB, PSS KiB) of every process the driver started (the program and WebKit's)."""
    return [m for m in map(memory_kib, descendants(driver_pid)) if m]


def mib(kib):
    return f"{kib / 1024:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--installs", type=int, default=50)
    parser.add_argument("--product", default="tilt-eq", help="the plug-in installed and uninstalled")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after sign-in before the first reading")
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--program", help="another build's kavrel-plugins-manager to drive instead")
    options = parser.parse_args()
    build = Path(options.build_dir)
    subprocess.run(["cmake", "--build", str(build), "--target", "kavrel-plugins-manager", "krl-devserver"],
                   check=True, stdout=subprocess.DEVNULL)
    program = Path(options.program) if options.program else build / "src" / "shell" / "kavrel-plugins-manager"

    scratch = Path(tempfile.mkdtemp(prefix="krl-soak-"))
    xvfb = server = driver = None
    try:
        for folder in ("home", "roaming", "vst3", "tmp", "server"):
            (scratch / folder).mkdir()
        codes = scratch / "codes.txt"
        codes.touch()
        server = subprocess.Popen([str(build / "devserver" / "krl-devserver"), "--host", "127.0.0.1", "--port", "0",
                                   "--codes-file", str(codes), "--data", str(scratch / "server")],
                                  stdout=open(scratch / "server.log", "w"), stderr=subprocess.STDOUT)
        match = None
        for _ in range(200):
            match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", (scratch / "server.log").read_text())
            if match or server.poll() is not None:
                break
            time.sleep(0.05)
        if not match:
            sys.exit("soak: the development server did not start: " + (scratch / "server.log").read_text())
        xvfb, display = start_xvfb()
        env = window_env(display, match[1], scratch)
        driver = Driver(env, open(scratch / "webdriver.log", "w"))
        driver.open(program, ["--automation", "--data-dir", str(scratch / "web-data")])

        # Sign in through the page with the code the server wrote down.
        code = ask_for_code(driver, codes, EMAIL, "soak")
        driver.type("#code", code)
        driver.click("#code-form button[type=submit]")
        if not driver.wait_until(shown("#list .card"), 60):
            sys.exit("soak: the list did not show after sign-in")
        if not driver.wait_until(settles_on(options.product, "Install"), 60):
            sys.exit(f"soak: {options.product} is not offered for install")

        time.sleep(options.settle)
        readings = []

        def reading(cycle, installs):
            memory = window_memory(driver.process.pid)
            pss, rss = sum(m[2] for m in memory), sum(m[1] for m in memory)
            readings.append((cycle, pss, rss))
            parts = "  ".join(f"{name[:15]} {mib(p)}" for name, _, p in sorted(memory, key=lambda m: -m[2]))
            print(f"cycle {cycle:4d}  installs {installs:3d}  PSS {mib(pss):>6} MiB  RSS {mib(rss):>6} MiB   "
                  f"({parts})", flush=True)

        print(f"soak: {options.cycles} checks of the list, {options.installs} installs of {options.product}; "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at the start", flush=True)
        reading(0, 0)
        install_every = options.cycles / options.installs if options.installs else 0
        installs = 0
        started = time.monotonic()
        for cycle in range(1, options.cycles + 1):
            # Check the list: the button turns while the check runs and stops once the
            # answer is in (and a short moment after).
            driver.click("#check-now")
            if not driver.wait_until("return !document.querySelector('#check-now').classList.contains('turning');", 60):
                sys.exit(f"soak: cycle {cycle}: the check did not end")
            if install_every and installs < options.installs and cycle >= (installs + 1) * install_every:
                driver.click(card(options.product) + " .pill[data-act=install]")
                if not driver.wait_until(settles_on(options.product, "INSTALLED"), 120):
                    toast = driver.run("return document.querySelector('#toast').textContent;")
                    sys.exit(f"soak: install {installs + 1} did not end: {toast}")
                if not list((scratch / "vst3").glob(f"**/{options.product}.vst3")):
                    sys.exit(f"soak: install {installs + 1}: the window says installed but no bundle is on disk")
                if not driver.run(shown(card(options.product) + " .panel [data-act=uninstall]")):
                    driver.click(card(options.product) + " .expand")
                driver.click(card(options.product) + " .panel [data-act=uninstall]")
                driver.click("#modal-yes")
                if not driver.wait_until(settles_on(options.product, "Install"), 120):
                    sys.exit(f"soak: the uninstall after install {installs + 1} did not end")
                if list((scratch / "vst3").glob(f"**/{options.product}.vst3")):
                    sys.exit(f"soak: uninstall {installs + 1}: the bundle is still on disk")
                installs += 1
            if cycle % 10 == 0:
                reading(cycle, installs)
        elapsed = time.monotonic() - started
        first, last = readings[1] if len(readings) > 1 else readings[0], readings[-1]
        print(f"soak: {options.cycles} cycles and {installs} installs in {elapsed:.0f} s, load "
              f"{os.getloadavg()[0]:.1f} at the end")
        print(f"PSS: settled {mib(readings[0][1])} MiB, after cycle {first[0]} {mib(first[1])} MiB, at the end "
              f"{mib(last[1])} MiB (change since cycle {first[0]}: {(last[1] - first[1]) / 1024:+.1f} MiB); "
              f"highest {mib(max(r[1] for r in readings))} MiB")
    finally:
        if driver:
            driver.close()
        if server:
            stop(server)
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
