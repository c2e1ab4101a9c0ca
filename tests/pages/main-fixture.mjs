// Shared set-up of the main page's tests: the page opened on the fake bridge with a small
// fake store behind the dictation commands, so paging, filters and totals answer like the
// core does (keyset cursor, 500 at most per request).
import assert from 'node:assert/strict';

// 2025-03-14 09:30 in the test clock's time zone is the fixed "now" of the harness.
export const NOW = new Date('2025-03-14T09:30:00+02:00');

// Local day text of a millisecond time, as the store writes `day`.
export function dayOf(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// n dictations, newest first, `stepMs` apart, ids n..1; `shape(i)` may change any field.
export function makeEntries(n, { stepMs = 3_600_000, start = NOW.getTime() - 60_000, shape } = {}) {
  const list = [];
  for (let i = 0; i < n; i++) {
    const created = start - i * stepMs;
    const e = {
      id: n - i,
      created_at: created,
      text: `Dictation number ${n - i}`,
      raw_text: `dictation number ${n - i}`,
      app: 'code.exe',
      inserted: i % 2 === 0,
      duration_ms: 4200,
      project_id: null,
      day: dayOf(created),
    };
    list.push(shape ? { ...e, ...shape(i, e) } : e);
  }
  return list;
}

export const PROJECTS = {
  projects: [
    { id: 1, name: 'Alpha', color: '#8e2c3a', entries: 3, summary_prompt: '' },
    { id: 2, name: 'Beta', color: '#1f9d55', entries: 0, summary_prompt: 'My own prompt' },
  ],
  all: 3,
  unassigned: 0,
};

// Runs in the page after the fake bridge: `window.__store` holds the dictations and
// `list_entries` / `day_totals` answer from it, each call with its own arguments.
function storeScript(data) {
  const store = { entries: data.entries };
  window.__store = store;
  const fold = (s) => String(s).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
  function matches(e, filter, withDay) {
    const f = filter || {};
    const words = fold(f.query || '').split(/\s+/).filter(Boolean);
    if (!words.every((w) => fold(e.text).includes(w))) return false;
    const scope = f.scope || { kind: 'all' };
    if (scope.kind === 'unassigned' && e.project_id !== null) return false;
    if (scope.kind === 'project' && e.project_id !== scope.id) return false;
    if (withDay && f.day && e.day !== f.day) return false;
    return true;
  }
  let served = { list_entries: 0, day_totals: 0 };
  const nth = (name) => window.__bridge.calls.filter((c) => c.name === name)[served[name]++].args;
  const listEntries = {
    toJSON() {
      const a = nth('list_entries');
      const limit = Math.max(1, Math.min(500, a.limit ?? 50));
      const all = store.entries.filter((e) => matches(e, a.filter, true));
      const after = a.cursor
        ? all.filter((e) => e.created_at < a.cursor.created_at || (e.created_at === a.cursor.created_at && e.id < a.cursor.id))
        : all;
      const page = after.slice(0, limit);
      const last = page[page.length - 1];
      return {
        entries: page,
        total: all.length,
        next: after.length > limit ? { created_at: last.created_at, id: last.id } : null,
      };
    },
  };
  const dayTotals = {
    toJSON() {
      const a = nth('day_totals');
      const rows = {};
      store.entries
        .filter((e) => matches(e, a.filter, false) && e.day >= a.from && e.day <= a.to)
        .forEach((e) => {
          const r = (rows[e.day] = rows[e.day] || { day: e.day, entries: 0, words: 0, duration_ms: 0 });
          r.entries += 1;
          r.words += e.text.split(/\s+/).length;
          r.duration_ms += e.duration_ms;
        });
      return Object.values(rows).sort((x, y) => (x.day < y.day ? -1 : 1));
    },
  };
  window.__bridge.answer('list_entries', listEntries);
  window.__bridge.answer('day_totals', dayTotals);
}

export function baseAnswers(extra = {}) {
  return {
    get_settings: { ui_language: 'en' },
    get_status: { hotkey_label: 'Right Ctrl', hands_free: false, api_key_found: true },
    update_info: { enabled: false, current: '', available: null, phase: 'idle', checked: null, failure: null, verified: false },
    local_info: { answer: false, ask: false },
    list_projects: PROJECTS,
    get_selected_project: null,
    list_summaries: [],
    dashboard: {
      from: '2025-03-14',
      to: '2025-03-14',
      totals: { entries: 0, words: 0, duration_ms: 0 },
      previous: { entries: 0, words: 0, duration_ms: 0 },
      days: [],
      projects: [],
      apps: [],
      hours: new Array(24).fill(0),
      cost: { transcription: 0, cleanup: 0, summaries: 0, total: 0 },
      cost_days: [],
      cost_partial: false,
    },
    ...extra,
  };
}

// Waits until the text loader has filled the page; the rest of the start-up runs on
// promptly settled bridge answers and is done by the next task.
async function waitReady(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const html = document.documentElement;
        if (html.classList.contains('i18n-ready')) return resolve();
        new MutationObserver(() => {
          if (html.classList.contains('i18n-ready')) resolve();
        }).observe(html, { attributes: true });
      })
  );
  await settle(page);
}

// Lets pending answers and the tasks they start run (without moving the clock): a few turns
// of the page's task queue through a message port, which the fake clock leaves alone. Each
// turn also runs every promise reaction queued before it.
export async function settle(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(0);
        })
    );
  }
}

// Opens index.html. `entries` feeds the fake store (omit it for static answers only).
export async function openMain(h, { answers = {}, failures, entries, viewport, time } = {}) {
  const p = await h.open('index.html', {
    answers: baseAnswers(answers),
    failures,
    time,
    beforeLoad: async (page) => {
      if (viewport) await page.setViewportSize(viewport);
      if (entries) await page.addInitScript(storeScript, { entries });
    },
  });
  await waitReady(p.page);
  p.callsOf = async (name) => (await p.calls()).filter((c) => c.name === name);
  p.count = async (name) => (await p.callsOf(name)).length;
  p.run = async (ms) => {
    await p.page.clock.runFor(ms);
    await settle(p.page);
  };
  return p;
}

// Switches to the Logbook and waits for its first load.
export async function openLogbook(p) {
  await p.page.evaluate(() => showTab('history'));
  await settle(p.page);
}

export function assertNoErrors(p) {
  assert.deepEqual(p.pageErrors.map(String), []);
}
