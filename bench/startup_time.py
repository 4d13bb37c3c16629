#!/usr/bin/env python3
"""Start-up time of the desktop program to the first page shown.

Starts a private Xvfb, then starts the program RUNS times (each alone in a new network
namespace, with fresh XDG folders) and measures from the start of the process until the page
in the window shows this device's node, which it fetched through the command bridge, and has
drawn a frame. The program's test hook (VENDARO_SHELL_TEST_SOCKET) is how the page is asked.

    bench/startup_time.py [path/to/vendaro] [--runs N] [--goal-ms 1000]

Prints one line per run and a summary; exits 1 when the median misses the goal.
Needs root (unshare -n), Xvfb and python3.

    bench/startup_time.py --two-machines [--runs N] [--program path/to/vendaro ...]

runs the first step of the two-machine test (two machines start at once and find each other)
RUNS times, taking the programs in turn when several are given, and prints for each machine
when its window was shown and when the other device was drawn on its canvas, with the load.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PROBE = (
    "eval if (!document.querySelector('.canvas-node.kind-self')) return false;"
    " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    " return true"
)


def hook(path, line, timeout=2.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        s.sendall((line + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode().strip()
    except OSError:
        return None
    finally:
        s.close()


def start_xvfb(work):
    r, w = os.pipe()
    log = open(os.path.join(work, "xvfb.log"), "w")
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(w,), stdout=log, stderr=log)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        number += c
    os.close(r)
    return proc, ":" + number.decode().strip()


def one_run(binary, display, work, index, timeout):
    run_dir = os.path.join(work, f"run{index}")
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
    for sub in ("run", "home", "config", "data", "cache"):
        os.makedirs(os.path.join(run_dir, sub), mode=0o700)
    sock = os.path.join(run_dir, "hook.sock")
    env.update({
        "DISPLAY": display, "NO_AT_BRIDGE": "1", "VENDARO_LOG": "warn",
        "HOME": os.path.join(run_dir, "home"), "XDG_RUNTIME_DIR": os.path.join(run_dir, "run"),
        "XDG_CONFIG_HOME": os.path.join(run_dir, "config"),
        "XDG_DATA_HOME": os.path.join(run_dir, "data"),
        "XDG_CACHE_HOME": os.path.join(run_dir, "cache"),
        "VENDARO_SHELL_TEST_SOCKET": sock,
    })
    out = open(os.path.join(run_dir, "program.log"), "w")
    start = time.monotonic()
    proc = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up; exec "$@"', "sh", binary],
        env=env, stdout=out, stderr=out)
    shown = None
    while time.monotonic() - start < timeout and proc.poll() is None:
        if os.path.exists(sock) and hook(sock, PROBE) == "ok true":
            shown = time.monotonic() - start
            break
        time.sleep(0.005)
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    return shown, code


FIGURE = re.compile(r"^(host-\w+): window shown (\d+) ms after start.*?the other device online "
                    r"(\d+) ms after the window appeared, (\d+) ms after start")
STEPS = re.compile(r"^  (host-\w+), ms after its start: (.*)$")
STEP = re.compile(r"(first device poll|peer heard) (\d+)")


def two_machines(here, programs, runs):
    tests = os.path.join(here, "..", "build", "tests", "vendaro_integration_tests")
    rows = {}
    for i in range(runs):
        program = programs[i % len(programs)]
        env = dict(os.environ, VENDARO_TWO_MACHINES_START_ONLY="1", VENDARO_PROGRAM=program)
        load = open("/proc/loadavg").read().split()[0]
        done = subprocess.run([tests, "--gtest_filter=TwoMachines.*"], env=env,
                              capture_output=True, text=True, timeout=300)
        out = done.stdout
        found = [FIGURE.match(line) for line in out.splitlines()]
        found = [m for m in found if m]
        steps = {m[1]: m[2] for m in map(STEPS.match, out.splitlines()) if m}
        if len(found) != 2:
            # The test's own failure lines say why.
            why = [line.strip() for line in out.splitlines()
                   if "Failure" in line or "never" in line or "FAILED" in line]
            print(f"run {i + 1} ({program}): no figures (exit {done.returncode})"
                  + "".join(f"\n    {line}" for line in why[:6]))
            continue
        for m in found:
            print(f"run {i + 1} load {load} {os.path.basename(program)} {m[1]}: window {m[2]} ms, "
                  f"other drawn {m[3]} ms after the window, {m[4]} ms after start")
            # A first device poll sent before the peer was heard shows it only a poll later.
            at = {name: int(ms) for name, ms in STEP.findall(steps.get(m[1], ""))}
            late = "peer heard" in at and at.get("first device poll", 0) < at["peer heard"]
            if m[1] in steps:
                print(f"    {steps[m[1]]}" + ("  [first poll before the peer was heard]" if late else ""))
            rows.setdefault(program, []).append((int(m[3]), int(m[4]), late))
    for program, got in rows.items():
        after_window = sorted(g[0] for g in got)
        after_start = sorted(g[1] for g in got)
        within = sum(1 for g in after_window if g <= 1100)
        late = sum(1 for g in got if g[2])
        print(f"{program}: other device drawn after the window: median "
              f"{statistics.median(after_window):.0f} ms, range {after_window[0]}-"
              f"{after_window[-1]} ms, {within} of {len(got)} within 1100 ms; after start: "
              f"median {statistics.median(after_start):.0f} ms; first poll before the peer was "
              f"heard: {late} of {len(got)}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(here, "..", "build", "vendaro"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--goal-ms", type=float, default=1000)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--two-machines", action="store_true")
    parser.add_argument("--program", action="append", default=[])
    a = parser.parse_args()
    if a.two_machines:
        two_machines(here, [os.path.abspath(p) for p in a.program] or [os.path.abspath(a.binary)],
                     a.runs)
        return
    if not os.access(a.binary, os.X_OK):
        sys.exit(f"no program at {a.binary}")
    work = tempfile.mkdtemp(prefix="vendaro-startup-")
    xvfb, display = start_xvfb(work)
    times = []
    try:
        for i in range(a.runs):
            shown, code = one_run(os.path.abspath(a.binary), display, work, i, a.timeout)
            if shown is None:
                print(f"run {i + 1}: the page was not shown within {a.timeout:.0f} s (exit {code})")
                continue
            times.append(shown * 1000)
            print(f"run {i + 1}: first page shown after {shown * 1000:.0f} ms (exit {code})")
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    if not times:
        sys.exit(1)
    median = statistics.median(times)
    # The first run also pays for cold caches; the median is the figure.
    print(f"startup to first page shown: median {median:.0f} ms, min {min(times):.0f} ms, "
          f"max {max(times):.0f} ms over {len(times)} runs (goal < {a.goal_ms:.0f} ms)")
    sys.exit(0 if median < a.goal_ms and len(times) == a.runs else 1)


if __name__ == "__main__":
    main()
