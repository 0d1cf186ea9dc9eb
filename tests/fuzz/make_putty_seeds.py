#!/usr/bin/env python3
"""Writes the crafted PuTTY seeds: files whose MAC is valid but whose key fields are not,
into tests/fuzz/corpus/fuzz_key_file/, and every PuTTY seed as fields for fuzz_putty_key
(its input layout: see fuzz_putty_key.cpp) into tests/fuzz/corpus/fuzz_putty_key/.

Usage: tests/fuzz/make_putty_seeds.py   (reads the putty*.ppk seeds already there)
"""
import base64
import glob
import hashlib
import hmac
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
key_dir = os.path.join(here, "corpus", "fuzz_key_file")
fields_dir = os.path.join(here, "corpus", "fuzz_putty_key")


def wire(b):
    return struct.pack(">I", len(b)) + b


def read_ppk(path):
    lines = open(path, "rb").read().decode().splitlines()
    version = int(lines[0].split(":")[0].rsplit("-", 1)[1])
    algorithm = lines[0].split(": ", 1)[1].encode()
    headers, blobs, i = {}, {}, 1
    while i < len(lines):
        name, value = lines[i].split(": ", 1)
        if name in ("Public-Lines", "Private-Lines"):
            n = int(value)
            blobs[name] = base64.b64decode("".join(lines[i + 1 : i + 1 + n]))
            i += n + 1
            continue
        headers[name] = value
        i += 1
    return version, algorithm, headers["Comment"].encode(), blobs["Public-Lines"], blobs["Private-Lines"]


def ppk(version, algorithm, comment, public, private):
    data = wire(algorithm) + wire(b"none") + wire(comment) + wire(public) + wire(private)
    if version == 2:
        mac = hmac.new(hashlib.sha1(b"putty-private-key-file-mac-key").digest(), data, hashlib.sha1)
    else:
        mac = hmac.new(b"", data, hashlib.sha256)

    def lines(blob):
        b64 = base64.b64encode(blob).decode()
        parts = [b64[i : i + 64] for i in range(0, len(b64), 64)]
        return f"{len(parts)}\n" + "".join(p + "\n" for p in parts)

    return (f"PuTTY-User-Key-File-{version}: {algorithm.decode()}\nEncryption: none\nComment: {comment.decode()}\n"
            f"Public-Lines: {lines(public)}Private-Lines: {lines(private)}Private-MAC: {mac.hexdigest()}\n").encode()


def fields_seed(version, algorithm, comment, public, private):
    # FuzzedDataProvider: strings end at a backslash followed by another byte, a backslash
    # is doubled; the version byte is taken from the end.
    def field(b):
        return b.replace(b"\\", b"\\\\") + b"\\;"
    return field(algorithm) + field(comment) + field(public) + private + bytes([version - 2])


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


for path in sorted(glob.glob(os.path.join(key_dir, "putty[23]_*.ppk"))):
    name = os.path.basename(path)[: -len(".ppk")]
    if "encrypted" in name or "crafted" in name:
        continue
    v, alg, comment, public, private = read_ppk(path)
    write(os.path.join(fields_dir, name), fields_seed(v, alg, comment, public, private))
    if name.startswith("putty3_"):
        continue
    # Valid MAC, faulty fields: short private blob, a wrong type name inside the public
    # blob, a length running past the end, and the other format version.
    crafted = {
        "short_private": (v, alg, comment, public, private[: len(private) // 2]),
        "type_mismatch": (v, alg, comment, wire(b"ssh-dss") + public[4 + struct.unpack(">I", public[:4])[0]:], private),
        "long_length": (v, alg, comment, public, b"\xff\xff\xff\xf0" + private[4:]),
        "as_v3": (3, alg, comment, public, private),
    }
    for label, parts in crafted.items():
        write(os.path.join(key_dir, f"{name}_crafted_{label}.ppk"), ppk(*parts))
        write(os.path.join(fields_dir, f"{name}_crafted_{label}"), fields_seed(*parts))
