#!/usr/bin/env node
"use strict";
// Our one line of output goes to standard output; whatever node-opcua prints goes to standard error.
const print = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);
console.log = console.error;
// node-opcua's own client reading one node N times in a row, as the yardstick for our client:
//
//   node bench_client.js --endpoint opc.tcp://127.0.0.1:4840 [--node ID] [--count N]
//                        [--warmup N] [--secure --user U --password P]
//
// Prints one JSON line: {"reads":N,"seconds":S,"readsPerSecond":R,"p50Micros":M,"p99Micros":P,
// "cpuMicrosPerRead":C}: the median and 99th percentile of the reads' round trips, and the CPU
// time of this process (user and system, every thread) per read while it read.

const { AttributeIds, StatusCodes } = require("node-opcua");
const { connect, parseArgs } = require("./client");

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const nodeId = opts.node || 'ns=3;s="GetStorageLevelData"."level"';
  const count = Number(opts.count || 1000);
  const warmup = Number(opts.warmup || 50);
  const conn = await connect(opts);
  try {
    const read = async () => {
      const dv = await conn.session.read({ nodeId, attributeId: AttributeIds.Value });
      if (dv.statusCode !== StatusCodes.Good) throw new Error(`read ${nodeId}: ${dv.statusCode.name}`);
    };
    for (let i = 0; i < warmup; i++) await read();
    const micros = new Float64Array(count);
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    let last = start;
    for (let i = 0; i < count; i++) {
      await read();
      const now = process.hrtime.bigint();
      micros[i] = Number(now - last) / 1e3;
      last = now;
    }
    const seconds = Number(last - start) / 1e9;
    const used = process.cpuUsage(cpu);
    micros.sort();
    const at = (q) => micros[Math.min(count - 1, Math.floor(q * count))];
    print({
      reads: count,
      seconds,
      readsPerSecond: count / seconds,
      p50Micros: at(0.5),
      p99Micros: at(0.99),
      cpuMicrosPerRead: (used.user + used.system) / count,
    });
  } finally {
    await conn.close();
  }
}

main().catch((err) => {
  console.error(`bench_client.js: ${err.message}`);
  process.exit(1);
});
