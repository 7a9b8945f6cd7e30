#!/usr/bin/env node
"use strict";
// Our one line of output goes to standard output; whatever node-opcua prints goes to standard error.
const print = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);
console.log = console.error;
// node-opcua's own client reading one node N times in a row, as the yardstick for our client:
//
//   node bench_client.js --endpoint opc.tcp://127.0.0.1:4840 [--node ID] [--count N]
//                        [--secure --user U --password P]
//
// Prints one JSON line: {"reads":N,"seconds":S,"readsPerSecond":R}.

const { AttributeIds, StatusCodes } = require("node-opcua");
const { connect, parseArgs } = require("./client");

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const nodeId = opts.node || 'ns=3;s="GetStorageLevelData"."level"';
  const count = Number(opts.count || 1000);
  const conn = await connect(opts);
  try {
    const read = async () => {
      const dv = await conn.session.read({ nodeId, attributeId: AttributeIds.Value });
      if (dv.statusCode !== StatusCodes.Good) throw new Error(`read ${nodeId}: ${dv.statusCode.name}`);
    };
    for (let i = 0; i < Math.min(50, count); i++) await read(); // warm-up
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; i++) await read();
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    print({ reads: count, seconds, readsPerSecond: count / seconds });
  } finally {
    await conn.close();
  }
}

main().catch((err) => {
  console.error(`bench_client.js: ${err.message}`);
  process.exit(1);
});
