// The main window's frame: header and tabs, the hint line, the floating menu, the question
// dialog, the coalesced reload after change events and the start-up order, plus the small
// builders and text helpers every tab uses. Loaded right after i18n.js; plain globals, no
// modules, so each tab file can be read and loaded on its own.
//
// Hooks. The tab files loaded after this one provide these globals; the shell calls each
// only when it exists (`typeof x === 'function'`), so a missing file never breaks the page.
//
//   loadProjects()            logbook.js   promise; the project list and the new-dictation
//                                          target (also fills the Dashboard's `dashTarget`)
//   loadList(keep)            logbook.js   promise; the Logbook list, keeping what is loaded
//                                          and the scroll position when `keep` is true
//   loadCalendar()            logbook.js   promise; the Logbook calendar
//   openDayInLogbook(day)     logbook.js   promise; shows one day ("YYYY-MM-DD") in the
//                                          Logbook (scope All, no search); for the Dashboard's
//                                          day bars. `openLogbookDay` is the same function.
//   projectChoices(menu, current, pick)   logbook.js   fills the floating menu with
//                                          Unassigned and the projects; for pickers elsewhere
//   loadDashboard()           dashboard.js promise; the Dashboard figures
//   loadSettings()            settings.js  promise; the settings load
//   showSettingsPage(name)    settings.js  shows one settings page ("overview", ...)
//   statusSteps               shell.js     an array: settings.js and providers.js push
//                                          functions `(status) => ...` into it; the status
//                                          reload runs them with each `get_status` answer
//   reloadLocalPanel()        local.js     "local-changed" while Settings shows
//                                          (`loadLocal()` is called when this is missing)
//   drawLocal()               local.js     redraws the local panel from its last state;
//                                          called once the texts have loaded
//   askLocalFirstRun()        local.js     the first-run question, at start and on
//                                          "main-shown" (`askLocal()` when this is missing)
//   reloadPricesIfIdle()      providers.js "prices-changed": reloads the price list when
//                                          its page shows and the focus is not inside it
//   loadMcp()                 AI-client settings; run on "mcp-clients-changed" (4 s later)
//                                          and "mcp-tunnel-changed"
//   updateChanged(info)       updates panel; receives `update_info`'s answer and every
//                                          "update-changed" payload (kept in `updateInfo`)
//   drawUpdateBanner()        updates panel; redraws `updBanner` (once `textLoaded`)
//
// Besides the builders below, the tabs may use `menuItem(mark, label, onclick, extraClass)`
// (one full-width item of the floating menu) and `keyCap()` (the dictation key as a <kbd>,
// for texts with a {key} placeholder).
//
// Everything that shows text from outside (transcripts, names, errors, model answers) goes
// through `h` or textContent, never through markup.

/* eslint-disable no-unused-vars */
'use strict';

var PALETTE = ['#8e2c3a', '#a86a43', '#1f9d55', '#d9822b', '#1c8fd6', '#b2459e', '#0f9d9a', '#7c786f'];

var tab = 'dashboard';
var hotkeyLabel = 'Right Shift';
var textLoaded = false;
var refreshTimer = null;
var refreshDeferred = false;
var updateInfo = null;
var statusSteps = [];

var REFRESH_DELAY_MS = 40;
var MENU_MARGIN = 8;
var MENU_GAP = 4;

// ---- builders and text helpers -------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function h(tag, props) {
  var el = document.createElement(tag);
  if (props) {
    Object.keys(props).forEach(function (name) {
      var value = props[name];
      if (value === null || value === undefined || value === false) return;
      if (name === 'class') el.className = value;
      else if (name === 'style') el.style.cssText = value;
      else if (name === 'data') {
        Object.keys(value).forEach(function (key) {
          el.dataset[key] = value[key];
        });
      } else if (name.slice(0, 2) === 'on') el.addEventListener(name.slice(2), value);
      else el[name] = value;
    });
  }
  for (var i = 2; i < arguments.length; i++) append(el, arguments[i]);
  return el;
}

function append(el, child) {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) child.forEach(function (c) { append(el, c); });
  else el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
}

function pad(n) {
  return String(n).padStart(2, '0');
}

function dayStr(date) {
  return String(date.getFullYear()).padStart(4, '0') + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
}

function parseDay(day) {
  var parts = String(day).split('-').map(Number);
  return new Date(parts[0], parts[1] - 1, parts[2]);
}

var dateFormats = {};
function fmtDate(date, options) {
  var key = i18n.locale + JSON.stringify(options || {});
  if (!dateFormats[key]) dateFormats[key] = new Intl.DateTimeFormat(i18n.locale, options);
  return dateFormats[key].format(date);
}

function nearDay(day) {
  var now = new Date();
  if (day === dayStr(now)) return 'today';
  var before = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  return day === dayStr(before) ? 'yesterday' : null;
}

function fullDay(day) {
  return fmtDate(parseDay(day), { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' });
}

function dayLabel(day) {
  var near = nearDay(day);
  if (near === 'today') return i18n.t('day.today');
  if (near === 'yesterday') return i18n.t('day.yesterday');
  return fullDay(day);
}

function fmtTime(ms) {
  return fmtDate(new Date(ms), { hour: '2-digit', minute: '2-digit' });
}

function spoken(ms) {
  var s = Math.round((Number(ms) || 0) / 1000);
  if (s < 60) return i18n.t('unit.seconds', { n: i18n.num(s) });
  var m = Math.round(s / 60);
  if (m < 60) return i18n.t('unit.minutes', { n: i18n.num(m) });
  return i18n.t('unit.hours_minutes', { h: i18n.num(Math.floor(m / 60)), m: pad(m % 60) });
}

function totalsText(r) {
  return [i18n.tn('count.dictations', r.entries), i18n.tn('count.words', r.words), spoken(r.duration_ms)].join(
    ' \u00b7 '
  );
}

function appName(exe) {
  return exe ? String(exe).replace(/\.exe$/i, '') : '';
}

// A project's colour as the page paints it. Only a hex colour is painted: the store keeps
// whatever text it was given (an imported history included), and in a style that text could
// add other properties or make the page fetch an address. Anything else is the first colour.
function projectColor(project) {
  var c = project && project.color;
  return typeof c === 'string' && /^#[0-9a-f]{3,8}$/i.test(c) ? c : PALETTE[0];
}

function dot(project) {
  if (!project) return h('span', { class: 'dot empty' });
  return h('span', { class: 'dot', style: 'background:' + projectColor(project) });
}

// The start of a user's text for the question dialog's quote: one line, 120 code points.
function startOf(text) {
  var chars = Array.from(String(text || '').trim().replace(/\s+/g, ' '));
  return chars.length > 120 ? chars.slice(0, 120).join('') + '\u2026' : chars.join('');
}

// ---- floating menu -------------------------------------------------------------------------

function openMenu(anchor, fill) {
  var menu = $('menu');
  menu.replaceChildren();
  fill(menu);
  menu.hidden = false;
  var a = anchor.getBoundingClientRect();
  var width = menu.offsetWidth;
  var height = menu.offsetHeight;
  var top = a.bottom + MENU_GAP;
  if (top + height > window.innerHeight - MENU_MARGIN) {
    top = Math.max(MENU_MARGIN, a.top - MENU_GAP - height);
  }
  var left = Math.min(a.left, window.innerWidth - MENU_MARGIN - width);
  left = Math.max(MENU_MARGIN, left);
  menu.style.top = top + 'px';
  menu.style.left = left + 'px';
}

function closeMenu() {
  var menu = $('menu');
  if (menu) menu.hidden = true;
}

// One menu item: a mark (a node or nothing) and a label cut with an ellipsis.
function menuItem(mark, label, onclick, extraClass) {
  return h(
    'button',
    { type: 'button', class: 'item' + (extraClass ? ' ' + extraClass : ''), onclick: onclick },
    h('span', { class: 'mark' }, mark),
    h('span', { class: 'label', title: label }, label)
  );
}

// ---- question dialog -----------------------------------------------------------------------

var askSettle = null;

function ask(options) {
  var o = options || {};
  var dlg = $('askDlg');
  // A question still open is answered "no" now and the dialog stays open for the new one:
  // closing it would send a close event later, when the new question waits for its answer.
  var previous = askSettle;
  askSettle = null;
  if (previous) previous(false);
  $('askCancel').textContent = o.cancel || i18n.t('common.cancel');
  $('askTitle').textContent = o.title || '';
  $('askText').textContent = o.text || '';
  var quote = $('askQuote');
  quote.textContent = o.quote || '';
  quote.hidden = !o.quote;
  var ok = $('askOk');
  ok.textContent = o.action || '';
  var danger = o.danger !== false;
  ok.classList.toggle('danger', danger);
  ok.classList.toggle('primary', !danger);
  dlg.returnValue = '';
  return new Promise(function (resolve) {
    askSettle = resolve;
    if (!dlg.open) dlg.showModal();
    $('askCancel').focus();
  });
}

function installAsk() {
  var dlg = $('askDlg');
  $('askOk').addEventListener('click', function () { dlg.close('ok'); });
  $('askCancel').addEventListener('click', function () { dlg.close(''); });
  closeOnBackdrop(dlg, function () { dlg.close(''); });
  dlg.addEventListener('close', function () {
    var settle = askSettle;
    askSettle = null;
    if (settle) settle(dlg.returnValue === 'ok');
  });
}

// A press on the dimmed backdrop lands on the dialog element itself, outside its box.
function closeOnBackdrop(dlg, close) {
  dlg.addEventListener('mousedown', function (e) {
    if (e.target !== dlg) return;
    var r = dlg.getBoundingClientRect();
    var inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (!inside) close();
  });
}

// ---- tabs and reloads ----------------------------------------------------------------------

var SECTIONS = { dashboard: 'view-dashboard', history: 'view-list', settings: 'view-settings' };

// Each hook looked up by its plain name, so a tab file may declare it with `function`,
// `const` or `let` alike.
var HOOKS = {
  loadProjects: function () { return typeof loadProjects === 'function' ? loadProjects : null; },
  loadList: function () { return typeof loadList === 'function' ? loadList : null; },
  loadCalendar: function () { return typeof loadCalendar === 'function' ? loadCalendar : null; },
  loadDashboard: function () { return typeof loadDashboard === 'function' ? loadDashboard : null; },
  loadSettings: function () { return typeof loadSettings === 'function' ? loadSettings : null; },
  showSettingsPage: function () { return typeof showSettingsPage === 'function' ? showSettingsPage : null; },
  reloadLocalPanel: function () { return typeof reloadLocalPanel === 'function' ? reloadLocalPanel : null; },
  loadLocal: function () { return typeof loadLocal === 'function' ? loadLocal : null; },
  drawLocal: function () { return typeof drawLocal === 'function' ? drawLocal : null; },
  askLocalFirstRun: function () { return typeof askLocalFirstRun === 'function' ? askLocalFirstRun : null; },
  askLocal: function () { return typeof askLocal === 'function' ? askLocal : null; },
  reloadPricesIfIdle: function () { return typeof reloadPricesIfIdle === 'function' ? reloadPricesIfIdle : null; },
  loadMcp: function () { return typeof loadMcp === 'function' ? loadMcp : null; },
  updateChanged: function () { return typeof updateChanged === 'function' ? updateChanged : null; },
  drawUpdateBanner: function () { return typeof drawUpdateBanner === 'function' ? drawUpdateBanner : null; },
};

function hasHook(name) {
  return HOOKS[name]() !== null;
}

// Calls a hook when its file provides it; a throw stays in the console.
function callHook(name) {
  var fn = HOOKS[name]();
  if (fn === null) return undefined;
  try {
    return fn.apply(null, Array.prototype.slice.call(arguments, 1));
  } catch (error) {
    console.warn(name, error);
    return undefined;
  }
}

function showTab(name) {
  tab = SECTIONS[name] ? name : 'dashboard';
  document.querySelectorAll('.tabs [data-tab]').forEach(function (b) {
    b.classList.toggle('active', b.dataset.tab === tab);
  });
  Object.keys(SECTIONS).forEach(function (key) {
    var section = $(SECTIONS[key]);
    if (section) section.hidden = key !== tab;
  });
  $('main').classList.toggle('wide', tab !== 'settings');
  if (textLoaded) callHook('drawUpdateBanner');
  closeMenu();
  window.scrollTo(0, 0);
  if (tab === 'settings') {
    callHook('showSettingsPage', 'overview');
    return Promise.resolve(callHook('loadSettings')).catch(warn('loadSettings'));
  }
  return refreshAll(false);
}

function refreshSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(function () {
    refreshTimer = null;
    var focused = document.activeElement;
    var list = $('list');
    if (focused && focused.classList && focused.classList.contains('text') && list && list.contains(focused)) {
      refreshDeferred = true;
      return;
    }
    refreshDeferred = false;
    refreshAll(true);
  }, REFRESH_DELAY_MS);
}

function refreshAll(keep) {
  if (tab === 'settings') return Promise.resolve();
  return Promise.resolve(callHook('loadProjects'))
    .catch(warn('loadProjects'))
    .then(function () {
      if (tab === 'dashboard') return Promise.resolve(callHook('loadDashboard')).catch(warn('loadDashboard'));
      if (tab === 'history') {
        return Promise.all([
          Promise.resolve(callHook('loadList', !!keep)).catch(warn('loadList')),
          Promise.resolve(callHook('loadCalendar')).catch(warn('loadCalendar')),
        ]);
      }
      return undefined;
    });
}

function warn(what) {
  return function (error) {
    console.warn(what, error);
  };
}

// The keyboard-key element that shows the dictation key inside a text.
function keyCap() {
  return h('kbd', null, hotkeyLabel);
}

function loadStatus() {
  return window.mirvel.invoke('get_status').then(function (s) {
    if (!s || typeof s !== 'object') return;
    if (s.hotkey_label) hotkeyLabel = String(s.hotkey_label);
    $('hint').replaceChildren.apply($('hint'), i18n.tp(s.hands_free ? 'hint.hold_or_tap' : 'hint.hold', { key: keyCap() }));
    $('hint').title = $('hint').textContent;
    statusSteps.forEach(function (step) {
      try {
        step(s);
      } catch (error) {
        console.warn('status step', error);
      }
    });
  }, warn('get_status'));
}

function askFirstRun() {
  if (hasHook('askLocalFirstRun')) return callHook('askLocalFirstRun');
  return callHook('askLocal');
}

// ---- change events -------------------------------------------------------------------------

function onLanguageChanged(event) {
  var code = event && event.payload;
  if (code === i18n.lang) return Promise.resolve();
  return i18n.setLang(code).then(function () {
    callHook('drawUpdateBanner');
    if (tab === 'settings') return Promise.resolve(callHook('loadSettings')).catch(warn('loadSettings'));
    return loadStatus().then(function () {
      return refreshAll(false);
    });
  });
}

function onLocalChanged() {
  if (tab === 'settings') {
    if (hasHook('reloadLocalPanel')) callHook('reloadLocalPanel');
    else callHook('loadLocal');
    return;
  }
  loadStatus();
}

function onTunnelChanged() {
  var focused = document.activeElement;
  var box = $('mcpBox');
  if (focused && focused.type === 'password' && focused.value && box && box.contains(focused)) return;
  callHook('loadMcp');
}

function installEvents() {
  var listen = window.mirvel.listen;
  listen('entries-changed', refreshSoon);
  listen('projects-changed', refreshSoon);
  listen('summaries-changed', refreshSoon);
  listen('local-changed', onLocalChanged);
  listen('main-shown', askFirstRun);
  listen('prices-changed', function () { callHook('reloadPricesIfIdle'); });
  listen('language-changed', onLanguageChanged);
  listen('update-changed', function (event) {
    updateInfo = event ? event.payload : null;
    callHook('updateChanged', updateInfo);
  });
  listen('mcp-clients-changed', function () {
    setTimeout(function () { callHook('loadMcp'); }, 4000);
  });
  listen('mcp-tunnel-changed', onTunnelChanged);
}

function installFrame() {
  document.querySelectorAll('.tabs [data-tab]').forEach(function (b) {
    b.addEventListener('click', function () { showTab(b.dataset.tab); });
  });
  $('brand').addEventListener('click', function () { showTab('dashboard'); });
  document.addEventListener('mousedown', function (e) {
    var menu = $('menu');
    if (!menu.hidden && !menu.contains(e.target)) closeMenu();
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') closeMenu();
  });
  installAsk();
}

// ---- start-up ------------------------------------------------------------------------------

function start() {
  installFrame();
  installEvents();
  window.mirvel.invoke('update_info').then(function (info) {
    updateInfo = info;
    callHook('updateChanged', info);
  }, warn('update_info'));
  return i18n
    .init()
    .then(function () {
      textLoaded = true;
      callHook('drawUpdateBanner');
      // A panel opened while the texts were still on their way shows them now.
      callHook('drawLocal');
    })
    .then(loadStatus)
    .then(function () {
      return refreshAll(false);
    })
    .catch(warn('start'))
    .then(askFirstRun)
    .catch(warn('first run'));
}

// All tab scripts sit at the end of the body, so they have run by now.
document.addEventListener('DOMContentLoaded', start);
