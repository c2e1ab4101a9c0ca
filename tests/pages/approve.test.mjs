// The approval page in Chromium with the fake bridge and clock: the sign-in it names, the
// code to compare with the browser's with the warning under it, and where the sign-in came
// from, the delay before Allow, client texts shown as text, the answers it sends, and how it
// closes itself when the sign-in ends elsewhere.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assetText, startHarness } from './harness.mjs';

let h;
let en;

before(async () => {
  h = await startHarness();
  en = JSON.parse(assetText(h.table, '/i18n/en.json'));
});
after(async () => {
  await h?.close();
});

const SIGN_IN = {
  id: 'a'.repeat(64),
  client_name: 'Claude',
  redirect_host: 'localhost:33418',
  code: 'KXTMPR',
  public_address: false,
};

async function approvePage(pending, extra = {}) {
  const p = await h.open('approve.html', {
    answers: { get_settings: { ui_language: 'en' }, mcp_pending_approval: pending, mcp_decide: null },
    ...extra,
  });
  await p.page.waitForFunction(() => document.documentElement.classList.contains('i18n-ready'));
  return p;
}

async function settle(p) {
  await p.page.evaluate(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function callsNamed(p, name) {
  return (await p.calls()).filter((c) => c.name === name).map((c) => c.args);
}

const text = (p, selector) => p.page.locator(selector).evaluate((el) => el.textContent);
const allowDisabled = (p) => p.page.locator('#allow').evaluate((el) => el.disabled);

describe('approval page', () => {
  test('names the client and its host; Allow is enabled only after 800 ms', async () => {
    const p = await approvePage(SIGN_IN);
    await p.page.waitForFunction(() => document.getElementById('title').textContent.includes('Claude'));
    assert.equal(await text(p, '#title'), en['approve.title'].replace('{client}', 'Claude'));
    assert.equal(await text(p, '#hostLine'), en['approve.returns'].replace('{host}', 'localhost:33418'));
    assert.equal(await text(p, '#hostLine b'), 'localhost:33418');
    assert.equal(await text(p, '.code-box span'), en['approve.code']);
    assert.equal(await text(p, '#code'), 'KXTMPR');
    assert.equal(await p.page.locator('#publicLine').isVisible(), false);
    assert.equal(await text(p, '#allow'), en['approve.allow']);
    assert.equal(await text(p, '#deny'), en['approve.deny']);
    assert.equal(await allowDisabled(p), true);
    await p.page.clock.runFor(799);
    await settle(p);
    assert.equal(await allowDisabled(p), true);
    await p.page.clock.runFor(1);
    await settle(p);
    assert.equal(await allowDisabled(p), false);

    await p.page.click('#allow');
    await settle(p);
    assert.deepEqual(await callsNamed(p, 'mcp_decide'), [{ id: SIGN_IN.id, allow: true }]);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test('under the code a line in the danger colour says what a code no browser shows means', async () => {
    for (const [scheme, colour] of [['light', 'rgb(198, 40, 40)'], ['dark', 'rgb(255, 138, 128)']]) {
      const p = await approvePage(SIGN_IN);
      await p.page.emulateMedia({ colorScheme: scheme });
      await p.page.waitForFunction(() => document.getElementById('code').textContent === 'KXTMPR');
      assert.equal(await text(p, '#othersLine'), en['approve.code.others']);
      assert.equal(await p.page.locator('#othersLine').isVisible(), true);
      const placed = await p.page.evaluate(() => ({
        after: document.getElementById('othersLine').previousElementSibling.className,
        colour: getComputedStyle(document.getElementById('othersLine')).color,
        text: getComputedStyle(document.body).color,
      }));
      assert.equal(placed.after, 'code-box');
      assert.equal(placed.colour, colour, scheme);
      assert.notEqual(placed.colour, placed.text);
      await p.close();
    }
  });

  test('before the first answer it shows the unknown title and an ellipsis as host', async () => {
    const p = await h.open('approve.html', {
      answers: { get_settings: { ui_language: 'en' }, mcp_decide: null },
    });
    await p.page.evaluate(() => window.__bridge.hold('mcp_pending_approval'));
    await p.page.waitForFunction(() => document.documentElement.classList.contains('i18n-ready'));
    await settle(p);
    assert.equal(await text(p, '#title'), en['approve.title.unknown']);
    assert.equal(await text(p, '#hostLine'), en['approve.returns'].replace('{host}', '\u2026'));
    assert.equal(await text(p, '#code'), '\u2026');
    assert.equal(await p.page.locator('#publicLine').isVisible(), false);
    await p.close();
  });

  test('a sign-in through the public address says so', async () => {
    const p = await approvePage({ ...SIGN_IN, public_address: true });
    await p.page.waitForFunction(() => document.getElementById('code').textContent === 'KXTMPR');
    assert.equal(await p.page.locator('#publicLine').isVisible(), true);
    assert.equal(await text(p, '#publicLine'), en['approve.public']);
    await p.close();
  });

  test('Deny answers at once, before Allow is enabled', async () => {
    const p = await approvePage(SIGN_IN);
    await p.page.waitForFunction(() => document.getElementById('title').textContent.includes('Claude'));
    assert.equal(await allowDisabled(p), true);
    await p.page.click('#deny');
    await settle(p);
    assert.deepEqual(await callsNamed(p, 'mcp_decide'), [{ id: SIGN_IN.id, allow: false }]);
    await p.close();
  });

  test('markup in a client name, host or code is shown as typed', async () => {
    const name = '<img src=x onerror="window.__owned=1"><b>Evil</b> & co';
    const host = '<i>host</i>:1';
    const code = '<u>KX</u>';
    const p = await approvePage({ ...SIGN_IN, client_name: name, redirect_host: host, code });
    await p.page.waitForFunction(() => document.getElementById('title').textContent.includes('Evil'));
    assert.equal(await text(p, '#title'), en['approve.title'].replace('{client}', name));
    assert.equal(await text(p, '#hostLine b'), host);
    assert.equal(await text(p, '#code'), code);
    assert.equal(await p.page.locator('#title *').count(), 0);
    assert.equal(await p.page.locator('#hostLine i, #hostLine img, #code *').count(), 0);
    assert.equal(await p.page.evaluate(() => window.__owned), undefined);
    await p.close();
  });

  test('a sign-in already answered closes the window through the core', async () => {
    const p = await approvePage(null);
    await p.page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === 'mcp_decide'));
    assert.deepEqual(await callsNamed(p, 'mcp_decide'), [{ id: '', allow: false }]);
    assert.equal(await text(p, '#title'), en['approve.title.unknown']);
    // No further checks.
    await p.page.clock.runFor(5000);
    await settle(p);
    assert.equal((await callsNamed(p, 'mcp_pending_approval')).length, 1);
    await p.close();
  });

  test('checks every second; an ended, replaced or failing check denies its own id', async () => {
    for (const ending of [null, { ...SIGN_IN, id: 'b'.repeat(64) }, 'fail']) {
      const p = await approvePage(SIGN_IN);
      await p.page.waitForFunction(() => document.getElementById('title').textContent.includes('Claude'));
      await p.page.clock.runFor(1000);
      await settle(p);
      assert.equal((await callsNamed(p, 'mcp_pending_approval')).length, 2);
      assert.deepEqual(await callsNamed(p, 'mcp_decide'), []);
      if (ending === 'fail') await p.fail('mcp_pending_approval', 'the core is gone');
      else await p.answer('mcp_pending_approval', ending);
      await p.page.clock.runFor(1000);
      await settle(p);
      assert.deepEqual(await callsNamed(p, 'mcp_decide'), [{ id: SIGN_IN.id, allow: false }],
        JSON.stringify(ending));
      await p.page.clock.runFor(3000);
      await settle(p);
      assert.equal((await callsNamed(p, 'mcp_pending_approval')).length, 3);
      if (ending === 'fail') {
        assert.ok(p.consoleMessages.some((m) => m.type === 'warning' && m.text.includes('mcp_pending_approval')));
      }
      await p.close();
    }
  });

  test('a failed answer keeps the sign-in on screen', async () => {
    const p = await approvePage(SIGN_IN, { failures: { mcp_decide: 'busy' } });
    await p.page.waitForFunction(() => document.getElementById('title').textContent.includes('Claude'));
    await p.page.click('#deny');
    await settle(p);
    await p.page.clock.runFor(1000);
    await settle(p);
    assert.equal(await text(p, '#title'), en['approve.title'].replace('{client}', 'Claude'));
    assert.equal((await callsNamed(p, 'mcp_pending_approval')).length, 2);
    await p.close();
  });
});
