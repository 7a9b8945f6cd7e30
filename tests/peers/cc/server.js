#!/usr/bin/env node
"use strict";
// Simulated control centre: a WebSocket server that accepts the gateway at /<id> with the
// sub-protocol "tarvo1.0", records every frame it receives, answers the gateway's requests from
// scripted answers (or sensible defaults), and sends its own requests and raw frames.
//
//   node server.js [--port 8080] [--host 127.0.0.1] [--user ID --password SECRET]
//                  [--tls-cert FILE --tls-key FILE [--tls-ca FILE]] [--interval S] [--demo]
//                  [--control]
//
// --user/--password: the basic credentials the gateway must present (else 401). --tls-*: serve
// wss:// with this certificate and key; with --tls-ca also ask for a client certificate and
// record whether it verifies against that CA. --interval: the heartbeat interval in the default
// BootNotification answer. --demo: after each boot, send the gateway a few requests now and then.
// With --control, see ../README.md (control channel); the log goes to standard output.

const fs = require("fs");
const http = require("http");
const https = require("https");
const { WebSocketServer } = require("ws");
const { runSimulator, clock } = require("../control");

const SUBPROTOCOL = "tarvo1.0";

function parseArgs(argv) {
  const opts = {
    port: 8080, host: "127.0.0.1", user: "", password: "", tlsCert: "", tlsKey: "", tlsCa: "",
    interval: 10, demo: false, control: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case "--port": opts.port = Number(next()); break;
      case "--host": opts.host = next(); break;
      case "--user": opts.user = next(); break;
      case "--password": opts.password = next(); break;
      case "--tls-cert": opts.tlsCert = next(); break;
      case "--tls-key": opts.tlsKey = next(); break;
      case "--tls-ca": opts.tlsCa = next(); break;
      case "--interval": opts.interval = Number(next()); break;
      case "--demo": opts.demo = true; break;
      case "--control": opts.control = true; break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error("bad --port");
  if (!Number.isInteger(opts.interval) || opts.interval < 0) throw new Error("bad --interval");
  if (!!opts.tlsCert !== !!opts.tlsKey) throw new Error("--tls-cert and --tls-key go together");
  return opts;
}

// RFC 3339 with whole seconds, as the protocol writes times.
function now() {
  return new Date().toISOString().replace(/\.\d+Z$/, "Z");
}

// Replaces the text "${now}" anywhere in a payload by the current time.
function withNow(value) {
  if (value === "${now}") return now();
  if (Array.isArray(value)) return value.map(withNow);
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withNow(v)]));
  }
  return value;
}

class ControlCentre {
  constructor(opts, out) {
    this.opts = opts;
    this.out = out;
    this.answers = []; // scripted answers, in the order added
    this.refusals = []; // scripted handshake refusals
    this.connections = new Map(); // number -> WebSocket
    this.count = 0; // handshakes accepted so far
    this.answerPings = true;
    this.transactionId = 0;
    this.callId = 0;
    this.port = opts.port;
  }

  log(text) {
    this.out.log(`${clock()} [cc] ${text}`);
  }

  async start() {
    const opts = this.opts;
    const tls = opts.tlsCert
      ? {
          cert: fs.readFileSync(opts.tlsCert),
          key: fs.readFileSync(opts.tlsKey),
          ...(opts.tlsCa ? { ca: fs.readFileSync(opts.tlsCa), requestCert: true, rejectUnauthorized: false } : {}),
        }
      : null;
    this.http = tls ? https.createServer(tls) : http.createServer();
    this.http.on("request", (req, res) => {
      res.writeHead(426, { "Content-Type": "text/plain" });
      res.end("WebSocket only\n");
    });
    // Pongs are ours to send, so that a test can stop them.
    this.wss = new WebSocketServer({
      noServer: true,
      autoPong: false,
      handleProtocols: (protocols) => (protocols.has(SUBPROTOCOL) ? SUBPROTOCOL : false),
    });
    this.http.on("upgrade", (req, socket, head) => this.onUpgrade(req, socket, head));
    await new Promise((resolve, reject) => {
      this.http.once("error", reject);
      this.http.listen(this.port, opts.host, resolve);
    });
    this.port = this.http.address().port;
    const url = `${tls ? "wss" : "ws"}://${opts.host}:${this.port}`;
    this.log(`listening at ${url}`);
    return { port: this.port, url };
  }

  async stop() {
    if (!this.http) return;
    for (const ws of this.connections.values()) ws.terminate();
    this.connections.clear();
    const server = this.http;
    this.http = null;
    await new Promise((resolve) => server.close(resolve));
    this.log("stopped");
  }

  async restart(downMs) {
    await this.stop();
    if (downMs > 0) await new Promise((resolve) => setTimeout(resolve, downMs));
    return this.start();
  }

  onUpgrade(req, socket, head) {
    const handshake = {
      path: req.url,
      protocols: (req.headers["sec-websocket-protocol"] || "").split(",").map((p) => p.trim()).filter(Boolean),
      headers: req.headers,
      clientCertificate: null,
    };
    if (socket.getPeerCertificate) {
      const cert = socket.getPeerCertificate();
      if (cert && cert.subject) {
        handshake.clientCertificate = { subject: cert.subject.CN || "", authorized: socket.authorized };
      }
    }
    const refuse = (status, body, headers = {}) => {
      this.log(`refused handshake at ${req.url}: ${status}`);
      this.out.event({ event: "refused", ...handshake, status });
      const reason = http.STATUS_CODES[status] || "Refused";
      const head = Object.entries({ "Content-Type": "text/plain", "Content-Length": Buffer.byteLength(body), Connection: "close", ...headers })
        .map(([k, v]) => `${k}: ${v}\r\n`).join("");
      socket.end(`HTTP/1.1 ${status} ${reason}\r\n${head}\r\n${body}`);
    };
    const refusal = this.refusals[0];
    if (refusal) {
      if (--refusal.times <= 0) this.refusals.shift();
      return refuse(refusal.status, refusal.body || "");
    }
    if (this.opts.user) {
      const expected = `Basic ${Buffer.from(`${this.opts.user}:${this.opts.password}`).toString("base64")}`;
      if (req.headers.authorization !== expected) {
        return refuse(401, "unauthorized: wrong or missing credentials\n", { "WWW-Authenticate": 'Basic realm="control centre"' });
      }
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, handshake));
  }

  onConnection(ws, handshake) {
    const n = ++this.count;
    this.connections.set(n, ws);
    this.last = n;
    this.log(`gateway #${n} connected at ${handshake.path} (sub-protocol ${ws.protocol || "none"})`);
    this.out.event({ event: "connection", connection: n, ...handshake, protocol: ws.protocol });
    ws.on("ping", (data) => {
      this.out.event({ event: "ping", connection: n });
      if (this.answerPings) ws.pong(data);
    });
    ws.on("message", (data, isBinary) => this.onMessage(n, ws, data, isBinary));
    ws.on("close", (code, reason) => {
      this.connections.delete(n);
      this.log(`gateway #${n} closed: ${code} ${reason}`);
      this.out.event({ event: "close", connection: n, code, reason: reason.toString() });
    });
    ws.on("error", (err) => this.log(`gateway #${n} error: ${err.message}`));
  }

  onMessage(n, ws, data, isBinary) {
    const text = isBinary ? data.toString("base64") : data.toString();
    const time = new Date();
    this.log(`#${n} -> ${text}`);
    this.out.event({ event: "frame", connection: n, text, binary: isBinary, time: time.toISOString(), ms: time.getTime() });
    let frame = null;
    try {
      frame = JSON.parse(text);
    } catch {}
    if (!isBinary && Array.isArray(frame) && frame[0] === 2 && typeof frame[1] === "string") {
      this.answer(n, ws, frame[1], String(frame[2]), frame[3]);
    }
  }

  // Answers a request of the gateway: the first one-off answer for its action (or "*"), else the
  // last standing one, else the default.
  answer(n, ws, id, action, payload) {
    const fits = (a) => a.action === action || a.action === "*";
    let rule = this.answers.find((a) => a.times > 0 && fits(a));
    if (rule) {
      if (--rule.times === 0) this.answers.splice(this.answers.indexOf(rule), 1);
    } else {
      rule = this.answers.filter((a) => a.times === 0 && fits(a)).pop() || this.defaultAnswer(action, payload);
    }
    if (rule.noAnswer) return this.log(`#${n} leaves ${action} ${id} unanswered`);
    let text;
    if (rule.raw !== undefined) text = rule.raw.split("${id}").join(id);
    else if (rule.error) text = JSON.stringify([4, id, rule.error.code, rule.error.description || "", rule.error.details || {}]);
    else text = JSON.stringify([3, id, withNow(rule.result)]);
    const send = () => {
      if (ws.readyState !== ws.OPEN) return;
      this.log(`#${n} <- ${text}`);
      ws.send(text);
    };
    if (rule.delayMs > 0) setTimeout(send, rule.delayMs);
    else send();
  }

  defaultAnswer(action, payload) {
    const accepted = { idTagInfo: { status: "Accepted" } };
    switch (action) {
      case "BootNotification":
        if (this.opts.demo) setTimeout(() => this.demo(), 3000);
        return { result: { currentTime: "${now}", interval: this.opts.interval, status: "Accepted" } };
      case "Heartbeat":
        return { result: { currentTime: "${now}" } };
      case "Authorize":
      case "StopTransaction":
        return { result: accepted };
      case "StartTransaction":
        return { result: { ...accepted, transactionId: ++this.transactionId } };
      case "DataTransfer":
        return { result: { status: "Accepted" } };
      case "MeterValues":
      case "StatusNotification":
      case "DiagnosticsStatusNotification":
      case "FirmwareStatusNotification":
        return { result: {} };
      default:
        return { error: { code: "NotSupported", description: `the control centre does not support ${action}` } };
    }
  }

  addAnswer(cmd) {
    if (typeof cmd.action !== "string" || !cmd.action) throw new Error("an answer needs an action");
    const kinds = ["result", "error", "raw", "noAnswer"].filter((k) => cmd[k] !== undefined && cmd[k] !== false);
    if (kinds.length !== 1) throw new Error("an answer needs exactly one of result, error, raw, noAnswer");
    if (cmd.error && typeof cmd.error.code !== "string") throw new Error("an error answer needs a code");
    this.answers.push({
      action: cmd.action, result: cmd.result, error: cmd.error, raw: cmd.raw, noAnswer: !!cmd.noAnswer,
      delayMs: cmd.delayMs || 0, times: cmd.times || 0,
    });
  }

  socket(n) {
    const ws = this.connections.get(n === undefined || n === null ? this.last : n);
    if (!ws) throw new Error("no gateway connected");
    return ws;
  }

  sendText(n, text) {
    const ws = this.socket(n);
    this.log(`#${n || this.last} <- ${text}`);
    ws.send(text);
  }

  call(n, action, payload, id) {
    const uniqueId = id || `cc-${++this.callId}`;
    this.sendText(n, JSON.stringify([2, uniqueId, action, withNow(payload || {})]));
    return { uniqueId };
  }

  // A few requests to show the gateway at work.
  demo() {
    const safely = (f) => () => {
      try {
        f();
      } catch (err) {
        this.log(`demo: ${err.message}`);
      }
    };
    const capture = (datapoint, params) => safely(() => this.call(null, "CaptureProcess", {
      serviceId: "substrate-delivery", datapointIds: [datapoint], params,
    }));
    setTimeout(capture("storage-level", [{ key: "storageTypeId", value: "2" }]), 0);
    setTimeout(capture("storage-location", [{ key: "materialId", value: "7" }, { key: "storageTypeId", value: "2" }]), 10000);
    setTimeout(safely(() => this.call(null, "DataTransfer", {
      vendorId: "substrate-delivery", messageId: "contract-data.kelmar",
      data: {
        articleName: "Cattle manure", contractNumber: 4711,
        material: { deliveredQuantity: 0, pricePerUnit: 12.5, targetQuantity: 30000, ammoniumNitrogenKgPerM3: 2.5, unit: "m3" },
        supplierName: "Hof Lindenau",
      },
    })), 20000);
    setTimeout(safely(() => this.call(null, "GetConfiguration", { key: ["HeartbeatInterval"] })), 30000);
  }
}

async function execute(cc, cmd) {
  switch (cmd.cmd) {
    case "answer":
      cc.addAnswer(cmd);
      return null;
    case "clearAnswers":
      cc.answers = [];
      return null;
    case "call":
      return cc.call(cmd.connection, cmd.action, cmd.payload, cmd.uniqueId);
    case "send":
      cc.sendText(cmd.connection, JSON.stringify(cmd.frame));
      return null;
    case "sendRaw":
      cc.sendText(cmd.connection, String(cmd.text));
      return null;
    case "drop": // gone without a close frame, as with a broken link
      cc.socket(cmd.connection).terminate();
      return null;
    case "close": {
      const ws = cc.socket(cmd.connection);
      if (cmd.code === undefined || cmd.code === null || cmd.code === 1005) ws.close();
      else ws.close(cmd.code, cmd.reason || "");
      return null;
    }
    case "answerPings":
      cc.answerPings = cmd.on !== false;
      return null;
    case "refuseHandshakes":
      cc.refusals.push({ status: cmd.status || 503, body: cmd.body || "", times: cmd.times || 1 });
      return null;
    case "restart":
      return cc.restart(cmd.downMs || 0);
    case "status":
      return { port: cc.port, connections: cc.count, open: cc.connections.size };
    case "stop":
      await cc.stop();
      return null;
    default:
      throw new Error(`unknown command ${JSON.stringify(cmd.cmd)}`);
  }
}

runSimulator({
  name: "cc/server.js",
  parseArgs,
  create: (opts, out) => new ControlCentre(opts, out),
  execute,
});
