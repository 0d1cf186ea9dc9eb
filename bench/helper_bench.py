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
import re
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


class TestBox:
    """The test box from the test build, with this computer's engine beside it."""

    def __init__(self, exe, workdir):
        self.dir = os.path.join(workdir, "box")
        self.proc = subprocess.Popen([exe, "--dir", self.dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        deadline = time.time() + 120
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if "A folder to share" in line or time.time() > deadline:
                break
        text = "\n".join(self.lines)
        self.plain_url = re.search(r"plain HTTP: (\S+)\)", text).group(1)
        self.local_url = re.search(r"This computer's engine: (\S+), API key in (\S+)", text).group(1)
        key_file = re.search(r"API key in (\S+)", text).group(1)
        link_file = re.search(r"Invitation link:\s+in (\S+)", text).group(1)
        with open(key_file) as f:
            self.api_key = f.read().strip()
        with open(link_file) as f:
            self.link = f.read().strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def bench_share(helper, test_box, runs, workdir):
    box = TestBox(test_box, workdir)
    try:
        data = os.path.join(workdir, "share-data")
        env = dict(os.environ, BKF_DATA_DIR=data, BKF_LOCAL_API_KEY=box.api_key, DBUS_SESSION_BUS_ADDRESS="")
        env.pop("DBUS_SESSION_BUS_ADDRESS")
        common = ["--local-api-url", box.local_url]
        subprocess.run([helper, "pair", "--link", box.link, "--provision-url", box.plain_url, *common],
                       env=env, check=True, capture_output=True)
        with open(os.path.join(data, "client-config.json")) as f:
            config = json.load(f)
        secrets = os.path.join(data, "secrets")
        with open(os.path.join(secrets, os.listdir(secrets)[0])) as f:
            session = f.read()
        counter = [0]

        def fresh_folder():
            counter[0] += 1
            path = os.path.join(workdir, "folders", f"f{counter[0]}")
            os.makedirs(path)
            return path

        def helper_share():
            path = fresh_folder()
            start = time.perf_counter()
            subprocess.run([helper, "share", "--path", path, "--json", *common], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            return time.perf_counter() - start

        def curl_share():
            path = fresh_folder()
            fid = f"bf-7-curl{counter[0]}"
            engine = [box.local_url, "-H", f"X-API-Key: {box.api_key}"]
            body = json.dumps({"devices": [{"deviceID": config["device_id"]}, {"deviceID": config["box_device_id"]}],
                               "fsWatcherEnabled": True, "id": fid, "label": "f", "path": path,
                               "type": "sendreceive"}, separators=(",", ":"))
            cmd = ["curl", "-sf", "-o", "/dev/null",
                   "-H", f"X-API-Key: {box.api_key}", f"{box.local_url}/rest/config/folders",
                   "--next", "-sf", "-o", "/dev/null", "-X", "POST", "-H", f"Authorization: Bearer {session}",
                   "-H", "Content-Type: application/json",
                   "--data", json.dumps({"folderId": fid, "label": "f"}, separators=(",", ":")),
                   f"{box.plain_url}/folders",
                   "--next", "-sf", "-o", "/dev/null", "-X", "PUT", "-H", f"X-API-Key: {box.api_key}",
                   "-H", "Content-Type: application/json", "--data", body,
                   f"{box.local_url}/rest/config/folders/{fid}",
                   "--next", "-sf", "-o", "/dev/null", "-X", "POST", "-H", f"X-API-Key: {box.api_key}",
                   f"{box.local_url}/rest/db/scan?folder={fid}"]
            del engine
            start = time.perf_counter()
            subprocess.run(cmd, check=True)
            return time.perf_counter() - start

        helper_share()
        curl_share()
        t_helper, t_curl = [], []
        for _ in range(runs):
            t_helper.append(helper_share())
            t_curl.append(curl_share())
        a, b = statistics.median(t_helper), statistics.median(t_curl)
        ratio = a / b
        print(f"share (helper):             median {a * 1000:.2f} ms")
        print(f"same requests with curl:    median {b * 1000:.2f} ms")
        print(f"ratio {ratio:.2f} (target at most 1.20): {'met' if ratio <= 1.2 else 'NOT met'}")
    finally:
        box.stop()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "build-release"))
    parser.add_argument("--runs", type=int, default=41)
    parser.add_argument("--test-box", default=os.path.join(here, "..", "build-release", "bin", "test-box"),
                        help="the test box (default: the release build's)")
    args = parser.parse_args()
    helper = os.path.join(args.build, "bin", "bkf-redeem-helper")
    if not os.path.exists(helper):
        sys.exit(f"no helper at {helper}: build first (cmake --preset release && cmake --build --preset release)")
    workdir = tempfile.mkdtemp(prefix="bkf-bench-")
    try:
        bench_list(helper, args.runs, workdir)
        if os.path.exists(args.test_box):
            bench_share(helper, args.test_box, max(5, args.runs // 2), workdir)
        else:
            print(f"share: skipped, no test box at {args.test_box} (cmake --preset release && cmake --build --preset release)")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
