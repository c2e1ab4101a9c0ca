// The waiting page of a sign-in in a real browser. Chromium plays the user's browser against
// the sign-in endpoints on a real listener (mirvel_sign_in_server, whose standard input
// stands in for the approval window): a client's page on another site sends it to
// "/authorize", the browser keeps the cookie the waiting page sets (HttpOnly, SameSite
// Strict), sends it back as the page refreshes itself, and is sent on to the client with the
// code once the user allows. A second browser that was handed the link to the waiting page
// is shown neither the code nor the answer.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, chromiumPath } from './harness.mjs';

// Nothing listens there: the browser's visit is seen as a request and goes no further.
const RETURN = 'http://127.0.0.1:9/callback';
const ANSWER_TIMEOUT_MS = 30_000;

let server;
let nextLine;
let origin;
let clientSite;
let browser;

before(async () => {
  const program = process.env.MIRVEL_SIGN_IN_SERVER;
  if (!program) throw new Error('MIRVEL_SIGN_IN_SERVER names no program: run this test through ctest');
  server = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const queued = [];
  const waiting = [];
  readline.createInterface({ input: server.stdout }).on('line', (line) => {
    if (waiting.length) waiting.shift()(line);
    else queued.push(line);
  });
  nextLine = () => new Promise((resolve) => (queued.length ? resolve(queued.shift()) : waiting.push(resolve)));
  const port = /^port (\d+)$/.exec(await nextLine());
  assert.ok(port, 'the sign-in server did not say its port');
  origin = `http://127.0.0.1:${port[1]}`;

  // The client's own page, on another site ("localhost" is not "127.0.0.1"), with the link
  // that starts the sign-in.
  clientSite = http.createServer((req, res) => {
    const target = new URL(req.url, 'http://localhost').searchParams.get('go');
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><a id="go" href="${target.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}">Sign in</a>`);
  });
  await new Promise((resolve) => clientSite.listen(0, '127.0.0.1', resolve));

  browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (clientSite ? clientSite.close(resolve) : resolve()));
  server?.stdin.end();
});

async function answer(decision) {
  server.stdin.write(decision + '\n');
  return nextLine();
}

async function authorizationUrl() {
  const registered = await fetch(`${origin}/register`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ client_name: 'Browser test', redirect_uris: [RETURN] }),
  });
  assert.equal(registered.status, 201);
  const { client_id } = await registered.json();
  const challenge = crypto.createHash('sha256').update('verifier-'.repeat(6)).digest('base64url');
  const url = new URL(`${origin}/authorize`);
  url.search = new URLSearchParams({
    client_id,
    response_type: 'code',
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state: 'st',
  }).toString();
  return url.toString();
}

// A browser of its own: a fresh profile with no cookies, and every request it makes.
async function newBrowser() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  return { context, page, requested };
}

const shownCode = (page) => page.locator('#code').count().then((n) => (n ? page.locator('#code').textContent() : null));

test('only the browser that started the sign-in sees its code and is sent on with the answer', async () => {
  const users = await newBrowser();
  const { port } = clientSite.address();
  await users.page.goto(`http://localhost:${port}/?go=${encodeURIComponent(await authorizationUrl())}`);
  const [waiting] = await Promise.all([
    users.page.waitForResponse((r) => new URL(r.url()).pathname === '/authorize'),
    users.page.click('#go'),
  ]);
  await users.page.waitForLoadState();
  assert.equal(waiting.status(), 200);
  const code = await shownCode(users.page);
  assert.match(code, /^[A-Z]{6}$/);

  // The cookie is for the sign-in pages only, out of scripts' reach, never sent along from
  // another site, and lives about as long as the sign-in.
  const cookies = await users.context.cookies(`${origin}/authorize`);
  assert.equal(cookies.length, 1, JSON.stringify(await users.context.cookies()));
  const [cookie] = cookies;
  assert.equal(cookie.name, 'mirvel_sign_in');
  assert.match(cookie.value, /^[0-9a-f]{64}$/);
  assert.equal(cookie.path, '/authorize');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(cookie.secure, false);
  const life = cookie.expires - Date.now() / 1000;
  assert.ok(life > 100 && life <= 130, `the cookie lives ${life} s`);
  assert.equal(await users.page.evaluate(() => document.cookie), '');

  // The link to the waiting page, handed to someone else's browser.
  const refresh = await users.page.locator('meta[http-equiv="refresh"]').getAttribute('content');
  const link = new URL(refresh.replace(/^2;url=/, ''), origin).toString();
  const others = await newBrowser();
  const handedOver = async () => {
    const response = await others.page.goto(link);
    return { status: response.status(), text: await others.page.locator('body').textContent() };
  };
  let seen = await handedOver();
  assert.equal(seen.status, 403);
  assert.match(seen.text, /started in another browser/);
  assert.equal(await shownCode(others.page), null);
  assert.doesNotMatch(seen.text, new RegExp(code));

  assert.equal(await answer('allow'), 'answered allow');
  // Until the user's browser has collected it, the other browser sees no more than before.
  seen = await handedOver();
  assert.ok([403, 400].includes(seen.status), JSON.stringify(seen));
  const sentOn = await users.page.waitForRequest((r) => r.url().startsWith(RETURN), {
    timeout: ANSWER_TIMEOUT_MS,
  });
  const returned = new URL(sentOn.url());
  assert.match(returned.searchParams.get('code'), /^[0-9a-f]{64}$/);
  assert.equal(returned.searchParams.get('state'), 'st');
  // The sign-in is over: the browser was told to forget the cookie.
  assert.deepEqual(await users.context.cookies(`${origin}/authorize`), []);

  seen = await handedOver();
  assert.equal(seen.status, 400);
  assert.match(seen.text, /This sign-in has ended/);
  assert.deepEqual(others.requested.filter((url) => url.startsWith(RETURN)), []);
  await users.context.close();
  await others.context.close();
});

test('a denial reaches only the browser that started the sign-in', async () => {
  const users = await newBrowser();
  const waiting = await users.page.goto(await authorizationUrl());
  assert.equal(waiting.status(), 200);
  const refresh = await users.page.locator('meta[http-equiv="refresh"]').getAttribute('content');
  const link = new URL(refresh.replace(/^2;url=/, ''), origin).toString();
  const others = await newBrowser();
  // The other browser even holds a cookie of that name, made up.
  await others.context.addCookies([
    { name: 'mirvel_sign_in', value: '0'.repeat(64), url: `${origin}/authorize` },
  ]);
  assert.equal((await others.page.goto(link)).status(), 403);
  assert.equal(await answer('deny'), 'answered deny');
  const seen = await others.page.goto(link);
  assert.ok([403, 400].includes(seen.status()), String(seen.status()));
  const sentOn = await users.page.waitForRequest((r) => r.url().startsWith(RETURN), {
    timeout: ANSWER_TIMEOUT_MS,
  });
  assert.equal(new URL(sentOn.url()).searchParams.get('error'), 'access_denied');
  assert.deepEqual(others.requested.filter((url) => url.startsWith(RETURN)), []);
  await users.context.close();
  await others.context.close();
});
