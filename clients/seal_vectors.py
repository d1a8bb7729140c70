#!/usr/bin/python3
"""Checks the sealed sessions' fixed vectors (seal_vectors.json) with python3-cryptography,
independently of the bridge's code and of seal.js: the page's and the bridge's points, the
session key, the signed text's signature and the boxes. With --write it fills in the outputs."""
import base64, json, sys, pathlib
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64u(t): return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))

def compute(v):
    page = ec.derive_private_key(int(v["pageScalarHex"], 16), ec.SECP256R1())
    bridge = ec.derive_private_key(int(v["bridgeScalarHex"], 16), ec.SECP256R1())
    raw = lambda k: k.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)
    out = {"pageKey": b64u(raw(page)), "bridgeKey": b64u(raw(bridge))}
    secret = page.exchange(ec.ECDH(), bridge.public_key())
    assert secret == bridge.exchange(ec.ECDH(), page.public_key())
    key = HKDF(hashes.SHA256(), 32, v["sessionId"].encode(), v["label"].encode()).derive(secret)
    out["sessionKeyHex"] = key.hex()
    text = "\n".join([v["label"], v["bridgeId"], v["nonce"], v["host"], out["pageKey"],
                      out["bridgeKey"], v["sessionId"], v["at"]])
    seed = bytes.fromhex(v["pairingSeedHex"])
    out["signature"] = base64.b64encode(
        ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(text.encode())).decode()
    gcm = AESGCM(key)
    for name in ("request", "response"):
        box = v[name]
        aad = f'{v["sessionId"]}\n{box["seq"]}\n{name}'.encode()
        out[name] = b64u(gcm.encrypt(unb64u(box["iv"]), box["plain"].encode(), aad))
    return out

path = pathlib.Path(__file__).with_name("seal_vectors.json")
vectors = json.loads(path.read_text())
bad = 0
for v in vectors:
    got = compute(v)
    if "--write" in sys.argv:
        v["expect"] = got
    elif got != v["expect"]:
        bad += 1
        print("vector", v["name"], "differs:", {k: got[k] for k in got if got[k] != v["expect"].get(k)})
if "--write" in sys.argv:
    path.write_text(json.dumps(vectors, indent=2) + "\n")
print("seal vectors:", len(vectors) - bad, "of", len(vectors), "agree")
sys.exit(1 if bad else 0)
