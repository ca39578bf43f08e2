#!/usr/bin/env python3
"""Start-up benchmark of the window, run by hand.

Measures, on an Xvfb display of its own:
  * process start to the page's `state` answered (median of N runs), for the program's
    window with its real page and command table (build target krl-startup-bench: the
    program plus one line on standard output at the first `state` answer);
  * beside it, headless Chromium opening the same page files (ui/index.html) from disk,
    from process start to the DOM written after load (its substitute answers `state`);
  * resident memory (RSS, and PSS, which counts shared pages once) of the program's own
    process and of WebKit's web and network processes once the page has settled, against
    the same page open in headless Chromium (all its processes);
  * the size of the stripped program.
The processor time the window's processes used until `state` was answered is given too:
on a busy machine it says more than the wall-clock time.

With --against PROGRAM (another build's krl-startup-bench, say of an earlier commit), that
program is timed too, each of its runs next to one of this build's (first and second in
turn), so that both see the same machine: the way to compare two builds on a machine whose
speed drifts.

Usage: bench/startup.py [--runs N] [--settle SECONDS] [--build-dir build] [--against PROGRAM]
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def start_xvfb():
    # A display number of its own, away from the low ones that test runs on the same machine
    # take and clean up after; the next one when it is taken.
    first = 100 + os.getpid() % 400
    for display in range(first, first + 50):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", f":{display}", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if number:
            return xvfb, ":" + number
        xvfb.wait()
    sys.exit("startup: Xvfb reported no display")


def start_session_bus():
    # A session bus of its own: the window holds its name there, and a copy already running
    # on the desktop's bus would take each timed start over.
    read_end, write_end = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_end}"],
                           pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        address = pipe.readline().strip()
    if not address:
        sys.exit("startup: the session bus reported no address")
    return bus, address


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        for child in children.get(current, []):
            found.append(child)
            queue.append(child)
    return found


def memory_kib(pid):
    """(name, RSS KiB, PSS KiB) of one process."""
    try:
        name = Path(f"/proc/{pid}/comm").read_text().strip()
        rss = pss = 0
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
        return name, rss, pss
    except OSError:
        return None


def cpu_seconds(pid):
    """User and system time of one process so far."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def window_run(program, data_dir, env, settle):
    started = time.perf_counter()
    errors = tempfile.TemporaryFile(mode="w+")
    process = subprocess.Popen([str(program), "--data-dir", str(data_dir)], env=env,
                               stdout=subprocess.PIPE, stderr=errors, text=True)
    line = process.stdout.readline()
    answered = time.perf_counter() - started
    cpu = sum(cpu_seconds(pid) for pid in [process.pid] + descendants(process.pid))
    if line.strip() != "state answered":
        status = stop(process)
        errors.seek(0)
        sys.exit(f"startup: {program} did not report the state answer (status {status}): {errors.read()[-2000:]}")
    memory = None
    if settle > 0:
        time.sleep(settle)
        memory = [m for m in map(memory_kib, [process.pid] + descendants(process.pid)) if m]
    status = stop(process)
    if status != 0:
        sys.exit(f"startup: the window ended with status {status}")
    return answered, cpu, memory


def chromium_args(profile):
    return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-extensions", "--disable-background-networking", "--disable-sync",
            "--disable-component-update", "--no-default-browser-check", f"--user-data-dir={profile}"]


def chromium_run(page, profile, env):
    started = time.perf_counter()
    process = subprocess.Popen(chromium_args(profile) + ["--dump-dom", page.as_uri()], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = process.stdout.readline()
    loaded = time.perf_counter() - started
    rest = process.stdout.read()
    process.wait()
    if not first:
        sys.exit("startup: Chromium wrote no DOM")
    return loaded, first + rest


def chromium_memory(page, profile, env, settle):
    process = subprocess.Popen(chromium_args(profile) + ["--remote-debugging-port=0", page.as_uri()],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2 + settle)
    memory = [m for m in map(memory_kib, [process.pid] + descendants(process.pid)) if m]
    stop(process)
    return memory


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def report_memory(title, memory):
    print(f"{title}:")
    for name, rss, pss in sorted(memory, key=lambda m: -m[1]):
        print(f"  {name:<24} RSS {mib(rss):>10}   PSS {mib(pss):>10}")
    print(f"  {'all':<24} RSS {mib(sum(m[1] for m in memory)):>10}   PSS {mib(sum(m[2] for m in memory)):>10}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds before memory is read")
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--against", help="another build's krl-startup-bench, timed alternately with this one")
    options = parser.parse_args()
    build = Path(options.build_dir)
    page = ROOT / "ui" / "index.html"
    if not page.exists():
        sys.exit("startup: ui/index.html is missing")

    subprocess.run(["cmake", "--build", str(build), "--target", "krl-startup-bench", "kavrel-plugins-manager"],
                   check=True, stdout=subprocess.DEVNULL)
    bench_program = build / "src" / "shell" / "krl-startup-bench"
    program = build / "src" / "shell" / "kavrel-plugins-manager"

    xvfb, display = start_xvfb()
    bus, bus_address = start_session_bus()
    scratch = Path(tempfile.mkdtemp(prefix="krl-startup-"))
    try:
        env = dict(os.environ, DISPLAY=display, GTK_OVERLAY_SCROLLING="0", DBUS_SESSION_BUS_ADDRESS=bus_address,
                   KRL_SERVER="http://127.0.0.1:9", APPDATA=str(scratch / "roaming"))
        env.pop("WAYLAND_DISPLAY", None)
        data = scratch / "web-data"
        window_run(bench_program, data, env, 0)  # the first run creates the data folder
        other_data = scratch / "web-data-against"
        if options.against:
            window_run(options.against, other_data, env, 0)
        runs, other_runs = [], []
        for round_number in range(options.runs):
            # Which of the two goes first changes every round: a run right after another
            # one is measurably quicker (the same build measured 1.23 times slower when always
            # run first).
            if options.against and round_number % 2 == 1:
                other_runs.append(window_run(options.against, other_data, env, 0))
                runs.append(window_run(bench_program, data, env, 0))
                continue
            runs.append(window_run(bench_program, data, env, 0))
            if options.against:
                other_runs.append(window_run(options.against, other_data, env, 0))
        times = [run[0] for run in runs]
        cpu = [run[1] for run in runs]
        _, _, window_memory = window_run(bench_program, data, env, options.settle)
        other_memory = window_run(options.against, other_data, env, options.settle)[2] if options.against else None

        # Chromium's singleton socket goes to a temporary folder it leaves behind when ended:
        # it gets one inside the scratch folder.
        browser_env = dict(env, TMPDIR=str(scratch / "chromium-tmp"))
        (scratch / "chromium-tmp").mkdir()
        chromium_run(page, scratch / "chromium", browser_env)  # warm-up, creates the profile
        chromium_times = []
        for _ in range(options.runs):
            loaded, dom = chromium_run(page, scratch / "chromium", browser_env)
            # The footer's version is written once the substitute has answered `state`.
            if not re.search(r'id="version"[^>]*>[^<]+<', dom):
                sys.exit("startup: Chromium's page did not get its state")
            chromium_times.append(loaded)
        browser_memory = chromium_memory(page, scratch / "chromium", browser_env, options.settle)

        stripped = scratch / "stripped"
        subprocess.run(["strip", "-o", str(stripped), str(program)], check=True)

        print(f"runs: {options.runs}, display {display}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the end")
        print(f"window: process start to state answered: median {statistics.median(times) * 1000:.0f} ms "
              f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}); processor time of its processes "
              f"by then: median {statistics.median(cpu) * 1000:.0f} ms")
        if other_runs:
            other_times = [run[0] for run in other_runs]
            print(f"against {options.against}, timed alternately: median "
                  f"{statistics.median(other_times) * 1000:.0f} ms (min {min(other_times) * 1000:.0f}, max "
                  f"{max(other_times) * 1000:.0f}); processor time median "
                  f"{statistics.median(run[1] for run in other_runs) * 1000:.0f} ms")
        print(f"headless Chromium, same page from disk, start to DOM after load: median "
              f"{statistics.median(chromium_times) * 1000:.0f} ms (min {min(chromium_times) * 1000:.0f}, "
              f"max {max(chromium_times) * 1000:.0f})")
        window_median = statistics.median(times)
        print(f"ratio window / headless Chromium: {window_median / statistics.median(chromium_times):.2f}")
        if other_runs:
            print(f"ratio this build / the other: {window_median / statistics.median(other_times):.2f} "
                  f"(processor time {statistics.median(cpu) / statistics.median(run[1] for run in other_runs):.2f})")
        report_memory(f"window after {options.settle:g} s", window_memory)
        if other_memory:
            report_memory(f"{options.against} after {options.settle:g} s", other_memory)
        report_memory(f"headless Chromium after {options.settle:g} s", browser_memory)
        print(f"program: {program.stat().st_size} bytes, stripped {stripped.stat().st_size} bytes "
              f"({mib(stripped.stat().st_size / 1024)})")
    finally:
        bus.terminate()
        bus.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
