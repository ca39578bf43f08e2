#!/usr/bin/env python3
"""A long list in the real window: how soon after the `products` answer the first card and
every card are drawn, and the window's memory once the list has settled.

Starts krl-devserver with a catalogue of N plug-ins (copies of the sample's, as
bench/check_bytes.py makes them), signs in through the page of the real program's window on
an Xvfb display of its own (driven through WebKitWebDriver, as bench/soak.py), and reads in the
page: the mark the page sets when the answer comes (`krl-list-answer`), the first animation
frame after the first card is in the list, and the first frame after every plug-in has its
element in the list: its whole card, or the stand-in with its texts that a card far from the
view is drawn as (an empty slot waiting for cards counts for none). Then, after a few seconds, the RSS and PSS of the window's three
processes. Several sizes and programs are run in turn (alternating), medians printed.

    bench/list_window.py [--sizes 500,5000] [--rounds 5] [--program A --program B ...]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from soak import Driver, ask_for_code, window_env, window_memory  # noqa: E402
from startup import ROOT, start_xvfb, stop  # noqa: E402

EMAIL = "list@example.com"

# Set before the sign-in: notes the frame after the first card and after every plug-in's.
WATCH = """
const expected = arguments[0];
window.__krlList = { first: null, all: null };
const list = document.getElementById('list');
const frame = (key) => requestAnimationFrame(() => { window.__krlList[key] = performance.now(); });
new MutationObserver(() => {
  const w = window.__krlList;
  if (w.first === null && w.pending !== true && list.querySelector('.card')) { w.pending = true; frame('first'); }
  if (w.all === null && w.allPending !== true && list.querySelectorAll('.cards > [data-id]').length >= expected) {
    w.allPending = true; frame('all');
  }
}).observe(list, { childList: true, subtree: true });
return true;
"""

READ = """
const answer = performance.getEntriesByName('krl-list-answer')[0];
const w = window.__krlList;
if (!answer || w.first === null || w.all === null) return null;
return { first: w.first - answer.startTime, all: w.all - answer.startTime,
         cards: document.querySelectorAll('#list .card').length };
"""


def catalogue_file(folder, count):
    sample = json.load(open(ROOT / "devserver/catalogue.json"))
    products = []
    for i in range(count):
        p = dict(sample["products"][i % len(sample["products"])])
        p["id"] = f"{p['id']}-{i}"
        p["name"] = f"{p['name']} {i}"
        products.append(p)
    path = folder / f"catalogue-{count}.json"
    json.dump({"products": products, "app": sample["app"]}, open(path, "w"))
    return path


def one_run(program, devserver, catalogue, count, settle):
    scratch = Path(tempfile.mkdtemp(prefix="krl-list-window-"))
    xvfb = server = driver = None
    try:
        for folder in ("home", "roaming", "vst3", "tmp"):
            (scratch / folder).mkdir()
        codes = scratch / "codes.txt"
        codes.touch()
        server = subprocess.Popen([str(devserver), "--port", "0", "--catalogue", str(catalogue), "--codes-file",
                                   str(codes)], stdout=open(scratch / "server.log", "w"), stderr=subprocess.STDOUT)
        match = None
        for _ in range(600):
            match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", (scratch / "server.log").read_text())
            if match or server.poll() is not None:
                break
            time.sleep(0.05)
        if not match:
            sys.exit("list_window: the development server did not start")
        xvfb, display = start_xvfb()
        env = window_env(display, match[1], scratch)
        driver = Driver(env, open(scratch / "webdriver.log", "w"))
        driver.open(program, ["--automation", "--data-dir", str(scratch / "web-data")])
        code = ask_for_code(driver, codes, EMAIL, "list_window")
        driver.run(WATCH, count)
        driver.type("#code", code)
        driver.click("#code-form button[type=submit]")
        result = None
        end = time.monotonic() + 120
        while result is None and time.monotonic() < end:
            result = driver.run(READ)
            time.sleep(0.05)
        if result is None:
            sys.exit("list_window: the list was not drawn")
        time.sleep(settle)
        memory = window_memory(driver.process.pid)
        result["rss"] = sum(m[1] for m in memory) / 1024
        result["pss"] = sum(m[2] for m in memory) / 1024
        return result
    finally:
        if driver:
            driver.close()
        if server:
            stop(server)
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="500,5000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--program", action="append", help="a build's kavrel-plugins-manager (more than one: in turn)")
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    options = parser.parse_args()
    build = Path(options.build_dir)
    programs = [Path(p) for p in options.program] if options.program else [build / "src/shell/kavrel-plugins-manager"]
    devserver = build / "devserver" / "krl-devserver"
    sizes = [int(s) for s in options.sizes.split(",")]
    folder = Path(tempfile.mkdtemp(prefix="krl-list-catalogues-"))
    try:
        catalogues = {n: catalogue_file(folder, n) for n in sizes}
        results = {}
        for r in range(options.rounds):
            order = programs if r % 2 == 0 else list(reversed(programs))
            for program in order:
                for n in sizes:
                    load = os.getloadavg()[0]
                    got = one_run(program, devserver, catalogues[n], n, options.settle)
                    results.setdefault((str(program), n), []).append(got)
                    print(f"round {r + 1} {program} {n} plug-ins (load {load:.1f}): first card {got['first']:.0f} ms, "
                          f"all {got['all']:.0f} ms ({got['cards']} whole cards), RSS {got['rss']:.1f} MiB, "
                          f"PSS {got['pss']:.1f} MiB", flush=True)
        print("medians:")
        for program in programs:
            for n in sizes:
                got = results[(str(program), n)]
                med = lambda key: statistics.median(g[key] for g in got)
                print(f"  {program} {n} plug-ins: first card {med('first'):.0f} ms, all {med('all'):.0f} ms, "
                      f"RSS {med('rss'):.1f} MiB, PSS {med('pss'):.1f} MiB")
            if len(sizes) > 1:
                got = {n: statistics.median(g["rss"] for g in results[(str(program), n)]) for n in sizes}
                print(f"  {program}: RSS {sizes[-1]} over {sizes[0]} plug-ins: {got[sizes[-1]] - got[sizes[0]]:+.1f} MiB")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
