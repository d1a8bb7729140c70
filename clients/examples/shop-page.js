// The example shop page's script (shop-page.html; the API: docs/pages-api.md). An ES module with
// no dependencies beyond the two reference clients beside it: ../hub.js (loaded first with a
// plain <script>, it defines QuarnelHub) and ../seal.js (for the sealed way over plain HTTP).
//
// What the shop's own server answers at "bridge-settings.json", for the member of staff who is
// logged in (the page asks again when its grant ends):
//   bridge      the bridge's address: "https://192.168.1.20:47612" (another device, encrypted
//               port), "http://127.0.0.1:47611" (a page on the bridge's own PC) or
//               "http://192.168.1.20:47611" with sealed: true
//   bridgeId    the bridge's id, as the shop's server paired it
//   pairingKey  the bridge's Ed25519 public key from the pairing, standard Base64 (32 bytes)
//   grant       the LAN grant the shop's server signed for this member of staff
//   sealed      true: every call travels inside a sealed session (plain HTTP from the network)
//   transport   the hub's transport: "websocket" (the default), "http_stream" or "sse"
import {bridgeBase, openSession, escapeSegment} from "../seal.js";

const HELLO_LABEL = "quarnel-pages-hello/1";
const FINAL_TICKET_STATES = new Set(["printed", "failed", "uncertain"]);

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();

function show(id, text, state) {
  const el = $(id);
  el.textContent = text;
  if (state) el.dataset.state = state;
}

function base64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}
const base64url = (bytes) => base64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const unbase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

// A refusal of the bridge: the HTTP status and the body's {error, message}. The hub client
// reads `status` and `error` off a failed getToken and hands them to onState.
class Refused extends Error {
  constructor(status, body) {
    super(`${status} ${body?.error ?? ""}: ${body?.message ?? JSON.stringify(body)}`);
    this.status = status;
    this.error = body?.error;
  }
}

// A fetch that got no answer the page may read. The browser says only "Failed to fetch", both
// when the bridge is stopped or out of reach and when it answered without letting this page's
// origin read the answer. A "no-cors" GET tells the two apart: it resolves (with an answer the
// page cannot read) whenever the bridge answered at all. On https:// it fails as well when the
// browser does not trust the bridge's certificate, which no page can tell from a bridge that is
// away (only the browser's console names the certificate), so the words name both. The fetch's
// TypeError stays the cause, by which the hub client tells an unreachable bridge from a refused
// token.
async function unanswered(base, err) {
  let answered = false;
  try {
    await fetch(`${base}/lan/v1/hello?nonce=${"A".repeat(43)}`, {mode: "no-cors"});
    answered = true;
  } catch (probe) {
    // Not reached either: the bridge is not there (or, on https://, its certificate refused).
  }
  let why = `the bridge at ${base} does not answer: is it running, and is this device on the ` +
            "shop's network?";
  if (answered) {
    why = `the bridge at ${base} answers, but not to this page: the shop's server does not list ` +
          `its origin ${location.origin} for the bridges`;
  } else if (new URL(base).protocol === "https:") {
    why += " Or this device does not trust the bridge's root certificate (opening " +
           `${base} in a tab shows a certificate error then)`;
  }
  return new Error(`${why} (${err.message})`, {cause: err});
}

// The name the page calls the bridge by, as the bridge's signed "host" writes it.
function hostOf(base) {
  const url = new URL(base);
  return url.port ? url.host : `${url.host}:${url.protocol === "https:" ? 443 : 80}`;
}

// The settings, with the bridge's address taken as the clients take it: a trailing "/" would
// send the page's own calls to the console's paths, which answer no page of another origin.
async function loadSettings() {
  const res = await fetch("bridge-settings.json", {cache: "no-store"});
  if (!res.ok) throw new Error(`the shop's server gave no bridge settings (${res.status})`);
  const settings = await res.json();
  return {...settings, bridge: bridgeBase(settings.bridge)};
}

// GET /lan/v1/hello with a fresh nonce; the answer counts only when it echoes the nonce, names
// the bridge and the address this page called, and its signature verifies with the pairing key.
async function greet(settings) {
  const nonce = base64url(crypto.getRandomValues(new Uint8Array(32)));
  let res;
  try {
    res = await fetch(`${settings.bridge}/lan/v1/hello?nonce=${nonce}`);
  } catch (err) {
    throw await unanswered(settings.bridge, err);
  }
  const hello = await res.json();
  if (res.status !== 200) throw new Refused(res.status, hello);
  const text = [HELLO_LABEL, hello.bridgeId, hello.nonce, hello.at, hello.host].join("\n");
  const key = await crypto.subtle.importKey("raw", unbase64(settings.pairingKey),
                                            {name: "Ed25519"}, false, ["verify"]);
  const signed = await crypto.subtle.verify({name: "Ed25519"}, key, unbase64(hello.signature),
                                            utf8.encode(text));
  if (!signed || hello.nonce !== nonce || hello.bridgeId !== settings.bridgeId ||
      hello.host !== hostOf(settings.bridge)) {
    throw new Error("the answer is not signed by this shop's bridge: do not send it orders");
  }
  return hello;
}

// The bridge's calls with this page's grant, straight or through a sealed session.
class Bridge {
  constructor(settings) {
    this.settings = settings;
    this.session = null;
  }

  async once(method, path, body) {
    const {bridge, grant, sealed, pairingKey} = this.settings;
    const authorization = `Bearer ${grant}`;
    try {
      if (sealed) {
        // One session for all calls; it opens itself again when the bridge ended it (a restart,
        // idling). One that could not be opened is tried again at the next call. openSession
        // opens none without the pairing key: only the bridge that holds it can open the session
        // the grant travels in.
        this.session ??= openSession(bridge, {pairingKey}).catch((err) => {
          this.session = null;
          throw err;
        });
        return await (await this.session).call(method, path, {authorization, body});
      }
      const headers = {Authorization: authorization};
      if (body !== undefined) headers["Content-Type"] = "application/json";
      const res = await fetch(bridge + path, {
        method, headers, body: body === undefined ? undefined : JSON.stringify(body)});
      const text = await res.text();
      return {status: res.status, body: text ? JSON.parse(text) : null};
    } catch (err) {
      if (err instanceof TypeError) throw await unanswered(bridge, err);
      throw err;
    }
  }

  // One call; a grant that ended is taken again from the shop's server, once.
  async ask(method, path, body) {
    let answer = await this.once(method, path, body);
    if (answer.status === 401 && answer.body?.error === "grant_expired") {
      this.settings = {...this.settings, grant: (await loadSettings()).grant};
      answer = await this.once(method, path, body);
    }
    if (answer.status >= 400) throw new Refused(answer.status, answer.body);
    return answer.body;
  }
}

const printers = new Map();  // id -> {reach, paper, cover}

function showPrinters() {
  const list = $("printers");
  const select = $("printer");
  const chosen = select.value;
  list.replaceChildren();
  select.replaceChildren();
  for (const id of [...printers.keys()].sort()) {
    const p = printers.get(id);
    const item = document.createElement("li");
    item.id = `printer-${id}`;
    item.textContent = `${id}: ${p.reach}, paper ${p.paper}, cover ${p.cover}`;
    list.append(item);
    select.append(new Option(id, id, false, id === chosen));
  }
}

async function readStatus(bridge) {
  const status = await bridge.ask("GET", "/lan/v1/status");
  show("link", status.link, "read");
  printers.clear();
  for (const p of status.printers) printers.set(p.id, p);
  showPrinters();
}

// What the page shows comes from the status it read, and the events change it from there on.
// The hub's onReset says when to read: at its first connect, and whenever events were missed.
// An event that arrives while a read is under way is applied once the read is shown, so that
// the read, which may be older than the event, never covers what the event said.
let reading = null;  // the latest read under way
let held = [];       // the events that came while it was under way

// How often the page reads the status again between the hub's resets: the bridge pushes no
// change of its link to the shop's server as an event, so without these reads the link line
// would go on showing the last one, also all the while the bridge is switched off. Every 60
// seconds; "?statusSeconds=N" in the page's address (N up to 3600) chooses another period.
function statusPeriodMs() {
  const given = Number(new URLSearchParams(location.search).get("statusSeconds"));
  return given > 0 && given <= 3600 ? given * 1000 : 60000;
}

function readAgain(bridge) {
  const mine = readStatus(bridge)
    .catch((err) => show("link", err.message, "failed"))
    .finally(() => {
      if (reading !== mine) return;  // a later read is under way: its end applies them
      reading = null;
      const later = held;
      held = [];
      for (const envelope of later) apply(envelope);
    });
  reading = mine;
  return mine;
}

function apply(envelope) {
  if (envelope.type === "printer.status") {
    const {printerId, reach, paper, cover} = envelope.data;
    printers.set(printerId, {reach, paper, cover});
    showPrinters();
  }
}

function logEvent(envelope) {
  const item = document.createElement("li");
  item.textContent = `${envelope.type} ${JSON.stringify(envelope.data)}`;
  $("events").append(item);
}

// Why the hub last went away, when the bridge said so: its 3001 ("shutdown: the bridge is
// stopping"), kept until the hub connects again. The tries that follow it find the bridge's ports
// closed (3503), and "does not answer" would say less than what the bridge said as it went.
let wentAway = null;

// The hub's state in words, with why it is not connected (or will not stay so).
function hubState(state, detail) {
  if (state === "connected") wentAway = null;
  if (detail?.error) return `${state}: the bridge gives no hub token (${detail.status} ${detail.error})`;
  if (state !== "disconnected" || !detail?.reason) return state;
  if (detail.code === 3001) wentAway = `${detail.code} ${detail.reason}`;
  if (detail.code === 3503 && wentAway) return `${state} (${wentAway}; no answer since)`;
  return `${state} (${detail.code} ${detail.reason})`;
}

function watch(bridge) {
  const hub = new QuarnelHub({
    bridge: bridge.settings.bridge,
    transport: bridge.settings.transport || "websocket",
    // The whole answer: the hub connects to the address it names. On "grant_expired" `ask`
    // takes a fresh grant from the shop's server; a refusal it cannot mend reaches onState.
    getToken: () => bridge.ask("POST", "/lan/v1/realtime-token"),
    onEvent: (envelope) => {
      logEvent(envelope);
      if (reading) held.push(envelope);
      else apply(envelope);
    },
    // The first connect, or events were missed (a restart of the bridge, a long drop): read
    // what is shown; the events from here on follow that read.
    onReset: () => readAgain(bridge),
    onState: (state, detail) => show("hub", hubState(state, detail)),
  });
  hub.start();
  return hub;
}

// An order: its keys, made once for it, so that a step sent again never doubles anything; its
// number; and the bridge printers on which its ticket printed, which its intent names in
// `offlinePrinted`, so the page prints first and records after.
function newOrder() {
  return {key: `order-${crypto.randomUUID()}`, number: "", printedOn: new Set(), recorded: false};
}
let order = null;  // the order the page works on

// The order that a step, whose answer goes to `output`, is for. A recorded order is done: the
// next step begins another one, with keys of its own (with the last one's it would get its
// number, its ticket's state and a record refused as key_reused), and clears what the page
// showed of the last one.
function orderFor(output) {
  if (order.recorded) {
    order = newOrder();
    for (const id of ["number", "ticket", "recorded"]) {
      if (id === output) continue;
      $(id).textContent = "";
      delete $(id).dataset.state;
    }
  }
  return order;
}

function act(button, output, work) {
  $(button).addEventListener("click", async () => {
    $(button).disabled = true;
    show(output, "…", "working");
    try {
      show(output, await work(), "done");
    } catch (err) {
      show(output, err.message, "failed");
    } finally {
      $(button).disabled = false;
    }
  });
}

function ticketBytes(number) {
  const text = `Order ${number || "(no number)"}\nTable ${$("table").value}\n` +
               `${$("item").value}\n\n\n\n`;
  // ESC @ (initialise), the text, GS V 1 (cut).
  return Uint8Array.from([0x1b, 0x40, ...utf8.encode(text), 0x1d, 0x56, 0x01]);
}

async function followTicket(bridge, key) {
  const path = `/lan/v1/print/${escapeSegment(key)}`;
  for (let i = 0; i < 120; i++) {
    const {state, detail} = await bridge.ask("GET", path);
    show("ticket", detail ? `${state} (${detail})` : state);
    if (FINAL_TICKET_STATES.has(state)) return state;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  return "still waiting; ask again later";
}

// The settings, once the bridge they name has greeted this page as this shop's bridge. A greeting
// that fails says why and is tried again as often as the page reads the status, with the
// settings read again: a page opened while the bridge is switched off (or before the shop's
// server listed the page's origin) greets it once it is back, and its order's buttons come on.
async function greeted() {
  for (;;) {
    try {
      const settings = await loadSettings();
      const hello = await greet(settings);
      show("greeting", `Bridge ${hello.bridgeId} (version ${hello.version}) at ${hello.host}: ` +
                       "its signature is checked", "verified");
      return settings;
    } catch (err) {
      show("greeting", err.message, "failed");
    }
    await new Promise((resolve) => setTimeout(resolve, statusPeriodMs()));
  }
}

async function main() {
  // WebCrypto, which checks the bridge's signatures and seals the calls, and crypto.randomUUID
  // are there only in a secure context: a page of https://, or one of localhost or a loopback
  // address (http://127.0.0.1). Elsewhere the greeting would fail in a way that reads like a
  // bridge that is away or refuses this page.
  if (!isSecureContext) {
    show("greeting", `this page (${location.origin}) is not a secure context, so the browser ` +
                     "gives it no WebCrypto to check the bridge with: serve it over https:// " +
                     "(plain http:// counts only for localhost and loopback addresses such as " +
                     "127.0.0.1)", "failed");
    return;
  }
  const bridge = new Bridge(await greeted());
  order = newOrder();
  // The hub first: its onReset reads the status at its first connect. The page reads it now as
  // well, to show the printers while the hub cannot connect.
  watch(bridge);
  await readAgain(bridge);
  // A read still under way (a bridge slow to answer) is not doubled.
  setInterval(() => reading || readAgain(bridge), statusPeriodMs());

  act("take-number", "number", async () => {
    const mine = orderFor("number");
    const {number} = await bridge.ask("POST", "/lan/v1/number", {key: `number-${mine.key}`});
    mine.number = number;
    return number;
  });
  act("print", "ticket", async () => {
    const mine = orderFor("ticket");
    const printerId = $("printer").value;
    const key = `ticket-${mine.key}`;
    const {state} = await bridge.ask("POST", "/lan/v1/print", {
      key, printerId, bytesBase64: base64(ticketBytes(mine.number))});
    show("ticket", state);
    const final = FINAL_TICKET_STATES.has(state) ? state : await followTicket(bridge, key);
    if (final === "printed") mine.printedOn.add(printerId);
    return final;
  });
  act("record", "recorded", async () => {
    const mine = orderFor("recorded");
    const {results} = await bridge.ask("POST", "/lan/v1/intents", {intents: [{
      idempotencyKey: mine.key,
      kind: "order.place",
      payload: {table: $("table").value, items: [$("item").value], number: mine.number || null},
      deviceClock: new Date().toISOString(),
      // Ids of this shop's bridge printers only (those of the status): any other id refuses
      // the whole call.
      offlinePrinted: [...mine.printedOn],
    }]});
    // Answered: the bridge holds the order under its key. A call that failed leaves the order
    // open, and the next press sends it under the same key.
    mine.recorded = true;
    return results[0].state;
  });
  for (const id of ["take-number", "print", "record"]) $(id).disabled = false;
}

main();
