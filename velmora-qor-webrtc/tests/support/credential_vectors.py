"""Credential blobs made by an independent implementation (python3-cryptography) for the tests.

One JSON command per line on stdin, one JSON reply per line on stdout:
  {"cmd": "connect_as", "label": L, "blocks": [{"plaintext": T, "fault": F}, ...]}
      -> {"pem": server key (PKCS#8 PEM), "blocks": [hex of the ConnectAs block, ...]}
      F: "none", "other_key" (made for another server key), "nonce" (nonce altered after
      encryption), "tag" (last tag byte flipped), "point" (client point off the curve),
      "compressed_prefix" (first point byte 0x02), "short" (ciphertext of 15 bytes)
  {"cmd": "pem", "kind": "p384" | "traditional" | "encrypted"} -> {"pem": a key the reader refuses}
  {"cmd": "blob_seal", "key": hex, "plaintext": T, "gzip": bool, "pad_to": N}
      -> {"blob": URL-safe base64 without padding of nonce, ciphertext and tag}
      pad_to: the JSON text grows with spaces to N bytes before compression
  {"cmd": "blob_open", "key": hex, "blob": B} -> {"json": the opened JSON text, "gzip": whether it was compressed}
"""

import base64
import gzip
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def pem_of(key, fmt=serialization.PrivateFormat.PKCS8, enc=None):
    return key.private_bytes(
        serialization.Encoding.PEM, fmt, enc or serialization.NoEncryption()
    ).decode()


def aes_key(shared, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label.encode()).derive(shared)


def connect_as_block(server_pub, other_pub, label, plaintext, fault):
    client = ec.generate_private_key(ec.SECP256R1())
    target = other_pub if fault == "other_key" else server_pub
    key = aes_key(client.exchange(ec.ECDH(), target), label)
    nonce = os.urandom(12)
    data = plaintext.encode()
    ciphertext = AESGCM(key).encrypt(nonce, data, None)
    if fault == "short":
        ciphertext = ciphertext[:15]
    point = client.public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
    )
    if fault == "point":
        point = point[:64] + bytes([point[64] ^ 1])
    if fault == "compressed_prefix":
        point = b"\x02" + point[1:]
    if fault == "nonce":
        nonce = bytes([nonce[0] ^ 1]) + nonce[1:]
    if fault == "tag":
        ciphertext = ciphertext[:-1] + bytes([ciphertext[-1] ^ 1])
    return (len(ciphertext).to_bytes(4, "big") + point + nonce + ciphertext).hex()


def url_b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def handle(cmd):
    kind = cmd["cmd"]
    if kind == "connect_as":
        server = ec.generate_private_key(ec.SECP256R1())
        other = ec.generate_private_key(ec.SECP256R1())
        blocks = [
            connect_as_block(server.public_key(), other.public_key(), cmd["label"],
                             b["plaintext"], b["fault"])
            for b in cmd["blocks"]
        ]
        return {"pem": pem_of(server), "blocks": blocks}
    if kind == "pem":
        if cmd["kind"] == "p384":
            return {"pem": pem_of(ec.generate_private_key(ec.SECP384R1()))}
        key = ec.generate_private_key(ec.SECP256R1())
        if cmd["kind"] == "traditional":
            return {"pem": pem_of(key, serialization.PrivateFormat.TraditionalOpenSSL)}
        enc = serialization.BestAvailableEncryption(b"secret-pass")
        return {"pem": pem_of(key, enc=enc)}
    if kind == "blob_seal":
        data = cmd["plaintext"].encode()
        if cmd.get("pad_to"):
            data = data + b" " * (cmd["pad_to"] - len(data))
        if cmd.get("gzip"):
            data = gzip.compress(data)
        nonce = os.urandom(12)
        sealed = AESGCM(bytes.fromhex(cmd["key"])).encrypt(nonce, data, None)
        return {"blob": url_b64(nonce + sealed)}
    if kind == "blob_open":
        raw = base64.urlsafe_b64decode(cmd["blob"] + "=" * (-len(cmd["blob"]) % 4))
        data = AESGCM(bytes.fromhex(cmd["key"])).decrypt(raw[:12], raw[12:], None)
        compressed = data[:2] == b"\x1f\x8b"
        if compressed:
            data = gzip.decompress(data)
        return {"json": data.decode(), "gzip": compressed}
    return {"error": "unknown command"}


def main():
    for line in sys.stdin:
        try:
            reply = handle(json.loads(line))
        except Exception as e:  # the test sees the failure as a reply
            reply = {"error": repr(e)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
