// The Logbook tab against the fake store: paging, keeping a long list on reload, the
// calendar, the empty message, projects (new, rename, colour) and moving dictations.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assetText, startHarness } from './harness.mjs';
import { PROJECTS, assertNoErrors, dayOf, makeEntries, openLogbook, openMain, settle } from './main-fixture.mjs';

let h;
let en;

before(async () => {
  h = await startHarness();
  en = JSON.parse(assetText(h.table, '/i18n/en.json'));
});
after(async () => {
  await h?.close();
});

const VIEW = { width: 920, height: 680 };
const PALETTE = ['#8e2c3a', '#a86a43', '#1f9d55', '#d9822b', '#1c8fd6', '#b2459e', '#0f9d9a', '#7c786f'];

// Scrolls to the end of the list and waits until the further page it asks for is drawn.
// Scroll events and the observer come with the next rendering, which the fake clock does
// not drive, so this waits in real time for the request.
async function scrollToEnd(p) {
  const asked = await p.count('list_entries');
  await p.page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await p.page.waitForFunction(
    (n) => window.__bridge.calls.filter((c) => c.name === 'list_entries').length > n,
    asked
  );
  await settle(p.page);
  assert.equal(await p.page.evaluate(() => loadingMore), false);
}

const listArgs = async (p) => (await p.callsOf('list_entries')).map((c) => c.args);
const cardIds = (p) => p.page.evaluate(() => [...document.querySelectorAll('#list .card')].map((c) => Number(c.dataset.id)));

describe('paging', () => {
  test('50 at a time, the next page only when the end comes near', async () => {
    const p = await openMain(h, { entries: makeEntries(120), viewport: VIEW });
    await openLogbook(p);
    let args = await listArgs(p);
    assert.equal(args.length, 1);
    assert.deepEqual(args[0], { filter: { query: '', scope: { kind: 'all' }, day: null }, cursor: null, limit: 50 });
    assert.equal((await cardIds(p)).length, 50);
    assert.equal(await p.page.textContent('#total'), en['count.dictations.other'].replace('{n}', '120'));
    assert.equal(await p.page.isVisible('#more'), true);

    await scrollToEnd(p);
    args = await listArgs(p);
    assert.equal(args.length, 2);
    assert.equal(args[1].limit, 50);
    assert.deepEqual(args[1].cursor, { created_at: args[1].cursor.created_at, id: 71 });
    const ids = await cardIds(p);
    assert.equal(ids.length, 100);
    assert.deepEqual(ids.slice(48, 52), [72, 71, 70, 69]);
    // Day heads are not repeated where a day runs across two pages.
    const heads = await p.page.evaluate(() => [...document.querySelectorAll('#list .day-head')].map((d) => d.dataset.day));
    assert.equal(new Set(heads).size, heads.length);

    await scrollToEnd(p);
    assert.equal((await cardIds(p)).length, 120);
    assert.equal(await p.page.isVisible('#more'), false);
    assert.equal((await listArgs(p)).length, 3);
    assertNoErrors(p);
    await p.close();
  });

  test('a reload with 120 loaded asks for 120 at once and keeps the card in view where it was', async () => {
    const p = await openMain(h, { entries: makeEntries(120), viewport: VIEW });
    await openLogbook(p);
    await scrollToEnd(p);
    await scrollToEnd(p);
    assert.equal((await cardIds(p)).length, 120);
    await p.page.evaluate(() => window.scrollTo(0, 2500));
    const anchor = await p.page.evaluate(() => {
      const card = [...document.querySelectorAll('#list .card')].find((c) => c.getBoundingClientRect().bottom > 64);
      return { id: card.dataset.id, top: card.getBoundingClientRect().top };
    });
    // A new dictation at the top pushes everything down by one card.
    await p.page.evaluate(() => {
      const first = window.__store.entries[0];
      window.__store.entries.unshift({ ...first, id: 999, created_at: first.created_at + 1000, text: 'New one' });
    });
    const before = (await listArgs(p)).length;
    await p.emit('entries-changed');
    await p.run(40);
    const args = (await listArgs(p)).slice(before);
    assert.deepEqual(args.map((a) => [a.limit, a.cursor]), [[120, null]]);
    const after = await p.page.evaluate((id) => document.querySelector(`#list .card[data-id="${id}"]`).getBoundingClientRect().top, anchor.id);
    assert.ok(Math.abs(after - anchor.top) < 1, `${after} vs ${anchor.top}`);
    await p.close();
  });

  test('a reload with 700 loaded asks for 500 and then 200', async () => {
    const p = await openMain(h, { entries: makeEntries(800, { stepMs: 600_000 }), viewport: VIEW });
    await openLogbook(p);
    // Stand in for fourteen pages of scrolling.
    await p.page.evaluate(() => {
      entries = window.__store.entries.slice(0, 700);
      const last = entries[699];
      nextCursor = { created_at: last.created_at, id: last.id };
      drawList();
      window.scrollTo(0, 30000);
    });
    const anchor = await p.page.evaluate(() => {
      const card = [...document.querySelectorAll('#list .card')].find((c) => c.getBoundingClientRect().bottom > 64);
      return { id: card.dataset.id, top: card.getBoundingClientRect().top };
    });
    const before = (await listArgs(p)).length;
    await p.emit('entries-changed');
    await p.run(40);
    const args = (await listArgs(p)).slice(before);
    assert.deepEqual(args.map((a) => a.limit), [500, 200]);
    assert.equal(args[0].cursor, null);
    assert.equal(args[1].cursor.id, 800 - 499);
    assert.equal((await cardIds(p)).length, 700);
    const after = await p.page.evaluate((id) => document.querySelector(`#list .card[data-id="${id}"]`).getBoundingClientRect().top, anchor.id);
    assert.ok(Math.abs(after - anchor.top) < 1, `${after} vs ${anchor.top}`);
    // One day_totals request over the loaded days, not one per day.
    const totals = (await p.callsOf('day_totals')).slice(-2);
    assert.ok(totals.some((c) => c.args.from === '2025-03-09' && c.args.to === '2025-03-14'), JSON.stringify(totals));
    await p.close();
  });

  test('an answer overtaken by a newer reload is dropped', async () => {
    const p = await openMain(h, { entries: makeEntries(3), viewport: VIEW });
    await openLogbook(p);
    await p.page.evaluate(() => window.__bridge.hold('list_entries'));
    await p.page.fill('#q', 'number 3');
    await p.run(200);
    await p.page.fill('#q', 'number 2');
    await p.run(200);
    await p.page.evaluate(() => window.__bridge.release('list_entries'));
    await settle(p.page);
    assert.deepEqual(await cardIds(p), [2]);
    await p.close();
  });
});

describe('filters', () => {
  // Two dictations on each of 12, 13 and 14 March, local time; the newest two in Alpha.
  const spread = makeEntries(6, {
    shape: (i) => {
      const created = new Date(2025, 2, 14 - Math.floor(i / 2), 8 - (i % 2) * 2).getTime();
      return { created_at: created, day: dayOf(created), project_id: i < 2 ? 1 : null };
    },
  });

  test('picking a calendar day shows that day only, keeps the month counts, and a second pick clears it', async () => {
    const p = await openMain(h, { entries: spread, viewport: VIEW });
    await openLogbook(p);
    const counts = () =>
      p.page.evaluate(() =>
        Object.fromEntries([...document.querySelectorAll('#cal .day.has')].map((b) => [b.dataset.day, b.querySelector('.c').textContent]))
      );
    const month = await counts();
    assert.deepEqual(month, { '2025-03-12': '2', '2025-03-13': '2', '2025-03-14': '2' });
    await p.page.click('#cal .day[data-day="2025-03-13"]');
    await settle(p.page);
    let last = (await listArgs(p)).at(-1);
    assert.equal(last.filter.day, '2025-03-13');
    assert.equal(last.cursor, null);
    assert.deepEqual(await cardIds(p), [4, 3]);
    assert.equal(await p.page.evaluate(() => document.querySelector('#list .card .text').spellcheck), false);
    assert.deepEqual(await counts(), month);
    assert.equal(await p.page.getAttribute('#cal .day[data-day="2025-03-13"]', 'class'), 'day plain has sel');
    assert.equal(await p.page.textContent('#dayChip'), en['day.yesterday'] + '  ✕');
    assert.equal(await p.page.textContent('#calTotal'), [
      en['count.dictations.other'].replace('{n}', '6'),
      en['count.words.other'].replace('{n}', '18'),
      en['unit.seconds'].replace('{n}', '25'),
    ].join(' · '));

    await p.page.click('#cal .day[data-day="2025-03-13"]');
    await settle(p.page);
    last = (await listArgs(p)).at(-1);
    assert.equal(last.filter.day, null);
    assert.equal((await cardIds(p)).length, 6);
    assert.equal(await p.page.isVisible('#dayChip'), false);
    await p.close();
  });

  test('the calendar tints each day by its count and moves by month', async () => {
    const p = await openMain(h, { entries: spread, viewport: VIEW });
    await openLogbook(p);
    const r = await p.page.evaluate(() => ({
      title: document.getElementById('calTitle').textContent,
      heads: [...document.querySelectorAll('#cal .wd')].map((w) => w.textContent).join(''),
      blanks: document.querySelectorAll('#cal .blank').length,
      days: document.querySelectorAll('#cal .day').length,
      today: document.querySelector('#cal .day.today').dataset.day,
      tint: document.querySelector('#cal .day.has').getAttribute('style'),
      title14: document.querySelector('#cal .day[data-day="2025-03-10"]').title,
    }));
    assert.equal(r.title, 'March 2025');
    assert.equal(r.heads, 'MTWTFSS');
    // 1 March 2025 was a Saturday.
    assert.equal(r.blanks, 5);
    assert.equal(r.days, 31);
    assert.equal(r.today, '2025-03-14');
    assert.match(r.tint, /50%/);
    assert.equal(r.title14, en['cal.day.title'].replace('{day}', 'Mon, 10 Mar 2025').replace('{totals}', en['cal.nothing']));
    await p.page.click('#calPrev');
    await settle(p.page);
    const args = (await p.callsOf('day_totals')).at(-1).args;
    assert.deepEqual([args.from, args.to], ['2025-02-01', '2025-02-28']);
    assert.equal(await p.page.textContent('#calTotal'), en['cal.nothing_month']);
    await p.page.click('#calToday');
    await settle(p.page);
    assert.equal((await listArgs(p)).at(-1).filter.day, '2025-03-14');
    await p.close();
  });

  test('no match for a search, in a project, today: the empty message names all three', async () => {
    const p = await openMain(h, { entries: spread, viewport: VIEW });
    await openLogbook(p);
    await p.page.click('#scopes .scope-row[data-id="1"]');
    await settle(p.page);
    assert.deepEqual(await cardIds(p), [6, 5]);
    await p.page.click('#calToday');
    await settle(p.page);
    await p.page.fill('#q', '  zebra ');
    await p.run(199);
    const before = (await listArgs(p)).length;
    await p.run(1);
    const args = (await listArgs(p)).slice(before);
    assert.deepEqual(args[0].filter, { query: '  zebra ', scope: { kind: 'project', id: 1 }, day: '2025-03-14' });
    const parts = [
      en['empty.matching'].replace('{query}', 'zebra'),
      en['empty.in_project'].replace('{name}', 'Alpha'),
      en['empty.today'],
    ].join(' ');
    assert.equal(await p.page.textContent('#list .list-empty'), en['empty.none'].replace('{filters}', parts));
    await p.close();
  });

  test('with nothing stored the empty message explains the dictation key', async () => {
    const p = await openMain(h, { entries: [], viewport: VIEW });
    await openLogbook(p);
    const r = await p.page.evaluate(() => ({
      text: document.querySelector('#list .list-empty').textContent,
      kbd: document.querySelector('#list .list-empty kbd').textContent,
    }));
    assert.equal(r.text, en['empty.nothing'] + en['empty.how'].replace('{key}', 'Right Ctrl'));
    assert.equal(r.kbd, 'Right Ctrl');
    await p.close();
  });

  test('a day from the Dashboard opens the Logbook on it with scope All and no search', async () => {
    const p = await openMain(h, { entries: spread, viewport: VIEW });
    await openLogbook(p);
    await p.page.click('#scopes .scope-row[data-id="1"]');
    await p.page.fill('#q', 'number');
    await p.run(200);
    await p.page.click('.tabs [data-tab="dashboard"]');
    await settle(p.page);
    await p.page.evaluate(() => openDayInLogbook('2025-02-10'));
    await settle(p.page);
    const last = (await listArgs(p)).at(-1);
    assert.deepEqual(last.filter, { query: '', scope: { kind: 'all' }, day: '2025-02-10' });
    assert.equal(await p.page.evaluate(() => tab), 'history');
    assert.equal(await p.page.textContent('#calTitle'), 'February 2025');
    assert.equal(await p.page.evaluate(() => openLogbookDay === openDayInLogbook), true);
    await p.close();
  });

  test('a scope whose project was deleted falls back to All at the next reload', async () => {
    const p = await openMain(h, { entries: spread, viewport: VIEW });
    await openLogbook(p);
    await p.page.click('#scopes .scope-row[data-id="1"]');
    await settle(p.page);
    await p.answer('list_projects', { ...PROJECTS, projects: PROJECTS.projects.slice(1) });
    await p.emit('projects-changed');
    await p.run(40);
    assert.deepEqual((await listArgs(p)).at(-1).filter.scope, { kind: 'all' });
    assert.equal(await p.page.getAttribute('#scopes .scope-row.active', 'data-kind'), 'all');
    await p.close();
  });
});

describe('cards', () => {
  test('meta line: raw title only when it differs, badges, app, duration and project chip', async () => {
    const entries = makeEntries(2, {
      shape: (i, e) => (i === 0 ? { raw_text: e.text, app: 'Firefox.EXE', project_id: 1 } : { app: '', project_id: 42 }),
    });
    const p = await openMain(h, { entries, viewport: VIEW });
    await openLogbook(p);
    const cards = await p.page.evaluate(() =>
      [...document.querySelectorAll('#list .card')].map((c) => ({
        title: c.querySelector('.meta').getAttribute('title'),
        badge: c.querySelector('.badge').textContent,
        app: c.querySelector('.app')?.textContent ?? null,
        dur: c.querySelector('.dur').textContent,
        chip: c.querySelector('.project-chip').textContent,
        dashed: c.querySelector('.project-chip').classList.contains('dashed'),
        time: c.querySelector('.time').textContent,
      }))
    );
    assert.deepEqual(cards[0], {
      title: null,
      badge: en['card.inserted'],
      app: '· Firefox',
      dur: en['card.duration'].replace('{n}', '4.2'),
      chip: 'Alpha',
      dashed: false,
      time: cards[0].time,
    });
    assert.match(cards[0].time, /^\d\d:\d\d$/);
    // Project 42 is not in the list: drawn as Unassigned.
    assert.deepEqual([cards[1].title, cards[1].badge, cards[1].app, cards[1].chip, cards[1].dashed], [
      en['card.raw.title'].replace('{text}', 'dictation number 1'),
      en['card.not_inserted'],
      null,
      en['project.unassigned'],
      true,
    ]);
    await p.close();
  });

  test('ticking two cards and choosing a project moves both and empties the selection bar', async () => {
    const p = await openMain(h, { entries: makeEntries(3), viewport: VIEW, answers: { move_entries: null } });
    await openLogbook(p);
    await p.page.check('#list .card[data-id="3"] .pick');
    await p.page.check('#list .card[data-id="1"] .pick');
    assert.equal(await p.page.isVisible('#bulk'), true);
    assert.equal(await p.page.textContent('#bulkCount'), en['list.selected'].replace('{n}', '2'));
    assert.equal(await p.page.getAttribute('#list .card[data-id="3"]', 'class'), 'card picked');
    await p.page.click('#bulkMove');
    const items = await p.page.evaluate(() => [...document.querySelectorAll('#menu .item')].map((i) => [i.textContent, i.className]));
    assert.deepEqual(items, [[en['project.unassigned'], 'item'], ['Alpha', 'item'], ['Beta', 'item']]);
    await p.page.click('#menu .item:nth-child(3)');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('move_entries')).map((c) => c.args), [{ ids: [3, 1], projectId: 2 }]);
    assert.equal(await p.page.isVisible('#bulk'), false);
    assert.equal(await p.page.isVisible('#menu'), false);
    const before = await p.count('list_entries');
    await p.run(40);
    assert.equal(await p.count('list_entries'), before + 1);
    await p.close();
  });

  test('the project chip offers the choices with the card project as current', async () => {
    const entries = makeEntries(1, { shape: () => ({ project_id: 1 }) });
    const p = await openMain(h, { entries, viewport: VIEW, answers: { move_entries: null } });
    await openLogbook(p);
    await p.page.click('#list .project-chip');
    assert.equal(await p.page.textContent('#menu .item.current'), 'Alpha');
    await p.page.click('#menu .item:first-child');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('move_entries'))[0].args, { ids: [1], projectId: null });
    await p.close();
  });

  test('delete asks with the start of the text quoted, Cancel sends nothing', async () => {
    const entries = makeEntries(1, { shape: () => ({ text: 'x'.repeat(130) }) });
    const p = await openMain(h, { entries, viewport: VIEW, answers: { delete_entry: null } });
    await openLogbook(p);
    await p.page.click('#list .card .delete');
    assert.equal(await p.page.textContent('#askQuote'), 'x'.repeat(120) + '…');
    await p.page.keyboard.press('Enter');
    await settle(p.page);
    assert.equal(await p.count('delete_entry'), 0);
    await p.page.click('#list .card .delete');
    await p.page.click('#askOk');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('delete_entry')).map((c) => c.args), [{ id: 1 }]);
    await p.close();
  });
});

describe('projects', () => {
  test('a new project takes the first unused palette colour; with all used, by count', async () => {
    const cases = [
      [[PALETTE[0], PALETTE[2]], PALETTE[1]],
      [[PALETTE[0].toUpperCase()], PALETTE[1]],
      [[], PALETTE[0]],
      // Nine projects cover all eight: (9 mod 8) + 1 is colour 2.
      [[...PALETTE, PALETTE[3]], PALETTE[1]],
      [[...PALETTE], PALETTE[0]],
    ];
    for (const [colors, want] of cases) {
      const list = { projects: colors.map((color, i) => ({ id: i + 1, name: `P${i}`, color, entries: 0, summary_prompt: '' })), all: 0, unassigned: 0 };
      const p = await openMain(h, { entries: [], viewport: VIEW, answers: { list_projects: list, create_project: { id: 77 } } });
      await openLogbook(p);
      await p.page.click('#newProject button');
      await p.page.keyboard.type('Gamma');
      await p.page.keyboard.press('Enter');
      await settle(p.page);
      assert.deepEqual((await p.callsOf('create_project')).map((c) => c.args), [{ name: 'Gamma', color: want }], JSON.stringify(colors));
      assert.equal(await p.page.textContent('#newProject'), en['project.new']);
      await p.close();
    }
  });

  test('name field: Esc ends it and leaves the menu open; an error keeps it open after blur', async () => {
    const p = await openMain(h, {
      entries: [],
      viewport: VIEW,
      failures: { create_project: 'A project named "Alpha" already exists.' },
    });
    await openLogbook(p);
    await p.page.click('#newProject button');
    const field = await p.page.evaluate(() => {
      const input = document.activeElement;
      return { inside: document.getElementById('newProject').contains(input), max: input.maxLength, spell: input.spellcheck };
    });
    assert.deepEqual(field, { inside: true, max: 60, spell: false });
    // A menu opened meanwhile does not see the field's Esc.
    await p.page.evaluate(() => openMenu(document.getElementById('q'), (m) => m.appendChild(menuItem(null, 'x', () => {}))));
    await p.page.focus('#newProject input');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.isVisible('#menu'), true);
    assert.equal(await p.page.textContent('#newProject'), en['project.new']);
    assert.equal(await p.count('create_project'), 0);
    await p.page.evaluate(() => closeMenu());

    await p.page.click('#newProject button');
    await p.page.keyboard.type('Alpha');
    await p.page.keyboard.press('Enter');
    await settle(p.page);
    assert.equal(await p.page.textContent('#newProject .name-err'), 'A project named "Alpha" already exists.');
    await p.page.click('#q');
    await settle(p.page);
    assert.equal(await p.page.isVisible('#newProject input'), true);
    // Typing hides the error; leaving then ends the field.
    await p.page.focus('#newProject input');
    await p.page.keyboard.type('2');
    assert.equal(await p.page.isVisible('#newProject .name-err'), false);
    await p.page.click('#q');
    assert.equal(await p.page.isVisible('#newProject input'), false);
    await p.close();
  });

  test('rename from the project menu: Enter saves and the row comes back', async () => {
    const p = await openMain(h, { entries: [], viewport: VIEW, answers: { rename_project: null } });
    await openLogbook(p);
    await p.page.hover('#scopes .scope-row[data-id="1"]');
    await p.page.click('#scopes .scope-row[data-id="1"] .more');
    const items = await p.page.evaluate(() => [...document.querySelectorAll('#menu .item')].map((i) => i.textContent));
    assert.deepEqual(items, [en['project.menu.send_here'], en['project.menu.rename'], en['project.menu.prompt'], en['project.menu.delete']]);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#menu .swatch').length), 8);
    assert.equal(await p.page.getAttribute('#menu .swatch.current', 'data-color'), '#8e2c3a');
    // The row was not selected by the click on its button.
    assert.equal(await p.page.getAttribute('#scopes .scope-row.active', 'data-kind'), 'all');
    await p.page.click(`#menu .item:has-text("${en['project.menu.rename']}")`);
    assert.equal(await p.page.evaluate(() => document.activeElement.value), 'Alpha');
    await p.page.keyboard.type('Alpha 2');
    await p.page.keyboard.press('Enter');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('rename_project')).map((c) => c.args), [{ id: 1, name: 'Alpha 2' }]);
    assert.equal(await p.page.isVisible('#scopes input'), false);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#scopes .scope-row').length), 4);
    await p.close();
  });

  test('delete asks with the count of dictations; send here and colour go straight to the core', async () => {
    const p = await openMain(h, {
      entries: [],
      viewport: VIEW,
      answers: { delete_project: null, set_selected_project: null, set_project_color: null },
    });
    await openLogbook(p);
    await p.page.click('#scopes .scope-row[data-id="1"] .more', { force: true });
    await p.page.click('#menu .item.danger');
    assert.equal(await p.page.textContent('#askTitle'), en['confirm.project.title'].replace('{name}', 'Alpha'));
    assert.equal(await p.page.textContent('#askText'), en['confirm.project.text.other'].replace('{n}', '3'));
    await p.page.click('#askOk');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('delete_project')).map((c) => c.args), [{ id: 1 }]);

    await p.page.click('#scopes .scope-row[data-id="2"] .more', { force: true });
    await p.page.click('#menu .item:first-child');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('set_selected_project')).map((c) => c.args), [{ id: 2 }]);

    await p.page.click('#scopes .scope-row[data-id="2"] .more', { force: true });
    await p.page.click('#menu .swatch[data-color="#1c8fd6"]');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('set_project_color')).map((c) => c.args), [{ id: 2, color: '#1c8fd6' }]);
    await p.close();
  });

  test('the target select sends the choice; side rows show counts and the new mark', async () => {
    const p = await openMain(h, {
      entries: [],
      viewport: VIEW,
      answers: { get_selected_project: 2, set_selected_project: null },
    });
    await openLogbook(p);
    const side = await p.page.evaluate(() => ({
      options: [...document.querySelectorAll('#target option')].map((o) => [o.value, o.textContent]),
      value: document.getElementById('target').value,
      rows: [...document.querySelectorAll('#scopes .scope-row')].map((r) => [r.querySelector('.name').textContent, r.querySelector('.count').textContent, !!r.querySelector('.new-mark')]),
    }));
    assert.deepEqual(side, {
      options: [['', en['side.target.none']], ['1', 'Alpha'], ['2', 'Beta']],
      value: '2',
      rows: [[en['side.all'], '3', false], [en['project.unassigned'], '0', false], ['Alpha', '3', false], ['Beta', '0', true]],
    });
    await p.page.selectOption('#target', '');
    await settle(p.page);
    assert.deepEqual((await p.callsOf('set_selected_project')).map((c) => c.args), [{ id: null }]);
    await p.close();
  });
});
