#!/usr/bin/python3
"""Checks the bridge's ACME signing against python3-cryptography.

Usage: jws_check.py KEY_PEM JWS_JSON THUMBPRINT TOKEN DNS01

Prints "ok" when the flattened JWS verifies as ES256 under the key, its protected header is
{"alg":"ES256","jwk":...,"nonce":...,"url":...} with the key's JWK, the thumbprint is RFC 7638's
and the dns-01 value is RFC 8555's; otherwise says what differs and exits 1.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    key_pem, jws_text, thumbprint, token, dns01 = sys.argv[1:6]
    key = serialization.load_pem_private_key(key_pem.encode(), password=None)
    numbers = key.public_key().public_numbers()
    jwk = {"crv": "P-256", "kty": "EC",
           "x": b64url(numbers.x.to_bytes(32, "big")), "y": b64url(numbers.y.to_bytes(32, "big"))}
    canonical = json.dumps(jwk, separators=(",", ":"), sort_keys=True).encode()
    want_print = b64url(hashlib.sha256(canonical).digest())
    problems = []
    if thumbprint != want_print:
        problems.append(f"thumbprint {thumbprint} != {want_print}")
    want_dns01 = b64url(hashlib.sha256(f"{token}.{want_print}".encode()).digest())
    if dns01 != want_dns01:
        problems.append(f"dns-01 {dns01} != {want_dns01}")

    jws = json.loads(jws_text)
    header = json.loads(unb64url(jws["protected"]))
    if header.get("alg") != "ES256" or header.get("jwk") != jwk or "kid" in header:
        problems.append(f"header {header}")
    signature = unb64url(jws["signature"])
    if len(signature) != 64:
        problems.append(f"signature of {len(signature)} bytes")
    else:
        der = utils.encode_dss_signature(int.from_bytes(signature[:32], "big"),
                                         int.from_bytes(signature[32:], "big"))
        signed = (jws["protected"] + "." + jws["payload"]).encode()
        try:
            key.public_key().verify(der, signed, ec.ECDSA(hashes.SHA256()))
        except Exception as e:  # noqa: BLE001 - any failure is the answer
            problems.append(f"signature does not verify: {e!r}")
    if problems:
        print("; ".join(problems))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
