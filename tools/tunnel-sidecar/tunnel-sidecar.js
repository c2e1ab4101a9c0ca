// Mirvel's ngrok helper. Mirvel starts it as a child process and talks to it in JSON
// lines: requests on standard input, answers and events on standard output, one object a
// line. Diagnostics go to standard error, which Mirvel sends to a log file; the authtoken
// never appears in any of them.
//
// Requests (each carries the id of the connection it belongs to):
//   {"op":"connect","id":N,"authtoken":...,"name":...,"version":...,"server_addr":...?}
//   {"op":"forward","id":N,"target":"http://127.0.0.1:PORT"}
//   {"op":"close","id":N}
// Answers and events:
//   {"event":"ready","version":...}                     once, after the package loaded
//   {"event":"fatal","message":...}                     the helper cannot work; it exits
//   {"event":"connected","id":N} / {"event":"error","id":N,"message":...}
//   {"event":"forwarding","id":N,"url":...}
//   {"event":"ended","id":N,"kind":"error"|"closed","message":...}
//   {"event":"heartbeat","id":N,"latency_ms":...} / {"event":"heartbeat","id":N,"missed":true}
//   {"event":"closed","id":N}
"use strict";

const readline = require("node:readline");

// The authtoken of the connection of the moment. The service may quote it back in an
// error text; it never leaves the helper in one.
let secret = "";

function redacted(text) {
  return secret === "" ? text : text.split(secret).join("***");
}

function send(object) {
  process.stdout.write(JSON.stringify(object) + "\n");
}

function messageOf(error) {
  const text = error && typeof error.message === "string" ? error.message : String(error);
  return redacted(text);
}

let ngrok;
try {
  ngrok = require("@ngrok/ngrok");
} catch (error) {
  // Only the first line: the rest is the stack of the loader.
  send({ event: "fatal", message: messageOf(error).split("\n")[0] });
  process.exit(1);
}

let version = "unknown";
try {
  version = require("@ngrok/ngrok/package.json").version;
} catch (error) {
  // The version only goes into the greeting.
}

// The one connection and endpoint of the moment.
let current = null; // { id, session, listener }

async function closeCurrent() {
  const open = current;
  current = null;
  if (!open) return;
  try {
    if (open.listener) await open.listener.close();
  } catch (error) {
    process.stderr.write(`closing the endpoint: ${messageOf(error)}\n`);
  }
  try {
    if (open.session) await open.session.close();
  } catch (error) {
    process.stderr.write(`closing the connection: ${messageOf(error)}\n`);
  }
}

async function connect(request) {
  await closeCurrent();
  const id = request.id;
  const entry = { id, session: null, listener: null };
  current = entry;
  const builder = new ngrok.SessionBuilder();
  secret = String(request.authtoken);
  builder.authtoken(secret);
  builder.clientInfo(String(request.name), String(request.version));
  if (typeof request.server_addr === "string" && request.server_addr !== "") {
    builder.serverAddr(request.server_addr);
  }
  builder.handleHeartbeat((latency) => {
    if (current === entry) send({ event: "heartbeat", id, latency_ms: Number(latency) });
  });
  // A lost connection is re-established by the client itself; until then heartbeats are
  // missed.
  builder.handleDisconnection((addr, error) => {
    process.stderr.write(`connection to ${addr} lost: ${redacted(String(error))}\n`);
    if (current === entry) send({ event: "heartbeat", id, missed: true });
    return true;
  });
  try {
    entry.session = await builder.connect();
  } catch (error) {
    if (current === entry) current = null;
    send({ event: "error", id, message: messageOf(error) });
    return;
  }
  if (current !== entry) {
    await entry.session.close().catch(() => {});
    return;
  }
  send({ event: "connected", id });
}

async function forward(request) {
  const entry = current;
  const id = request.id;
  if (!entry || entry.id !== id || !entry.session) {
    send({ event: "error", id, message: "no connection to the ngrok service" });
    return;
  }
  try {
    // No domain and no other option: the service chooses the public address.
    entry.listener = await entry.session.httpEndpoint().listenAndForward(String(request.target));
  } catch (error) {
    send({ event: "error", id, message: messageOf(error) });
    return;
  }
  send({ event: "forwarding", id, url: entry.listener.url() });
  entry.listener.join().then(
    () => {
      if (current === entry) send({ event: "ended", id, kind: "closed" });
    },
    (error) => {
      if (current === entry) send({ event: "ended", id, kind: "error", message: messageOf(error) });
    },
  );
}

async function close(request) {
  if (current && current.id === request.id) await closeCurrent();
  send({ event: "closed", id: request.id });
}

// Requests are handled one after the other, in the order they came.
let queue = Promise.resolve();

function handle(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch (error) {
    process.stderr.write("a request that is not JSON was ignored\n");
    return;
  }
  const run = { connect, forward, close }[request && request.op];
  if (!run) {
    process.stderr.write("an unknown request was ignored\n");
    return;
  }
  queue = queue.then(() => run(request)).catch((error) => {
    send({ event: "error", id: request.id, message: messageOf(error) });
  });
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", handle);
// Mirvel closed its side (or ended): close what is open and end.
input.on("close", () => {
  queue.then(closeCurrent).finally(() => process.exit(0));
});

send({ event: "ready", version });
