#!/usr/bin/python3
"""A second, independent reader and writer of search-index.json.

  index_decode.py decode FILE KEY_HEX          checks the file and prints its entry and value counts
  index_decode.py encode KEY_HEX OUT VERSION   writes an index in the reader's looser forms to OUT
  index_decode.py documents FILE KEY_HEX       checks the file and prints each entry key and document
  index_decode.py fill FILE KEY_HEX ACCOUNT N  checks the file, adds filler entries of ACCOUNT (one
                                               vector value each) up to N entries, seals it again

The search key travels in hex. decode checks the envelope's key order, that the plaintext is the
compact text with its keys in declaration order and entries in byte order of their keys, that
each entry key is the compact array of its document's account, message and piece, and that each
vector value is the shortest text of a 32-bit float. encode writes array forms, keys in another
order, unknown keys, one entry key twice (the later one counts) and numbers with fractions and
exponents, sealed in an envelope with spaces and its keys in another order.
"""
import base64
import binascii
import json
import os
import re
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

INDEX_KEYS = ["space", "entries"]
SPACE_KEYS = ["model", "version", "dimensions"]
ENTRY_KEYS = ["document", "vector"]
DOCUMENT_KEYS = ["summary", "chunk", "account_id", "message_id", "content_hash", "subject", "folder",
                 "source_id"]


class Raw(str):
    """A number's text as it stands in the file."""


def derive(key: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(secret=key, salt=salt, time_cost=2, memory_cost=19456, parallelism=1,
                           hash_len=32, type=Type.ID, version=19)


def fail(message: str) -> None:
    raise SystemExit("index_decode: " + message)


def pairs(items):
    return list(items)


def load_ordered(text: str):
    return json.loads(text, object_pairs_hook=pairs, parse_float=Raw, parse_int=Raw)


def dump_compact(value) -> str:
    if isinstance(value, Raw):
        return str(value)
    if isinstance(value, list) and all(isinstance(p, tuple) for p in value) and value:
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dump_compact(v) for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(dump_compact(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


FLT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]


def f32(x: float) -> float:
    """The nearest 32-bit float (struct refuses what lies between the largest one and the point
    where rounding reaches infinity)."""
    if abs(x) > FLT_MAX:
        if abs(x) >= FLT_MAX + 2.0 ** 103:
            return float("inf") if x > 0 else float("-inf")
        return FLT_MAX if x > 0 else -FLT_MAX
    return struct.unpack("<f", struct.pack("<f", x))[0]


def significant_digits(text: str) -> str:
    mantissa = re.split("[eE]", text.lstrip("-"))[0].replace(".", "")
    return mantissa.lstrip("0").rstrip("0")


def check_shortest(text: str) -> None:
    value = f32(float(text))
    if value in (float("inf"), float("-inf")):
        fail("beyond the 32-bit range: " + text)
    digits = significant_digits(text)
    if not digits:
        if value != 0:
            fail("zero text for a non-zero value: " + text)
        return
    for p in range(1, 10):
        if f32(float("%.*e" % (p - 1, value))) == value:
            if len(digits) != p:
                fail("not the shortest text: %s (%d digits, %d suffice)" % (text, len(digits), p))
            return
    fail("no float text of 9 digits reads back: " + text)


def entry_key(document: dict) -> str:
    return json.dumps([document["account_id"], document["message_id"], int(document["chunk"])],
                      ensure_ascii=False, separators=(",", ":"))


def decode(path: str, key: bytes, quiet=False):
    with open(path, "rb") as f:
        sealed_text = f.read().decode("ascii")
    envelope = load_ordered(sealed_text)
    if [k for k, _ in envelope] != ["version", "salt", "nonce", "ciphertext"]:
        fail("envelope keys out of order")
    if dump_compact(envelope) != sealed_text:
        fail("envelope not compact")
    fields = dict(envelope)
    if fields["version"] != "1":
        fail("version")
    salt = base64.b64decode(fields["salt"], validate=True)
    nonce = base64.b64decode(fields["nonce"], validate=True)
    if len(salt) != 16 or len(nonce) != 12:
        fail("salt or nonce length")
    plain = AESGCM(derive(key, salt)).decrypt(nonce, base64.b64decode(fields["ciphertext"], validate=True), None)
    text = plain.decode("utf-8")
    index = load_ordered(text)
    if dump_compact(index) != text:
        fail("plaintext not compact")
    if [k for k, _ in index] != INDEX_KEYS:
        fail("index keys out of order")
    space = dict(index)["space"]
    if [k for k, _ in space] != SPACE_KEYS:
        fail("space keys out of order")
    entries = dict(index)["entries"] or []
    keys = [k for k, _ in entries]
    if [k.encode() for k in keys] != sorted(k.encode() for k in keys) or len(set(keys)) != len(keys):
        fail("entries not in byte order")
    values = 0
    for key_text, entry in entries:
        if [k for k, _ in entry] != ENTRY_KEYS:
            fail("entry keys out of order")
        document = dict(dict(entry)["document"])
        if [k for k, _ in dict(entry)["document"]] != DOCUMENT_KEYS:
            fail("document keys out of order")
        if entry_key(document) != key_text:
            fail("entry key %s is not its document's" % key_text)
        for number in dict(entry)["vector"]:
            check_shortest(number)
            values += 1
    if not quiet:
        print("entries %d" % len(entries))
        print("values %d" % values)
    return index


def documents(path: str, key: bytes) -> None:
    for key_text, entry in dict(decode(path, key, quiet=True))["entries"] or []:
        print(key_text + "\t" + dump_compact(dict(entry)["document"]))


def seal(path: str, key: bytes, plain: bytes) -> None:
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(key, salt)).encrypt(nonce, plain, None)
    envelope = [("version", Raw("1")), ("salt", base64.b64encode(salt).decode("ascii")),
                ("nonce", base64.b64encode(nonce).decode("ascii")),
                ("ciphertext", base64.b64encode(sealed).decode("ascii"))]
    with open(path, "w", encoding="ascii") as f:
        f.write(dump_compact(envelope))


def fill(path: str, key: bytes, account: str, total: int) -> None:
    index = dict(decode(path, key, quiet=True))
    entries = list(index["entries"] or [])
    i = 0
    while len(entries) < total:
        document = [("summary", ""), ("chunk", Raw("0")), ("account_id", account),
                    ("message_id", "filler-%d" % i), ("content_hash", "h"), ("subject", "Füller"),
                    ("folder", "INBOX"), ("source_id", "1:%d" % i)]
        entries.append((entry_key(dict(document)), [("document", document), ("vector", [Raw("1")])]))
        i += 1
    entries.sort(key=lambda item: item[0].encode())
    seal(path, key, dump_compact([("space", index["space"]), ("entries", entries)]).encode("utf-8"))


def encode(key: bytes, out: str, version: str) -> None:
    def document(summary, chunk, account, message, subject, source):
        return {"summary": summary, "chunk": chunk, "account_id": account, "message_id": message,
                "content_hash": "h", "subject": subject, "folder": "INBOX", "source_id": source}

    def text(value):
        return json.dumps(value, ensure_ascii=False)

    first = document("", 0, "mailbox-a", "m1", "früher", "1:1")
    later = document("", 0, "mailbox-a", "m1", "später", "1:2")
    m3 = document("Zusammenfassung \u00fc", 0, "mailbox-b", "m3", "x", "1:1")
    m3_reordered = "{" + ",".join(text(k) + ":" + text(m3[k]) for k in reversed(DOCUMENT_KEYS)) + ',"extra":true}'
    m2_array = text(["S", 10, "mailbox-a", "m2", "h", "Betreff", "INBOX", "3:4"])
    plain = (
        '{"unknown":{"a":[1,2,{"b":null}]},"entries":{'
        + text(entry_key(first)) + ':{"vector":[1,0,0],"document":' + text(first) + "},"
        + text('["mailbox-a","m2",10]') + ":[" + m2_array + ",[0.1,-2.5e-3,1.5E10]],"
        + text(entry_key(m3)) + ':{"document":' + m3_reordered + ',"vector":[0.0,1,0e5],"x":1},'
        + text(entry_key(later)) + ':{"document":' + text(later) + ',"vector":[0.5,0.25,1.0]}'
        + '},"space":' + text(["Qwen/Qwen3-Embedding-0.6B", version, 1024]) + "}"
    ).encode("utf-8")
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(key, salt)).encrypt(nonce, plain, None)
    envelope = {
        "ciphertext": base64.b64encode(sealed).decode("ascii"),
        "comment": {"written by": ["a second implementation"]},
        "nonce": base64.b64encode(nonce).decode("ascii"),
        "salt": base64.b64encode(salt).decode("ascii"),
        "version": 1,
    }
    with open(out, "w", encoding="ascii") as f:
        f.write(" " + json.dumps(envelope, indent=1) + "\n")


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "decode":
        decode(sys.argv[2], binascii.unhexlify(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "encode":
        encode(binascii.unhexlify(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "documents":
        documents(sys.argv[2], binascii.unhexlify(sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "fill":
        fill(sys.argv[2], binascii.unhexlify(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
