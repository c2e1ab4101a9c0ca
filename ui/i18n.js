// Mirvel's text loader: every text a page shows comes from the two dictionaries through
// these functions. Load it before the page's own script; it defines one global, `i18n`.
(function () {
  'use strict';

  var LOCALES = { en: 'en-GB', el: 'el-GR' };
  var PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
  var hasOwn = Object.prototype.hasOwnProperty;

  var lang = 'en';
  // Dictionaries by code once their fetch has ended: the parsed object, or an empty one
  // when the fetch or the parse failed (a failed dictionary is never fetched again).
  var dicts = {};
  // The fetch of each code, started at most once per page.
  var loads = {};
  var plurals = {};
  var numbers = {};

  function locale() {
    return LOCALES[lang];
  }

  function pluralRules() {
    var name = locale();
    if (!plurals[name]) plurals[name] = new Intl.PluralRules(name);
    return plurals[name];
  }

  function numberFormat() {
    var name = locale();
    if (!numbers[name]) numbers[name] = new Intl.NumberFormat(name);
    return numbers[name];
  }

  function textIn(dict, key) {
    return dict && hasOwn.call(dict, key) && typeof dict[key] === 'string' ? dict[key] : null;
  }

  // The current language's text, else the English text, else the key itself.
  function lookup(key) {
    var text = textIn(dicts[lang], key);
    if (text === null) text = textIn(dicts.en, key);
    return text === null ? String(key) : text;
  }

  function hasVar(vars, name) {
    return vars !== null && typeof vars === 'object' && hasOwn.call(vars, name);
  }

  // Fills each {name} that vars has a value for; everything else stays as written. The
  // result is meant for textContent, never for markup.
  function fill(text, vars) {
    if (vars === undefined || vars === null) return text;
    return text.replace(PLACEHOLDER, function (whole, name) {
      return hasVar(vars, name) ? String(vars[name]) : whole;
    });
  }

  function num(n) {
    return numberFormat().format(n);
  }

  function t(key, vars) {
    return fill(lookup(key), vars);
  }

  function tn(key, n, vars) {
    var form = pluralRules().select(n) === 'one' ? '.one' : '.other';
    var values = {};
    if (vars !== null && typeof vars === 'object') {
      for (var name in vars) {
        if (hasOwn.call(vars, name)) values[name] = vars[name];
      }
    }
    // {n} is always the formatted count, whatever vars says.
    values.n = num(n);
    return fill(lookup(key + form), values);
  }

  function isNode(value) {
    return typeof Node !== 'undefined' && value instanceof Node;
  }

  // The text cut at its placeholders: filled ones become their value (a page node as it
  // is, anything else as a text node), the rest text nodes of the text as written. Values
  // from outside therefore always stay text.
  function tp(key, vars) {
    var text = lookup(key);
    var nodes = [];
    var pushText = function (piece) {
      if (piece !== '') nodes.push(document.createTextNode(piece));
    };
    var last = 0;
    var match;
    PLACEHOLDER.lastIndex = 0;
    while ((match = PLACEHOLDER.exec(text)) !== null) {
      pushText(text.slice(last, match.index));
      if (hasVar(vars, match[1])) {
        var value = vars[match[1]];
        nodes.push(isNode(value) ? value : document.createTextNode(String(value)));
      } else {
        pushText(match[0]);
      }
      last = PLACEHOLDER.lastIndex;
    }
    pushText(text.slice(last));
    return nodes;
  }

  var MARKS = [
    ['data-i18n', function (el, text) { el.textContent = text; }],
    ['data-i18n-placeholder', function (el, text) { el.setAttribute('placeholder', text); }],
    ['data-i18n-title', function (el, text) { el.setAttribute('title', text); }],
    ['data-i18n-aria-label', function (el, text) { el.setAttribute('aria-label', text); }],
  ];

  function apply(root) {
    var scope = root || document;
    MARKS.forEach(function (mark) {
      var attr = mark[0];
      var elements = Array.prototype.slice.call(scope.querySelectorAll('[' + attr + ']'));
      if (scope.nodeType === 1 && scope.hasAttribute(attr)) elements.unshift(scope);
      elements.forEach(function (el) {
        mark[1](el, t(el.getAttribute(attr)));
      });
    });
  }

  function load(code) {
    if (!loads[code]) {
      loads[code] = fetch('i18n/' + code + '.json')
        .then(function (response) {
          if (!response.ok) throw new Error('HTTP ' + response.status);
          return response.json();
        })
        .then(function (dict) {
          if (dict === null || typeof dict !== 'object' || Array.isArray(dict)) {
            throw new Error('not a dictionary object');
          }
          dicts[code] = dict;
        })
        .catch(function (error) {
          console.warn('i18n', code, error);
          dicts[code] = {};
        });
    }
    return loads[code];
  }

  function setLang(code) {
    lang = code === 'en' || code === 'el' ? code : 'en';
    return Promise.all([load('en'), load(lang)]).then(function () {
      var html = document.documentElement;
      html.setAttribute('lang', lang);
      apply();
      html.classList.add('i18n-ready');
    });
  }

  function init() {
    var code = 'en';
    var settings;
    try {
      settings = Promise.resolve(window.mirvel.invoke('get_settings'));
    } catch (error) {
      settings = Promise.reject(error);
    }
    return settings
      .then(
        function (value) {
          if (value !== null && typeof value === 'object') code = value.ui_language;
        },
        function (error) {
          console.warn('i18n', error);
        }
      )
      .then(function () {
        return setLang(code);
      });
  }

  var api = { t: t, tn: tn, tp: tp, num: num, apply: apply, setLang: setLang, init: init };
  Object.defineProperty(api, 'lang', { get: function () { return lang; }, enumerable: true });
  Object.defineProperty(api, 'locale', { get: locale, enumerable: true });
  window.i18n = Object.freeze(api);
})();
