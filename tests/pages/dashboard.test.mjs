// The Dashboard tab of the main page on the fake bridge, with the clock held at noon on
// 10 March 2025 (not a leap year): the range presets, the comparisons, weekly columns,
// money, a refused custom range and the day bars that open the Logbook.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';

let harness;

before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const NOW = new Date('2025-03-10T12:00:00+02:00');

const totals = (entries, words, minutes) => ({ entries, words, duration_ms: minutes * 60000 });

function figures(from, to, extra = {}) {
  return {
    from,
    to,
    totals: totals(0, 0, 0),
    previous: totals(0, 0, 0),
    days: [],
    projects: [],
    apps: [],
    hours: new Array(24).fill(0),
    cost: { transcription: 0, cleanup: 0, summaries: 0, total: 0 },
    cost_days: [],
    cost_partial: false,
    ...extra,
  };
}

function answers(dashboard, settings = {}) {
  return {
    get_settings: { ui_language: 'en', typing_wpm: 40, ...settings },
    get_status: { hotkey_label: 'Right Shift', hands_free: false, api_key_found: true, local: false },
    list_projects: {
      projects: [
        { id: 1, name: 'Work', color: '#1c8fd6', created_at: 0, entries: 3, last_used: null, summary_prompt: '' },
        { id: 2, name: 'Plain', color: '', created_at: 0, entries: 1, last_used: null, summary_prompt: '' },
      ],
      all: 5,
      unassigned: 1,
    },
    get_selected_project: null,
    list_entries: { entries: [], total: 0, next: null },
    day_totals: [],
    list_summaries: [],
    dashboard,
  };
}

async function openMain(dashboard, options = {}) {
  const p = await harness.open('index.html', { time: NOW, answers: answers(dashboard, options.settings) });
  await p.page.waitForFunction(() => document.querySelectorAll('#dashTiles .tile').length === 6);
  return p;
}

// Closes the page; nothing may have thrown in it.
async function done(p) {
  assert.deepEqual(p.pageErrors.map(String), []);
  await p.close();
}

async function dashboardCalls(p) {
  return (await p.calls()).filter((c) => c.name === 'dashboard').map((c) => [c.args.from, c.args.to]);
}

// Clicks a preset button; the fake bridge answers in microtasks, so the load it starts has
// drawn by the time the next evaluation runs.
async function preset(p, value) {
  await p.page.click(`#dashPresets [data-range="${value}"]`);
  await p.page.evaluate(() => dashGen);
}

const tileTexts = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('#dashTiles .tile')].map((t) => ({
      label: t.querySelector('.tile-label').textContent,
      value: t.querySelector('.tile-value').textContent,
      sub: t.querySelector('.tile-sub').textContent,
      up: t.querySelector('.tile-sub').classList.contains('up'),
    }))
  );

describe('dashboard', () => {
  test('the presets ask for their ranges, and custom starts from the range on screen', async () => {
    const p = await openMain(figures('2025-03-10', '2025-03-10'));
    for (const value of ['yesterday', '7', '30', 'month', 'custom']) await preset(p, value);
    assert.deepEqual(await dashboardCalls(p), [
      ['2025-03-10', '2025-03-10'],
      ['2025-03-09', '2025-03-09'],
      ['2025-03-04', '2025-03-10'],
      ['2025-02-09', '2025-03-10'],
      ['2025-03-01', '2025-03-10'],
      // "custom" right after "This month" keeps that range.
      ['2025-03-01', '2025-03-10'],
    ]);
    const r = await p.page.evaluate(() => ({
      active: [...document.querySelectorAll('#dashPresets .active')].map((b) => b.dataset.range),
      labels: [...document.querySelectorAll('#dashPresets button')].map((b) => b.textContent),
      shown: !$('dashCustomBox').hidden,
      from: $('dashFrom').value,
      to: $('dashTo').value,
    }));
    assert.deepEqual(r, {
      active: ['custom'],
      labels: ['Today', 'Yesterday', '7 days', '30 days', 'This month', 'Custom'],
      shown: true,
      from: '2025-03-01',
      to: '2025-03-10',
    });
    assert.equal(await p.page.evaluate(() => document.querySelector('#dashTarget option').textContent.length > 0), true);
    await done(p);
  });

  test('tile labels are drawn in capitals by the language\'s rules: Greek capitals drop accents', async () => {
    // Greek capitals carry no tonos; the lower-case letters with one, and a lone one.
    const tonos = /[\u0386\u0388-\u038f\u03ac-\u03af\u03cc-\u03ce\u0301]/;
    for (const language of ['en', 'el']) {
      const p = await openMain(figures('2025-03-10', '2025-03-10'), { settings: { ui_language: language } });
      const labels = await p.page.$$eval('#dashTiles .tile-label', (els) =>
        els.map((el) => ({ written: el.textContent, shown: el.innerText }))
      );
      assert.equal(labels.length, 6);
      for (const { written, shown } of labels) {
        const plain = language === 'el' ? written.normalize('NFD').replace(/\u0301/g, '') : written;
        assert.equal(shown, plain.toUpperCase().normalize('NFC'), `${language}: ${written}`);
        assert.doesNotMatch(shown, tonos, `${language}: ${written}`);
      }
      if (language === 'el') assert.ok(labels.some(({ written }) => tonos.test(written)));
      await done(p);
    }
  });

  test('"custom" pressed first after "30" fills the fields with the last 30 days', async () => {
    const p = await openMain(figures('2025-03-10', '2025-03-10'));
    await preset(p, '30');
    await preset(p, 'custom');
    const r = await p.page.evaluate(() => [$('dashFrom').value, $('dashTo').value]);
    assert.deepEqual(r, ['2025-02-09', '2025-03-10']);
    await done(p);
  });

  test('"7" on 10 March compares with the previous 7 days and derives pace and time saved', async () => {
    const week = figures('2025-03-04', '2025-03-10', {
      totals: totals(10, 1000, 12),
      previous: totals(10, 800, 15),
      days: [{ day: '2025-03-05', ...totals(4, 400, 5) }, { day: '2025-03-10', ...totals(6, 600, 7) }],
      cost: { transcription: 3400, cleanup: 0, summaries: 12345678, total: 12349078 },
    });
    const p = await openMain(week);
    await preset(p, '7');
    assert.deepEqual((await dashboardCalls(p)).at(-1), ['2025-03-04', '2025-03-10']);
    const tiles = await tileTexts(p);
    assert.deepEqual(
      tiles.map((t) => [t.label, t.value, t.sub, t.up]),
      [
        ['Time dictated', '12 min', '−20% against the previous 7 days', false],
        ['Words', '1,000', '+25% against the previous 7 days', true],
        ['Dictations', '10', 'Same as the previous 7 days', false],
        ['Speaking pace', '83 words/min', '', false],
        // 1,000 words at 40 a minute: 25 minutes of typing, less 12 spoken.
        ['Time saved', '13 min', 'against typing at 40 words per minute', false],
        [
          'Estimated cost',
          'about $12.35',
          'Transcription $0.0034 · cleanup $0.00 · summaries $12.35',
          false,
        ],
      ]
    );
    const r = await p.page.evaluate(() => ({
      period: $('dashPeriod').textContent,
      title: $('dashDaysTitle').textContent,
      hint: !$('dashDaysHint').hidden,
      columns: [...document.querySelectorAll('#dashDays .col')].map((c) => [c.tagName, c.classList.contains('has')]),
      labels: [...document.querySelectorAll('#dashDaysLabels span')].map((s) => s.textContent),
      firstTitle: document.querySelector('#dashDays .col:nth-child(2)').title,
      emptyTitle: document.querySelector('#dashDays .col').title,
      costTitle: document.querySelectorAll('#dashTiles .tile')[5].title,
    }));
    assert.match(r.period, /^Tue,? 4 Mar 2025 – Mon,? 10 Mar 2025$/);
    assert.equal(r.title, 'Activity per day');
    assert.equal(r.hint, true);
    assert.equal(r.columns.length, 7);
    assert.deepEqual(r.columns.map((c) => c[0]), new Array(7).fill('BUTTON'));
    assert.deepEqual(r.columns.map((c) => c[1]), [false, true, false, false, false, false, true]);
    // Seven columns are all labelled.
    assert.deepEqual(r.labels, ['4 Mar', '5 Mar', '6 Mar', '7 Mar', '8 Mar', '9 Mar', '10 Mar']);
    assert.match(r.firstTitle, /^Wed.* 5 Mar 2025: 4 dictations · 400 words · 5 min$/);
    assert.match(r.emptyTitle, /^Tue.* 4 Mar 2025: Nothing dictated$/);
    assert.equal(r.costTitle, 'Transcription $0.0034 · cleanup $0.00 · summaries $12.35');
    await done(p);
  });

  test('one day ending today compares with yesterday; a quiet range before shows nothing', async () => {
    const p = await openMain(
      figures('2025-03-10', '2025-03-10', { totals: totals(2, 1000, 4), previous: totals(1, 0, 0) })
    );
    const tiles = await tileTexts(p);
    assert.deepEqual(
      tiles.slice(0, 5).map((t) => [t.value, t.sub]),
      [
        ['4 min', ''],
        ['1,000', ''],
        ['2', '+100% against yesterday'],
        ['250 words/min', ''],
        ['21 min', 'against typing at 40 words per minute'],
      ]
    );
    // A single day has no activity panel.
    assert.equal(await p.page.evaluate(() => $('dashDaysBox').hidden), true);
    await done(p);
  });

  test('time saved never goes below zero and a missing typing speed counts as 40', async () => {
    const p = await openMain(figures('2025-03-09', '2025-03-09', { totals: totals(1, 10, 2) }), {
      settings: { typing_wpm: 0 },
    });
    const tiles = await tileTexts(p);
    assert.deepEqual([tiles[4].value, tiles[4].sub], ['0 sec', 'against typing at 40 words per minute']);
    await done(p);
  });

  test('an empty range shows the empty message, the tiles and the cost note, no panels', async () => {
    const p = await openMain(
      figures('2025-03-04', '2025-03-10', { previous: totals(3, 30, 1), cost_partial: true })
    );
    const r = await p.page.evaluate(() => ({
      empty: !$('dashEmpty').hidden && $('dashEmpty').textContent,
      hidden: [$('dashSplit').hidden, $('dashHoursBox').hidden, $('dashDaysBox').hidden],
      words: document.querySelectorAll('#dashTiles .tile-sub')[1].textContent,
      cost: document.querySelectorAll('#dashTiles .tile-value')[5].textContent,
      note: $('dashCostNote').textContent,
      link: $('dashCostNote').querySelector('button').textContent,
    }));
    assert.deepEqual(r, {
      empty: 'Nothing was dictated in this period.',
      hidden: [true, true, true],
      words: '−100% against the previous 7 days',
      cost: 'about $0.00',
      note:
        'The cost is estimated from the model prices and may differ from your provider’s bill. ' +
        'For dictations from before costs were recorded, only the transcription cost is estimated.',
      link: 'model prices',
    });
    await done(p);
  });

  test('63 days are drawn as weeks from a Wednesday, not clickable', async () => {
    const range = figures('2025-01-01', '2025-03-04', {
      totals: totals(3, 30, 3),
      days: [
        { day: '2025-01-05', ...totals(1, 10, 1) },
        { day: '2025-01-06', ...totals(2, 20, 2) },
      ],
      cost_days: [{ day: '2025-01-02', micros: 3400 }],
    });
    const p = await openMain(range);
    const r = await p.page.evaluate(() => ({
      title: $('dashDaysTitle').textContent,
      hint: $('dashDaysHint').hidden,
      columns: [...document.querySelectorAll('#dashDays .col')].map((c) => [c.tagName, c.title]),
      heights: [...document.querySelectorAll('#dashDays .bar')].map((b) => b.style.height),
      labels: [...document.querySelectorAll('#dashDaysLabels span')].map((s) => s.textContent),
    }));
    assert.equal(r.title, 'Activity per week');
    assert.equal(r.hint, true);
    assert.equal(r.columns.length, 10);
    assert.ok(r.columns.every((c) => c[0] === 'DIV'));
    assert.match(r.columns[0][1], /^Week from Wed.* 1 Jan 2025: 1 dictation · 10 words · 1 min · about \$0\.0034$/);
    assert.match(r.columns[1][1], /^Week from Mon.* 6 Jan 2025: 2 dictations · 20 words · 2 min$/);
    assert.match(r.columns[9][1], /^Week from Mon.* 3 Mar 2025: Nothing dictated$/);
    assert.deepEqual(r.heights.slice(0, 3), ['50%', '100%', '0%']);
    assert.deepEqual(r.labels[0], '1 Jan');
    assert.deepEqual(r.labels[1], '6 Jan');
    await done(p);
  });

  test('thirty daily columns label every third', async () => {
    const p = await openMain(figures('2025-02-09', '2025-03-10', { totals: totals(1, 1, 1) }));
    const labels = await p.page.evaluate(() =>
      [...document.querySelectorAll('#dashDaysLabels span')].map((s) => s.textContent)
    );
    assert.equal(labels.length, 30);
    assert.deepEqual(labels.slice(0, 4), ['9 Feb', '', '', '12 Feb']);
    await done(p);
  });

  test('a reversed custom range shows "err.range" and keeps the figures', async () => {
    const p = await openMain(figures('2025-03-10', '2025-03-10', { totals: totals(2, 20, 1) }));
    await preset(p, 'custom');
    const before = await tileTexts(p);
    const calls = (await dashboardCalls(p)).length;
    await p.answer('dashboard', figures('2025-03-01', '2025-03-02', { totals: totals(9, 90, 9) }));
    await p.page.evaluate(() => {
      $('dashTo').value = '2025-03-02';
      $('dashTo').dispatchEvent(new Event('change'));
      $('dashFrom').value = '2025-03-08';
      $('dashFrom').dispatchEvent(new Event('change'));
    });
    assert.equal(await p.page.evaluate(() => !$('dashErr').hidden && $('dashErr').textContent),
      'The first day cannot be after the last day.');
    assert.equal((await dashboardCalls(p)).length, calls);
    assert.deepEqual(await tileTexts(p), before);

    // A failed load shows the rejection and keeps the figures; a valid change clears it.
    await p.fail('dashboard', 'database is locked');
    await p.page.evaluate(() => pickDashPreset('7'));
    assert.equal(await p.page.evaluate(() => $('dashErr').textContent), 'database is locked');
    assert.deepEqual(await tileTexts(p), before);
    await p.answer('dashboard', figures('2025-03-01', '2025-03-02', { totals: totals(9, 90, 9) }));
    await p.page.evaluate(() => {
      pickDashPreset('custom');
      $('dashFrom').value = '2025-03-01';
      $('dashTo').value = '2025-03-02';
      return dashCustomChanged();
    });
    assert.equal(await p.page.evaluate(() => $('dashErr').hidden), true);
    assert.deepEqual((await dashboardCalls(p)).at(-1), ['2025-03-01', '2025-03-02']);
    assert.equal((await tileTexts(p))[2].value, '9');
    await done(p);
  });

  test('a day bar opens that day in the Logbook with every project and no search', async () => {
    const week = figures('2025-03-04', '2025-03-10', {
      totals: totals(4, 400, 5),
      days: [{ day: '2025-03-05', ...totals(4, 400, 5) }],
      projects: [
        { project_id: 1, ...totals(2, 200, 3) },
        { project_id: null, ...totals(1, 100, 1) },
        { project_id: 99, ...totals(1, 100, 1) },
      ],
      apps: [
        { app: 'Code.EXE', other: false, ...totals(3, 300, 4) },
        { app: '', other: false, ...totals(1, 50, 1) },
        { app: '', other: true, ...totals(1, 50, 1) },
      ],
    });
    const p = await openMain(week);
    const rows = await p.page.evaluate(() => ({
      projects: [...document.querySelectorAll('#dashProjects .hrow')].map((r) => [
        r.querySelector('.hrow-label').textContent,
        r.querySelector('.hrow-bar').style.width,
        r.querySelector('.hrow-value').textContent,
      ]),
      apps: [...document.querySelectorAll('#dashApps .hrow-label')].map((l) => l.textContent),
      rowTitle: document.querySelector('#dashProjects .hrow').title,
    }));
    assert.deepEqual(rows.projects, [
      ['Work', 'max(2px, 100%)', '3 min · 200 words · 2 dictations'],
      ['Unassigned', 'max(2px, 33.3%)', '1 min · 100 words · 1 dictation'],
      ['Unassigned', 'max(2px, 33.3%)', '1 min · 100 words · 1 dictation'],
    ]);
    assert.deepEqual(rows.apps, ['Code', 'Unknown app', 'Other apps']);
    assert.equal(rows.rowTitle, '2 dictations · 200 words · 3 min');

    await p.page.evaluate(() => document.querySelector('#dashDays .col[data-day="2025-03-05"]').click());
    await p.page.waitForFunction(() => !$('view-list').hidden);
    const r = await p.page.evaluate(() => ({ tab, dashboard: $('view-dashboard').hidden, q: $('q').value }));
    assert.deepEqual(r, { tab: 'history', dashboard: true, q: '' });
    const listed = (await p.calls()).filter((c) => c.name === 'list_entries').at(-1);
    assert.equal(listed.args.filter.day, '2025-03-05');
    assert.equal(listed.args.filter.scope.kind, 'all');
    assert.equal(listed.args.filter.query, '');
    await done(p);
  });

  test('the time-saved link opens the typing speed, the cost note opens the prices', async () => {
    const p = await openMain(figures('2025-03-10', '2025-03-10', { totals: totals(1, 100, 1) }));
    await p.page.click('#dashTiles .tile:nth-child(5) button');
    await p.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'typing_wpm');
    assert.equal(await p.page.evaluate(() => [tab, $('set-dictation').hidden].join()), 'settings,false');

    await p.page.evaluate(() => showTab('dashboard'));
    await p.page.waitForFunction(() => !$('view-dashboard').hidden && $('dashCostNote').querySelector('button'));
    await p.page.click('#dashCostNote button');
    await p.page.waitForFunction(() => tab === 'settings' && $('set-prices') && !$('set-prices').hidden);
    await done(p);
  });
});
