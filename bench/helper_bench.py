#!/usr/bin/env python3
"""Whole-process timings of the helper, printed as medians and ratios.

1. `list --json` over 1,000 records against starting a trivial C++ program
   (target: at most 3 times).
2. One `share` against the same requests made with curl against the same peers
   (target: at most 1.2 times); needs the test box (built with the tests).

Usage: bench/helper_bench.py [--build DIR] [--runs N]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def median_seconds(cmd, runs, env=None, setup=None):
    times = []
    for _ in range(runs):
        if setup:
            setup()
        start = time.perf_counter()
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def paired(cmd_a, cmd_b, runs, env_a=None, env_b=None, setup_a=None, setup_b=None):
    """Runs A and B in turn so drift of the machine hits both alike."""
    a, b = [], []
    for _ in range(runs):
        a.append(median_seconds(cmd_a, 1, env_a, setup_a))
        b.append(median_seconds(cmd_b, 1, env_b, setup_b))
    return statistics.median(a), statistics.median(b)


def trivial_program(workdir):
    src = os.path.join(workdir, "trivial.cpp")
    exe = os.path.join(workdir, "trivial")
    with open(src, "w") as f:
        f.write("#include <cstdio>\nint main() { std::puts(\"[]\"); return 0; }\n")
    subprocess.run(["g++", "-O2", "-o", exe, src], check=True)
    return exe


def config_with_records(n):
    folders = [
        {
            "folder_id": f"bf-7-{i:012d}",
            "label": f"Folder {i}",
            "local_path": f"/home/user/shared/folder-{i}",
            "box_path": f"/srv/brackenfold/7/folder-{i}",
        }
        for i in range(n)
    ]
    return json.dumps(
        {
            "provision_url": "https://box.example:8443",
            "server_host": "box.example:8443",
            "employee": "Ann",
            "device_id": "LOCAL",
            "box_device_id": "BOX",
            "box_address": "tcp://box.example:22000",
            "paired_at": "1700000000",
            "employee_id": 7,
            "folders": folders,
        },
        indent=2,
    )


def bench_list(helper, runs, workdir):
    data = os.path.join(workdir, "data")
    os.makedirs(data)
    with open(os.path.join(data, "client-config.json"), "w") as f:
        f.write(config_with_records(1000))
    env = dict(os.environ, BKF_DATA_DIR=data)
    trivial = trivial_program(workdir)
    out = subprocess.run([helper, "list", "--json"], env=env, capture_output=True, check=True).stdout
    assert len(json.loads(out)) == 1000
    t_list, t_trivial = paired([helper, "list", "--json"], [trivial], runs, env_a=env)
    ratio = t_list / t_trivial
    print(f"list --json, 1,000 records: median {t_list * 1000:.2f} ms")
    print(f"trivial C++ program:        median {t_trivial * 1000:.2f} ms")
    print(f"ratio {ratio:.2f} (target at most 3.00): {'met' if ratio <= 3 else 'NOT met'}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "build-release"))
    parser.add_argument("--runs", type=int, default=41)
    args = parser.parse_args()
    helper = os.path.join(args.build, "bin", "bkf-redeem-helper")
    if not os.path.exists(helper):
        sys.exit(f"no helper at {helper}: build first (cmake --preset release && cmake --build --preset release)")
    workdir = tempfile.mkdtemp(prefix="bkf-bench-")
    try:
        bench_list(helper, args.runs, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
