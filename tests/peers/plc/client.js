#!/usr/bin/env node
"use strict";
// Our one line of output goes to standard output; whatever node-opcua prints goes to standard error.
const print = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);
console.log = console.error;
// node-opcua's own client, for poking the simulated PLC from the command line and for the peer
// tests of the simulator itself:
//
//   node client.js --endpoint opc.tcp://127.0.0.1:4840 [--secure] [--user U --password P] 'OPS'
//
// OPS is a JSON list run in order: {"op":"read","node":ID}, {"op":"write","node":ID,"type":T,
// "value":V}, {"op":"sleep","ms":N}, {"op":"subscribe","node":ID} (collects data changes from
// then on), {"op":"collected","node":ID} (the values seen so far), {"op":"endpoints"}.
// Prints one JSON line: {"ok":true,"results":[one entry per op]} or {"ok":false,"error":TEXT}.

const os = require("os");
const path = require("path");
const {
  OPCUAClient,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
  AttributeIds,
  TimestampsToReturn,
  ClientSubscription,
  ClientMonitoredItem,
  DataType,
} = require("node-opcua");
const { toVariant, fromVariant } = require("./values");

function parseArgs(argv) {
  const opts = { endpoint: "", secure: false, user: "", password: "", rest: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--endpoint") opts.endpoint = argv[++i];
    else if (arg === "--secure") opts.secure = true;
    else if (arg === "--user") opts.user = argv[++i];
    else if (arg === "--password") opts.password = argv[++i];
    else if (arg.startsWith("--")) opts[arg.slice(2)] = argv[++i];
    else opts.rest.push(arg);
  }
  if (!opts.endpoint) throw new Error("--endpoint is required");
  return opts;
}

// Connects and opens a session; returns {client, session, close()}.
async function connect(opts) {
  const options = {
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    securityMode: opts.secure ? MessageSecurityMode.SignAndEncrypt : MessageSecurityMode.None,
    securityPolicy: opts.secure ? SecurityPolicy.Basic256Sha256 : SecurityPolicy.None,
    requestedSessionTimeout: 60000,
  };
  // The client's own certificate lives in a temporary folder, made once and reused.
  options.clientCertificateManager = new OPCUACertificateManager({
    rootFolder: opts.pki || path.join(os.tmpdir(), "velto-plc-client-pki"),
    automaticallyAcceptUnknownCertificate: true,
  });
  const client = OPCUAClient.create(options);
  try {
    await client.connect(opts.endpoint);
    const identity = opts.user
      ? { type: UserTokenType.UserName, userName: opts.user, password: opts.password }
      : { type: UserTokenType.Anonymous };
    const session = await client.createSession(identity);
    return {
      client,
      session,
      close: async () => {
        await session.close().catch(() => {});
        await client.disconnect().catch(() => {});
      },
    };
  } catch (err) {
    await client.disconnect().catch(() => {});
    throw err;
  }
}

async function runOps(conn, ops) {
  const { client, session } = conn;
  const collected = new Map();
  let subscription = null;
  const results = [];
  for (const op of ops) {
    switch (op.op) {
      case "read": {
        const dv = await session.read({ nodeId: op.node, attributeId: AttributeIds.Value });
        results.push({ status: dv.statusCode.name, ...fromVariant(dv.value) });
        break;
      }
      case "write": {
        const status = await session.write({
          nodeId: op.node,
          attributeId: AttributeIds.Value,
          value: { value: toVariant(op.type, op.value) },
        });
        results.push({ status: status.name });
        break;
      }
      case "sleep":
        await new Promise((resolve) => setTimeout(resolve, op.ms));
        results.push(null);
        break;
      case "subscribe": {
        if (!subscription) {
          subscription = ClientSubscription.create(session, {
            requestedPublishingInterval: 50, requestedLifetimeCount: 1000,
            requestedMaxKeepAliveCount: 20, publishingEnabled: true,
          });
        }
        const values = [];
        collected.set(op.node, values);
        const item = ClientMonitoredItem.create(subscription,
          { nodeId: op.node, attributeId: AttributeIds.Value },
          { samplingInterval: 0, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
        item.on("changed", (dv) => values.push(fromVariant(dv.value)));
        await new Promise((resolve, reject) => {
          item.once("initialized", resolve);
          item.once("err", reject);
        });
        results.push(null);
        break;
      }
      case "collected":
        results.push(collected.get(op.node) || []);
        break;
      case "endpoints": {
        const endpoints = await client.getEndpoints();
        results.push(endpoints.map((e) => ({
          url: e.endpointUrl,
          securityPolicy: e.securityPolicyUri.split("#")[1],
          securityMode: MessageSecurityMode[e.securityMode],
          securityLevel: e.securityLevel,
          userPolicies: e.userIdentityTokens.map((t) => t.policyId),
        })));
        break;
      }
      default:
        throw new Error(`unknown op ${JSON.stringify(op.op)}`);
    }
  }
  if (subscription) await subscription.terminate().catch(() => {});
  return results;
}

async function main() {
  let conn = null;
  try {
    const opts = parseArgs(process.argv.slice(2));
    const ops = JSON.parse(opts.rest[0] || "[]");
    conn = await connect(opts);
    const results = await runOps(conn, ops);
    print({ ok: true, results });
  } catch (err) {
    print({ ok: false, error: err.message });
    process.exitCode = 1;
  } finally {
    if (conn) await conn.close();
  }
}

if (require.main === module) main();

module.exports = { connect, parseArgs, DataType };
