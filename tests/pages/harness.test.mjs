// The harness itself: the fake bridge behaves as the shell's bridge does, the fake clock
// holds time still, and the three pages of the asset table load in it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';

let h;

before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

describe('fake bridge', () => {
  test('records calls, answers as scripted and rejects with plain texts', async () => {
    const p = await h.open('i18n-test.html', {
      answers: { list_projects: { projects: [], total: 0 } },
      failures: { delete_entry: 'That entry no longer exists.' },
    });
    const r = await p.page.evaluate(async () => {
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      return {
        answered: await outcome(mirvel.invoke('list_projects')),
        failed: await outcome(mirvel.invoke('delete_entry', { id: 3 })),
        unknown: await outcome(mirvel.invoke('no_such_command', { x: 1 })),
      };
    });
    assert.deepEqual(r, {
      answered: { value: { projects: [], total: 0 } },
      failed: { error: 'That entry no longer exists.' },
      unknown: { error: 'Command no_such_command not found' },
    });
    assert.deepEqual(await p.calls(), [
      { name: 'list_projects', args: {} },
      { name: 'delete_entry', args: { id: 3 } },
      { name: 'no_such_command', args: { x: 1 } },
    ]);
    await p.close();
  });

  test('held calls wait for their release; events reach listeners until unlisten', async () => {
    const p = await h.open('i18n-test.html', { answers: { get_status: { ok: true } } });
    await p.page.evaluate(async () => {
      window.got = [];
      window.stop = await mirvel.listen('entries-changed', (e) => got.push([e.event, e.payload]));
      __bridge.hold('get_status');
      window.pending = mirvel.invoke('get_status').then((v) => { window.settled = v; });
    });
    assert.equal(await p.page.evaluate(() => window.settled), undefined);
    assert.equal(await p.page.evaluate(() => __bridge.release('get_status')), 1);
    await p.page.evaluate(() => window.pending);
    assert.deepEqual(await p.page.evaluate(() => window.settled), { ok: true });

    await p.emit('entries-changed');
    await p.emit('entries-changed', { n: 1 });
    await p.page.evaluate(() => window.stop());
    await p.emit('entries-changed', 2);
    assert.deepEqual(await p.page.evaluate(() => window.got), [
      ['entries-changed', null],
      ['entries-changed', { n: 1 }],
    ]);
    await p.close();
  });

  test('the fake clock moves only when told', async () => {
    const p = await h.open('i18n-test.html');
    await p.page.evaluate(() => {
      window.fired = [];
      setTimeout(() => fired.push(40), 40);
      setTimeout(() => fired.push(1000), 1000);
    });
    assert.deepEqual(await p.page.evaluate(() => window.fired), []);
    await p.page.clock.runFor(39);
    assert.deepEqual(await p.page.evaluate(() => window.fired), []);
    await p.page.clock.runFor(1);
    assert.deepEqual(await p.page.evaluate(() => window.fired), [40]);
    await p.page.clock.runFor(960);
    assert.deepEqual(await p.page.evaluate(() => window.fired), [40, 1000]);
    assert.equal(await p.page.evaluate(() => new Date().toISOString()), '2025-03-14T07:30:01.000Z');
    await p.close();
  });
});

describe('pages of the asset table', () => {
  for (const page of ['index.html', 'overlay.html', 'approve.html']) {
    test(`${page} loads and fills its texts`, async () => {
      const p = await h.open(page, { answers: { get_settings: { ui_language: 'el' } } });
      await p.page.waitForFunction(() => document.documentElement.classList.contains('i18n-ready'));
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'el');
      assert.deepEqual(p.pageErrors, []);
      await p.close();
    });
  }

  test('paths without an entry are not found', async () => {
    const response = await fetch(`${h.origin}/i18n/fr.json`);
    assert.equal(response.status, 404);
    assert.equal((await fetch(`${h.origin}/icons/32x32.png`)).status, process.env.MIRVEL_ASSETS_DIR ? 404 : 200);
  });
});
