// The page's side of the bridge's sealed sessions, for pages that reach the bridge over plain
// HTTP on the shop's network. WebCrypto only, no dependencies, no build step. It is an ES module
// and only that: import it from a <script type="module"> (or another module); a plain <script
// src> of it stops at its first `export` with a SyntaxError. WebCrypto is there only in a secure
// context (https, or a page of localhost or of a loopback address such as http://127.0.0.1).
//
//   <script type="module">
//   import {openSession} from "./seal.js";
//   const s = await openSession("http://192.168.1.20:47611", {pairingKey});
//   const {status, body} = await s.call("GET", "/lan/v1/status", {authorization: "Bearer " + g});
//
// `pairingKey` is the bridge's Ed25519 public key as the shop's server hands it out: standard
// Base64 of its 32 bytes (or those bytes). It is required: the seal's answer is checked with it,
// so that only the bridge that holds the key can open the session that carries the page's grant.
// `openSession` opens nothing without it, nor with an option it does not know (a misspelt
// "pairingkey" would otherwise leave the check out). A session that the bridge no longer holds
// (410 "session_ended": it idled out, newer ones pushed it out, or the bridge restarted) is
// opened again by `call` itself, checked with the same key, and the call is sent once more in
// the new one: the bridge answers 410 before it opens the box, so the call had not run.
//
// Errors: a session the bridge would not open throws an Error with `.answer`, the bridge's
// refusal {error, message}; a refused sealed call (other than that first 410) an Error with
// `.outer`, the outer answer {status, json}; a missing or bad pairing key, an unknown option, a
// bad signature, or an answer for another request, a plain Error. An answer unlike the bridge's
// throws from what reads it: a SyntaxError (not JSON), a plain Error ("not base64url"), a
// DOMException (WebCrypto, atob). The call's own refusals are no error: they are the inner
// answer's `status`. A failed fetch's TypeError passes through as it is, so the hub client takes
// it for an unreachable bridge.
//
// The wire format: docs/sealed-paths.md for the paths, the bridge's API for the rest.

export const SEAL_LABEL = "quarnel-pages-seal-1";

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder("utf-8", {fatal: true});

export function b64url(bytes) {
  let s = "";
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s).replaceAll("+", "-").replaceAll("/", "_").replace(/=+$/, "");
}

// Strict: no fill, only the URL-safe alphabet, no stray bits.
export function unb64url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) throw new Error("not base64url");
  const s = atob(text.replaceAll("-", "+").replaceAll("_", "/") + "===".slice((text.length + 3) % 4));
  const out = Uint8Array.from(s, (c) => c.charCodeAt(0));
  if (b64url(out) !== text) throw new Error("not base64url");
  return out;
}

function b64(bytes) {
  let s = "";
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s);
}

// One path segment (a ticket's key) as the bridge takes it: unreserved characters,
// sub-delimiters, ":" and "@" as they are, every other UTF-8 byte as %XX in upper case.
export function escapeSegment(text) {
  return encodeURIComponent(text).replace(/%(24|26|2B|2C|3B|3D|3A|40)/g, (m) =>
    decodeURIComponent(m),
  );
}

// The additional data of a box: its session, its number and its direction.
export function additionalData(sessionId, seq, way) {
  return utf8.encode(`${sessionId}\n${seq}\n${way}`);
}

export function signedText(label, answer, nonce, pageKey) {
  return [label, answer.bridgeId, nonce, answer.host, pageKey, answer.bridgeKey,
          answer.sessionId, answer.at].join("\n");
}

// The session's AES-GCM key from the page's private key and the bridge's raw point.
export async function sessionKey(pagePrivate, bridgeKey, sessionId, label = SEAL_LABEL) {
  const bridge = await subtle.importKey("raw", unb64url(bridgeKey),
                                        {name: "ECDH", namedCurve: "P-256"}, false, []);
  const secret = await subtle.deriveBits({name: "ECDH", public: bridge}, pagePrivate, 256);
  const hkdf = await subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
  return subtle.deriveKey(
    {name: "HKDF", hash: "SHA-256", salt: utf8.encode(sessionId), info: utf8.encode(label)},
    hkdf, {name: "AES-GCM", length: 256}, false, ["encrypt", "decrypt"]);
}

export async function sealBox(key, iv, plain, aad) {
  return new Uint8Array(await subtle.encrypt({name: "AES-GCM", iv, additionalData: aad}, key,
                                             utf8.encode(plain)));
}

export async function openBox(key, iv, box, aad) {
  return fromUtf8.decode(await subtle.decrypt({name: "AES-GCM", iv, additionalData: aad}, key,
                                              box));
}

// The pairing key's 32 bytes, from its standard Base64 text or from the bytes themselves. A
// key that is neither throws a plain Error that says so.
export function pairingKeyBytes(pairingKey) {
  const notBase64 = "the pairing key is not the standard Base64 of 32 bytes";
  let bytes;
  if (typeof pairingKey === "string") {
    if (!/^[A-Za-z0-9+/]{43}=$/.test(pairingKey)) throw new Error(notBase64);
    bytes = Uint8Array.from(atob(pairingKey), (c) => c.charCodeAt(0));
    if (b64(bytes) !== pairingKey) throw new Error(notBase64);
  } else if (pairingKey instanceof ArrayBuffer) {
    bytes = new Uint8Array(pairingKey.slice(0));
  } else if (ArrayBuffer.isView(pairingKey)) {
    bytes = new Uint8Array(pairingKey.buffer.slice(pairingKey.byteOffset,
                                                   pairingKey.byteOffset + pairingKey.byteLength));
  } else {
    throw new Error("the pairing key must be standard Base64 text or its bytes");
  }
  if (bytes.length !== 32) throw new Error("the pairing key is not 32 bytes long");
  return bytes;
}

// Whether the seal's answer is signed by the bridge's pairing key (standard Base64 text or its
// 32 raw Ed25519 bytes).
export async function verifySeal(pairingKey, answer, nonce, pageKey, label = SEAL_LABEL) {
  const key = await subtle.importKey("raw", pairingKeyBytes(pairingKey), {name: "Ed25519"}, false,
                                     ["verify"]);
  const signature = Uint8Array.from(atob(answer.signature), (c) => c.charCodeAt(0));
  return subtle.verify({name: "Ed25519"}, key, signature,
                       utf8.encode(signedText(label, answer, nonce, pageKey)));
}

class Session {
  constructor(base, opened, open, fetchFn) {
    this.base = base;
    this.open = open;  // opens another session with the same bridge, checked the same way
    this.fetch = fetchFn;
    this.reopening = null;
    this.use(opened);
  }

  use({answer, key}) {
    this.id = answer.sessionId;
    this.answer = answer;
    this.key = key;
    this.seq = 0;
  }

  // Opens the session again after the bridge ended the one named `ended`; calls that met that
  // end together share one new session.
  async reopen(ended) {
    if (this.id === ended && !this.reopening) {
      this.reopening = this.open()
        .then((opened) => this.use(opened))
        .finally(() => { this.reopening = null; });
    }
    await this.reopening;
  }

  // Seals one call; `seq` may be given to send a number again (the bridge answers 409). The
  // session's key comes back with it, for the answer.
  async sealed(method, path, {authorization, body, seq} = {}) {
    const n = seq ?? ++this.seq;
    const id = this.id, key = this.key;
    const inner = {method, path};
    if (authorization) inner.authorization = authorization;
    if (body !== undefined) inner.body = body;
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const box = await sealBox(key, iv, JSON.stringify(inner), additionalData(id, n, "request"));
    return {seq: n, key, request: {sessionId: id, seq: n, iv: b64url(iv), box: b64url(box)}};
  }

  // The outer answer of a sealed request, as the bridge gave it.
  async send(request) {
    const res = await this.fetch(`${this.base}/lan/v1/sealed`, {
      method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify(request)});
    return {status: res.status, json: await res.json()};
  }

  // One call through the session: the inner answer {status, body, headers?}. After 410 the
  // session is opened again and the call sent once more in the new one; any other refusal of
  // the seal itself (409, 422, ...), or a 410 of the new session, throws, with the bridge's
  // answer on the error.
  async call(method, path, options = {}) {
    let sealed = await this.sealed(method, path, options);
    let outer = await this.send(sealed.request);
    if (outer.status === 410) {
      await this.reopen(sealed.request.sessionId);
      sealed = await this.sealed(method, path, {...options, seq: undefined});
      outer = await this.send(sealed.request);
    }
    if (outer.status !== 200) {
      const err = new Error(`the seal refused the call: ${outer.json.error}`);
      err.outer = outer;
      throw err;
    }
    const {seq, key, request} = sealed;
    if (outer.json.seq !== seq) throw new Error("the answer is for another request");
    return JSON.parse(await openBox(key, unb64url(outer.json.iv), unb64url(outer.json.box),
                                    additionalData(request.sessionId, seq, "response")));
  }
}

const SESSION_OPTIONS = ["pairingKey", "fetchFn"];

// The bridge's address as every client takes it (clients/hub.js too): without the trailing "/"
// of one copied from a browser's address bar, which would make every path start with "//". The
// bridge answers such a path as the console's, not as its API's.
export function bridgeBase(base) {
  return String(base).replace(/\/+$/, "");
}

// Opens a session with the bridge at `base` ("http://host:port", a trailing "/" or not). The
// answer's signature is checked with `pairingKey` (standard Base64 text or the 32 bytes), and a
// bad one throws; so is that of every session `call` opens again later. Without the key, or with
// an option it does not know, it throws before it asks the bridge anything.
export async function openSession(base, options = {}) {
  if (typeof options !== "object" || options === null || ArrayBuffer.isView(options) ||
      options instanceof ArrayBuffer) {
    throw new Error("openSession takes its options as an object: {pairingKey, fetchFn}");
  }
  const unknown = Object.keys(options).filter((name) => !SESSION_OPTIONS.includes(name));
  if (unknown.length > 0) {
    const named = unknown.map((name) => JSON.stringify(name)).join(", ");
    throw new Error(`openSession does not know the option${unknown.length > 1 ? "s" : ""} ` +
                    `${named}: it takes ${SESSION_OPTIONS.join(" and ")}`);
  }
  const {pairingKey, fetchFn = globalThis.fetch.bind(globalThis)} = options;
  if (pairingKey === undefined || pairingKey === null) {
    throw new Error("openSession needs the option pairingKey, the bridge's public key from the " +
                    "pairing, to check that the bridge opened the session");
  }
  const key = pairingKeyBytes(pairingKey);
  const bridge = bridgeBase(base);
  const open = () => openOne(bridge, key, fetchFn);
  return new Session(bridge, await open(), open, fetchFn);
}

async function openOne(base, pairingKey, fetchFn) {
  const pair = await subtle.generateKey({name: "ECDH", namedCurve: "P-256"}, false,
                                        ["deriveBits"]);
  const pageKey = b64url(await subtle.exportKey("raw", pair.publicKey));
  const nonce = b64url(crypto.getRandomValues(new Uint8Array(32)));
  const res = await fetchFn(`${base}/lan/v1/seal`, {
    method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({pageKey, nonce})});
  const answer = await res.json();
  if (res.status !== 200) {
    const err = new Error(`the bridge did not open a session: ${answer.error}`);
    err.answer = answer;
    throw err;
  }
  if (!(await verifySeal(pairingKey, answer, nonce, pageKey))) {
    throw new Error("the seal's answer is not signed by this bridge");
  }
  return {answer, key: await sessionKey(pair.privateKey, answer.bridgeKey, answer.sessionId)};
}

// The fixed vectors (seal_vectors.json) computed again here: a list of differences, empty when
// every output agrees.
export async function checkVectors(vectors) {
  const problems = [];
  for (const v of vectors) {
    const e = v.expect;
    const point = unb64url(e.pageKey);
    const jwk = {kty: "EC", crv: "P-256", d: b64url(hexBytes(v.pageScalarHex)),
                 x: b64url(point.slice(1, 33)), y: b64url(point.slice(33, 65))};
    const page = await subtle.importKey("jwk", jwk, {name: "ECDH", namedCurve: "P-256"}, false,
                                        ["deriveBits"]);
    const key = await sessionKey(page, e.bridgeKey, v.sessionId, v.label);
    for (const way of ["request", "response"]) {
      const box = v[way];
      const aad = additionalData(v.sessionId, box.seq, way);
      const sealed = b64url(await sealBox(key, unb64url(box.iv), box.plain, aad));
      if (sealed !== e[way]) problems.push(`${v.name}: the ${way} box differs`);
      if (await openBox(key, unb64url(box.iv), unb64url(e[way]), aad) !== box.plain) {
        problems.push(`${v.name}: the ${way} box does not open`);
      }
    }
    const pkcs8 = new Uint8Array([...hexBytes("302e020100300506032b657004220420"),
                                  ...hexBytes(v.pairingSeedHex)]);
    const signer = await subtle.importKey("pkcs8", pkcs8, {name: "Ed25519"}, false, ["sign"]);
    const answer = {bridgeId: v.bridgeId, host: v.host, bridgeKey: e.bridgeKey,
                    sessionId: v.sessionId, at: v.at};
    const signature = b64(await subtle.sign({name: "Ed25519"}, signer,
                                            utf8.encode(signedText(v.label, answer, v.nonce, e.pageKey))));
    if (signature !== e.signature) problems.push(`${v.name}: the signature differs`);
  }
  return problems;
}

function hexBytes(hex) {
  return Uint8Array.from(hex.match(/../g), (h) => parseInt(h, 16));
}
