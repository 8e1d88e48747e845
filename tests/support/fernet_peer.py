#!/usr/bin/python3
"""Another Fernet implementation (python3-cryptography) for the compatibility tests.

  fernet_peer.py check                   exit 0 when the module is there
  fernet_peer.py generate                print a new key
  fernet_peer.py encrypt KEY IN OUT      write the token of IN's bytes to OUT
  fernet_peer.py decrypt KEY IN OUT      write the plaintext of the token in IN to OUT, print its timestamp
"""
import sys

try:
    from cryptography.fernet import Fernet
except ImportError:
    sys.stderr.write("python3-cryptography is missing: run scripts/deps.sh --test\n")
    sys.exit(3)

mode = sys.argv[1]
if mode == "check":
    sys.exit(0)
if mode == "generate":
    print(Fernet.generate_key().decode())
    sys.exit(0)

key, src, dst = sys.argv[2:5]
fernet = Fernet(key.encode())
with open(src, "rb") as f:
    data = f.read()
if mode == "encrypt":
    out = fernet.encrypt(data)
elif mode == "decrypt":
    out = fernet.decrypt(data)
    print(fernet.extract_timestamp(data))
else:
    sys.exit("unknown mode " + mode)
with open(dst, "wb") as f:
    f.write(out)
