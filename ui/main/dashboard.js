// The Dashboard tab: six figures for a range of days compared with the range of equal
// length before it, and, when anything was dictated, the activity per day (or week), per
// project, per application and per hour. The core computes every statistic (`dashboard`);
// this file picks the range, derives pace, time saved and the comparisons, and draws.
//
// Uses the shell's globals (`$`, `h`, `pad`, `dayStr`, `parseDay`, `fmtDate`, `fullDay`,
// `dayLabel`, `spoken`, `totalsText`, `appName`, `dot`, `PALETTE`, `tab`, `showTab`) and,
// when present, the Logbook's (`projects`, `openDayInLogbook`) and the settings'
// (`showSettingsPage`). Provides `loadDashboard()` for the shell's reloads.

/* eslint-disable no-unused-vars */
'use strict';

var dashPreset = 'today';
var dashCustom = null; // [from, to] of the last custom range applied
var dashGen = 0;

var DASH_PRESETS = ['today', 'yesterday', '7', '30', 'month', 'custom'];
var DASH_WEEKLY_AFTER_DAYS = 62;
var DASH_DEFAULT_WPM = 40;
var DASH_MS_PER_DAY = 86400000;

// ---- money ---------------------------------------------------------------------------------

// Dollars with two decimals, or four below one cent, in the page's locale.
function money(micros) {
  var d = (Number(micros) || 0) / 1000000;
  var digits = d > 0 && d < 0.01 ? 4 : 2;
  var n = new Intl.NumberFormat(i18n.locale, {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(d);
  return i18n.t('money.usd', { n: n });
}

function aboutMoney(micros) {
  return i18n.t('money.about', { amount: money(micros) });
}

// ---- navigation out of the Dashboard -------------------------------------------------------

function dashOnSettings() {
  return typeof tab === 'string' && tab === 'settings';
}

function dashOpenSettingsPage(name) {
  var shown = dashOnSettings() ? Promise.resolve() : Promise.resolve(showTab('settings'));
  return shown.then(function () {
    if (typeof showSettingsPage === 'function') return showSettingsPage(name);
    return undefined;
  });
}

function openPrices() {
  return dashOpenSettingsPage('prices').catch(function (error) {
    console.warn('openPrices', error);
  });
}

function dashOpenTypingSpeed() {
  return dashOpenSettingsPage('dictation')
    .then(function () {
      var field = $('typing_wpm');
      if (field) field.focus();
    })
    .catch(function (error) {
      console.warn('typing speed', error);
    });
}

function openDashDay(day) {
  if (typeof openDayInLogbook === 'function') return openDayInLogbook(day);
  if (typeof openLogbookDay === 'function') return openLogbookDay(day);
  return undefined;
}

// ---- the section's frame -------------------------------------------------------------------

function buildDashboard() {
  var view = $('view-dashboard');
  if (!view || $('dashTiles')) return;
  var presets = DASH_PRESETS.map(function (value) {
    return h('button', {
      type: 'button',
      class: 'preset',
      data: { range: value },
      onclick: function () { pickDashPreset(value); },
    });
  });
  // Keys written whole, so that every key the page uses can be found by its text.
  var presetKeys = {
    today: 'dash.range.today',
    yesterday: 'dash.range.yesterday',
    7: 'dash.range.7',
    30: 'dash.range.30',
    month: 'dash.range.month',
    custom: 'dash.range.custom',
  };
  presets.forEach(function (b) {
    b.dataset.i18n = presetKeys[b.dataset.range];
  });
  var from = h('input', { type: 'date', id: 'dashFrom', onchange: dashCustomChanged });
  var to = h('input', { type: 'date', id: 'dashTo', onchange: dashCustomChanged });
  from.dataset.i18nTitle = 'dash.range.from';
  from.dataset.i18nAriaLabel = 'dash.range.from';
  to.dataset.i18nTitle = 'dash.range.to';
  to.dataset.i18nAriaLabel = 'dash.range.to';
  var targetLabel = h('label', { class: 'dash-target-label' });
  targetLabel.htmlFor = 'dashTarget';
  targetLabel.dataset.i18n = 'side.target';
  var empty = h('div', { id: 'dashEmpty', class: 'dash-empty', hidden: true });
  empty.dataset.i18n = 'dash.empty';
  var hint = h('span', { id: 'dashDaysHint', class: 'dash-hint' });
  hint.dataset.i18n = 'dash.days.hint';
  var projectsTitle = h('div', { class: 'dash-panel-title' });
  projectsTitle.dataset.i18n = 'dash.projects.title';
  var appsTitle = h('div', { class: 'dash-panel-title' });
  appsTitle.dataset.i18n = 'dash.apps.title';
  var hoursTitle = h('div', { class: 'dash-panel-title' });
  hoursTitle.dataset.i18n = 'dash.hours.title';

  view.replaceChildren(
    h(
      'div',
      { class: 'dash-range' },
      h('div', { id: 'dashPresets', class: 'dash-presets' }, presets),
      h('div', { id: 'dashCustomBox', class: 'dash-custom', hidden: true }, from, h('span', null, '\u2013'), to),
      h('span', { id: 'dashPeriod', class: 'dash-period' })
    ),
    h('div', { class: 'dash-target' }, targetLabel, h('select', { id: 'dashTarget' })),
    h('div', { id: 'dashErr', class: 'dash-err err', hidden: true }),
    h('div', { id: 'dashTiles', class: 'dash-tiles' }),
    h('div', { id: 'dashCostNote', class: 'dash-cost-note' }),
    empty,
    h(
      'div',
      { id: 'dashDaysBox', class: 'dash-box', hidden: true },
      h('div', { class: 'dash-box-head' }, h('span', { id: 'dashDaysTitle', class: 'dash-panel-title' }), hint),
      h('div', { id: 'dashDays', class: 'dash-bars dash-days' }),
      h('div', { id: 'dashDaysLabels', class: 'dash-labels' })
    ),
    h(
      'div',
      { id: 'dashSplit', class: 'dash-split', hidden: true },
      h('div', { class: 'dash-box' }, projectsTitle, h('div', { id: 'dashProjects', class: 'dash-rows' })),
      h('div', { class: 'dash-box' }, appsTitle, h('div', { id: 'dashApps', class: 'dash-rows' }))
    ),
    h(
      'div',
      { id: 'dashHoursBox', class: 'dash-box', hidden: true },
      hoursTitle,
      h('div', { id: 'dashHours', class: 'dash-bars dash-hours' }),
      h('div', { id: 'dashHoursLabels', class: 'dash-labels' })
    )
  );
  // Filled now when the texts are already there; otherwise the loader's first pass does it.
  if (document.documentElement.classList.contains('i18n-ready')) i18n.apply(view);
}

// ---- range ---------------------------------------------------------------------------------

// The range of the preset as [from, to], computed from today's date at the moment of the call.
function dashRange() {
  var now = new Date();
  var back = function (n) {
    return dayStr(new Date(now.getFullYear(), now.getMonth(), now.getDate() - n));
  };
  var today = dayStr(now);
  switch (dashPreset) {
    case 'today':
      return [today, today];
    case 'yesterday':
      return [back(1), back(1)];
    case '7':
      return [back(6), today];
    case '30':
      return [back(29), today];
    case 'month':
      return [dayStr(new Date(now.getFullYear(), now.getMonth(), 1)), today];
    case 'custom':
      return dashCustom ? dashCustom.slice() : null;
  }
  return null;
}

function setDashError(text) {
  var line = $('dashErr');
  if (!line) return;
  line.textContent = text || '';
  line.hidden = !text;
}

function pickDashPreset(value) {
  if (value === 'custom' && !dashCustom) dashCustom = dashRange();
  dashPreset = value;
  setDashError('');
  return loadDashboard();
}

function dashCustomChanged() {
  var from = $('dashFrom').value;
  var to = $('dashTo').value;
  if (!from || !to) return undefined;
  if (from > to) {
    setDashError(i18n.t('err.range'));
    return undefined;
  }
  setDashError('');
  dashCustom = [from, to];
  return loadDashboard();
}

// ---- load ----------------------------------------------------------------------------------

function loadDashboard() {
  if (typeof tab === 'string' && tab !== 'dashboard') return Promise.resolve();
  buildDashboard();
  var gen = ++dashGen;
  document.querySelectorAll('#dashPresets [data-range]').forEach(function (b) {
    b.classList.toggle('active', b.dataset.range === dashPreset);
  });
  $('dashCustomBox').hidden = dashPreset !== 'custom';
  var range = dashRange();
  if (!range) return Promise.resolve();
  if (dashPreset === 'custom') {
    var focused = document.activeElement;
    if (focused !== $('dashFrom') && focused !== $('dashTo')) {
      $('dashFrom').value = range[0];
      $('dashTo').value = range[1];
    }
  }
  var invoke = window.mirvel.invoke;
  return Promise.all([invoke('dashboard', { from: range[0], to: range[1] }), invoke('get_settings')]).then(
    function (answers) {
      if (gen !== dashGen) return;
      drawDashboard(answers[0] || {}, answers[1] || {});
    },
    function (error) {
      if (gen !== dashGen) return;
      setDashError(String(error));
    }
  );
}

// ---- drawing -------------------------------------------------------------------------------

function dashDaysBetween(from, to) {
  return Math.round((parseDay(to) - parseDay(from)) / DASH_MS_PER_DAY) + 1;
}

function dashAddDays(day, n) {
  var d = parseDay(day);
  return dayStr(new Date(d.getFullYear(), d.getMonth(), d.getDate() + n));
}

function dashPct(share) {
  return (Math.round(share * 1000) / 10).toFixed(1) + '%';
}

// The comparison line under a tile: none when the range before had nothing of it.
function dashChange(value, previous, days, endsToday) {
  value = Number(value) || 0;
  previous = Number(previous) || 0;
  if (previous === 0) return null;
  var what;
  if (days > 1) what = i18n.tn('dash.vs.previous', days);
  else if (endsToday) what = i18n.t('dash.vs.yesterday');
  else what = i18n.t('dash.vs.day_before');
  var pct = Math.round(((value - previous) / previous) * 100);
  if (pct === 0) return { text: i18n.t('dash.vs.same', { what: what }), up: false };
  if (pct > 0) return { text: i18n.t('dash.vs.up', { n: i18n.num(pct), what: what }), up: true };
  return { text: i18n.t('dash.vs.down', { n: i18n.num(-pct), what: what }), up: false };
}

function dashTile(label, value, sub, up) {
  return h(
    'div',
    { class: 'tile' },
    h('div', { class: 'tile-label' }, label),
    h('div', { class: 'tile-value', title: value }, value),
    h('div', { class: 'tile-sub' + (up ? ' up' : '') }, sub)
  );
}

function dashChangeTile(label, value, current, previous, days, endsToday) {
  var change = dashChange(current, previous, days, endsToday);
  return dashTile(label, value, change ? change.text : null, change ? change.up : false);
}

function drawDashTiles(d, settings, days, endsToday) {
  var totals = d.totals || {};
  var previous = d.previous || {};
  var cost = d.cost || {};
  var words = Number(totals.words) || 0;
  var duration = Number(totals.duration_ms) || 0;
  var wpm = Number(settings.typing_wpm) || DASH_DEFAULT_WPM;
  var minutes = duration / 60000;
  var pace = minutes > 0 ? i18n.t('dash.pace.value', { n: i18n.num(Math.round(words / minutes)) }) : '\u2013';
  var saved = Math.max(0, (words / wpm) * 60000 - duration);
  var savedLink = h(
    'button',
    { type: 'button', class: 'link', title: i18n.t('dash.saved.title'), onclick: dashOpenTypingSpeed },
    i18n.t('dash.saved.note', { n: i18n.num(wpm) })
  );
  var split = i18n.t('dash.cost.split', {
    stt: money(cost.transcription),
    cleanup: money(cost.cleanup),
    summaries: money(cost.summaries),
  });
  var costTile = dashTile(i18n.t('dash.tile.cost'), aboutMoney(cost.total), split, false);
  costTile.title = split;
  $('dashTiles').replaceChildren(
    dashChangeTile(i18n.t('dash.tile.minutes'), spoken(duration), duration, previous.duration_ms, days, endsToday),
    dashChangeTile(i18n.t('dash.tile.words'), i18n.num(words), words, previous.words, days, endsToday),
    dashChangeTile(
      i18n.t('dash.tile.dictations'),
      i18n.num(Number(totals.entries) || 0),
      totals.entries,
      previous.entries,
      days,
      endsToday
    ),
    dashTile(i18n.t('dash.tile.pace'), pace, null, false),
    dashTile(i18n.t('dash.tile.saved'), spoken(saved), savedLink, false),
    costTile
  );
}

function drawDashCostNote(d) {
  var link = h('button', { type: 'button', class: 'link', onclick: openPrices }, i18n.t('dash.cost.note.link'));
  var parts = i18n.tp('dash.cost.note', { link: link });
  if (d.cost_partial) parts.push(' ', i18n.t('dash.cost.note.older'));
  $('dashCostNote').replaceChildren.apply($('dashCostNote'), parts);
}

// The columns of the activity panel: one per day, or, past DASH_WEEKLY_AFTER_DAYS days, one
// per week (the first from `from`, every later one from a Monday).
function dashColumns(d, days) {
  var byDay = {};
  (d.days || []).forEach(function (x) {
    byDay[x.day] = x;
  });
  var costByDay = {};
  (d.cost_days || []).forEach(function (x) {
    costByDay[x.day] = Number(x.micros) || 0;
  });
  var weekly = days > DASH_WEEKLY_AFTER_DAYS;
  var columns = [];
  var column = null;
  for (var i = 0; i < days; i++) {
    var day = dashAddDays(d.from, i);
    if (!column || !weekly || parseDay(day).getDay() === 1) {
      column = { day: day, entries: 0, words: 0, duration_ms: 0, cost: 0 };
      columns.push(column);
    }
    var x = byDay[day];
    if (x) {
      column.entries += Number(x.entries) || 0;
      column.words += Number(x.words) || 0;
      column.duration_ms += Number(x.duration_ms) || 0;
    }
    column.cost += costByDay[day] || 0;
  }
  return { weekly: weekly, columns: columns };
}

function drawDashActivity(d, days) {
  var activity = dashColumns(d, days);
  var weekly = activity.weekly;
  var columns = activity.columns;
  var max = Math.max.apply(
    null,
    [1].concat(
      columns.map(function (c) {
        return c.duration_ms;
      })
    )
  );
  $('dashDaysTitle').textContent = weekly ? i18n.t('dash.days.title.weeks') : i18n.t('dash.days.title');
  $('dashDaysHint').hidden = weekly;
  var step = Math.ceil(columns.length / 10) || 1;
  var bars = [];
  var labels = [];
  columns.forEach(function (c, i) {
    var totals = c.entries > 0 ? totalsText(c) : i18n.t('cal.nothing');
    if (c.cost > 0) totals = i18n.t('dash.bar.with_cost', { totals: totals, cost: aboutMoney(c.cost) });
    var title = weekly
      ? i18n.t('dash.week.title', { day: fullDay(c.day), totals: totals })
      : i18n.t('cal.day.title', { day: dayLabel(c.day), totals: totals });
    var bar = h('span', { class: 'bar', style: 'height:' + dashPct(c.duration_ms / max) });
    var props = { class: 'col' + (c.entries > 0 ? ' has' : ''), title: title, data: { day: c.day } };
    if (!weekly) {
      props.type = 'button';
      props.onclick = function () {
        openDashDay(c.day);
      };
    }
    bars.push(h(weekly ? 'div' : 'button', props, bar));
    labels.push(h('span', null, i % step === 0 ? fmtDate(parseDay(c.day), { day: 'numeric', month: 'short' }) : ''));
  });
  $('dashDays').classList.toggle('weekly', weekly);
  $('dashDays').replaceChildren.apply($('dashDays'), bars);
  $('dashDaysLabels').replaceChildren.apply($('dashDaysLabels'), labels);
}

// One row of the project and application panels.
function hrow(mark, name, row, max, barStyle) {
  var duration = Number(row.duration_ms) || 0;
  var share = duration / Math.max(1, max);
  return h(
    'div',
    { class: 'hrow', title: totalsText(row) },
    h('div', { class: 'hrow-name' }, mark, h('span', { class: 'hrow-label', title: name }, name)),
    h(
      'div',
      { class: 'hrow-track' },
      h('div', { class: 'hrow-bar', style: 'width:max(2px, ' + dashPct(share) + ');' + (barStyle || '') })
    ),
    h(
      'div',
      { class: 'hrow-value' },
      h('b', null, spoken(duration)),
      ' \u00b7 ' + i18n.tn('count.words', Number(row.words) || 0) + ' \u00b7 ' +
        i18n.tn('count.dictations', Number(row.entries) || 0)
    )
  );
}

function dashLargest(rows) {
  return Math.max.apply(
    null,
    [1].concat(
      rows.map(function (r) {
        return Number(r.duration_ms) || 0;
      })
    )
  );
}

function dashKnownProject(id) {
  if (id === null || id === undefined) return null;
  var list = typeof projects !== 'undefined' && projects && Array.isArray(projects.projects) ? projects.projects : [];
  for (var i = 0; i < list.length; i++) {
    if (list[i].id === id) return list[i];
  }
  return null;
}

function drawDashPanels(d) {
  var rows = d.projects || [];
  var max = dashLargest(rows);
  $('dashProjects').replaceChildren.apply(
    $('dashProjects'),
    rows.map(function (r) {
      var p = dashKnownProject(r.project_id);
      if (!p) {
        // Copper like the second project colour: striped, so the two bars stay apart.
        var row = hrow(dot(null), i18n.t('project.unassigned'), r, max, '');
        var bar = row.querySelector('.hrow-bar');
        if (bar) bar.classList.add('unassigned');
        return row;
      }
      return hrow(dot(p), p.name, r, max, 'background:' + projectColor(p));
    })
  );
  var apps = d.apps || [];
  max = dashLargest(apps);
  $('dashApps').replaceChildren.apply(
    $('dashApps'),
    apps.map(function (r) {
      var name = r.other ? i18n.t('dash.apps.rest') : appName(r.app) || i18n.t('dash.apps.unknown');
      return hrow(null, name, r, max, '');
    })
  );
}

function dashHourText(hour) {
  return pad(hour) + ':00';
}

function drawDashHours(d) {
  var hours = [];
  for (var i = 0; i < 24; i++) hours.push(Number((d.hours || [])[i]) || 0);
  var max = Math.max.apply(null, [1].concat(hours));
  var bars = hours.map(function (ms, hour) {
    var title = i18n.t('dash.hours.bar.title', {
      from: dashHourText(hour),
      to: dashHourText((hour + 1) % 24),
      time: ms > 0 ? spoken(ms) : i18n.t('cal.nothing'),
    });
    return h(
      'div',
      { class: 'col' + (ms > 0 ? ' has' : ''), title: title },
      h('span', { class: 'bar', style: 'height:' + dashPct(ms / max) })
    );
  });
  var labels = hours.map(function (ms, hour) {
    return h('span', null, hour % 3 === 0 ? dashHourText(hour) : '');
  });
  $('dashHours').replaceChildren.apply($('dashHours'), bars);
  $('dashHoursLabels').replaceChildren.apply($('dashHoursLabels'), labels);
}

function drawDashboard(d, settings) {
  var days = dashDaysBetween(d.from, d.to);
  var endsToday = d.to === dayStr(new Date());
  $('dashPeriod').textContent = days === 1 ? fullDay(d.from) : fullDay(d.from) + ' \u2013 ' + fullDay(d.to);
  drawDashTiles(d, settings, days, endsToday);
  drawDashCostNote(d);
  var empty = !(Number((d.totals || {}).entries) > 0);
  $('dashEmpty').hidden = !empty;
  $('dashSplit').hidden = empty;
  $('dashHoursBox').hidden = empty;
  $('dashDaysBox').hidden = empty || days <= 1;
  if (empty) return;
  if (days > 1) drawDashActivity(d, days);
  drawDashPanels(d);
  drawDashHours(d);
}

// The frame is there before the Logbook first fills the `dashTarget` select.
buildDashboard();
