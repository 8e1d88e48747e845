#!/usr/bin/env python3
"""Record views beside a plain script doing the same work with Debian's python3-cryptography.

Keyword search: kivo-server's GET /insight/search over N records of one owner whose tags do not match, so
every transcript (about 1.5 KB of text) is decrypted and searched, beside a loop that reads the same rows
from patient_data.db and decrypts each with cryptography's Fernet. Both take the median of several runs
(the server's token already cached, the database in the page cache).

Playback: the growth of kivo-server's peak resident memory (VmHWM) while it answers GET /insight/audio for
one recording of M MiB, as a multiple of the recording's size, beside a script that reads the same file and
decrypts it with cryptography's Fernet.

    bench/record_views_compare.py [--sizes 2000,40000] [--runs 7] [--audio-mib 200] [--no-audio]

Environment: KIVO_BUILD_DIR (default build/release). Everything runs on loopback with a fake cloud.
"""
import argparse
import http.client
import json
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from cryptography.fernet import Fernet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("KIVO_BUILD_DIR", os.path.join(ROOT, "build", "release")))
SERVER = os.path.join(BUILD, "kivo-server")
FAKE_CLOUD = os.path.join(ROOT, "tests", "integration", "support", "fake_cloud.js")
FIXTURE = os.path.join(ROOT, "tests", "integration", "support", "records_fixture.py")

OWNER = 42
# An unsigned token with {"user_id": 42}; the fake cloud accepts every token.
TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjogNDJ9.c2ln"
QUERY = "골절"  # in no record
WORDS = ["환자", "통증", "두통", "기침", "발열", "처방", "혈압", "소화", "피로", "호소", "검사", "경과",
         "patient", "reports", "mild", "pain", "since", "yesterday", "no", "fever", "plan", "follow-up"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Services:
    """The fake cloud and kivo-server on a data directory of its own."""

    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.cloud = subprocess.Popen(["node", FAKE_CLOUD], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cloud_port = json.loads(self.cloud.stdout.readline())["port"]
        self.port = free_port()
        env = dict(os.environ, NEXT_API_URL=f"http://127.0.0.1:{cloud_port}/api/corvana/soap")
        self.log = open(os.path.join(os.path.dirname(data_dir), "server.log"), "wb")
        self.server = subprocess.Popen([SERVER, "--port", str(self.port), "--data-dir", data_dir], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("kivo-server did not start")
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def get(self, path):
        self.conn.request("GET", path, headers={"Authorization": "Bearer " + TOKEN})
        response = self.conn.getresponse()
        size = 0
        while chunk := response.read(1 << 20):
            size += len(chunk)
        return response.status, size

    def get_json(self, path):
        self.conn.request("GET", path, headers={"Authorization": "Bearer " + TOKEN})
        response = self.conn.getresponse()
        return response.status, json.loads(response.read())

    def cpu_seconds(self):
        """User and system time the server has used so far."""
        with open(f"/proc/{self.server.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def vm_hwm_kib(self):
        with open(f"/proc/{self.server.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def close(self):
        self.conn.close()
        self.server.terminate()
        self.server.wait(timeout=10)
        self.cloud.stdin.close()
        self.cloud.wait(timeout=10)
        self.log.close()


def transcript(rng):
    words = []
    while len(" ".join(words).encode("utf-8")) < 1500:
        words.append(rng.choice(WORDS))
    return " ".join(words)


def make_records(data_dir, count):
    rng = random.Random(count)
    start = time.mktime((2022, 1, 1, 9, 0, 0, 0, 0, -1))
    records = []
    for i in range(count):
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start + i * (5 * 365 * 86400 // count)))
        records.append({"owner": OWNER, "created_at": stamp, "text": transcript(rng), "tags": "General",
                        "summary": "요약", "transcript_file": False})
    subprocess.run([sys.executable, FIXTURE], input=json.dumps({"data_dir": data_dir, "records": records},
                                                               ensure_ascii=False).encode("utf-8"),
                   stdout=subprocess.DEVNULL, check=True)


def peer_search(data_dir, key):
    """What the route does, in Python: the owner's rows newest first, tags, then each transcript."""
    fernet = Fernet(key)
    db = sqlite3.connect(os.path.join(data_dir, "patient_data.db"))
    rows = db.execute("SELECT * FROM sessions WHERE owner_user_id = ? ORDER BY created_at DESC", (OWNER,))
    names = [d[0] for d in rows.description]
    found = []
    for values in rows.fetchall():
        row = dict(zip(names, values))
        if QUERY in (row["tags"] or ""):
            found.append(row["id"])
            continue
        try:
            text = fernet.decrypt(bytes(row["encrypted_text"])).decode("utf-8")
        except Exception:
            text = ""
        if QUERY in text:
            found.append(row["id"])
    db.close()
    return found


def median_seconds(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def bench_search(count, runs):
    tmp = tempfile.mkdtemp(prefix="kivo-bench-search-")
    data_dir = os.path.join(tmp, "data")
    services = Services(data_dir)
    try:
        make_records(data_dir, count)
        with open(os.path.join(data_dir, "kivo.key"), "rb") as f:
            key = f.read().strip()
        path = "/insight/search?q=" + "%EA%B3%A8%EC%A0%88"
        status, reply = services.get_json(path)  # caches the token, warms the page cache
        assert status == 200 and reply == {"results": []}, (status, reply)
        assert peer_search(data_dir, key) == []
        for _ in range(3):  # every thread that takes part has started and made its cipher contexts
            services.get(path)
        cpu_before = services.cpu_seconds()
        ours = median_seconds(lambda: services.get(path), runs)
        our_cpu = (services.cpu_seconds() - cpu_before) / runs
        peer_runs = max(3, runs // 2)
        cpu_before = time.process_time()
        theirs = median_seconds(lambda: peer_search(data_dir, key), peer_runs)
        their_cpu = (time.process_time() - cpu_before) / peer_runs
        load = os.getloadavg()[0]
        print(f"search over {count:>6} records: kivo-server {ours * 1000:7.1f} ms (cpu {our_cpu * 1000:6.1f} ms)   "
              f"python3-cryptography loop {theirs * 1000:7.1f} ms (cpu {their_cpu * 1000:6.1f} ms)   "
              f"ratio {theirs / ours:5.1f}x (cpu {their_cpu / our_cpu:4.1f}x; {os.cpu_count()} cores, load {load:.1f})",
              flush=True)
    finally:
        services.close()
        if os.environ.get("KIVO_BENCH_KEEP"):
            print("kept", data_dir)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


PEER_PLAYBACK = r"""
import sys, time
from cryptography.fernet import Fernet
def hwm():
    with open('/proc/self/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM:'))
key, path = open(sys.argv[1], 'rb').read().strip(), sys.argv[2]
before = hwm()
t = time.perf_counter()
with open(path, 'rb') as f:
    plain = Fernet(key).decrypt(f.read())
print(len(plain), hwm() - before, time.perf_counter() - t)
"""


def bench_playback(mib):
    tmp = tempfile.mkdtemp(prefix="kivo-bench-audio-")
    data_dir = os.path.join(tmp, "data")
    services = Services(data_dir)
    try:
        out = subprocess.run([sys.executable, FIXTURE], input=json.dumps(
            {"data_dir": data_dir, "records": [{"owner": OWNER, "text": "recording",
                                                "audio": [{"ext": ".wav", "missing": True}]}]}).encode(),
            stdout=subprocess.PIPE, check=True)
        record = json.loads(out.stdout)["records"][0]
        key_path = os.path.join(data_dir, "kivo.key")
        with open(key_path, "rb") as f:
            token = Fernet(f.read().strip()).encrypt(os.urandom(mib << 20))
        with open(record["audio_paths"][0], "wb") as f:
            f.write(token)
        del token
        url = f"/insight/audio/{record['id']}"
        assert services.get(url + "?part=9")[0] == 404  # caches the token
        before = services.vm_hwm_kib()
        t = time.perf_counter()
        status, size = services.get(url)
        seconds = time.perf_counter() - t
        growth = services.vm_hwm_kib() - before
        assert status == 200 and size == mib << 20, (status, size)
        peer = subprocess.run([sys.executable, "-c", PEER_PLAYBACK, key_path, record["audio_paths"][0]],
                              stdout=subprocess.PIPE, check=True, text=True).stdout.split()
        peer_growth, peer_seconds = int(peer[1]), float(peer[2])
        print(f"playback of {mib} MiB: kivo-server peak memory +{growth / 1024:6.1f} MiB "
              f"({growth / 1024 / mib:4.2f}x the recording) in {seconds * 1000:6.0f} ms   "
              f"python3-cryptography read+decrypt +{peer_growth / 1024:6.1f} MiB "
              f"({peer_growth / 1024 / mib:4.2f}x) in {peer_seconds * 1000:6.0f} ms", flush=True)
    finally:
        services.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="2000,40000")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--audio-mib", type=int, default=200)
    parser.add_argument("--no-audio", action="store_true")
    args = parser.parse_args()
    if not os.access(SERVER, os.X_OK):
        sys.exit(f"no {SERVER}; build first")
    for count in [int(s) for s in args.sizes.split(",") if s]:
        bench_search(count, args.runs)
    if not args.no_audio:
        bench_playback(args.audio_mib)


if __name__ == "__main__":
    main()
