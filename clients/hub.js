// The reference page client of the bridge's local hub (docs/hub-protocol.md): connects over
// WebSocket, HTTP streaming or server-sent events, answers the bridge's pings, refreshes its
// token before the connection's expiry, and reconnects after a drop, recovering the events it
// missed from the channel's history. No build step and no dependencies. It is a plain script,
// no ES module: load it with a <script src> before the code that uses the global `QuarnelHub` it
// defines (or require() it). It exports nothing, so `import QuarnelHub from "./hub.js"` fails; a
// module may `import "./hub.js"` for the global alone. A trailing "/" of `bridge` is dropped, as
// clients/seal.js drops it.
//
//   const hub = new QuarnelHub({
//     bridge: "https://192.168.1.20:47612",       // the bridge's pages' API
//     getToken: async () => fetchRealtimeToken(),  // resolves to the realtime-token's answer
//     transport: "websocket",                      // or "http_stream", "sse"
//     onEvent: (envelope) => { ... },              // {type, id, data} of each event, in order
//     onReset: () => { ... },                      // read (again) what you show
//     onState: (state, detail) => { ... },         // "connecting", "connected", "disconnected"
//   });
//   hub.start(); ... hub.stop();
//
// `stop()` reports "disconnected" with the code 0 ("stopped") once, and may be called from
// onState itself; on a hub that is not running it does nothing. A stopped hub may be started
// again, from onState too (also from the "disconnected" of a dropped connection): what the run
// before still had under way (a token being fetched, a reconnect) is dropped, as is a token
// the drop refused (3001, 3500 to 3999), and the new run connects from the positions the page
// had reached, so it recovers the events published while it was stopped as long as the
// history holds them (else `onReset` comes).
//
// `onReset` comes right after every "connected" whose connect did not recover every event
// since the last one the page saw: the first connect (what the page read before it may be
// stale already, and nothing tells of what changed meanwhile), a restart of the bridge, a drop
// longer than the channel's history. A page reads what it shows on `onReset` and applies the
// events that arrive after it, so that no change falls between the read and the events.
//
// `getToken` resolves to the answer of POST /lan/v1/realtime-token (or to its "token" alone);
// the hub then connects to the answer's "url" and "emulationUrl", each a path on `bridge`.
// When it fails, it rejects with an error that carries the bridge's refusal as `status` (the
// HTTP status) and `error` (the answer's "error", such as "grant_expired"); the hub hands both
// to onState with the state "disconnected" (before a connection) or "connected" (a refused
// refresh: the connection ends at its expiry) and tries again later. On "grant_expired" the
// page's grant has ended: getToken must take a fresh grant from the shop's server before it
// asks the bridge again, or every later try meets the same refusal. A getToken that got no
// answer at all rejects with fetch's TypeError (or an error whose `cause` is one): then the
// bridge is stopped or out of reach (or the browser withheld its answer), and the hub says so
// with the code 3503 rather than as a refused token (3500). Any TypeError counts so, also one
// of getToken's own code (reading a member of undefined): a page that must tell them apart
// throws another kind of error for its own faults.
(function (root) {
  "use strict";

  const PATHS = {
    websocket: "/lan/v1/connection/websocket",
    http_stream: "/lan/v1/connection/http_stream",
    sse: "/lan/v1/connection/sse",
    emulation: "/lan/v1/emulation",
  };
  const MAX_WAIT_MS = 20000;
  const REFRESH_BEFORE_S = 60;

  class QuarnelHub {
    constructor(options) {
      this.bridge = String(options.bridge || "").replace(/\/+$/, "");
      this.getToken = options.getToken;
      this.transport = options.transport || "websocket";
      if (!PATHS[this.transport] || this.transport === "emulation") {
        throw new Error("unknown transport " + this.transport);
      }
      this.onEvent = options.onEvent || function () {};
      this.onReset = options.onReset || function () {};
      this.onState = options.onState || function () {};
      this.positions = {}; // channel -> {epoch, offset}
      this.token = null;
      this.paths = {}; // the transport paths the last realtime-token answer named
      this.run = null; // the current run, from a start() to its stop(); null while stopped
      this.failures = 0;
      this.nextId = 1;
      this.link = null; // the open transport
      this.timers = new Set();
    }

    get running() {
      return this.run !== null;
    }

    start() {
      if (this.running) return;
      const run = (this.run = {});
      this.failures = 0;
      this._connect(run);
    }

    // A stop() from inside onState, also from this report's own, finds the hub stopped already.
    stop() {
      if (!this.running) return;
      this.run = null;
      for (const t of this.timers) clearTimeout(t);
      this.timers.clear();
      if (this.link) this.link.close();
      this.link = null;
      this.onState("disconnected", { code: 0, reason: "stopped" });
    }

    _later(ms, fn) {
      const t = setTimeout(() => {
        this.timers.delete(t);
        fn();
      }, ms);
      this.timers.add(t);
    }

    // One connect of `run`. After each await (and each onState, which may stop the hub and start
    // it again) it goes on only while its run is the current one, so that a stop() and a start()
    // meanwhile never leave two connections.
    async _connect(run) {
      if (run !== this.run) return;
      this.onState("connecting");
      if (run !== this.run) return;  // stopped from onState: no token is asked for
      let token = this.token;
      try {
        if (!token) {
          const answer = await this.getToken();
          if (run !== this.run) return;  // a later run asks for its own
          token = this.token = this._take(answer);
        }
      } catch (e) {
        if (run !== this.run) return;
        return this._ended(unanswered(e) ? refusal(3503, "unreachable", e)
                                         : refusal(3500, "no token", e));
      }
      const subs = {};
      for (const [ch, p] of Object.entries(this.positions)) subs[ch] = p;
      const connect = { id: this.nextId++, connect: { token: token, subs: subs } };
      this.connectId = connect.id;
      const link = this._open(JSON.stringify(connect));
      this.link = link;
    }

    // The token of a realtime-token answer (or of a token given alone); the paths it names are
    // kept for the next connection. A path must lie on this bridge: the connection goes to the
    // bridge the page greeted, whatever an answer says.
    _take(answer) {
      if (typeof answer === "string") return answer;
      if (!answer || typeof answer.token !== "string") throw new Error("the answer holds no token");
      const paths = {};
      for (const [name, given] of [["websocket", answer.url], ["emulation", answer.emulationUrl]]) {
        if (given === undefined) continue;
        if (typeof given !== "string" || !/^\/(?!\/)/.test(given)) {
          throw new Error("the answer's " + name + " address is not a path on the bridge: " + given);
        }
        paths[name] = given;
      }
      this.paths = paths;
      return answer.token;
    }

    _path(transport) {
      return this.paths[transport] || PATHS[transport];
    }

    // Opens the transport; its messages go to _message, its end to _ended.
    _open(connectText) {
      const hub = this;
      const link = { closed: false, client: null, send: null, close: null };
      const ended = (why) => {
        if (link.closed) return;
        link.closed = true;
        if (hub.link === link) hub.link = null;
        hub._ended(why);
      };
      const each = (text) => {
        if (!link.closed) hub._message(link, text);
      };
      if (this.transport === "websocket") {
        const ws = new WebSocket(this.bridge.replace(/^http/, "ws") + this._path("websocket"));
        ws.onopen = () => ws.send(connectText);
        ws.onmessage = (e) => each(String(e.data));
        ws.onclose = (e) => ended({ code: e.code >= 3000 ? e.code : 3000, reason: e.reason });
        link.send = (text) => ws.send(text);
        link.close = () => {
          link.closed = true;
          ws.close();
        };
      } else {
        const post = (text) =>
          fetch(this.bridge + this._path("emulation"), {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ client: link.client, command: JSON.parse(text) }),
          }).catch(() => {});
        link.send = post;
        if (this.transport === "sse") {
          const es = new EventSource(
            this.bridge + PATHS.sse + "?connect=" + encodeURIComponent(connectText));
          es.onmessage = (e) => each(e.data);
          // The browser's own reconnect would send the old connect again; this client decides.
          es.onerror = () => {
            es.close();
            ended({ code: 3000, reason: "the stream ended" });
          };
          link.close = () => {
            link.closed = true;
            es.close();
          };
        } else {
          const abort = new AbortController();
          link.close = () => {
            link.closed = true;
            abort.abort();
          };
          fetch(this.bridge + PATHS.http_stream, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: connectText,
            signal: abort.signal,
          })
            .then(async (res) => {
              if (!res.ok) throw new Error("status " + res.status);
              const reader = res.body.getReader();
              const decoder = new TextDecoder();
              let buffered = "";
              for (;;) {
                const { value, done } = await reader.read();
                if (done) break;
                buffered += decoder.decode(value, { stream: true });
                let at;
                while ((at = buffered.indexOf("\n")) >= 0) {
                  each(buffered.slice(0, at));
                  buffered = buffered.slice(at + 1);
                }
              }
              ended({ code: 3000, reason: "the stream ended" });
            })
            .catch((e) => ended({ code: 3000, reason: String(e) }));
        }
      }
      return link;
    }

    _message(link, text) {
      let m;
      try {
        m = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (m.push && m.push.pub) return this._publication(m.push.channel, m.push.pub);
      if (m.push && m.push.disconnect) {
        this.disconnect = m.push.disconnect;
        link.close();
        return this._ended(m.push.disconnect);
      }
      if (m.id === undefined) {
        // The bridge's ping.
        if (Object.keys(m).length === 0) link.send("{}");
        return;
      }
      if (m.error) {
        this.token = null;
        if (m.id === this.connectId) {
          // The connect's token ended: take a new one and connect again.
          link.close();
          return this._ended({ code: 3502, reason: m.error.message });
        }
        // A refused refresh: the connection ends at its expiry and the reconnect takes a token.
        return;
      }
      if (m.connect) {
        link.client = m.connect.client;
        this.failures = 0;
        // Also on the first connect: events published before it, after the page's first
        // read, are in no history the page could ask for.
        let reset = false;
        for (const [ch, sub] of Object.entries(m.connect.subs || {})) {
          if (!sub.recovered) reset = true;
          for (const p of sub.publications || []) this._publication(ch, p);
          this.positions[ch] = { epoch: sub.epoch, offset: sub.offset };
        }
        this.onState("connected", { client: link.client });
        if (link.closed) return;  // stopped from onState: nothing to read or refresh
        if (reset) this.onReset();
        this._scheduleRefresh(link, m.connect.expires);
        return;
      }
      if (m.refresh) this._scheduleRefresh(link, m.refresh.expires);
    }

    _publication(channel, pub) {
      const known = this.positions[channel];
      if (known) known.offset = pub.offset;
      this.onEvent(pub.data);
    }

    _scheduleRefresh(link, expires) {
      const inMs = Math.max(1000, (expires - REFRESH_BEFORE_S) * 1000 - Date.now());
      this._later(inMs, async () => {
        if (link.closed || !this.running) return;
        let token;
        try {
          const answer = await this.getToken();
          if (link.closed) return;  // stopped meanwhile (and maybe started again)
          token = this._take(answer);
        } catch (e) {
          if (link.closed) return;
          // The connection ends at its expiry and the reconnect takes a token again.
          this.token = null;
          this.onState("connected", { client: link.client, ...refusal(3502, "no new token", e) });
          return;
        }
        this.token = token;
        link.send(JSON.stringify({ id: this.nextId++, refresh: { token: token } }));
      });
    }

    // The end of a connection (or of a try) of the current run: reported, then tried again
    // later, unless onState stopped the hub meanwhile (and maybe started it again, whose run
    // makes its own connection).
    _ended(why) {
      const run = this.run;
      if (!run) return;
      // A hub that shut down (3001) comes back with a new key and refuses the tokens it made
      // before, and 3500 to 3999 refuse the token itself: the next connect takes a new token,
      // also that of a run that onState starts.
      if (why.code === 3001 || (why.code >= 3500 && why.code <= 3999)) this.token = null;
      this.onState("disconnected", why);
      if (run !== this.run) return;
      this._retry(run);
    }

    _retry(run) {
      const step = Math.min(MAX_WAIT_MS, 500 * Math.pow(2, this.failures++));
      this._later(step / 2 + Math.random() * (step / 2), () => this._connect(run));
    }
  }

  // The detail of a failed getToken: the close code the hub acts on, a sentence, and the
  // bridge's refusal when the error carries one.
  function refusal(code, what, e) {
    const detail = { code: code, reason: what + ": " + ((e && e.message) || String(e)) };
    if (e && e.status !== undefined) detail.status = e.status;
    if (e && e.error !== undefined) detail.error = e.error;
    return detail;
  }

  // Whether a failed getToken got no answer from the bridge: fetch rejects with a TypeError when
  // the bridge is stopped, out of reach, or its answer withheld from the page. An error that
  // carries a status is the bridge's own refusal.
  function unanswered(e) {
    if (!e || e.status !== undefined) return false;
    return e instanceof TypeError || e.cause instanceof TypeError;
  }

  if (typeof module === "object" && module.exports) module.exports = QuarnelHub;
  else root.QuarnelHub = QuarnelHub;
})(typeof self !== "undefined" ? self : this);
