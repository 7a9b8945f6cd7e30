#!/usr/bin/env node
"use strict";
// Simulated PLC: an OPC UA server holding the nodes of the gateway's default node map, recording
// every value a client writes and answering request handshakes from scripted rules.
//
//   node server.js [--port 4840] [--host 127.0.0.1] [--secure] [--levels 1,3]
//                  [--user NAME --password SECRET] [--no-anonymous] [--token-lifetime MS]
//                  [--pki DIR] [--read-only NODE]... [--check-client-certificates]
//                  [--script FILE] [--demo] [--control]
//
// With --check-client-certificates the server accepts a secured channel only from a client whose
// certificate is in its trust list (DIR/trusted/certs), as industrial servers do by default; the
// first client certificate it meets is put there (an operator accepting the gateway once).
// Without it every client certificate is accepted.
//
// With --control, commands arrive as JSON lines on standard input and replies and events leave as
// JSON lines on file descriptor 3 (see ../README.md); the process ends when its standard input
// closes. The log always goes to standard output, where libraries may print too.

const fs = require("fs");
const os = require("os");
const path = require("path");
const {
  OPCUAServer,
  OPCUACertificateManager,
  nodesets,
  resolveNodeId,
  AttributeIds,
  StatusCodes,
  SecurityPolicy,
  MessageSecurityMode,
  EndpointDescription,
  UserTokenPolicy,
  UserTokenType,
  DataType,
  ServerSecureChannelLayer,
  makeAccessLevelFlag,
} = require("node-opcua");
const { split_der } = require("node-opcua-crypto");
const { defaultNodes } = require("./nodes");
const { checkType, normalize, toVariant, fromVariant } = require("./values");
const { runSimulator, clock } = require("../control");

function parseArgs(argv) {
  const opts = {
    port: 4840, host: "127.0.0.1", secure: false, levels: [], user: "", password: "",
    anonymous: true, tokenLifetime: 0, pki: "", readOnly: [], checkClients: false, scripts: [],
    control: false,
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
      case "--secure": opts.secure = true; break;
      case "--levels": opts.levels = next().split(",").map(Number); opts.secure = true; break;
      case "--user": opts.user = next(); break;
      case "--password": opts.password = next(); break;
      case "--no-anonymous": opts.anonymous = false; break;
      case "--token-lifetime": opts.tokenLifetime = Number(next()); break;
      case "--pki": opts.pki = next(); break;
      case "--read-only": opts.readOnly.push(next()); break;
      case "--check-client-certificates": opts.checkClients = true; break;
      case "--script": opts.scripts.push(next()); break;
      case "--demo": opts.scripts.push(path.join(__dirname, "demo.json")); break;
      case "--control": opts.control = true; break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error("bad --port");
  if (opts.levels.some((l) => !Number.isInteger(l) || l < 0 || l > 255)) throw new Error("bad --levels");
  opts.pki = opts.pki || path.join(os.tmpdir(), "velto-plc-sim-pki");
  return opts;
}

// Canonical text of a node id, so that lookups do not depend on how a caller spelled it.
function canonical(nodeId) {
  return resolveNodeId(nodeId).toString();
}

class Plc {
  constructor(opts, out) {
    this.opts = opts;
    this.out = out;
    this.memory = new Map(); // node id -> {type, value}: the PLC's own state, kept across restarts
    // node id -> {write, userWrite}: nodes not writable for every client, kept across restarts
    this.access = new Map(opts.readOnly.map((n) => [canonical(n), { write: false, userWrite: false }]));
    this.variables = new Map(); // node id -> UAVariable of the running server
    this.rules = []; // scripted answers to client writes, in the order added
    this.timers = new Set();
    this.server = null;
    this.port = opts.port;
    this.resetMemory();
  }

  resetMemory() {
    this.memory.clear();
    for (const n of defaultNodes()) this.memory.set(canonical(n.nodeId), { type: n.type, value: n.value });
  }

  log(text) {
    this.out.log(`${clock()} [plc] ${text}`);
  }

  async start() {
    const opts = this.opts;
    // Simulators started side by side share the folder; making its tree here (recursive mkdir
    // accepts what exists) keeps them from racing to create the same subfolders.
    for (const sub of ["own/certs", "own/private", "rejected", "trusted/certs", "trusted/crl",
                       "issuers/certs", "issuers/crl"]) {
      fs.mkdirSync(path.join(opts.pki, sub), { recursive: true });
    }
    const certificateManager = new OPCUACertificateManager({
      rootFolder: opts.pki,
      automaticallyAcceptUnknownCertificate: !opts.checkClients,
    });
    if (opts.checkClients) this.trustFirstClient(certificateManager);
    const server = new OPCUAServer({
      port: this.port,
      host: opts.host,
      hostname: opts.host,
      nodeset_filename: [nodesets.standard],
      serverCertificateManager: certificateManager,
      userCertificateManager: certificateManager,
      securityPolicies: opts.secure ? [SecurityPolicy.None, SecurityPolicy.Basic256Sha256] : [SecurityPolicy.None],
      securityModes: opts.secure
        ? [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt]
        : [MessageSecurityMode.None],
      allowAnonymous: opts.anonymous,
      userManager: {
        isValidUser: (user, password) => opts.user !== "" && user === opts.user && password === opts.password,
      },
      defaultSecureTokenLifetime: opts.tokenLifetime || undefined,
      serverInfo: { applicationName: { text: "Velto PLC simulator" } },
    });
    if (opts.tokenLifetime > 0 && opts.tokenLifetime < ServerSecureChannelLayer.g_MinimumSecureTokenLifetime) {
      // node-opcua grants at least 2.5 s otherwise; renewal tests want shorter.
      ServerSecureChannelLayer.g_MinimumSecureTokenLifetime = opts.tokenLifetime;
    }
    await server.initialize();
    this.server = server;
    this.variables.clear();
    for (const [nodeId, v] of this.memory) this.materialize(nodeId, v);
    server.on("session_activated", (session, token) => this.onSessionActivated(session, token));
    await server.start();
    this.port = server.endpoints[0].port;
    // After start, when the endpoint descriptions carry the port chosen.
    if (opts.levels.length > 0) this.applySecurityLevels(opts.levels);
    const endpoints = server.endpoints[0].endpointDescriptions().map((e) => ({
      url: e.endpointUrl,
      securityPolicy: e.securityPolicyUri.split("#")[1],
      securityMode: MessageSecurityMode[e.securityMode],
      securityLevel: e.securityLevel,
    }));
    const endpointUrl = `opc.tcp://${opts.host}:${this.port}`;
    this.log(`listening at ${endpointUrl}`);
    for (const e of endpoints) this.log(`  endpoint ${e.securityPolicy}/${e.securityMode} level ${e.securityLevel}`);
    return { port: this.port, endpointUrl, endpoints };
  }

  // The first client certificate the manager checks goes into its trust list; every later one is
  // checked against that list.
  trustFirstClient(manager) {
    const check = manager.checkCertificate.bind(manager);
    manager.checkCertificate = (chain, callback) => {
      const done = (async () => {
        if (!this.firstClientTrusted && chain && chain.length > 0) {
          this.firstClientTrusted = true;
          await manager.trustCertificate(split_der(chain)[0]);
          this.log("trusted the first client certificate");
        }
        const status = await check(chain);
        if (status.isNotGood()) this.log(`client certificate refused: ${status.toString()}`);
        return status;
      })();
      if (typeof callback !== "function") return done;
      done.then((status) => callback(null, status), callback);
      return undefined;
    };
  }

  async stop() {
    if (!this.server) return;
    const server = this.server;
    this.server = null;
    this.variables.clear();
    await server.shutdown(0);
    this.log("stopped");
  }

  async restart(keepValues, downMs) {
    await this.stop();
    if (!keepValues) this.resetMemory();
    if (downMs > 0) await new Promise((resolve) => setTimeout(resolve, downMs));
    return this.start();
  }

  // Several Basic256Sha256/SignAndEncrypt endpoints at the given security levels on the one URL.
  // Each offers every level's user-name policy, its own first: a client takes the first user-name
  // policy of the endpoint it chose, so the policy id of its session tells which endpoint that was,
  // while the server accepts any of them.
  applySecurityLevels(levels) {
    const endpoint = this.server.endpoints[0];
    const all = endpoint.endpointDescriptions();
    const secureIndex = all.findIndex(
      (e) => e.securityMode === MessageSecurityMode.SignAndEncrypt && e.securityPolicyUri === SecurityPolicy.Basic256Sha256,
    );
    const base = all[secureIndex];
    const userPolicy = (level) => new UserTokenPolicy({
      policyId: `username_level${level}`,
      tokenType: UserTokenType.UserName,
      securityPolicyUri: null,
    });
    const others = base.userIdentityTokens.filter((t) => t.tokenType !== UserTokenType.UserName);
    const made = levels.map((level) => {
      const d = new EndpointDescription(base);
      d.securityLevel = level;
      d.userIdentityTokens = [userPolicy(level), ...levels.filter((l) => l !== level).map(userPolicy), ...others];
      return d;
    });
    all.splice(secureIndex, 1, ...made);
  }

  onSessionActivated(session, token) {
    token = session.userIdentityToken || token;
    const policyId = token && token.policyId ? token.policyId : "";
    const match = /^username_level(\d+)$/.exec(policyId || "");
    const event = {
      event: "session",
      user: token && token.userName ? token.userName : null,
      policyId,
      level: match ? Number(match[1]) : null,
      securityPolicy: (session.channel && session.channel.securityPolicy || "").split("#")[1] || "",
      securityMode: session.channel ? MessageSecurityMode[session.channel.securityMode] : "",
    };
    this.log(`session activated: user ${event.user || "(anonymous)"} policy ${policyId} ${event.securityPolicy}/${event.securityMode}`);
    this.out.event(event);
  }

  namespaceFor(index) {
    const addressSpace = this.server.engine.addressSpace;
    if (index < 2) throw new Error(`namespace ${index} holds no PLC nodes`);
    while (addressSpace.getNamespaceArray().length <= index) {
      const next = addressSpace.getNamespaceArray().length;
      const ns = addressSpace.registerNamespace(`urn:velto:plc-sim:ns${next}`);
      ns.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=PLC", browseName: `PLC${next}` });
    }
    return addressSpace.getNamespace(index);
  }

  // Creates the server's variable for a node of the PLC's memory.
  materialize(nodeId, v) {
    const id = resolveNodeId(nodeId);
    const ns = this.namespaceFor(id.namespace);
    const variable = ns.addVariable({
      organizedBy: ns.findNode(`ns=${id.namespace};s=PLC`),
      nodeId: id,
      browseName: String(id.value),
      dataType: v.type === "Null" ? "BaseDataType" : v.type,
      minimumSamplingInterval: 0,
      value: toVariant(v.type, v.value),
    });
    const plc = this;
    const writeAttribute = variable.writeAttribute;
    variable.writeAttribute = function (context, writeValue, callback) {
      if (writeValue.attributeId !== AttributeIds.Value) return writeAttribute.call(this, context, writeValue, callback);
      const access = plc.accessOf(nodeId);
      if (!access.write || !access.userWrite) return callback(null, StatusCodes.BadNotWritable);
      callback(null, plc.onClientWrite(nodeId, writeValue.value.value));
    };
    this.variables.set(nodeId, variable);
    this.applyAccess(nodeId);
  }

  accessOf(nodeId) {
    return this.access.get(nodeId) || { write: true, userWrite: true };
  }

  // The AccessLevel and UserAccessLevel attributes: CurrentRead, and CurrentWrite where allowed.
  applyAccess(nodeId) {
    const variable = this.variables.get(nodeId);
    if (!variable) return;
    const access = this.accessOf(nodeId);
    const level = (write) => makeAccessLevelFlag(write ? "CurrentRead | CurrentWrite" : "CurrentRead");
    variable.accessLevel = level(access.write);
    variable.userAccessLevel = level(access.write && access.userWrite);
  }

  setAccess(nodeId, write, userWrite) {
    nodeId = canonical(nodeId);
    if (!this.memory.has(nodeId)) throw new Error(`no node ${nodeId}`);
    if (write && userWrite) this.access.delete(nodeId);
    else this.access.set(nodeId, { write, userWrite });
    this.applyAccess(nodeId);
    this.log(`access of ${nodeId}: ${write ? "writable" : "read-only"}${write && !userWrite ? ", not for users" : ""}`);
  }

  // Stores a value in the PLC's memory and shows it to clients (a subscription sees the change).
  store(nodeId, type, value) {
    const v = { type, value: normalize(type, value) };
    this.memory.set(nodeId, v);
    const variable = this.variables.get(nodeId);
    if (!this.server) return;
    if (!variable) return this.materialize(nodeId, v);
    const dataType = v.type === "Null" ? resolveNodeId("i=24") : resolveNodeId(`i=${DataType[v.type]}`);
    if (variable.dataType.toString() !== dataType.toString()) {
      // A PLC whose node changes its type: the declared data type follows the value.
      variable.dataType = dataType;
      variable._basicDataType = undefined;
    }
    variable.setValueFromSource(toVariant(v.type, v.value), StatusCodes.Good);
  }

  set(nodeId, type, value, why) {
    nodeId = canonical(nodeId);
    checkType(type);
    this.store(nodeId, type, value);
    this.log(`${why}: ${nodeId} = ${type} ${JSON.stringify(this.memory.get(nodeId).value)}`);
  }

  get(nodeId) {
    const v = this.memory.get(canonical(nodeId));
    if (!v) throw new Error(`no node ${nodeId}`);
    return v;
  }

  remove(nodeId) {
    nodeId = canonical(nodeId);
    if (!this.memory.delete(nodeId)) throw new Error(`no node ${nodeId}`);
    const variable = this.variables.get(nodeId);
    if (variable) {
      this.variables.delete(nodeId);
      variable.namespace.deleteNode(variable);
    }
    this.log(`removed ${nodeId}`);
  }

  onClientWrite(nodeId, variant) {
    const written = fromVariant(variant);
    const current = this.memory.get(nodeId);
    // Like a real PLC, a value of another type than the node's is refused before anything else.
    const typeOk = !written.unsupported && (current.type === "Null" || written.type === current.type);
    const rule = typeOk ? this.rules.find((r) => r.node === nodeId && matches(r, written)) : undefined;
    let status = typeOk ? "Good" : "BadTypeMismatch";
    if (rule && rule.status) status = rule.status;
    if (status === "Good" && rule && rule.instead) {
      // The PLC took the write and at once replaced it: clients never see the written value.
      for (const step of rule.instead) this.applyStep(step);
    } else if (status === "Good") {
      this.store(nodeId, written.type, written.value);
    }
    const time = new Date();
    this.log(`client wrote ${nodeId} = ${written.type} ${JSON.stringify(written.value)} -> ${status}`);
    this.out.event({ event: "write", node: nodeId, type: written.type, value: written.value, status, time: time.toISOString(), ms: time.getTime() });
    if (rule) {
      if (rule.times > 0 && --rule.times === 0) this.rules.splice(this.rules.indexOf(rule), 1);
      this.run(rule.steps, nodeId);
    }
    return StatusCodes[status];
  }

  addRule(rule) {
    const node = canonical(rule.node);
    if (!this.memory.has(node)) throw new Error(`no node ${rule.node}`);
    if (rule.status !== undefined && !(rule.status in StatusCodes)) throw new Error(`unknown status ${rule.status}`);
    if (rule.onType !== undefined) checkType(rule.onType);
    const steps = checkSteps(rule.steps || [], node);
    this.rules.push({
      node,
      on: rule.on === undefined || rule.on === null ? null : [].concat(rule.on),
      onType: rule.onType || null,
      steps,
      times: rule.times || 0,
      status: rule.status || null,
      instead: rule.instead ? checkSteps(rule.instead, node) : null,
    });
  }

  clearRules(node) {
    const target = node ? canonical(node) : null;
    this.rules = this.rules.filter((r) => target !== null && r.node !== target);
    if (!target) {
      for (const t of this.timers) clearTimeout(t);
      this.timers.clear();
    }
  }

  // Runs timed steps one after another; each step's delay counts from the step before.
  run(steps, defaultNode) {
    steps = checkSteps(steps, defaultNode);
    const next = (i) => {
      if (i >= steps.length) return;
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        try {
          this.applyStep(steps[i]);
        } catch (err) {
          this.log(`step failed: ${err.message}`);
          this.out.event({ event: "error", error: `step failed: ${err.message}` });
        }
        next(i + 1);
      }, steps[i].after || 0);
      this.timers.add(timer);
    };
    next(0);
  }

  applyStep(step) {
    const node = canonical(step.node);
    if (step.copyFrom) {
      const from = this.get(step.copyFrom);
      return this.set(node, from.type, from.value, "script");
    }
    const current = this.memory.get(node);
    const type = step.type || (current && current.type);
    if (!type) throw new Error(`no node ${step.node}: give a type to create it`);
    this.set(node, type, step.value, "script");
  }
}

function matches(rule, written) {
  if (rule.onType && rule.onType !== written.type) return false;
  return rule.on === null || rule.on.some((v) => v === written.value);
}

function checkSteps(steps, defaultNode) {
  if (!Array.isArray(steps)) throw new Error("steps must be a list");
  return steps.map((s) => {
    const step = { ...s, node: s.node || defaultNode };
    if (!step.node) throw new Error("a step needs a node");
    if (step.after !== undefined && !(Number.isFinite(step.after) && step.after >= 0)) throw new Error("bad step delay");
    if (step.type !== undefined) {
      checkType(step.type);
      normalize(step.type, step.value);
    }
    if (!step.copyFrom && step.value === undefined && step.type !== "Null") throw new Error("a step needs a value");
    return step;
  });
}

// One command of the control channel or of a script file.
async function execute(plc, cmd) {
  switch (cmd.cmd) {
    case "set":
      for (const v of cmd.values || [cmd]) plc.set(v.node, v.type, v.value, "set");
      return null;
    case "get":
      return plc.get(cmd.node);
    case "remove":
      plc.remove(cmd.node);
      return null;
    case "access":
      plc.setAccess(cmd.node, cmd.write !== false, cmd.userWrite !== false);
      return null;
    case "script":
      plc.addRule(cmd);
      return null;
    case "clearScripts":
      plc.clearRules(cmd.node);
      return null;
    case "run":
      plc.run(cmd.steps, null);
      return null;
    case "restart":
      return plc.restart(cmd.keepValues !== false, cmd.downMs || 0);
    case "status":
      return { port: plc.port, sessions: plc.server ? plc.server.currentSessionCount : 0 };
    case "stop":
      await plc.stop();
      return null;
    default:
      throw new Error(`unknown command ${JSON.stringify(cmd.cmd)}`);
  }
}

runSimulator({
  name: "plc/server.js",
  parseArgs,
  create: (opts, out) => new Plc(opts, out),
  execute,
  // Script files (--script, --demo) run once the server listens.
  afterStart: async (plc, opts) => {
    for (const file of opts.scripts) {
      for (const cmd of JSON.parse(fs.readFileSync(file, "utf8"))) await execute(plc, cmd);
    }
  },
});
