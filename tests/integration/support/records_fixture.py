#!/usr/bin/env python3
"""Makes consultation records in a kivo-server data directory, as a save would leave them: rows in
patient_data.db and Fernet-encrypted record files under the installation key kivo.key. The server must have
started once in that directory (it creates the table and the key).

Reads one JSON map from standard input, {"data_dir": DIR, "records": [RECORD, ...]}, and prints
{"records": [{"id", "file_path", "audio_paths", "soap_path", "meta_path"}, ...]} in the same order.

RECORD fields (all optional):
  owner            owner_user_id (null: a row without owner)
  created_at       "YYYY-MM-DD HH:MM:SS" (UTC); SQLite's current time when absent
  text             the transcript: encrypted into encrypted_text and, unless transcript_file says otherwise,
                   into the transcript file
  encrypted_text   the column's raw value instead (a text, or null)
  transcript_file  false: no file_path; a text: that text encrypted into the file; {"missing": true}: a path
                   without a file
  tags, summary, continued_from, source
  soap             a text (encrypted), or {"plain": text}, {"other_key": text}, {"raw_b64": bytes},
                   {"missing": true}, {"directory": true} (a folder where the file should be)
  audio            a list of parts, oldest first: {"ext": ".wav", "data_b64": bytes, "dir": folder,
                   "missing": true, "directory": true}; all but the last go to prev_audio_paths, the last
                   to audio_path. With "dir" the row names the file inside that folder of the data
                   directory (as a row written in another place would), while the file lies in the data
                   directory itself, where the server looks for it by name
  prev_audio_paths the column's raw value instead
  meta             a text, encrypted into the origin meta file
"""
import base64
import itertools
import json
import os
import sqlite3
import sys

from cryptography.fernet import Fernet

_names = itertools.count(1)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def new_path(data_dir, kind, ext=""):
    # A record file's name: the stamp, then a number of digits that no other file of this run has.
    while True:
        path = os.path.join(data_dir, f"{kind}_20270301_143005_{os.getpid()}{next(_names):05d}{ext}.kivo")
        if not os.path.exists(path):
            return path


def make(data_dir, fernet, spec):
    enc = lambda text: fernet.encrypt(text.encode("utf-8") if isinstance(text, str) else text)
    out = {"file_path": None, "audio_paths": [], "soap_path": None, "meta_path": None}

    token = enc(spec["text"]) if "text" in spec else None
    encrypted_text = spec["encrypted_text"] if "encrypted_text" in spec else token
    if isinstance(encrypted_text, str):
        encrypted_text = encrypted_text.encode("utf-8")

    transcript_file = spec.get("transcript_file", token is not None)
    if transcript_file is not False:
        out["file_path"] = new_path(data_dir, "session")
        if isinstance(transcript_file, str):
            write_file(out["file_path"], enc(transcript_file))
        elif not (isinstance(transcript_file, dict) and transcript_file.get("missing")):
            write_file(out["file_path"], token)

    soap = spec.get("soap")
    if soap is not None:
        out["soap_path"] = new_path(data_dir, "soap")
        if isinstance(soap, str):
            write_file(out["soap_path"], enc(soap))
        elif "plain" in soap:
            write_file(out["soap_path"], soap["plain"].encode("utf-8"))
        elif "other_key" in soap:
            write_file(out["soap_path"], Fernet(Fernet.generate_key()).encrypt(soap["other_key"].encode("utf-8")))
        elif "raw_b64" in soap:
            write_file(out["soap_path"], base64.b64decode(soap["raw_b64"]))
        elif soap.get("directory"):
            os.makedirs(out["soap_path"])

    stored_audio = []
    for part in spec.get("audio", []):
        path = new_path(data_dir, "audio", part.get("ext", ".webm"))
        stored_audio.append(os.path.join(data_dir, part["dir"], os.path.basename(path)) if part.get("dir") else path)
        if part.get("directory"):
            os.makedirs(path)
        elif not part.get("missing"):
            write_file(path, enc(base64.b64decode(part.get("data_b64", ""))))
        out["audio_paths"].append(path)

    if "meta" in spec:
        out["meta_path"] = new_path(data_dir, "meta")
        write_file(out["meta_path"], enc(spec["meta"]))

    prev = stored_audio[:-1]
    prev_column = spec["prev_audio_paths"] if "prev_audio_paths" in spec else (json.dumps(prev) if prev else None)
    columns = {
        "encrypted_text": sqlite3.Binary(encrypted_text) if encrypted_text is not None else None,
        "encrypted_summary": sqlite3.Binary(enc(spec.get("summary") or "")),
        "file_path": out["file_path"],
        "tags": spec.get("tags", "General"),
        "audio_path": stored_audio[-1] if stored_audio else None,
        "soap_path": out["soap_path"],
        "summary": spec.get("summary"),
        "continued_from_session_id": spec.get("continued_from"),
        "source": spec.get("source"),
        "meta_path": out["meta_path"],
        "prev_audio_paths": prev_column,
        "owner_user_id": spec.get("owner"),
    }
    if "created_at" in spec:
        columns["created_at"] = spec["created_at"]
    return columns, out


def main():
    command = json.load(sys.stdin)
    data_dir = command["data_dir"]
    with open(os.path.join(data_dir, "kivo.key"), "rb") as f:
        fernet = Fernet(f.read().strip())
    db = sqlite3.connect(os.path.join(data_dir, "patient_data.db"))
    results = []
    with db:
        for spec in command["records"]:
            columns, out = make(data_dir, fernet, spec)
            names = ", ".join(columns)
            marks = ", ".join("?" for _ in columns)
            cursor = db.execute(f"INSERT INTO sessions ({names}) VALUES ({marks})", list(columns.values()))
            out["id"] = cursor.lastrowid
            results.append(out)
    db.close()
    json.dump({"records": results}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
