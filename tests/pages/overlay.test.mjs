// The pill's page in Chromium with the fake bridge and clock: the states it draws, the level
// bars, the window fitting, the picker's timer and picks, and clicks reported by the core.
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

const ANSWERS = {
  get_settings: { ui_language: 'en' },
  overlay_ready: null,
  overlay_drawn: null,
  overlay_fit: null,
  overlay_pick: null,
  overlay_done: null,
};

const CHIPS = [
  { id: 1, name: 'Alpha', color: '#aa0000' },
  { id: 2, name: 'Beta', color: '' },
  { id: 3, name: 'Gamma', color: '#0000cc' },
];

function picker(extra = {}) {
  return { state: 'picker', token: 7, entry_id: 42, project_id: 2, label: 'Saved to', chips: CHIPS, ...extra };
}

// The overlay page, its texts loaded. `ratio`: the device pixel ratio the page sees.
async function overlayPage(options = {}) {
  const p = await h.open('overlay.html', {
    answers: { ...ANSWERS, ...(options.answers || {}) },
    beforeLoad: options.ratio
      ? (page) => page.addInitScript((r) => {
        Object.defineProperty(window, 'devicePixelRatio', { get: () => r });
      }, options.ratio)
      : undefined,
  });
  await p.page.waitForFunction(() => document.documentElement.classList.contains('i18n-ready'));
  return p;
}

// Lets the page's pending promise callbacks run (the fake clock holds timers and frames).
async function settle(p) {
  await p.page.evaluate(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

async function callsNamed(p, name) {
  return (await p.calls()).filter((c) => c.name === name).map((c) => c.args);
}

async function view(p) {
  return p.page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).hidden;
    const label = document.getElementById('label');
    return {
      dot: shown('dot'),
      bars: shown('bars'),
      spin: shown('spin'),
      proj: shown('proj'),
      chips: shown('chips'),
      close: shown('close'),
      label: label.textContent,
      labelClass: label.className,
      wide: document.getElementById('pill').classList.contains('wide'),
      width: document.getElementById('pill').getBoundingClientRect().width,
      projName: document.getElementById('projName').textContent,
      projNone: document.getElementById('proj').classList.contains('none'),
      chipNames: [...document.querySelectorAll('.chip')].map((c) => c.textContent),
      chipsOn: [...document.querySelectorAll('.chip.on')].map((c) => c.textContent),
    };
  });
}

describe('start', () => {
  test('twelve bars, the events subscribed, then overlay_ready; the close tooltip filled', async () => {
    const p = await overlayPage();
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#bars span').length), 12);
    const names = (await p.calls()).map((c) => c.name);
    assert.ok(names.includes('overlay_ready'));
    assert.equal(names.filter((n) => n === 'overlay_ready').length, 1);
    assert.equal(await p.page.evaluate(() => document.getElementById('close').title), en['overlay.close.title']);
    await p.emit('language-changed', 'el');
    await p.page.waitForFunction(() => document.documentElement.lang === 'el');
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });
});

describe('states', () => {
  test('a recording without projects: dot, bars, "Listening", narrow; drawn on the next frame', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', { state: 'recording', text: '', projects: false, project: null, seq: 3 });
    const v = await view(p);
    assert.equal(v.dot && v.bars && !v.spin && !v.proj && !v.chips && !v.close, true);
    assert.equal(v.label, en['overlay.listening']);
    assert.equal(v.wide, false);
    assert.ok(v.width <= 304, `width ${v.width}`);
    assert.deepEqual(await callsNamed(p, 'overlay_drawn'), []);
    await p.page.clock.runFor(50);
    assert.deepEqual(await callsNamed(p, 'overlay_drawn'), [{ seq: 3 }]);
    const fits = await callsNamed(p, 'overlay_fit');
    const pill = Math.ceil(v.width);
    assert.deepEqual(fits, [{ width: Math.max(320, pill + 16), pill }]);
    await p.close();
  });

  test('a recording with projects and none selected shows "No project" and grows', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', { state: 'recording', text: '', projects: true, project: null, seq: 1 });
    let v = await view(p);
    assert.equal(v.proj, true);
    assert.equal(v.projName, en['overlay.no_project']);
    assert.equal(v.projNone, true);
    assert.equal(v.wide, true);
    const ring = await p.page.evaluate(() => getComputedStyle(document.getElementById('projDot')).borderTopStyle);
    assert.equal(ring, 'dashed');
    const longName = 'A project with a rather long name that goes on';
    await p.emit('overlay-state', {
      state: 'recording', text: '', projects: true, project: { id: 4, name: longName, color: '' }, seq: 2,
    });
    v = await view(p);
    assert.equal(v.projName, longName);
    assert.equal(v.projNone, false);
    assert.ok(v.width > 304 && v.width <= 824, `width ${v.width}`);
    const color = await p.page.evaluate(() => getComputedStyle(document.getElementById('projDot')).backgroundColor);
    assert.equal(color, 'rgb(201, 138, 98)');
    const fits = await callsNamed(p, 'overlay_fit');
    assert.equal(fits.length, 2);
    assert.deepEqual(fits[1], { width: Math.max(320, Math.ceil(v.width) + 16), pill: Math.ceil(v.width) });
    await p.close();
  });

  test('transcribing, saved, error, an unknown state: their texts and colours', async () => {
    const p = await overlayPage();
    const cases = [
      [{ state: 'transcribing', text: '' }, en['overlay.transcribing'], '', true],
      [{ state: 'saved', text: 'Saved!' }, 'Saved!', 'ok', false],
      [{ state: 'saved', text: '' }, en['overlay.saved'], 'ok', false],
      [{ state: 'error', text: 'No key <b>x</b>' }, 'No key <b>x</b>', 'bad', false],
      [{ state: 'error', text: '' }, en['overlay.error'], 'bad', false],
      [{ state: 'mystery', text: 'odd' }, 'odd', '', false],
      [{ state: 'mystery' }, '', '', false],
    ];
    for (const [record, text, cls, spin] of cases) {
      await p.emit('overlay-state', record);
      const v = await view(p);
      assert.equal(v.label, text, JSON.stringify(record));
      assert.equal(v.labelClass, cls, JSON.stringify(record));
      assert.equal(v.spin, spin);
      assert.equal(v.dot || v.bars || v.proj || v.chips || v.close, false);
    }
    // Markup in a message stays text.
    assert.equal(await p.page.evaluate(() => document.querySelector('#label b')), null);
    await p.close();
  });

  test('an error of 80 characters shows whole in both languages; the window grows with it', async () => {
    const p = await overlayPage();
    const errors = [
      'OpenAI transcription failed (503 Service Unavailable): the server is overloaded.',
      'Η μεταγραφή από το OpenAI απέτυχε (503 Service Unavailable): ο server είναι φορτωμένος.',
    ];
    for (const text of errors) {
      await p.emit('overlay-state', { state: 'error', text: text.slice(0, 80) });
      const v = await view(p);
      const cut = await p.page.evaluate(() => {
        const label = document.getElementById('label');
        return label.scrollWidth > label.clientWidth;
      });
      assert.equal(cut, false, text);
      assert.equal(v.wide, true);
      assert.ok(v.width > 304 && v.width <= 824, `width ${v.width}`);
      const fits = await callsNamed(p, 'overlay_fit');
      assert.deepEqual(fits.at(-1), { width: Math.ceil(v.width) + 16, pill: Math.ceil(v.width) });
    }
    await p.close();
  });

  test('overlay_fit only when the pill width changes', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', { state: 'transcribing', text: '' });
    await p.emit('overlay-state', { state: 'transcribing', text: '' });
    await p.emit('overlay-state', { state: 'error', text: '' });
    await p.emit('overlay-state', { state: 'error', text: '' });
    const fits = await callsNamed(p, 'overlay_fit');
    assert.equal(fits.length, 2);
    assert.notEqual(fits[0].pill, fits[1].pill);
    await p.close();
  });
});

describe('level bars', () => {
  test('oldest to newest, 5 + min(1, 3 x level) x 19 px; reset by a recording', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', { state: 'recording', text: '', projects: false, project: null, seq: 1 });
    for (const level of [1, 0.5, 0.1, 0]) await p.emit('overlay-level', level);
    const heights = await p.page.evaluate(() =>
      [...document.querySelectorAll('#bars span')].map((s) => parseFloat(s.style.height)));
    assert.equal(heights.length, 12);
    assert.deepEqual(heights.slice(0, 8), Array(8).fill(5));
    assert.equal(heights[8], 24);
    assert.equal(heights[9], 24);
    assert.ok(Math.abs(heights[10] - 10.7) < 1e-6, String(heights[10]));
    assert.equal(heights[11], 5);
    await p.emit('overlay-state', { state: 'recording', text: '', projects: false, project: null, seq: 2 });
    const reset = await p.page.evaluate(() =>
      [...document.querySelectorAll('#bars span')].map((s) => parseFloat(s.style.height)));
    assert.deepEqual(reset, Array(12).fill(5));
    await p.close();
  });
});

describe('picker', () => {
  test('chips with the dictation project highlighted; done after 4 s', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', picker());
    const v = await view(p);
    assert.equal(v.label, 'Saved to');
    assert.equal(v.labelClass, 'ok');
    assert.deepEqual(v.chipNames, ['Alpha', 'Beta', 'Gamma']);
    assert.deepEqual(v.chipsOn, ['Beta']);
    assert.equal(v.chips && v.close && v.wide, true);
    await p.page.clock.runFor(3999);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), []);
    await p.page.clock.runFor(2);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 7 }]);
    await p.page.clock.runFor(10000);
    assert.equal((await callsNamed(p, 'overlay_done')).length, 1);
    await p.close();
  });

  test('a chip colour other than a hex colour paints copper', async () => {
    const p = await overlayPage();
    const chips = [
      { id: 1, name: 'Hex', color: '#1c8fd6' },
      { id: 2, name: 'Odd', color: 'url(http://127.0.0.1:9/x)' },
    ];
    await p.emit('overlay-state', picker({ chips, project_id: null }));
    const colors = await p.page.evaluate(() =>
      [...document.querySelectorAll('.chipDot')].map((d) => d.style.background)
    );
    assert.equal(colors.length, 2);
    assert.equal(colors[0], 'rgb(28, 143, 214)');
    assert.notEqual(colors[1], '');
    assert.ok(!colors[1].includes('url'), colors[1]);
    await p.close();
  });

  test('the pointer pauses the timer; leaving restarts it with at least 800 ms', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', picker());
    await p.page.clock.runFor(3500);
    await p.emit('overlay-pointer', true);
    await p.emit('overlay-pointer', true);  // a second enter changes nothing
    await p.page.clock.runFor(20000);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), []);
    await p.emit('overlay-pointer', false);
    await p.page.clock.runFor(799);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), []);
    await p.page.clock.runFor(2);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 7 }]);
    await p.close();
  });

  test('more time left than 800 ms is kept across a pause', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', picker());
    await p.page.clock.runFor(1000);
    await p.emit('overlay-pointer', true);
    await p.page.clock.runFor(5000);
    await p.emit('overlay-pointer', false);
    await p.page.clock.runFor(2999);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), []);
    await p.page.clock.runFor(2);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 7 }]);
    await p.close();
  });

  test('a pointer over the pill when the picker opens counts only after its next report', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', picker());
    await p.emit('overlay-pointer', true);
    await p.emit('overlay-state', picker({ token: 8 }));  // a new picker: the pointer counts as out
    await p.page.clock.runFor(4001);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 8 }]);
    await p.close();
  });

  test('clicking the highlighted chip sends null, clicking again sends its id; 1.5 s after a pick', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', picker());
    await p.page.clock.runFor(3000);
    await p.page.evaluate(() => document.querySelectorAll('.chip')[1].click());
    assert.deepEqual(await callsNamed(p, 'overlay_pick'), [{ entryId: 42, projectId: null }]);
    assert.deepEqual((await view(p)).chipsOn, []);
    await p.page.evaluate(() => document.querySelectorAll('.chip')[1].click());
    await p.page.evaluate(() => document.querySelectorAll('.chip')[2].click());
    assert.deepEqual(await callsNamed(p, 'overlay_pick'), [
      { entryId: 42, projectId: null },
      { entryId: 42, projectId: 2 },
      { entryId: 42, projectId: 3 },
    ]);
    assert.deepEqual((await view(p)).chipsOn, ['Gamma']);
    assert.deepEqual(await callsNamed(p, 'overlay_cycle_project'), []);
    await p.page.clock.runFor(1499);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), []);
    await p.page.clock.runFor(2);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 7 }]);
    await p.close();
  });

  test('the close button ends the picker at once; a new state stops the timer', async () => {
    const p = await overlayPage();
    await p.emit('overlay-state', picker());
    await p.page.evaluate(() => document.getElementById('close').click());
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 7 }]);
    await p.emit('overlay-state', picker({ token: 9 }));
    await p.emit('overlay-state', { state: 'transcribing', text: '' });
    await p.page.clock.runFor(10000);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 7 }]);
    assert.deepEqual(await callsNamed(p, 'overlay_cycle_project'), []);
    await p.close();
  });
});

describe('clicks reported by the core', () => {
  test('at device pixel ratio 1.5, x = 30 lands 20 CSS pixels right of the pill', async () => {
    const p = await overlayPage({ ratio: 1.5 });
    await p.emit('overlay-state', picker());
    await p.page.evaluate(() => {
      const original = document.elementFromPoint.bind(document);
      document.elementFromPoint = (x, y) => {
        window.__point = [x, y];
        return original(x, y);
      };
    });
    await p.emit('overlay-click', { x: 30, y: 36 });
    const r = await p.page.evaluate(() => {
      const rect = document.getElementById('pill').getBoundingClientRect();
      return { dx: window.__point[0] - rect.left, dy: window.__point[1] - rect.top };
    });
    assert.equal(r.dx, 20);
    assert.equal(r.dy, 24);
    // A point on the third chip picks it.
    const point = await p.page.evaluate(() => {
      const pill = document.getElementById('pill').getBoundingClientRect();
      const chip = document.querySelectorAll('.chip')[2].getBoundingClientRect();
      return { x: (chip.left + chip.width / 2 - pill.left) * 1.5, y: (chip.top + chip.height / 2 - pill.top) * 1.5 };
    });
    await p.emit('overlay-click', point);
    assert.deepEqual(await callsNamed(p, 'overlay_pick'), [{ entryId: 42, projectId: 3 }]);
    // A point on the close button ends the picker.
    const closePoint = await p.page.evaluate(() => {
      const pill = document.getElementById('pill').getBoundingClientRect();
      const close = document.getElementById('close').getBoundingClientRect();
      return { x: (close.left + close.width / 2 - pill.left) * 1.5, y: (close.top + close.height / 2 - pill.top) * 1.5 };
    });
    await p.emit('overlay-click', closePoint);
    assert.deepEqual(await callsNamed(p, 'overlay_done'), [{ token: 7 }]);
    // Outside the pill nothing happens.
    await p.emit('overlay-click', { x: -3000, y: 10 });
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test('a click on a recording with projects cycles the project; a stale answer is dropped', async () => {
    const p = await overlayPage({ answers: { overlay_cycle_project: { id: 3, name: 'Gamma', color: '' } } });
    const recording = { state: 'recording', text: '', projects: true, project: null, seq: 1 };
    await p.emit('overlay-state', recording);
    await p.emit('overlay-click', { x: 40, y: 24 });
    await settle(p);
    assert.equal((await view(p)).projName, 'Gamma');
    assert.deepEqual(await callsNamed(p, 'overlay_cycle_project'), [{}]);
    assert.equal((await view(p)).projNone, false);

    // No projects: nothing to cycle.
    await p.emit('overlay-state', { ...recording, projects: false, seq: 2 });
    await p.emit('overlay-click', { x: 40, y: 24 });
    assert.equal((await callsNamed(p, 'overlay_cycle_project')).length, 1);

    // An answer that comes after a new state is dropped.
    await p.emit('overlay-state', { ...recording, seq: 3 });
    await p.page.evaluate(() => __bridge.hold('overlay_cycle_project'));
    await p.emit('overlay-click', { x: 40, y: 24 });
    await p.emit('overlay-state', { ...recording, seq: 4 });
    await p.page.evaluate(() => __bridge.release('overlay_cycle_project'));
    await settle(p);
    assert.equal((await view(p)).projName, en['overlay.no_project']);

    // A failed call keeps the project shown.
    await p.fail('overlay_cycle_project', 'store is busy');
    await p.emit('overlay-click', { x: 40, y: 24 });
    await settle(p);
    assert.equal((await view(p)).projName, en['overlay.no_project']);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });
});
