#!/usr/bin/python3
"""A second, independent reader and writer of the vault envelope.

  envelope_interop.py open FILE PASSWORD_HEX         -> the plaintext on standard output
  envelope_interop.py seal PASSWORD_HEX PLAIN OUT    -> OUT holds an envelope of PLAIN's bytes

Passwords travel in hex so that any bytes survive the command line unchanged. The envelope is
written with spaces, its keys in another order and an extra key, which readers must accept.
"""
import base64
import binascii
import json
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def derive(password: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(secret=password, salt=salt, time_cost=2, memory_cost=19456,
                           parallelism=1, hash_len=32, type=Type.ID, version=19)


def b64(text: str) -> bytes:
    return base64.b64decode(text.encode("ascii"), validate=True)


def open_envelope(path: str, password: bytes) -> bytes:
    with open(path, "rb") as f:
        envelope = json.loads(f.read())
    if envelope["version"] != 1:
        raise SystemExit("unexpected version")
    salt, nonce = b64(envelope["salt"]), b64(envelope["nonce"])
    if len(salt) != 16 or len(nonce) != 12:
        raise SystemExit("bad salt or nonce length")
    return AESGCM(derive(password, salt)).decrypt(nonce, b64(envelope["ciphertext"]), None)


def seal_envelope(password: bytes, plain: bytes) -> str:
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(password, salt)).encrypt(nonce, plain, None)
    envelope = {
        "ciphertext": base64.b64encode(sealed).decode("ascii"),
        "comment": {"written by": ["a second implementation"]},
        "nonce": base64.b64encode(nonce).decode("ascii"),
        "salt": base64.b64encode(salt).decode("ascii"),
        "version": 1,
    }
    return " " + json.dumps(envelope, indent=1) + "\n"


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "open":
        sys.stdout.buffer.write(open_envelope(sys.argv[2], binascii.unhexlify(sys.argv[3])))
    elif len(sys.argv) == 5 and sys.argv[1] == "seal":
        with open(sys.argv[3], "rb") as f:
            plain = f.read()
        with open(sys.argv[4], "w", encoding="ascii") as f:
            f.write(seal_envelope(binascii.unhexlify(sys.argv[2]), plain))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
