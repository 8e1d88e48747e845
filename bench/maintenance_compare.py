#!/usr/bin/env python3
"""kivo-server check and backup beside plain tools doing the same work.

A data directory of N records (transcript in the row and its file, a SOAP note, origin metadata and a
recording of R KiB each) is made with the records fixture. Then, each the median of several runs with the
files in the page cache:

- check: `kivo-server check` beside a Python loop (Debian's python3-cryptography) that reads the same rows
  and decrypts every token and file the check decrypts;
- backup: `kivo-server backup` (online copy of the database, every file copied, one sync of the copy, then
  the check of the copy) beside `cp -a` of the directory followed by `sync`, and beside that plus the Python check of the
  copy, which is the same work without the durability and consistency.

    bench/maintenance_compare.py [--records 2000] [--recording-kib 64] [--runs 5]

Environment: KIVO_BUILD_DIR (default build/release).
"""
import argparse
import base64
import json
import os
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
FIXTURE = os.path.join(ROOT, "tests", "integration", "support", "records_fixture.py")


def make_data_dir(path, records, recording_kib):
    # One start makes the table and the key; the fixture then adds the records.
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    proc = subprocess.Popen([SERVER, "--port", str(port), "--data-dir", path], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    for line in proc.stdout:
        if line.startswith("[Config]"):
            break
    proc.terminate()
    proc.wait()
    text = "환자는 이틀 전부터 두통과 기침을 호소함. 체온 37.8도. 해열제 처방, 경과 관찰. " * 20
    audio = base64.b64encode(os.urandom(recording_kib * 1024)).decode()
    spec = [{"owner": 7, "text": text, "soap": "S: 두통\nO: 37.8\nA: 감기\nP: 해열제", "meta": '{"기기": "태블릿"}',
             "audio": [{"ext": ".wav", "data_b64": audio}]} for _ in range(records)]
    subprocess.run(["python3", FIXTURE], input=json.dumps({"data_dir": path, "records": spec}).encode(),
                   stdout=subprocess.DEVNULL, check=True)


def python_check(path):
    """What the check decrypts, with cryptography's Fernet: every row's token and every file it names."""
    with open(os.path.join(path, "kivo.key"), "rb") as f:
        fernet = Fernet(f.read().strip())
    db = sqlite3.connect(f"file:{os.path.join(path, 'patient_data.db')}?mode=ro", uri=True)
    whole = 0
    for text, file_path, audio, prev, soap, meta in db.execute(
            "SELECT encrypted_text, file_path, audio_path, prev_audio_paths, soap_path, meta_path FROM sessions"):
        ok = True
        try:
            fernet.decrypt(bytes(text)).decode("utf-8")
        except Exception:
            ok = False
        names = [file_path, soap, meta] + (json.loads(prev) if prev else []) + [audio]
        for stored in names:
            if not stored:
                continue
            try:
                with open(os.path.join(path, os.path.basename(stored)), "rb") as f:
                    fernet.decrypt(f.read())
            except Exception:
                ok = False
        whole += ok
    db.close()
    return whole


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=2000)
    ap.add_argument("--recording-kib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if not os.path.exists(SERVER):
        sys.exit(f"build the server first: {SERVER}")

    work = tempfile.mkdtemp(prefix="kivo-maint-bench-")
    try:
        data = os.path.join(work, "data")
        make_data_dir(data, args.records, args.recording_kib)
        size = sum(os.path.getsize(os.path.join(data, n)) for n in os.listdir(data))
        print(f"{args.records} records, {size / 2**20:.0f} MiB in the data directory, {args.runs} runs each")

        def ours_check():
            r = subprocess.run([SERVER, "check", "--data-dir", data], stdout=subprocess.DEVNULL)
            assert r.returncode == 0

        assert python_check(data) == args.records
        ours = timed(ours_check, args.runs)
        peer = timed(lambda: python_check(data), args.runs)
        print(f"check:  kivo-server {ours:.3f} s   python loop {peer:.3f} s   ratio {peer / ours:.1f}x faster")

        n = [0]

        def dest():
            n[0] += 1
            return os.path.join(work, f"copy{n[0]}")

        def ours_backup():
            r = subprocess.run([SERVER, "backup", dest(), "--data-dir", data], stdout=subprocess.DEVNULL)
            assert r.returncode == 0

        def cp_sync():
            subprocess.run(["cp", "-a", data, dest()], check=True)
            subprocess.run(["sync"], check=True)

        def cp_sync_check():
            d = dest()
            subprocess.run(["cp", "-a", data, d], check=True)
            subprocess.run(["sync"], check=True)
            assert python_check(d) == args.records

        ours = timed(ours_backup, args.runs)
        plain = timed(cp_sync, args.runs)
        checked = timed(cp_sync_check, args.runs)
        print(f"backup: kivo-server (copy, sync, check) {ours:.3f} s   cp -a + sync {plain:.3f} s"
              f" ({ours / plain:.2f}x)   cp -a + sync + python check {checked:.3f} s ({ours / checked:.2f}x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
