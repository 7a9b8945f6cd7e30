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

// HH:MM:SS.mmm for log lines.
function clock() {
  return new Date().toISOString().slice(11, 23);
}

module.exports = { controlWriter, serveControl, clock };
