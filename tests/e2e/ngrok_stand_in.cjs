// A stand-in for the ngrok service, loaded into Mirvel's ngrok helper with
// NODE_OPTIONS="--require <this file>". The helper and everything between it and Mirvel
// run for real; only the package that would reach the internet answers from here, and
// its "public address" is a forwarder on 127.0.0.1 that passes each connection through
// to the target unchanged, Host header and all, as the service does.
//
//   MIRVEL_E2E_NGROK_AUTHTOKEN  the only authtoken the stand-in accepts
//   MIRVEL_E2E_NGROK_RECORD     a JSON file: what the helper asked for (never the token)
"use strict";

const fs = require("node:fs");
const Module = require("node:module");
const net = require("node:net");

const record = {};
function remember(key, value) {
  record[key] = value;
  if (process.env.MIRVEL_E2E_NGROK_RECORD) {
    fs.writeFileSync(process.env.MIRVEL_E2E_NGROK_RECORD, JSON.stringify(record));
  }
}

function forwarder(target) {
  const { hostname, port } = new URL(target);
  const sockets = new Set();
  const server = net.createServer((inbound) => {
    const outbound = net.connect(Number(port), hostname);
    for (const socket of [inbound, outbound]) {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
      socket.on("error", () => {
        inbound.destroy();
        outbound.destroy();
      });
    }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      let ended;
      const joined = new Promise((done) => (ended = done));
      resolve({
        url: () => `http://127.0.0.1:${server.address().port}`,
        join: () => joined,
        close: async () => {
          for (const socket of sockets) socket.destroy();
          await new Promise((done) => server.close(() => done()));
          ended();
        },
      });
    });
  });
}

class SessionBuilder {
  authtoken(token) {
    this.token = token;
    return this;
  }
  clientInfo(name, version) {
    remember("client", { name, version });
    return this;
  }
  serverAddr(address) {
    remember("server_addr", address);
    return this;
  }
  handleHeartbeat(callback) {
    this.heartbeat = callback;
    return this;
  }
  handleDisconnection() {
    return this;
  }
  async connect() {
    if (this.token !== process.env.MIRVEL_E2E_NGROK_AUTHTOKEN) {
      throw new Error("authentication failed: The authtoken you specified is not valid.");
    }
    remember("connected", true);
    if (this.heartbeat) setTimeout(() => this.heartbeat(17), 10);
    return {
      httpEndpoint: () => ({
        listenAndForward: async (target) => {
          remember("target", target);
          const listener = await forwarder(target);
          remember("url", listener.url());
          return listener;
        },
      }),
      close: async () => remember("closed", true),
    };
  }
}

const standIn = { SessionBuilder };
const load = Module._load;
Module._load = function (request, parent, isMain) {
  if (request === "@ngrok/ngrok") return standIn;
  return load.call(this, request, parent, isMain);
};
