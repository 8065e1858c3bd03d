#!/usr/bin/python3
"""A second, independent reader and writer of the sealed cache file.

  cache_file_interop.py open FILE KEY_BASE64 NAME        -> the plaintext on standard output
  cache_file_interop.py seal KEY_BASE64 NAME PLAIN OUT   -> OUT holds PLAIN's bytes, sealed

Layout: the byte 1, a 12-byte nonce, AES-256-GCM ciphertext and tag; the store name is the
associated data.
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def key(text: str) -> bytes:
    raw = base64.b64decode(text.encode("ascii"), validate=True)
    if len(raw) != 32:
        raise SystemExit("key is not 32 bytes")
    return raw


def open_file(path: str, key_text: str, name: str) -> bytes:
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 13 or data[0] != 1:
        raise SystemExit("not a version 1 cache file")
    return AESGCM(key(key_text)).decrypt(data[1:13], data[13:], name.encode("utf-8"))


def seal_file(key_text: str, name: str, plain: bytes) -> bytes:
    nonce = os.urandom(12)
    return b"\x01" + nonce + AESGCM(key(key_text)).encrypt(nonce, plain, name.encode("utf-8"))


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "open":
        sys.stdout.buffer.write(open_file(sys.argv[2], sys.argv[3], sys.argv[4]))
    elif len(sys.argv) == 6 and sys.argv[1] == "seal":
        with open(sys.argv[4], "rb") as f:
            plain = f.read()
        with open(sys.argv[5], "wb") as f:
            f.write(seal_file(sys.argv[2], sys.argv[3], plain))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
