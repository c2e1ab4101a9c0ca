// The Updates, Your data and Feedback panels of the settings overview and the update banner.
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

const IDLE = { enabled: true, current: '0.1.7', available: null, phase: 'idle', checked: null, failure: null, verified: false };
const CHECKED = Math.floor(new Date('2025-03-14T09:30:00+02:00').getTime() / 1000);

function info(changes) {
  return { ...IDLE, ...changes };
}

function fill(key, vars = {}) {
  return Object.entries(vars).reduce((text, [name, value]) => text.replace(`{${name}}`, value), en[key]);
}

async function openOverview(options = {}) {
  const p = await openSettings(h, options);
  await p.page.waitForSelector('#updateBox');
  await settle(p);
  return p;
}

async function shown(p) {
  return p.page.evaluate(() => ({
    state: document.getElementById('updState').hidden ? null : document.getElementById('updState').textContent,
    bad: document.getElementById('updState').classList.contains('bad'),
    version: document.getElementById('updVersion').textContent,
    check: document.getElementById('updCheck').hidden ? 'hidden' : document.getElementById('updCheck').disabled ? 'disabled' : 'on',
    install: document.getElementById('updInstall').hidden ? 'hidden' : document.getElementById('updInstall').disabled ? 'disabled' : 'on',
    banner: document.getElementById('updBanner').hidden ? null : document.getElementById('updBanner').textContent,
    links: Array.from(document.querySelectorAll('#updBanner a')).map((a) => a.textContent),
  }));
}

describe('update state', () => {
  test('the sentence comes from the first row that holds', async () => {
    const p = await openOverview();
    const cases = [
      [{ enabled: false, phase: 'checking' }, en['update.state.dev'], false],
      [{ phase: 'checking', failure: 'signature' }, en['update.state.checking'], false],
      [{ phase: 'downloading', available: '0.1.8', failure: 'install' }, fill('update.state.downloading', { version: '0.1.8' }), false],
      [{ failure: 'signature', available: '0.1.8', verified: true }, en['update.err.signature'], true],
      [{ failure: 'install', available: '0.1.8' }, en['update.err.install'], true],
      [{ verified: true, available: '0.1.8' }, fill('update.state.verified', { version: '0.1.8' }), false],
      [{ available: '0.1.8', failure: 'check' }, fill('update.state.available', { version: '0.1.8' }), false],
      [{ failure: 'check', checked: CHECKED }, en['update.err.check'], true],
      [{}, null, false],
    ];
    for (const [changes, text, bad] of cases) {
      await p.emit('update-changed', info(changes));
      const s = await shown(p);
      assert.equal(s.state, text, JSON.stringify(changes));
      assert.equal(s.bad, bad, JSON.stringify(changes));
    }
    await p.emit('update-changed', info({ checked: CHECKED }));
    const s = await shown(p);
    assert.match(s.state, /^You have the latest version\. Last checked .*14.*Mar.*09:30\.$/);
    assert.equal(s.version, 'Mirvel 0.1.7');
  });

  test('buttons follow enabled, available and the phase', async () => {
    const p = await openOverview();
    assert.deepEqual(await shown(p), {
      state: null, bad: false, version: 'Mirvel 0.1.7', check: 'on', install: 'hidden', banner: null, links: [],
    });
    await p.emit('update-changed', info({ enabled: false }));
    assert.equal((await shown(p)).check, 'hidden');
    await p.emit('update-changed', info({ available: '0.1.8', phase: 'downloading' }));
    const s = await shown(p);
    assert.equal(s.check, 'disabled');
    assert.equal(s.install, 'disabled');

    // Check answers the state after the check.
    await p.emit('update-changed', info({}));
    await p.answer('update_check', info({ available: '0.1.8', checked: CHECKED }));
    await p.page.click('#updCheck');
    await waitCalls(p, 'update_check', 1);
    await settle(p);
    assert.equal((await shown(p)).install, 'on');
  });
});

describe('banner', () => {
  test('shown exactly while a version is available, with the link the state allows', async () => {
    const p = await openOverview();
    await p.emit('update-changed', info({ checked: CHECKED }));
    assert.equal((await shown(p)).banner, null);

    await p.emit('update-changed', info({ available: '0.1.8' }));
    let s = await shown(p);
    assert.equal(s.banner, fill('update.banner', { version: '0.1.8', link: en['update.install'] }));
    assert.deepEqual(s.links, [en['update.install']]);

    for (const changes of [{ phase: 'checking' }, { phase: 'downloading' }, { verified: true }]) {
      await p.emit('update-changed', info({ available: '0.1.8', ...changes }));
      s = await shown(p);
      assert.deepEqual(s.links, [], JSON.stringify(changes));
      assert.equal(s.banner, s.state, JSON.stringify(changes));
    }

    await p.emit('update-changed', info({ available: '0.1.8', failure: 'install' }));
    s = await shown(p);
    assert.equal(s.banner, `${en['update.err.install']} ${en['update.retry']}`);
    await p.answer('update_install', info({ available: '0.1.8', phase: 'downloading' }));
    await p.page.click('#updBanner a');
    await waitCalls(p, 'update_install', 1);
    await settle(p);
    assert.equal((await shown(p)).banner, fill('update.state.downloading', { version: '0.1.8' }));
    // While it downloads, the Install button does nothing.
    await p.page.evaluate(() => installUpdate());
    await settle(p);
    assert.equal((await callsOf(p, 'update_install')).length, 1);

    // The banner is the page's: it shows on the other tabs too.
    await p.page.evaluate(() => showTab('dashboard'));
    assert.equal(await p.page.isVisible('#updBanner'), true);
  });

  test('a state that arrives before the text is drawn once the text is there', async () => {
    const p = await openOverview({ answers: { update_info: info({ available: '0.2.0' }) } });
    assert.equal((await shown(p)).banner, fill('update.banner', { version: '0.2.0', link: en['update.install'] }));
  });
});

describe('your data', () => {
  test('fmtBytes', async () => {
    const p = await openOverview();
    const got = await p.page.evaluate(() => [0, 900, 1023, 1024, 2048, 1048575, 1048576, 12345678].map(fmtBytes));
    assert.deepEqual(got, ['0 B', '900 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '11.8 MB']);
  });

  test('an export names the file, the count and the size', async () => {
    const p = await openOverview({
      answers: {
        export_data: { path: '/home/u/Downloads/voice-export-2025-03-14.zip', file_name: 'voice-export-2025-03-14.zip', transcripts: 1, summaries: 0, bytes: 12345678 },
      },
    });
    await p.page.click('#exportBtn');
    await waitCalls(p, 'export_data', 1);
    await settle(p);
    assert.equal(
      await p.page.textContent('#exportMsg'),
      fill('data.exported.one', { file: 'voice-export-2025-03-14.zip', n: '1', size: '11.8 MB' })
    );
    assert.equal(await p.page.isDisabled('#importBtn'), false);
    assert.equal(await p.page.textContent('#exportBtn'), en['data.export']);
  });

  test('the import asks first; cancelling the chooser or the question leaves no trace', async () => {
    const p = await openOverview({ answers: { pick_import_file: null } });
    const idle = () =>
      p.page.evaluate(() => ({
        message: document.getElementById('exportMsg').hidden,
        export: document.getElementById('exportBtn').disabled,
        import: document.getElementById('importBtn').disabled,
      }));

    await p.page.click('#importBtn');
    await waitCalls(p, 'pick_import_file', 1);
    await settle(p);
    assert.equal(await p.page.isVisible('#askDlg'), false);
    assert.deepEqual(await idle(), { message: true, export: false, import: false });

    await p.answer('pick_import_file', '/tmp/voice-export.zip');
    await p.page.click('#importBtn');
    await p.page.waitForSelector('#askDlg[open]');
    assert.equal(await p.page.textContent('#askTitle'), en['data.import.confirm.title']);
    assert.equal(await p.page.textContent('#askText'), en['data.import.confirm.text']);
    assert.equal(await p.page.textContent('#askOk'), en['data.import.action']);
    assert.equal(await p.page.evaluate(() => document.getElementById('askOk').classList.contains('primary')), true);
    assert.deepEqual(await idle(), { message: true, export: true, import: true });
    await p.page.click('#askCancel');
    await settle(p);
    assert.equal((await callsOf(p, 'import_data')).length, 0);
    assert.deepEqual(await idle(), { message: true, export: false, import: false });

    await p.answer('import_data', { entries_added: 0, duplicates: 12, projects_created: 1, summaries_added: 2, backup: '/d/b.db' });
    await p.page.click('#importBtn');
    await p.page.waitForSelector('#askDlg[open]');
    await p.page.click('#askOk');
    await waitCalls(p, 'import_data', 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'import_data'))[0].args, { path: '/tmp/voice-export.zip' });
    assert.equal(
      await p.page.textContent('#exportMsg'),
      fill('data.imported_dupes', { transcripts: '0 transcripts', dupes: '12', projects: '1 new project', summaries: '2 summaries' })
    );

    await p.fail('import_data', 'This file is not a Mirvel export.');
    await p.page.click('#importBtn');
    await p.page.waitForSelector('#askDlg[open]');
    await p.page.click('#askOk');
    await waitCalls(p, 'import_data', 2);
    await settle(p);
    assert.equal(await p.page.textContent('#exportMsg'), 'This file is not a Mirvel export.');
    assert.deepEqual(await idle(), { message: false, export: false, import: false });
  });
});

describe('feedback', () => {
  test('Send needs a message; a sent one empties the field, a failed one keeps it', async () => {
    const p = await openOverview({ answers: { send_feedback: null } });
    assert.equal(await p.page.isDisabled('#fbSend'), true);
    await p.page.fill('#fbText', '   \n ');
    assert.equal(await p.page.isDisabled('#fbSend'), true);
    await p.page.fill('#fbText', ' It works. ');
    await p.page.fill('#fbEmail', ' me@example.org ');
    assert.equal(await p.page.isDisabled('#fbSend'), false);
    await p.page.click('#fbSend');
    await waitCalls(p, 'send_feedback', 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'send_feedback'))[0].args, {
      message: ' It works. ', email: ' me@example.org ', reasons: [], source: 'settings',
    });
    assert.equal(await p.page.inputValue('#fbText'), '');
    assert.equal(await p.page.inputValue('#fbEmail'), ' me@example.org ');
    assert.equal(await p.page.textContent('#fbMsg'), en['feedback.thanks']);
    assert.equal(await p.page.isDisabled('#fbSend'), true);

    await p.fail('send_feedback', en['feedback.err.unreachable']);
    await p.page.fill('#fbText', 'Again');
    await p.page.click('#fbSend');
    await waitCalls(p, 'send_feedback', 2);
    await settle(p);
    assert.equal(await p.page.inputValue('#fbText'), 'Again');
    assert.equal(await p.page.textContent('#fbMsg'), en['feedback.err.unreachable']);
    assert.equal(await p.page.evaluate(() => document.getElementById('fbMsg').classList.contains('bad')), true);
    assert.equal(await p.page.isDisabled('#fbSend'), false);
  });
});
