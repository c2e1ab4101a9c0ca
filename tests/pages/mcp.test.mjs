// The AI clients page of the Settings tab: the authtoken, the public-address switch and its
// state line, the address to copy, and the clients with their removal.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assetText } from './harness.mjs';
import { callsOf, openSettings, settle, startHarness, waitCalls } from './settings-fixtures.mjs';

let h;
let en;

before(async () => {
  h = await startHarness();
  en = JSON.parse(assetText(h.table, '/i18n/en.json'));
});
after(async () => {
  await h?.close();
});

const INFO = {
  public_url: null,
  public_error: null,
  tunnel_enabled: false,
  tunnel_token_saved: false,
  tunnel: null,
  tunnel_url: null,
  tunnel_address_changed: false,
};

// 2025-03-10 and 2025-03-12, midday UTC.
const CLAUDE = { id: 'c1', name: 'Claude', redirect_host: 'claude.ai', approved: 1741608000, last_used: 1741780800 };
const GPT = { id: 'c2', name: 'ChatGPT', redirect_host: 'chatgpt.com', approved: 1741608000, last_used: null };

function fill(text, vars) {
  return text.replace(/\{(\w+)\}/g, (_, name) => String(vars[name]));
}

async function openMcp(info, clients = [], failures = {}) {
  const p = await openSettings(h, {
    answers: { mcp_info: { ...INFO, ...info }, mcp_clients: clients },
    failures,
  });
  await p.page.click('.navrow[data-page="mcp"]');
  await p.page.waitForSelector('#mcpBox');
  return p;
}

function mcpErrors(p) {
  return p.pageErrors.filter((e) => /main\/mcp\.js/.test(String(e.stack)));
}

async function state(p) {
  return p.page.$eval('#mcpState', (el) => ({ text: el.textContent, className: el.className }));
}

describe('state line and switch', () => {
  const rows = [
    { name: 'off', info: {}, text: () => en['mcp.state.off'], tone: '' },
    {
      name: 'on without a tunnel or a reason',
      info: { tunnel_enabled: true, tunnel_token_saved: true },
      text: () => fill(en['mcp.tunnel.not_running'], { error: en['common.unknown_error'] }),
      tone: 'err',
    },
    {
      name: 'on without a token',
      info: { tunnel_enabled: true, public_error: 'Save your ngrok authtoken first.' },
      text: () => fill(en['mcp.tunnel.not_running'], { error: 'Save your ngrok authtoken first.' }),
      tone: 'err',
    },
    {
      name: 'online',
      info: { tunnel_enabled: true, tunnel_token_saved: true, tunnel: { state: 'online', url: 'https://a.ngrok.app' } },
      text: () => en['mcp.tunnel.online'],
      tone: 'ok',
    },
    {
      name: 'connecting',
      info: { tunnel_enabled: true, tunnel_token_saved: true, tunnel: { state: 'connecting' } },
      text: () => en['mcp.tunnel.connecting'],
      tone: '',
    },
    {
      name: 'failed',
      info: { tunnel_enabled: true, tunnel_token_saved: true, tunnel: { state: 'failed', reason: 'The reason.', retrying: true } },
      text: () => 'The reason.',
      tone: 'err',
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const p = await openMcp(row.info);
      const line = await state(p);
      assert.equal(line.text, row.text());
      assert.equal(line.className.includes(' ok'), row.tone === 'ok');
      assert.equal(line.className.includes(' err'), row.tone === 'err');
      assert.deepEqual(mcpErrors(p), []);
      await p.close();
    });
  }

  test('without a token the switch is disabled and the clients field hidden', async () => {
    const p = await openMcp({});
    assert.equal(await p.page.isDisabled('#mcpSwitch'), true);
    assert.equal(await p.page.textContent('#mcpSwitch'), en['mcp.public.start']);
    assert.equal(await p.page.locator('#mcpClients').count(), 0);
    assert.equal(await p.page.locator('#ngrokRemove').count(), 0);
    await p.close();
  });

  test('the switch sends the opposite and draws again', async () => {
    const p = await openMcp({ tunnel_token_saved: true });
    const loads = (await callsOf(p, 'mcp_info')).length;
    await p.answer('set_mcp_tunnel', null);
    await p.page.click('#mcpSwitch');
    await waitCalls(p, 'set_mcp_tunnel', 1);
    await waitCalls(p, 'mcp_info', loads + 1);
    assert.deepEqual((await callsOf(p, 'set_mcp_tunnel'))[0].args, { on: true });
    await p.close();
  });

  test('a refused switch only warns and draws again', async () => {
    const p = await openMcp({ tunnel_enabled: true, tunnel_token_saved: true });
    assert.equal(await p.page.textContent('#mcpSwitch'), en['mcp.public.stop']);
    const loads = (await callsOf(p, 'mcp_info')).length;
    await p.fail('set_mcp_tunnel', 'no');
    await p.page.click('#mcpSwitch');
    await waitCalls(p, 'mcp_info', loads + 1);
    assert.deepEqual((await callsOf(p, 'set_mcp_tunnel'))[0].args, { on: false });
    assert.ok(p.consoleMessages.some((m) => m.type === 'warning' && m.text.includes('set_mcp_tunnel')));
    await p.close();
  });
});

describe('authtoken', () => {
  test('a refused token shows the reason and stays typed', async () => {
    const p = await openMcp({});
    const refusal = 'That does not look like an ngrok authtoken.';
    await p.fail('set_ngrok_token', refusal);
    await p.page.fill('#ngrokToken', ' short ');
    await p.page.click('#ngrokSave');
    await p.page.waitForSelector('#ngrokMsg.err');
    assert.equal(await p.page.textContent('#ngrokMsg'), refusal);
    assert.equal(await p.page.inputValue('#ngrokToken'), ' short ');
    assert.deepEqual((await callsOf(p, 'set_ngrok_token'))[0].args, { token: ' short ' });
    await p.close();
  });

  test('a token saved with Enter draws the block again', async () => {
    const p = await openMcp({});
    assert.equal(await p.page.getAttribute('#ngrokToken', 'placeholder'), en['mcp.ngrok.placeholder.none']);
    await p.answer('set_ngrok_token', null);
    await p.answer('mcp_info', { ...INFO, tunnel_token_saved: true });
    await p.page.fill('#ngrokToken', '2abcdefghijklmnopqrstuvwxyz');
    await p.page.press('#ngrokToken', 'Enter');
    await p.page.waitForSelector('#ngrokRemove');
    assert.deepEqual((await callsOf(p, 'set_ngrok_token')).map((c) => c.args), [{ token: '2abcdefghijklmnopqrstuvwxyz' }]);
    assert.equal(await p.page.inputValue('#ngrokToken'), '');
    assert.equal(await p.page.getAttribute('#ngrokToken', 'placeholder'), en['mcp.ngrok.placeholder.saved']);
    assert.equal(await p.page.isDisabled('#mcpSwitch'), false);
    await p.close();
  });

  test('removing asks first', async () => {
    const p = await openMcp({ tunnel_token_saved: true });
    await p.answer('clear_ngrok_token', null);
    await p.page.click('#ngrokRemove');
    await p.page.waitForSelector('#askDlg[open]');
    assert.equal(await p.page.textContent('#askTitle'), en['confirm.token.title']);
    await p.page.click('#askOk');
    await waitCalls(p, 'clear_ngrok_token', 1);
    await p.close();
  });

  test('a state change does not redraw over a token being typed', async () => {
    const p = await openMcp({ tunnel_token_saved: true });
    await p.page.fill('#ngrokToken', 'half typed');
    const loads = (await callsOf(p, 'mcp_info')).length;
    await p.emit('mcp-tunnel-changed', null);
    await settle(p);
    assert.equal((await callsOf(p, 'mcp_info')).length, loads);
    assert.equal(await p.page.inputValue('#ngrokToken'), 'half typed');
    // An empty input does not hold the redraw back.
    await p.page.fill('#ngrokToken', '');
    await p.emit('mcp-tunnel-changed', null);
    await waitCalls(p, 'mcp_info', loads + 1);
    await p.close();
  });
});

describe('address', () => {
  test('the address shows while online, with the warning when it changed', async () => {
    const p = await openMcp({
      tunnel_enabled: true,
      tunnel_token_saved: true,
      tunnel: { state: 'online', url: 'https://a.ngrok.app' },
      tunnel_url: 'https://a.ngrok.app/mcp',
      tunnel_address_changed: true,
    });
    assert.equal(await p.page.textContent('#mcpAddress'), 'https://a.ngrok.app/mcp');
    assert.equal(await p.page.textContent('#mcpChanged'), en['mcp.ngrok.address_changed']);
    const copy = p.page.locator('#mcpBox button', { hasText: en['mcp.ngrok.copy_address'] });
    assert.equal(await copy.count(), 1);
    await p.close();
  });

  test('no address without a tunnel online', async () => {
    const p = await openMcp({ tunnel_enabled: true, tunnel_token_saved: true, tunnel: { state: 'connecting' } });
    assert.equal(await p.page.locator('#mcpAddress').count(), 0);
    assert.equal(await p.page.locator('#mcpChanged').count(), 0);
    await p.close();
  });
});

describe('clients', () => {
  test('the loopback server and one client: no removal of all', async () => {
    const p = await openMcp({ public_url: 'http://127.0.0.1:8765/mcp' }, [GPT]);
    const text = await p.page.textContent('#mcpClients');
    assert.ok(text.includes(fill(en['mcp.clients.serving'], { url: 'http://127.0.0.1:8765/mcp' })));
    assert.ok(text.includes('ChatGPT · chatgpt.com'));
    assert.ok(text.includes(fill(en['mcp.clients.allowed_unused'], { when: '10 Mar 2025' })));
    assert.equal(await p.page.locator('#mcpRemoveAll').count(), 0);
    await p.close();
  });

  // The stored times come from a file; the largest one is beyond what a date can show.
  test('times no date can show are unknown', async () => {
    const huge = 2 ** 64; // 2^64 - 1 as JSON reads it
    const p = await openMcp({}, [
      { ...CLAUDE, approved: huge, last_used: huge },
      { ...GPT, id: 'c3', approved: huge },
    ]);
    const text = await p.page.textContent('#mcpClients');
    const unknown = en['mcp.clients.unknown_time'];
    assert.ok(text.includes(fill(en['mcp.clients.allowed_used'], { when: unknown, last: unknown })));
    assert.ok(text.includes(fill(en['mcp.clients.allowed_unused'], { when: unknown })));
    assert.ok(!text.includes('Invalid Date'));
    assert.deepEqual(mcpErrors(p), []);
    await p.close();
  });

  test('a server that cannot serve says why', async () => {
    const p = await openMcp({ public_error: 'port 80 is not available on this PC: in use' });
    const text = await p.page.textContent('#mcpClients');
    assert.ok(text.includes(fill(en['mcp.clients.not_serving'], { error: 'port 80 is not available on this PC: in use' })));
    assert.ok(text.includes(en['mcp.clients.none']));
    await p.close();
  });

  test('removing one client and all of them', async () => {
    const p = await openMcp({}, [CLAUDE, GPT]);
    const text = await p.page.textContent('#mcpClients');
    assert.ok(text.includes(fill(en['mcp.clients.allowed_used'], { when: '10 Mar 2025', last: '12 Mar 2025' })));
    await p.answer('mcp_remove_client', []);
    await p.page.click('.mcp-client[data-id="c1"] button');
    await p.page.waitForSelector('#askDlg[open]');
    assert.equal(await p.page.textContent('#askTitle'), fill(en['confirm.client.title'], { name: 'Claude' }));
    await p.page.click('#askOk');
    await waitCalls(p, 'mcp_remove_client', 1);
    await p.page.waitForFunction(() => !document.getElementById('askDlg').open);
    await p.page.click('#mcpRemoveAll');
    await p.page.waitForSelector('#askDlg[open]');
    assert.equal(await p.page.textContent('#askTitle'), fill(en['confirm.clients.title'], { n: 2 }));
    await p.page.click('#askOk');
    await waitCalls(p, 'mcp_remove_client', 2);
    const calls = await callsOf(p, 'mcp_remove_client');
    assert.deepEqual(calls.map((c) => c.args), [{ id: 'c1' }, { id: null }]);
    assert.deepEqual(mcpErrors(p), []);
    await p.close();
  });

  test('a refused removal is said on the page until a removal works', async () => {
    const refusal = 'mcp-oauth.json could not be written, so a restart of Mirvel would give this access back. Try again.';
    const p = await openMcp({}, [CLAUDE]);
    // The core has dropped the client even so: the reloaded list is empty.
    await p.answer('mcp_clients', []);
    await p.fail('mcp_remove_client', refusal);
    await p.page.click('.mcp-client[data-id="c1"] button');
    await p.page.click('#askOk');
    await p.page.waitForSelector('#mcpRemoveError');
    assert.equal(await p.page.textContent('#mcpRemoveError'), refusal);
    assert.ok((await p.page.textContent('#mcpClients')).includes(en['mcp.clients.none']));
    await p.answer('mcp_clients', [GPT]);
    await p.page.evaluate(() => loadMcp());
    await p.page.waitForSelector('.mcp-client[data-id="c2"]');
    assert.equal(await p.page.textContent('#mcpRemoveError'), refusal);
    await p.answer('mcp_remove_client', []);
    await p.page.click('.mcp-client[data-id="c2"] button');
    await p.page.click('#askOk');
    await p.page.waitForFunction(() => !document.getElementById('mcpRemoveError'));
    assert.deepEqual(mcpErrors(p), []);
    await p.close();
  });

  test('a failed client list still draws the block', async () => {
    const p = await openMcp({}, [], { mcp_clients: 'broken' });
    assert.equal(await p.page.locator('#mcpSwitch').count(), 1);
    await p.close();
  });
});
