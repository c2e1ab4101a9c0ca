// The main page's frame: start-up, tabs, the hint line, the coalesced reload after change
// events, the floating menu, the question dialog and the shared text helpers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assetText, startHarness } from './harness.mjs';
import { assertNoErrors, makeEntries, openLogbook, openMain, settle } from './main-fixture.mjs';

let h;
let en;

before(async () => {
  h = await startHarness();
  en = JSON.parse(assetText(h.table, '/i18n/en.json'));
});
after(async () => {
  await h?.close();
});

describe('layout and start-up', () => {
  test('every element of the frame is there, once', async () => {
    const p = await openMain(h);
    const missing = await p.page.evaluate(() =>
      [
        'brand', 'hint', 'main', 'updBanner', 'banner', 'view-dashboard', 'view-list', 'view-settings',
        'menu', 'promptDlg', 'askDlg', 'target', 'scopes', 'newProject', 'calTitle', 'calToday', 'calPrev',
        'calNext', 'cal', 'calTotal', 'q', 'dayChip', 'total', 'bulk', 'bulkCount', 'bulkMove', 'bulkClear',
        'list', 'more', 'promptTitle', 'promptHelp', 'promptText', 'promptErr', 'promptSuggest',
        'promptReset', 'promptCancel', 'promptSave', 'askTitle', 'askText', 'askQuote', 'askCancel', 'askOk',
      ].filter((id) => document.querySelectorAll('#' + id).length !== 1)
    );
    assert.deepEqual(missing, []);
    assertNoErrors(p);
    await p.close();
  });

  test('start-up asks the text first, then the status, then the Dashboard', async () => {
    const p = await openMain(h);
    const names = (await p.calls()).map((c) => c.name);
    // update_info goes out at once, before the text loader asks the settings.
    assert.equal(names[0], 'update_info');
    const at = (n) => names.indexOf(n);
    assert.ok(at('get_settings') < at('get_status'), names.join());
    assert.ok(at('get_status') < at('list_projects'), names.join());
    assert.ok(at('list_projects') < at('dashboard') || at('dashboard') === -1, names.join());
    // The Dashboard is the start tab; the Logbook list is not fetched.
    assert.equal(names.includes('list_entries'), false);
    const frame = await p.page.evaluate(() => ({
      ready: document.documentElement.classList.contains('i18n-ready'),
      active: [...document.querySelectorAll('.tabs .active')].map((b) => b.dataset.tab),
      shown: ['view-dashboard', 'view-list', 'view-settings'].filter((id) => !document.getElementById(id).hidden),
      wide: document.getElementById('main').classList.contains('wide'),
      textLoaded,
    }));
    assert.deepEqual(frame, { ready: true, active: ['dashboard'], shown: ['view-dashboard'], wide: true, textLoaded: true });
    await p.close();
  });

  test('a failed get_status leaves the hint empty and the start-up goes on', async () => {
    const p = await openMain(h, { failures: { get_status: 'no status' } });
    assert.equal(await p.page.textContent('#hint'), '');
    assert.ok((await p.count('list_projects')) >= 1);
    assertNoErrors(p);
    await p.close();
  });

  test('the hint names the key; hands-free adds the tap', async () => {
    for (const [handsFree, key] of [[false, 'hint.hold'], [true, 'hint.hold_or_tap']]) {
      const p = await openMain(h, { answers: { get_status: { hotkey_label: 'Right Ctrl', hands_free: handsFree } } });
      const hint = await p.page.evaluate(() => ({
        text: document.getElementById('hint').textContent,
        kbd: document.querySelector('#hint kbd')?.textContent,
        label: hotkeyLabel,
      }));
      assert.deepEqual(hint, { text: en[key].replace('{key}', 'Right Ctrl'), kbd: 'Right Ctrl', label: 'Right Ctrl' });
      await p.close();
    }
  });

  test('the whole hint shows at the default window size in both languages, and is its tooltip', async () => {
    for (const lang of ['en', 'el']) {
      const texts = JSON.parse(assetText(h.table, `/i18n/${lang}.json`));
      const p = await openMain(h, {
        viewport: { width: 920, height: 680 },
        answers: { get_settings: { ui_language: lang }, get_status: { hotkey_label: 'Right Shift', hands_free: true } },
      });
      await p.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      const hint = await p.page.evaluate(() => {
        const el = document.getElementById('hint');
        const top = document.getElementById('top');
        return {
          text: el.textContent,
          title: el.title,
          // Every line box of the text inside the element (the key cap's frame may stand out
          // a little, as the text's own lines do not).
          cut: (() => {
            const box = el.getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(el);
            return [...range.getClientRects()].some((r) => r.right > box.right + 1 || r.top + r.height / 2 > box.bottom);
          })(),
          inside: el.getBoundingClientRect().right <= top.getBoundingClientRect().right,
        };
      });
      const whole = texts['hint.hold_or_tap'].replace('{key}', 'Right Shift');
      assert.deepEqual(hint, { text: whole, title: whole, cut: false, inside: true }, lang);
      await p.close();
    }
  });
});

describe('tabs', () => {
  test('each tab shows its section; Settings is narrow and loads no list', async () => {
    const p = await openMain(h);
    const state = () =>
      p.page.evaluate(() => ({
        tab,
        active: [...document.querySelectorAll('.tabs .active')].map((b) => b.dataset.tab),
        shown: ['view-dashboard', 'view-list', 'view-settings'].filter((id) => !document.getElementById(id).hidden),
        wide: document.getElementById('main').classList.contains('wide'),
      }));
    await p.page.click('.tabs [data-tab="history"]');
    await settle(p.page);
    assert.deepEqual(await state(), { tab: 'history', active: ['history'], shown: ['view-list'], wide: true });
    assert.equal(await p.count('list_entries'), 1);
    await p.page.click('.tabs [data-tab="settings"]');
    await settle(p.page);
    assert.deepEqual(await state(), { tab: 'settings', active: ['settings'], shown: ['view-settings'], wide: false });
    await p.page.click('#brand');
    await settle(p.page);
    assert.deepEqual(await state(), { tab: 'dashboard', active: ['dashboard'], shown: ['view-dashboard'], wide: true });
    assert.equal(await p.count('list_entries'), 1);
    await p.close();
  });
});

describe('reload after change events', () => {
  test('a burst of five events within 30 ms gives one reload, 40 ms after the last', async () => {
    const p = await openMain(h, { entries: makeEntries(3) });
    await openLogbook(p);
    const before = await p.count('list_entries');
    for (let i = 0; i < 5; i++) {
      await p.emit(i % 2 ? 'projects-changed' : 'entries-changed');
      await p.run(6);
    }
    await p.run(30);
    assert.equal(await p.count('list_entries'), before, 'nothing before 40 ms after the last event');
    await p.run(15);
    assert.equal(await p.count('list_entries'), before + 1);
    await p.run(500);
    assert.equal(await p.count('list_entries'), before + 1);
    await p.close();
  });

  test('an event while a dictation is being edited waits until the text loses the focus', async () => {
    const p = await openMain(h, { entries: makeEntries(3) });
    await openLogbook(p);
    const before = await p.count('list_entries');
    await p.page.click('#list .card .text');
    await p.page.keyboard.type(' more');
    await p.emit('entries-changed');
    await p.run(200);
    assert.equal(await p.count('list_entries'), before);
    assert.equal(await p.page.evaluate(() => refreshDeferred), true);
    // Typed text survives: nothing redrew the card.
    assert.match(await p.page.textContent('#list .card .text'), / more$/);
    await p.page.click('#q');
    await p.run(50);
    assert.equal(await p.count('list_entries'), before + 1);
    const update = await p.callsOf('update_entry');
    assert.equal(update.length, 1);
    assert.match(update[0].args.text, / more$/);
    await p.close();
  });

  test('a language event naming the shown language changes nothing', async () => {
    const p = await openMain(h);
    const before = (await p.calls()).length;
    await p.emit('language-changed', 'en');
    await p.run(100);
    assert.equal((await p.calls()).length, before);
    await p.close();
  });

  test('a language event for the other language refills the page and reloads the tab', async () => {
    const el = JSON.parse(assetText(h.table, '/i18n/el.json'));
    const p = await openMain(h);
    const before = await p.count('get_status');
    await p.emit('language-changed', 'el');
    await p.page.evaluate(
      () =>
        new Promise((resolve) => {
          const html = document.documentElement;
          const done = () => html.lang === 'el' && resolve();
          new MutationObserver(done).observe(html, { attributes: true });
          done();
        })
    );
    await settle(p.page);
    assert.equal(await p.page.textContent('.tabs [data-tab="history"]'), el['nav.logbook']);
    assert.equal(await p.count('get_status'), before + 1);
    await p.close();
  });
});

describe('floating menu', () => {
  async function anchorAt(p, style) {
    await p.page.evaluate((css) => {
      document.getElementById('probe')?.remove();
      const b = document.createElement('button');
      b.id = 'probe';
      b.textContent = 'anchor';
      b.style.cssText = 'position:fixed;width:60px;height:24px;' + css;
      document.body.appendChild(b);
      openMenu(b, (menu) => {
        for (let i = 0; i < 4; i++) menu.appendChild(menuItem(null, 'item ' + i, () => {}));
      });
    }, style);
    return p.page.evaluate(() => {
      const a = document.getElementById('probe').getBoundingClientRect();
      const m = document.getElementById('menu').getBoundingClientRect();
      return { a, m, w: innerWidth, h: innerHeight };
    });
  }

  test('opens below its anchor, above it near the bottom, and keeps 8 px from the edges', async () => {
    const p = await openMain(h, { viewport: { width: 800, height: 600 } });
    let r = await anchorAt(p, 'left:100px;top:100px');
    assert.equal(r.m.top, r.a.bottom + 4);
    assert.equal(r.m.left, r.a.left);
    r = await anchorAt(p, 'left:100px;bottom:10px');
    assert.equal(r.m.bottom, r.a.top - 4);
    r = await anchorAt(p, 'right:2px;top:100px');
    assert.equal(r.m.right, r.w - 8);
    r = await anchorAt(p, 'left:0px;top:100px');
    assert.equal(r.m.left, 8);
    await p.close();
  });

  test('a press outside or Esc closes it; a press inside does not', async () => {
    const p = await openMain(h);
    const hidden = () => p.page.evaluate(() => document.getElementById('menu').hidden);
    await anchorAt(p, 'left:100px;top:100px');
    await p.page.dispatchEvent('#menu .item', 'mousedown');
    assert.equal(await hidden(), false);
    await p.page.mouse.click(600, 500);
    assert.equal(await hidden(), true);
    await anchorAt(p, 'left:100px;top:100px');
    await p.page.keyboard.press('Escape');
    assert.equal(await hidden(), true);
    await p.close();
  });
});

describe('question dialog', () => {
  async function askNow(p, options) {
    await p.page.evaluate((o) => {
      window.__answer = ask(o);
    }, options);
    return p.page.evaluate(() => ({
      open: document.getElementById('askDlg').open,
      focused: document.activeElement.id,
      title: document.getElementById('askTitle').textContent,
      text: document.getElementById('askText').textContent,
      quoteHidden: document.getElementById('askQuote').hidden,
      quote: document.getElementById('askQuote').textContent,
      cancel: document.getElementById('askCancel').textContent,
      action: document.getElementById('askOk').textContent,
      danger: document.getElementById('askOk').classList.contains('danger'),
      primary: document.getElementById('askOk').classList.contains('primary'),
    }));
  }
  const answer = (p) => p.page.evaluate(() => window.__answer);

  test('opens with Cancel focused; Enter, Esc and the backdrop all cancel', async () => {
    const p = await openMain(h);
    const shown = await askNow(p, { title: 'T', text: 'line 1\nline 2', quote: 'Q', action: 'Delete' });
    assert.deepEqual(shown, {
      open: true, focused: 'askCancel', title: 'T', text: 'line 1\nline 2', quoteHidden: false, quote: 'Q',
      cancel: en['common.cancel'], action: 'Delete', danger: true, primary: false,
    });
    await p.page.keyboard.press('Enter');
    await settle(p.page);
    assert.equal(await answer(p), false);

    await askNow(p, { title: 'T', action: 'Go' });
    await p.page.keyboard.press('Escape');
    await settle(p.page);
    assert.equal(await answer(p), false);

    await askNow(p, { title: 'T', action: 'Go' });
    await p.page.mouse.click(5, 5);
    await settle(p.page);
    assert.equal(await answer(p), false);
    assert.equal(await p.page.evaluate(() => document.getElementById('askDlg').open), false);
    await p.close();
  });

  test('the action answers true; danger false draws it as the primary button', async () => {
    const p = await openMain(h);
    const shown = await askNow(p, { title: 'Import?', action: 'Import', cancel: 'Not now', danger: false });
    assert.equal(shown.quoteHidden, true);
    assert.equal(shown.cancel, 'Not now');
    assert.deepEqual([shown.danger, shown.primary], [false, true]);
    await p.page.click('#askOk');
    await settle(p.page);
    assert.equal(await answer(p), true);
    await p.close();
  });

  test('a second question answers the open one "no" and waits for its own answer', async () => {
    const p = await openMain(h);
    await p.page.evaluate(() => {
      window.__first = ask({ title: 'First', action: 'Delete' });
    });
    await askNow(p, { title: 'Second', action: 'Go', danger: false });
    await settle(p.page);
    assert.equal(await p.page.evaluate(() => window.__first), false);
    await p.page.evaluate(() => {
      window.__secondSettled = false;
      window.__answer.then(() => {
        window.__secondSettled = true;
      });
    });
    await settle(p.page);
    assert.equal(await p.page.evaluate(() => window.__secondSettled), false);
    assert.equal(await p.page.evaluate(() => document.getElementById('askTitle').textContent), 'Second');
    await p.page.click('#askOk');
    await settle(p.page);
    assert.equal(await answer(p), true);
    await p.close();
  });
});

describe('text helpers', () => {
  test('a project colour other than a hex colour paints as the first palette colour', async () => {
    const p = await openMain(h);
    const painted = await p.page.evaluate(() =>
      ['#1c8fd6', '', 'red;background-image:url(http://127.0.0.1:9/x)', 'url(http://127.0.0.1:9/x)'].map(
        (color) => dot({ id: 1, name: 'P', color }).style.cssText
      )
    );
    assert.deepEqual(painted, [
      'background: rgb(28, 143, 214);',
      'background: rgb(142, 44, 58);',
      'background: rgb(142, 44, 58);',
      'background: rgb(142, 44, 58);',
    ]);
    await p.close();
  });


  test('spoken rounds to seconds, minutes, then hours and minutes', async () => {
    const p = await openMain(h);
    const cases = [
      [0, en['unit.seconds'].replace('{n}', '0')],
      [499, en['unit.seconds'].replace('{n}', '0')],
      [500, en['unit.seconds'].replace('{n}', '1')],
      [59_499, en['unit.seconds'].replace('{n}', '59')],
      [59_500, en['unit.minutes'].replace('{n}', '1')],
      [90_000, en['unit.minutes'].replace('{n}', '2')],
      [3_570_000, en['unit.hours_minutes'].replace('{h}', '1').replace('{m}', '00')],
      [3_600_000, en['unit.hours_minutes'].replace('{h}', '1').replace('{m}', '00')],
      [3_600_000 * 1500 + 9 * 60_000, en['unit.hours_minutes'].replace('{h}', '1,500').replace('{m}', '09')],
    ];
    const got = await p.page.evaluate((ms) => ms.map((m) => spoken(m)), cases.map((c) => c[0]));
    assert.deepEqual(got, cases.map((c) => c[1]));
    await p.close();
  });

  test('startOf: one line, at most 120 code points and an ellipsis', async () => {
    const p = await openMain(h);
    const long = 'a'.repeat(300);
    const emoji = '😀'.repeat(121);
    const got = await p.page.evaluate(
      (texts) => texts.map((t) => startOf(t)),
      ['  two\n\nlines\t here  ', long, 'b'.repeat(120), emoji, '']
    );
    assert.deepEqual(got, ['two lines here', 'a'.repeat(120) + '…', 'b'.repeat(120), '😀'.repeat(120) + '…', '']);
    await p.close();
  });

  test('days, times, totals, app names and marks', async () => {
    const p = await openMain(h);
    const r = await p.page.evaluate(() => ({
      pad: [pad(3), pad(12)],
      day: dayStr(new Date(2025, 0, 5)),
      parsed: parseDay('2024-02-29').getTime() === new Date(2024, 1, 29).getTime(),
      near: [nearDay('2025-03-14'), nearDay('2025-03-13'), nearDay('2025-03-12')],
      labels: [dayLabel('2025-03-14'), dayLabel('2025-03-13'), dayLabel('2025-03-01')],
      totals: totalsText({ entries: 1, words: 2, duration_ms: 61_000 }),
      apps: [appName('Code.EXE'), appName('firefox'), appName(''), appName(null), appName('my.exe.exe')],
      dots: [dot({ color: '#1c8fd6' }).style.backgroundColor, dot({ color: '' }).style.backgroundColor, dot(null).className],
    }));
    assert.deepEqual(r.pad, ['03', '12']);
    assert.equal(r.day, '2025-01-05');
    assert.equal(r.parsed, true);
    assert.deepEqual(r.near, ['today', 'yesterday', null]);
    assert.deepEqual(r.labels, [en['day.today'], en['day.yesterday'], 'Sat, 1 Mar 2025']);
    assert.equal(
      r.totals,
      [en['count.dictations.one'].replace('{n}', '1'), en['count.words.other'].replace('{n}', '2'), en['unit.minutes'].replace('{n}', '1')].join(' · ')
    );
    assert.deepEqual(r.apps, ['Code', 'firefox', '', '', 'my.exe']);
    assert.deepEqual(r.dots, ['rgb(28, 143, 214)', 'rgb(142, 44, 58)', 'dot empty']);
    await p.close();
  });

  test('h keeps outside text as text and wires properties, data and listeners', async () => {
    const p = await openMain(h);
    const r = await p.page.evaluate(() => {
      let clicks = 0;
      const el = h(
        'button',
        { class: 'x y', title: 't', data: { day: '2025-01-01' }, onclick: () => clicks++, hidden: false, disabled: null },
        '<b>not markup</b>',
        null,
        false,
        h('span', null, 'child'),
        7
      );
      el.click();
      return { html: el.innerHTML, cls: el.className, title: el.title, day: el.dataset.day, clicks, disabled: el.disabled };
    });
    assert.deepEqual(r, {
      html: '&lt;b&gt;not markup&lt;/b&gt;<span>child</span>7',
      cls: 'x y',
      title: 't',
      day: '2025-01-01',
      clicks: 1,
      disabled: false,
    });
    await p.close();
  });
});
