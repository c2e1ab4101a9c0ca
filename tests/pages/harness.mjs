// The page test harness: Mirvel's pages in Debian's Chromium headless shell, served from a
// loopback server with the bytes of the embedded asset table, a fake page bridge in place
// of the desktop shell's, and Playwright's fake clock.
//
//   const h = await startHarness();           // once per test file
//   const p = await h.open('index.html', { answers: { get_settings: { ui_language: 'el' } } });
//   await p.page.evaluate(...); p.calls(); await p.emit('entries-changed', null);
//   await h.close();
//
// The assets come from MIRVEL_ASSETS_DIR (written by the build's mirvel_dump_assets: the
// table decompressed, with its content types), or straight from ui/ when it is unset.
// Files of tests/pages/fixtures are served beside them, at the same root, for test pages.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

// As root, offline, without a GPU: the flags Chromium needs on the test machines.
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
};

function typeOf(file) {
  return TYPES[path.extname(file)] || 'application/octet-stream';
}

// key ("/index.html") -> { file, type }
function assetTable() {
  const table = new Map();
  const dir = process.env.MIRVEL_ASSETS_DIR;
  if (dir) {
    const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
    for (const [key, entry] of Object.entries(manifest)) {
      table.set(key, { file: path.join(dir, 'files', key.slice(1)), type: entry.type });
    }
  } else {
    const ui = path.join(repo, 'ui');
    const walk = (folder) => {
      for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
        const full = path.join(folder, entry.name);
        if (entry.isDirectory()) walk(full);
        else {
          const key = '/' + path.relative(ui, full).split(path.sep).join('/');
          table.set(key, { file: full, type: typeOf(full) });
        }
      }
    };
    walk(ui);
  }
  const fixtures = path.join(here, 'fixtures');
  if (fs.existsSync(fixtures)) {
    for (const name of fs.readdirSync(fixtures)) {
      const key = '/' + name;
      if (table.has(key)) throw new Error(`the fixture ${name} hides an asset of the same name`);
      table.set(key, { file: path.join(fixtures, name), type: typeOf(name) });
    }
  }
  return table;
}

// Serves the table on 127.0.0.1; anything else is 404, like the shell's not-found answer.
function startServer(table) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const key = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    requests.push(key);
    const entry = table.get(key);
    if (!entry || req.method !== 'GET') {
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': entry.type, 'cache-control': 'no-store' });
    res.end(fs.readFileSync(entry.file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, requests }));
  });
}

// Runs in the page before its own scripts: `window.mirvel` as the shell provides it, with
// every call recorded and every answer scripted. `invoke` resolves with the scripted JSON
// value or rejects with the scripted text (a string, as the shell rejects); an unscripted
// command is rejected with the shell's "Command {name} not found".
function fakeBridge(script) {
  const calls = [];
  const answers = Object.assign(Object.create(null), script.answers);
  const failures = Object.assign(Object.create(null), script.failures);
  const held = Object.create(null);
  const listeners = Object.create(null);
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function settle(name, resolve, reject) {
    if (name in failures) reject(String(failures[name]));
    else if (name in answers) resolve(clone(answers[name]));
    else reject(`Command ${name} not found`);
  }

  function invoke(name, args) {
    calls.push({ name: String(name), args: clone(args === undefined ? {} : args) });
    return new Promise((resolve, reject) => {
      if (name in held) held[name].push({ resolve, reject });
      else Promise.resolve().then(() => settle(name, resolve, reject));
    });
  }

  function listen(event, handler) {
    (listeners[event] = listeners[event] || []).push(handler);
    return Promise.resolve(() => {
      listeners[event] = (listeners[event] || []).filter((h) => h !== handler);
    });
  }

  Object.defineProperty(window, 'mirvel', { value: Object.freeze({ invoke, listen }) });
  window.__bridge = {
    calls,
    answer(name, value) { delete failures[name]; answers[name] = value; },
    fail(name, text) { failures[name] = text; },
    // Calls of `name` wait until release.
    hold(name) { held[name] = held[name] || []; },
    release(name) {
      const waiting = held[name] || [];
      delete held[name];
      waiting.forEach(({ resolve, reject }) => settle(name, resolve, reject));
      return waiting.length;
    },
    emit(event, payload) {
      const value = payload === undefined ? null : clone(payload);
      (listeners[event] || []).slice().forEach((h) => h({ event, payload: value }));
      return (listeners[event] || []).length;
    },
  };
}

// Chromium's headless shell: the full browser in headless mode builds a window with its own
// web UI for every context, which costs more than the pages under test.
const DEFAULT_CHROMIUM = '/usr/bin/chromium-headless-shell';

export function chromiumPath() {
  const chosen = process.env.MIRVEL_CHROMIUM || DEFAULT_CHROMIUM;
  try {
    fs.accessSync(chosen, fs.constants.X_OK);
  } catch {
    throw new Error(
      process.env.MIRVEL_CHROMIUM
        ? `MIRVEL_CHROMIUM names ${chosen}, which is not an executable program`
        : `${chosen} is not installed (Debian package chromium-headless-shell)`
    );
  }
  return chosen;
}

export async function startHarness() {
  const table = assetTable();
  const executablePath = chromiumPath();
  const { server, requests } = await startServer(table);
  const origin = `http://127.0.0.1:${server.address().port}`;
  // One browser for the whole file; each page gets a context of its own. Playwright gives
  // the browser a fresh, empty profile folder of its own.
  const browser = await chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });

  // A new context and its page take most of the time of opening a page, so the next one is
  // made while the current test runs.
  async function blankPage() {
    const context = await browser.newContext({ locale: 'en-GB' });
    const page = await context.newPage();
    const consoleMessages = [];
    page.on('console', (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error));
    return { context, page, consoleMessages, pageErrors };
  }
  let spare = null;
  function takeBlankPage() {
    const taken = spare || blankPage();
    spare = blankPage();
    // A spare that fails is reported by the open that takes it.
    spare.catch(() => {});
    return taken;
  }

  async function open(pagePath, options = {}) {
    const { context, page, consoleMessages, pageErrors } = await takeBlankPage();
    // Time stands still from the start; tests move it with page.clock.runFor and friends.
    if (options.clock !== false) {
      const time = options.time ?? new Date('2025-03-14T09:30:00+02:00');
      // Install a minute early: the installed clock runs until paused, and pausing at a
      // time it has already passed fails on a busy machine.
      await page.clock.install({ time: new Date(new Date(time).getTime() - 60_000) });
      await page.clock.pauseAt(time);
    }
    await page.addInitScript(fakeBridge, {
      answers: options.answers || {},
      failures: options.failures || {},
    });
    if (options.beforeLoad) await options.beforeLoad(page);
    await page.goto(`${origin}/${pagePath}`);
    return {
      page,
      context,
      consoleMessages,
      pageErrors,
      calls: () => page.evaluate(() => window.__bridge.calls.slice()),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]),
      answer: (name, value) => page.evaluate(([n, v]) => window.__bridge.answer(n, v), [name, value]),
      fail: (name, text) => page.evaluate(([n, t]) => window.__bridge.fail(n, t), [name, text]),
      close: () => context.close(),
    };
  }

  return {
    origin,
    table,
    requests,
    open,
    async close() {
      const left = spare;
      spare = null;
      if (left) await left.then(({ context }) => context.close(), () => {});
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// The bytes of an asset as the pages are served them.
export function assetText(table, key) {
  return fs.readFileSync(table.get(key).file, 'utf8');
}
