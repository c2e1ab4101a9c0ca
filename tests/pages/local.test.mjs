// The local transcription panel of the Settings tab and the first-run question.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assetText } from './harness.mjs';
import {
  LOCAL_INFO,
  answers,
  callsOf,
  openMain,
  openSettings,
  ownErrors,
  settle,
  startHarness,
  waitCalls,
} from './settings-fixtures.mjs';

let h;
let en;

before(async () => {
  h = await startHarness();
  en = JSON.parse(assetText(h.table, '/i18n/en.json'));
});
after(async () => {
  await h?.close();
});

const CARD = 'NVIDIA GeForce RTX 4060';

function info(changes) {
  return { ...LOCAL_INFO, ...changes };
}

function fill(key, vars) {
  return Object.entries(vars).reduce((text, [name, value]) => text.replace(`{${name}}`, value), en[key]);
}

async function openLocal(localInfo, options = {}) {
  const p = await openSettings(h, { ...options, answers: { local_info: localInfo, ...(options.answers || {}) } });
  await p.page.click('.navrow[data-page="ai"]');
  await p.page.waitForSelector('#localBox .field');
  return p;
}

function lines(p) {
  return p.page.$$eval('#localBox .local-line', (els) =>
    els.map((l) => ({
      text: (l.querySelector('.help') || { textContent: '' }).textContent,
      control: (l.querySelector('button, b') || { textContent: '' }).textContent,
    }))
  );
}

function buttonNamed(p, text) {
  return p.page.locator('#localBox button', { hasText: text });
}

describe('panel', () => {
  test('off, without a graphics card: the warning, a Turn on button, the stt model field shown', async () => {
    const p = await openLocal(info({}));
    assert.equal(await p.page.textContent('#localBox .local-warning'), fill('local.warning', { secs: 14 }));
    assert.equal(
      await p.page.textContent('#localBox .field .help'),
      fill('local.help', { size: '1.6 GB' })
    );
    assert.deepEqual(await lines(p), [{ text: '', control: en['local.turn_on'] }]);
    assert.equal(await p.page.isVisible('#sttField'), true);
    assert.equal(await p.page.isVisible('#localProviderNote'), false);

    await p.answer('set_local_stt', info({ answer: true, model: { state: 'downloading', done: 0, total: 1_624_555_275 } }));
    await buttonNamed(p, en['local.turn_on']).click();
    await waitCalls(p, 'set_local_stt', 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'set_local_stt'))[0].args, { on: true });
    assert.equal(await p.page.isVisible('#sttField'), false);
    assert.equal(await p.page.isVisible('#localProviderNote'), true);
    // Only the full model is offered; the smaller one says why it is not.
    const shown = await lines(p);
    assert.deepEqual(shown[1], { text: fill('local.model.q3k.text', { size: '368 MB' }), control: '' });
    assert.deepEqual(shown[2], {
      text: fill('local.model.turbo.text', { size: '1.6 GB' }) + ' ' + fill('local.model.turbo.slow', { secs: 14 }),
      control: en['local.model.in_use'],
    });
    assert.deepEqual(shown[3], {
      text: fill('local.model.downloading', { percent: 0, size: '1.6 GB' }),
      control: en['common.cancel'],
    });
    assert.equal(await buttonNamed(p, en['local.model.use.download']).count(), 0);
    assert.equal(await buttonNamed(p, en['local.model.use']).count(), 0);
    // The action reloads the status (the no-key banner depends on it).
    assert.ok((await callsOf(p, 'get_status')).length >= 2);
    assert.deepEqual(ownErrors(p), []);
    await p.close();
  });

  test('download progress rewrites only the text; the buttons stay the same elements', async () => {
    const downloading = (done) =>
      info({ answer: true, card: CARD, model: { state: 'downloading', done, total: 1000 }, model_bytes: 1000 });
    const p = await openLocal(downloading(100));
    const cancel = buttonNamed(p, en['common.cancel']);
    await cancel.evaluate((b) => { b.dataset.mark = 'first'; });
    await p.page.locator('#localBox button', { hasText: en['local.gpu.get'] }).evaluate((b) => { b.dataset.mark = 'gpu'; });

    await p.answer('local_info', downloading(555));
    await p.emit('local-changed');
    await p.page.waitForFunction(() => document.getElementById('localModelText').textContent.includes('55%'));
    assert.equal(await cancel.getAttribute('data-mark'), 'first');
    assert.equal(await p.page.locator('#localBox [data-mark]').count(), 2);

    // At 100 % the file is being checked: no Cancel any more.
    await p.answer('local_info', downloading(1000));
    await p.emit('local-changed');
    await p.page.waitForFunction(() => !document.getElementById('localModelText'));
    const states = (await lines(p)).map((l) => l.text);
    assert.ok(states.includes(en['local.model.checking']));
    assert.equal(await buttonNamed(p, en['common.cancel']).count(), 0);

    // Cancel goes to the model's download.
    await p.answer('local_info', downloading(300));
    await p.emit('local-changed');
    await p.page.waitForSelector('#localModelText');
    await p.answer('local_cancel', info({ answer: true, card: CARD, model: { state: 'missing' } }));
    await buttonNamed(p, en['common.cancel']).click();
    await waitCalls(p, 'local_cancel', 1);
    assert.deepEqual((await callsOf(p, 'local_cancel'))[0].args, { what: 'model' });
    await p.close();
  });

  test('a state table row per situation, with its button', async () => {
    const cases = [
      [{ model: { state: 'failed', message: 'The download failed (503).' } }, fill('local.model.failed', { why: 'The download failed (503).' }), en['local.try_again']],
      [{ model: { state: 'missing' } }, en['local.model.missing'], en['local.download']],
      // A right-sized model file the server could not load, found damaged: downloaded again.
      [{ model: { state: 'missing' }, start_error: en['err.local.model_damaged'] }, fill('local.start_failed', { why: en['err.local.model_damaged'] }), en['local.download']],
      [{ model: { state: 'ready' }, start_error: 'Local transcription did not start' }, fill('local.start_failed', { why: 'Local transcription did not start' }), en['local.try_again']],
      [{ model: { state: 'ready' }, running: false }, en['local.starting'], en['common.cancel']],
      [{ model: { state: 'ready' }, running: true, engine: 'cuda', card: CARD }, fill('local.running.gpu', { card: CARD }), ''],
      [{ model: { state: 'ready' }, running: true }, en['local.running.cpu'], ''],
    ];
    const p = await openLocal(info({ answer: true, ...cases[0][0] }));
    for (const [changes, text, control] of cases) {
      await p.answer('local_info', info({ answer: true, ...changes }));
      await p.page.evaluate(() => reloadLocalPanel());
      const shown = await lines(p);
      assert.deepEqual(shown[3], { text, control }, JSON.stringify(changes));
    }
    await p.close();
  });

  test('graphics card lines follow the engine download and the choice', async () => {
    const base = { answer: true, card: CARD, model: { state: 'ready' }, running: true };
    const cases = [
      [{ cuda: { state: 'missing' } }, fill('local.gpu.offer', { card: CARD, size: '701 MB' }), en['local.gpu.get']],
      [{ cuda: { state: 'downloading', done: 7, total: 700 } }, fill('local.gpu.downloading', { percent: 1, size: '701 MB' }), en['common.cancel']],
      [{ cuda: { state: 'downloading', done: 700, total: 700 } }, en['local.gpu.unpacking'], ''],
      [{ cuda: { state: 'ready' }, use_gpu: true }, fill('local.gpu.on', { card: CARD }), en['local.gpu.stop']],
      [{ cuda: { state: 'ready' }, use_gpu: false }, fill('local.gpu.off', { card: CARD }), en['local.gpu.get']],
    ];
    const p = await openLocal(info({ ...base, ...cases[0][0] }));
    assert.equal(await p.page.locator('#localBox .local-warning').count(), 0);
    for (const [changes, text, control] of cases) {
      await p.answer('local_info', info({ ...base, ...changes }));
      await p.page.evaluate(() => reloadLocalPanel());
      assert.deepEqual((await lines(p))[4], { text, control }, JSON.stringify(changes));
    }
    await p.answer('set_local_gpu', info({ ...base, cuda: { state: 'ready' }, use_gpu: true }));
    await buttonNamed(p, en['local.gpu.get']).click();
    await waitCalls(p, 'set_local_gpu', 1);
    assert.deepEqual((await callsOf(p, 'set_local_gpu'))[0].args, { on: true });
    await p.close();
  });
});

describe('after a fall-back to the processor', () => {
  const fellBack = { answer: true, card: CARD, model: { state: 'ready' }, cuda: { state: 'ready' }, use_gpu: true, engine: 'cpu', cpu_fallback: true };

  test('running, one sentence names the card and offers it again; one press restarts on it', async () => {
    const p = await openLocal(info({ ...fellBack, running: true }), {
      answers: { set_local_gpu: info({ ...fellBack, running: false, engine: 'cuda', cpu_fallback: false }) },
    });
    const shown = await lines(p);
    assert.deepEqual(shown.slice(3), [{ text: fill('local.gpu.fallback', { card: CARD }), control: en['local.gpu.retry'] }]);
    const text = await p.page.textContent('#localBox');
    for (const key of ['local.running.cpu', 'local.running.gpu', 'local.gpu.stop']) {
      assert.equal(text.includes(fill(key, { card: CARD })), false, key);
    }
    assert.equal(text.includes(fill('local.gpu.on', { card: CARD })), false);

    await buttonNamed(p, en['local.gpu.retry']).click();
    await waitCalls(p, 'set_local_gpu', 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'set_local_gpu'))[0].args, { on: true });
    assert.deepEqual((await lines(p)).slice(3), [
      { text: en['local.starting'], control: en['common.cancel'] },
      { text: fill('local.gpu.on', { card: CARD }), control: en['local.gpu.stop'] },
    ]);
    assert.deepEqual(ownErrors(p), []);
    await p.close();
  });

  test('while the processor starts, or fails, the fall-back is said in the card\'s field', async () => {
    const cases = [
      [{ running: false }, en['local.starting'], en['common.cancel']],
      [{ running: false, start_error: 'Local transcription did not start' }, fill('local.start_failed', { why: 'Local transcription did not start' }), en['local.try_again']],
    ];
    const p = await openLocal(info({ ...fellBack, ...cases[0][0] }));
    for (const [changes, text, control] of cases) {
      await p.answer('local_info', info({ ...fellBack, ...changes }));
      await p.page.evaluate(() => reloadLocalPanel());
      assert.deepEqual((await lines(p)).slice(3), [
        { text, control },
        { text: fill('local.gpu.fallback', { card: CARD }), control: en['local.gpu.retry'] },
      ], JSON.stringify(changes));
    }
    await p.close();
  });
});

describe('texts', () => {
  test('a panel drawn before the dictionaries arrived is drawn again once they have', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const p = await h.open('index.html', {
      answers: answers({ local_info: info({ answer: true, model: { state: 'ready' }, running: true }) }),
      beforeLoad: (page) => page.route('**/i18n/en.json', async (route) => { await held; await route.continue(); }),
    });
    // Settings opened while the texts are still on their way (the page stays hidden
    // meanwhile, and shows what was drawn once they are in).
    await p.page.evaluate(() => { showTab('settings'); showSettingsPage('ai'); });
    await p.page.waitForSelector('#localBox .field', { state: 'attached' });
    assert.equal(await p.page.textContent('#localBox .label'), 'local.title');
    assert.equal(await p.page.evaluate(() => document.documentElement.classList.contains('i18n-ready')), false);
    release();
    await p.page.waitForFunction(() => document.documentElement.classList.contains('i18n-ready'));
    await p.page.waitForFunction((title) => document.querySelector('#localBox .label').textContent === title, en['local.title']);
    assert.equal((await lines(p))[3].text, en['local.running.cpu']);
    await p.close();
  });
});

describe('choices', () => {
  test('a server start can be cancelled', async () => {
    const starting = info({ answer: true, model: { state: 'ready' }, running: false });
    const p = await openLocal(starting, {
      answers: { local_cancel: info({ answer: true, model: { state: 'ready' }, start_error: 'stopped' }) },
    });
    await buttonNamed(p, en['common.cancel']).click();
    await waitCalls(p, 'local_cancel', 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'local_cancel'))[0].args, { what: 'model' });
    assert.deepEqual((await lines(p))[3], { text: fill('local.start_failed', { why: 'stopped' }), control: en['local.try_again'] });
    await p.close();
  });

  test('where both models can be downloaded, one not on disk is downloaded and used on click', async () => {
    const both = {
      model_id: 'turbo-q3k',
      model_bytes: 367_690_215,
      models: LOCAL_INFO.models.map((m) => ({ ...m, available: true })),
    };
    const on = info({ ...both, answer: true, model: { state: 'ready' }, running: true });
    const p = await openLocal(on, {
      answers: { set_local_model: info({ ...both, answer: true, model_id: 'turbo', model: { state: 'downloading', done: 0, total: 9 } }) },
    });
    await buttonNamed(p, en['local.model.use.download']).click();
    await waitCalls(p, 'set_local_model', 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'set_local_model'))[0].args, { model: 'turbo' });
    const shown = await lines(p);
    assert.equal(shown[1].control, en['local.model.use.download']);
    assert.equal(shown[2].control, en['local.model.in_use']);
    await p.close();
  });

  test('a switch to Greek while a download runs draws the panel in Greek', async () => {
    const el = JSON.parse(assetText(h.table, '/i18n/el.json'));
    const p = await openLocal(info({ answer: true, model: { state: 'downloading', done: 5, total: 10 } }));
    await p.answer('get_settings', { ...(await p.page.evaluate(() => settingsCurrent())), ui_language: 'el' });
    await p.emit('language-changed', 'el');
    await p.page.waitForFunction(
      (text) => document.getElementById('localModelText')?.textContent === text,
      el['local.model.downloading'].replace('{percent}', '50').replace('{size}', '1,6 GB')
    );
    assert.equal(await p.page.textContent('#localBox .label'), el['local.title']);
    assert.equal(await buttonNamed(p, el['local.turn_off']).count(), 1);
    await p.close();
  });
});

describe('turning off', () => {
  test('with files on disk it asks; Cancel keeps them and offers their removal', async () => {
    const on = info({ answer: true, model: { state: 'ready' }, running: true, disk_bytes: 1_900_000_000 });
    const off = info({ answer: false, disk_bytes: 1_900_000_000 });
    const p = await openLocal(on, { answers: { set_local_stt: off, local_remove_files: info({}) } });
    await buttonNamed(p, en['local.turn_off']).click();
    await p.page.waitForSelector('#askDlg[open]');
    assert.equal(await p.page.textContent('#askTitle'), en['local.remove.title']);
    assert.equal(await p.page.textContent('#askText'), fill('local.remove.text', { size: '1.9 GB' }));
    assert.equal(await p.page.textContent('#askOk'), en['local.remove']);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'askCancel');
    await p.page.click('#askCancel');
    await settle(p);
    assert.deepEqual((await callsOf(p, 'set_local_stt'))[0].args, { on: false });
    assert.equal((await callsOf(p, 'local_remove_files')).length, 0);
    assert.deepEqual((await lines(p))[1], { text: fill('local.files', { size: '1.9 GB' }), control: en['local.remove'] });

    // The panel's own Remove button asks nothing more.
    await buttonNamed(p, en['local.remove']).click();
    await waitCalls(p, 'local_remove_files', 1);
    await settle(p);
    assert.equal(await p.page.locator('#askDlg[open]').count(), 0);
    assert.deepEqual(await lines(p), [{ text: '', control: en['local.turn_on'] }]);
    await p.close();
  });

  test('with files on disk, confirming removes them', async () => {
    const on = info({ answer: true, model: { state: 'ready' }, running: true, disk_bytes: 400_000_000 });
    const p = await openLocal(on, {
      answers: { set_local_stt: info({ disk_bytes: 400_000_000 }), local_remove_files: info({}) },
    });
    await buttonNamed(p, en['local.turn_off']).click();
    await p.page.click('#askOk');
    await waitCalls(p, 'local_remove_files', 1);
    await p.close();
  });

  test('with nothing on disk it asks nothing', async () => {
    const on = info({ answer: true, model: { state: 'ready' }, running: true });
    const p = await openLocal(on, { answers: { set_local_stt: info({}) } });
    await buttonNamed(p, en['local.turn_off']).click();
    await waitCalls(p, 'set_local_stt', 1);
    await settle(p);
    assert.equal(await p.page.locator('#askDlg[open]').count(), 0);
    await p.close();
  });
});

describe('first-run question', () => {
  test('Esc answers "no" and the question is not asked again', async () => {
    const p = await openMain(h, {
      answers: { local_info: info({ answer: null, ask: true }), set_local_stt: info({ answer: false }) },
    });
    await p.page.waitForSelector('#askDlg[open]');
    assert.equal(await p.page.textContent('#askTitle'), en['local.ask.title']);
    assert.equal(
      await p.page.textContent('#askText'),
      fill('local.ask.text', { size: '1.6 GB' }) + '\n\n' + fill('local.warning', { secs: 14 })
    );
    assert.equal(await p.page.textContent('#askOk'), en['local.ask.yes']);
    assert.equal(await p.page.textContent('#askCancel'), en['local.ask.no']);
    assert.equal(await p.page.getAttribute('#askOk', 'class'), 'primary');

    // A "main-shown" while it is on screen does not ask a second time.
    const asked = (await callsOf(p, 'local_info')).length;
    await p.emit('main-shown');
    await settle(p);
    assert.equal((await callsOf(p, 'local_info')).length, asked);

    await p.answer('local_info', info({ answer: false, ask: false }));
    await p.page.keyboard.press('Escape');
    await waitCalls(p, 'set_local_stt', 1);
    assert.deepEqual((await callsOf(p, 'set_local_stt'))[0].args, { on: false });

    await p.emit('main-shown');
    await waitCalls(p, 'local_info', asked + 1);
    await settle(p);
    assert.equal(await p.page.locator('#askDlg[open]').count(), 0);
    assert.equal((await callsOf(p, 'set_local_stt')).length, 1);
    assert.deepEqual(ownErrors(p), []);
    await p.close();
  });

  test('"Yes" turns it on and names the graphics card', async () => {
    const p = await openMain(h, {
      answers: {
        local_info: info({ answer: null, ask: true, card: CARD }),
        set_local_stt: info({ answer: true, model: { state: 'downloading', done: 0, total: 10 } }),
      },
    });
    await p.page.waitForSelector('#askDlg[open]');
    assert.ok((await p.page.textContent('#askText')).endsWith(fill('local.ask.gpu', { card: CARD })));
    await p.page.click('#askOk');
    await waitCalls(p, 'set_local_stt', 1);
    assert.deepEqual((await callsOf(p, 'set_local_stt'))[0].args, { on: true });
    await p.close();
  });
});

describe('sizes', () => {
  test('megabytes whole, gigabytes with one decimal, in the language\'s number format', async () => {
    const p = await openMain(h);
    const r = await p.page.evaluate(async () => {
      const out = [sizeText(367_690_215), sizeText(1_624_555_275), sizeText(999_400_000), sizeText(2_000_000_000)];
      await i18n.setLang('el');
      out.push(sizeText(1_624_555_275), sizeText(1_234_000_000_0));
      return out;
    });
    assert.deepEqual(r.slice(0, 4), ['368 MB', '1.6 GB', '999 MB', '2.0 GB']);
    assert.equal(r[4], '1,6 GB');
    assert.equal(r[5], '12,3 GB');
    await p.close();
  });
});
