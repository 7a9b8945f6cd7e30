"use strict";
// The control channel shared by the simulators (see README.md): commands as JSON lines on standard
// input, replies and events as JSON lines on file descriptor 3.

const fs = require("fs");
const readline = require("readline");

// Writes one JSON line to descriptor 3. Blocking writes keep replies and events in order.
function controlWriter(name) {
  // Without an inherited descriptor 3, Node.js may use that number for its own purposes.
  let st = null;
  try {
    st = fs.fstatSync(3);
  } catch {}
  if (!st || !(st.isFIFO() || st.isSocket() || st.isFile() || st.isCharacterDevice())) {
    console.error(`${name}: --control needs file descriptor 3 open for replies (e.g. 3>&1)`);
    process.exit(2);
  }
  return (obj) => fs.writeSync(3, `${JSON.stringify(obj)}\n`);
}

// Runs each command line through `execute` (async, returns the result), one at a time in order,
// once `ready` resolves, and calls `shutdown` once standard input closes (the fixture ended, or its
// process died). Set up before the simulator starts, so that a closed input ends it at any time.
function serveControl(write, execute, shutdown, ready) {
  let started = false;
  let queue = ready.then(() => {
    started = true;
  });
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    queue = queue.then(async () => {
      let cmd = null;
      try {
        cmd = JSON.parse(line);
        const result = await execute(cmd);
        write({ id: cmd.id, ok: true, result: result === undefined ? null : result });
      } catch (err) {
        write({ id: cmd ? cmd.id : null, ok: false, error: err.message });
      }
    });
  });
  lines.on("close", () => (started ? queue.then(shutdown) : process.exit(0)));
}

// A simulator's whole run: reads its arguments, makes it (`create(opts, out)`: an object with
// start(), stop() and log()), serves the control channel with --control (`execute(sim, cmd)` runs
// one command), starts it and reports "listening". `afterStart(sim, opts)` runs once it listens;
// a failure there fails the start. Interrupts and the "stop" command end the process.
async function runSimulator({ name, parseArgs, create, execute, afterStart = async () => {} }) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`server.js: ${err.message}`);
    process.exit(2);
  }
  const write = opts.control ? controlWriter(name) : () => {};
  const sim = create(opts, { log: (t) => console.log(t), event: write });
  const shutdown = async () => {
    await sim.stop().catch(() => {});
    process.exit(0);
  };
  process.on("SIGINT", shutdown);
  process.on("SIGTERM", shutdown);
  let started;
  const ready = new Promise((resolve) => {
    started = resolve;
  });
  if (opts.control) {
    serveControl(write, async (cmd) => {
      const result = await execute(sim, cmd);
      if (cmd.cmd === "stop") setImmediate(() => process.exit(0));
      return result;
    }, shutdown, ready);
  }

  let info;
  try {
    info = await sim.start();
    await afterStart(sim, opts);
  } catch (err) {
    sim.log(`start failed: ${err.message}`);
    write({ event: "error", error: `start failed: ${err.message}` });
    process.exit(1);
  }
  write({ event: "listening", ...info });
  started();
}

// HH:MM:SS.mmm for log lines.
function clock() {
  return new Date().toISOString().slice(11, 23);
}

module.exports = { controlWriter, serveControl, runSimulator, clock };
