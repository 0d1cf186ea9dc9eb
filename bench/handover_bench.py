#!/usr/bin/env python3
"""A later start of the client handing one argument to the running client, against its
floor: a program that loads the same shared libraries and exits (bench/handover_floor.cpp).

Both are started in turn (so drift of the machine hits both alike) and measured as whole
processes: wall time from spawn to exit and peak resident memory. Goal: at most 1.3x the
floor on both. What a user gains: clicking an invitation link while the client runs
answers at once and costs no more memory than loading the program.

Usage: bench/handover_bench.py [--no-build] [--runs N]
Builds with the release preset (build-release/, the build that ships) first.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL = 1.3


def run_measured(cmd, env):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} exited with {proc.returncode}")
    return wall, usage.ru_maxrss / 1024.0  # MiB


def wait_for_listener(path, client, deadline_s=60):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if client.poll() is not None:
            sys.exit(f"the client ended with {client.returncode} before it listened")
        if os.path.exists(path):
            with socket.socket(socket.AF_UNIX) as s:
                try:
                    s.connect(path)
                    s.sendall(b'{"args":["tidewell","--background"],"cwd":"/"}')
                    return
                except OSError:
                    pass
        time.sleep(0.05)
    sys.exit("the client did not listen for later starts")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--runs", type=int, default=21)
    opts = ap.parse_args()
    build = os.path.join(REPO, "build-release")
    if not opts.no_build:
        subprocess.run(["cmake", "--preset", "release"], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "tidewell", "handover_floor"],
                       cwd=REPO, check=True)
    client = os.path.join(build, "bin", "tidewell")
    floor = os.path.join(build, "bin", "handover_floor")

    work = tempfile.mkdtemp(prefix="tidewell-handover-bench-")
    xvfb = client_proc = None
    try:
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_RUNTIME_DIR", "run"), ("BKF_DATA_DIR", "bkf")):
            env[name] = os.path.join(work, sub)
            os.makedirs(env[name], mode=0o700)
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            env["DISPLAY"] = ":" + f.readline().strip()
        client_proc = subprocess.Popen([client, "--background"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_for_listener(os.path.join(env["XDG_RUNTIME_DIR"], "com.brackenfold.tidewell.sock"), client_proc)

        later = [client, "--background"]
        walls, mems, floor_walls, floor_mems = [], [], [], []
        run_measured(later, env)  # warm-up of the page cache
        run_measured([floor], env)
        for _ in range(opts.runs):
            w, m = run_measured(later, env)
            fw, fm = run_measured([floor], env)
            walls.append(w), mems.append(m), floor_walls.append(fw), floor_mems.append(fm)
    finally:
        for p in (client_proc, xvfb):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)

    wall, fwall = statistics.median(walls), statistics.median(floor_walls)
    mem, fmem = statistics.median(mems), statistics.median(floor_mems)
    print(f"later start (hand-over): {wall * 1000:.1f} ms, {mem:.1f} MiB peak  (median of {opts.runs})")
    print(f"floor (libraries only):  {fwall * 1000:.1f} ms, {fmem:.1f} MiB peak")
    print(f"ratio: wall {wall / fwall:.2f}x, memory {mem / fmem:.2f}x  (goal at most {GOAL}x)")


if __name__ == "__main__":
    main()
