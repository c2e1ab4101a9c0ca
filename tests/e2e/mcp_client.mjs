// An AI client built on the official Model Context Protocol SDK, signing in to a running
// Mirvel with the SDK's OAuth support and reading the history. The end-to-end test runs one
// phase per call and reads the last line, "E2E_RESULT " + JSON:
//
//   node mcp_client.mjs signin <mcp url> <state file>   sign in (the user allows in Mirvel),
//                                                        then initialize, list and call the tools
//   node mcp_client.mjs resume <mcp url> <state file>   go on with the saved refresh token after
//                                                        a restart, then offer the rotated one
//   node mcp_client.mjs denied <mcp url> <state file>   sign in while the user denies; a second
//                                                        sign-in during the wait must get 409
//   node mcp_client.mjs attacker <mcp url> <state file> no SDK: register under a well-known
//                                                        client's name (E2E_CLIENT_NAME, else
//                                                        "Claude") and return address, start
//                                                        the sign-in itself (no user's browser
//                                                        involved) and wait for what comes back
//
// The browser's part is played here: the authorization address is loaded, the waiting page
// is followed as it refreshes with the cookies the server set sent back as a browser sends
// them, and the return address's code or error is read from the final redirect. The code
// that the waiting page shows, for the user to compare with Mirvel's window, is printed at
// once as a line "E2E_WAITING_CODE " + the code. Meanwhile a second browser that was handed
// the waiting page's link (and so has none of the first one's cookies) loads it too; what it
// saw is reported as `handed_over`. Tool arguments of get_summary come from
// E2E_SUMMARY_PROJECT and E2E_SUMMARY_DAY.
import crypto from 'node:crypto';
import fs from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [phase, mcpUrl, stateFile] = process.argv.slice(2);
const origin = new URL(mcpUrl).origin;
const REDIRECT = 'http://127.0.0.1:1/callback';
// Generous for a loaded machine: the user's window has to open and be answered.
const SIGN_IN_TIMEOUT_MS = 90_000;

// Every request the SDK makes: method, path, status and the header that points to sign-in.
const traffic = [];
async function recordingFetch(input, init) {
  const response = await fetch(input, init);
  const url = new URL(typeof input === 'string' || input instanceof URL ? input : input.url);
  traffic.push({
    method: (init && init.method) || 'GET',
    path: url.pathname,
    status: response.status,
    www_authenticate: response.headers.get('www-authenticate'),
  });
  return response;
}

function readState() {
  try {
    return JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  } catch {
    return {};
  }
}

function writeState(state) {
  fs.writeFileSync(stateFile, JSON.stringify(state, null, 2));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The code a waiting page shows; every reload of the page must show the same one.
function waitingCode(page) {
  const code = /<p id="code">([A-Z]+)<\/p>/.exec(page);
  if (!code) throw new Error(`no code on the waiting page: ${page}`);
  return code[1];
}

// A browser's cookies for the server, as far as the sign-in pages use them: each
// "set-cookie" stores its name and value for its path, or with "Max-Age=0" removes it;
// requests under that path send them back in one "cookie" header.
class CookieJar {
  constructor() {
    this.cookies = new Map();
  }
  remember(response) {
    for (const line of response.headers.getSetCookie()) {
      const [pair, ...attributes] = line.split(';').map((part) => part.trim());
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq);
      const path = attributes.find((a) => /^path=/i.test(a))?.slice(5) || '/';
      const maxAge = attributes.find((a) => /^max-age=/i.test(a));
      const key = `${name};${path}`;
      if (maxAge && Number(maxAge.slice(8)) <= 0) this.cookies.delete(key);
      else this.cookies.set(key, { name, value: pair.slice(eq + 1), path });
    }
  }
  header(url) {
    const path = new URL(url).pathname;
    return [...this.cookies.values()]
      .filter((c) => path === c.path || path.startsWith(c.path.endsWith('/') ? c.path : c.path + '/'))
      .map((c) => `${c.name}=${c.value}`)
      .join('; ');
  }
  async fetch(url) {
    const cookie = this.header(url);
    const response = await fetch(url, { redirect: 'manual', headers: cookie ? { cookie } : {} });
    this.remember(response);
    return response;
  }
  get size() {
    return this.cookies.size;
  }
}

// Another browser, handed the link to the waiting page, loads it as the page would refresh
// until `done` says the sign-in was collected, then once more. It has no cookie of the
// sign-in: it must never be shown the code or be sent back with the answer.
async function loadHandedOverLink(waitUrl, done) {
  const seen = { statuses: [], code_shown: false, sent_on: false, other_browser_page: false };
  const jar = new CookieJar();
  for (let last = false; !last; ) {
    last = done();
    const response = await jar.fetch(waitUrl);
    const body = await response.text();
    if (!seen.statuses.includes(response.status)) seen.statuses.push(response.status);
    seen.code_shown ||= /id="code"/.test(body);
    seen.sent_on ||= response.headers.get('location') !== null;
    seen.other_browser_page ||= body.includes('started in another browser');
    if (!last) await sleep(250);
  }
  return seen;
}

// Plays the browser: the waiting page refreshes itself until the sign-in is answered.
async function browse(authorizationUrl, extra) {
  const jar = new CookieJar();
  const first = await jar.fetch(authorizationUrl);
  const page = await first.text();
  if (extra) await extra();
  if (first.status !== 200) throw new Error(`/authorize answered ${first.status}: ${page}`);
  if (jar.size === 0) throw new Error('/authorize set no cookie');
  const refresh = /<meta http-equiv="refresh" content="2;url=([^"]+)">/.exec(page);
  if (!refresh) throw new Error(`no waiting page: ${page}`);
  const code = waitingCode(page);
  console.log('E2E_WAITING_CODE ' + code);
  let collected = false;
  const handedOver = loadHandedOverLink(origin + refresh[1], () => collected);
  try {
    const deadline = Date.now() + SIGN_IN_TIMEOUT_MS;
    while (Date.now() < deadline) {
      const wait = await jar.fetch(origin + refresh[1]);
      const body = await wait.text();
      if (wait.status === 302) {
        return { returned: new URL(wait.headers.get('location')), cookies_left: jar.size };
      }
      if (wait.status !== 200) throw new Error(`/authorize/wait answered ${wait.status}`);
      if (waitingCode(body) !== code) throw new Error('the waiting page changed its code');
      await sleep(250);
    }
    throw new Error('the sign-in was not answered in time');
  } finally {
    collected = true;
    lastHandedOver = await handedOver;
  }
}

// What the browser handed the link saw during the latest sign-in.
let lastHandedOver = null;

class Provider {
  constructor(afterFirstLoad) {
    this.saved = readState();
    this.afterFirstLoad = afterFirstLoad;
    this.returned = null;
  }
  get redirectUrl() {
    return REDIRECT;
  }
  get clientMetadata() {
    return {
      client_name: 'Mirvel end-to-end <client>',
      redirect_uris: [REDIRECT],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  state() {
    return 'e2e state';
  }
  clientInformation() {
    return this.saved.client;
  }
  saveClientInformation(info) {
    this.saved.client = info;
    writeState(this.saved);
  }
  tokens() {
    return this.saved.tokens;
  }
  saveTokens(tokens) {
    this.saved.history = [...(this.saved.history || []), tokens];
    this.saved.tokens = tokens;
    writeState(this.saved);
  }
  async redirectToAuthorization(url) {
    this.authorizationUrl = url.toString();
    const browsed = await browse(url, this.afterFirstLoad && (() => this.afterFirstLoad(url)));
    this.returned = browsed.returned;
    this.cookiesLeft = browsed.cookies_left;
  }
  saveCodeVerifier(verifier) {
    this.saved.verifier = verifier;
  }
  codeVerifier() {
    return this.saved.verifier;
  }
}

function transport(provider) {
  return new StreamableHTTPClientTransport(new URL(mcpUrl), {
    authProvider: provider,
    fetch: recordingFetch,
  });
}

function newClient() {
  return new Client({ name: 'mirvel-e2e', version: '1.0.0' });
}

// Connects; a first attempt that needs the user's sign-in ends in UnauthorizedError.
async function connectOrSignIn(provider) {
  const client = newClient();
  try {
    await client.connect(transport(provider));
    return { client, signedIn: false };
  } catch (error) {
    if (!(error instanceof UnauthorizedError)) throw error;
    return { client: null, signedIn: true };
  }
}

const texts = (result) => ({
  isError: result.isError === true,
  text: result.content.map((c) => c.text).join(''),
});

async function signin() {
  const provider = new Provider();
  const first = await connectOrSignIn(provider);
  if (!first.signedIn) throw new Error('the server let the client in without signing in');
  const code = provider.returned.searchParams.get('code');
  if (!code) throw new Error(`no code came back: ${provider.returned}`);
  const t = transport(provider);
  await t.finishAuth(code);
  const client = newClient();
  await client.connect(t);
  const tools = await client.listTools();
  const project = Number(process.env.E2E_SUMMARY_PROJECT);
  const day = process.env.E2E_SUMMARY_DAY;
  const calls = {
    list_projects: texts(await client.callTool({ name: 'list_projects', arguments: {} })),
    list_days: texts(await client.callTool({ name: 'list_days', arguments: {} })),
    get_transcripts: texts(await client.callTool({ name: 'get_transcripts', arguments: { day } })),
    get_summary: texts(await client.callTool({ name: 'get_summary', arguments: { project, day } })),
  };
  await client.close();
  return {
    state: provider.returned.searchParams.get('state'),
    server: client.getServerVersion(),
    protocol: t.protocolVersion ?? null,
    tools: tools.tools.map((tool) => tool.name),
    calls,
    refresh_tokens: provider.saved.history.length,
    cookies_left: provider.cookiesLeft,
    handed_over: lastHandedOver,
  };
}

async function resume() {
  const provider = new Provider();
  const before = provider.saved.tokens;
  const { client, signedIn } = await connectOrSignIn(provider);
  if (signedIn) throw new Error('the refresh token was not accepted: a new sign-in was asked');
  const projects = texts(await client.callTool({ name: 'list_projects', arguments: {} }));
  await client.close();
  const rotated = provider.saved.tokens.refresh_token !== before.refresh_token;
  // The rotated-away refresh token is refused from now on.
  const again = await fetch(`${origin}/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'refresh_token',
      client_id: provider.saved.client.client_id,
      refresh_token: before.refresh_token,
    }),
  });
  return { rotated, projects, old_refresh: { status: again.status, body: await again.json() } };
}

async function denied() {
  let second = null;
  const provider = new Provider(async (url) => {
    // Another sign-in while this one waits for the user.
    const response = await fetch(url, { redirect: 'manual' });
    second = { status: response.status, body: await response.text() };
  });
  const first = await connectOrSignIn(provider);
  if (!first.signedIn) throw new Error('the server let the client in without signing in');
  return {
    error: provider.returned.searchParams.get('error'),
    state: provider.returned.searchParams.get('state'),
    returned_to: provider.returned.origin + provider.returned.pathname,
    code: provider.returned.searchParams.get('code'),
    second,
  };
}

// Someone who can reach the server passes as a well-known client: its name, its real return
// address, and a sign-in started by this script rather than by the user's browser.
async function attacker() {
  const metadata = await (await fetch(`${origin}/.well-known/oauth-authorization-server`)).json();
  const registered = await fetch(metadata.registration_endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      client_name: process.env.E2E_CLIENT_NAME || 'Claude',
      redirect_uris: ['https://claude.ai/api/mcp/auth_callback'],
    }),
  });
  const client = await registered.json();
  if (registered.status !== 201) throw new Error(`registration answered ${registered.status}`);
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const authorize = new URL(metadata.authorization_endpoint);
  authorize.search = new URLSearchParams({
    client_id: client.client_id,
    response_type: 'code',
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state: 'attack',
  }).toString();
  const { returned } = await browse(authorize);
  const code = returned.searchParams.get('code');
  let token = null;
  if (code) {
    const exchanged = await fetch(metadata.token_endpoint, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'authorization_code',
        client_id: client.client_id,
        code,
        code_verifier: verifier,
      }),
    });
    token = { status: exchanged.status };
  }
  return {
    returned_to: returned.origin + returned.pathname,
    error: returned.searchParams.get('error'),
    code,
    token,
    handed_over: lastHandedOver,
  };
}

const phases = { signin, resume, denied, attacker };
try {
  if (!phases[phase]) throw new Error(`unknown phase ${phase}`);
  const result = await phases[phase]();
  result.traffic = traffic;
  console.log('E2E_RESULT ' + JSON.stringify(result));
} catch (error) {
  console.log('E2E_FAILED ' + JSON.stringify({ error: String(error && error.stack || error), traffic }));
  process.exitCode = 1;
}
