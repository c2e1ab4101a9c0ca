// The text loader i18n.js in Chromium, against the dictionaries of the asset table.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assetText, startHarness } from './harness.mjs';

let h;
let en;
let el;

before(async () => {
  h = await startHarness();
  en = JSON.parse(assetText(h.table, '/i18n/en.json'));
  el = JSON.parse(assetText(h.table, '/i18n/el.json'));
});
after(async () => {
  await h?.close();
});

// The fixture page with the loader, its language set to `lang` (none: not set at all).
async function loaderPage(lang, options = {}) {
  const p = await h.open('i18n-test.html', options);
  if (lang !== undefined) await p.page.evaluate((code) => i18n.setLang(code), lang);
  return p;
}

// Serves a dictionary other than the table's for this page only.
function dictionaryRoute(code, respond) {
  return (page) => page.route(`**/i18n/${code}.json`, respond);
}

describe('t', () => {
  test('fills placeholders from vars and leaves the rest as written', async () => {
    const p = await loaderPage('en');
    const r = await p.page.evaluate(() => ({
      filled: i18n.t('err.no_api_key', { provider: 'OpenAI' }),
      bare: i18n.t('err.no_api_key'),
      other: i18n.t('err.no_api_key', { something: 'else' }),
      special: i18n.t('err.no_api_key', { provider: "$& $1 {provider} <b>x</b>" }),
      number: i18n.t('err.no_api_key', { provider: 42 }),
    }));
    assert.equal(r.filled, en['err.no_api_key'].replace('{provider}', 'OpenAI'));
    assert.equal(r.bare, en['err.no_api_key']);
    assert.ok(r.bare.includes('{provider}'));
    assert.equal(r.other, en['err.no_api_key']);
    // Values go in as they are: no replacement patterns, no second filling, no markup.
    assert.equal(r.special, en['err.no_api_key'].replace('{provider}', () => "$& $1 {provider} <b>x</b>"));
    assert.equal(r.number, en['err.no_api_key'].replace('{provider}', '42'));
    await p.close();
  });

  test('braces that form no placeholder stay as written', async () => {
    const p = await loaderPage(undefined, {
      beforeLoad: dictionaryRoute('en', (route) =>
        route.fulfill({ json: { 'x.braces': '{a-b} {open {n} {} }{ {big_1}' } })),
    });
    await p.page.evaluate(() => i18n.setLang('en'));
    const text = await p.page.evaluate(() => i18n.t('x.braces', { n: 'N', big_1: 'B', 'a-b': 'no' }));
    assert.equal(text, '{a-b} {open N {} }{ B');
    await p.close();
  });

  test('Greek, then English when Greek lacks the key, then the key itself', async () => {
    const partialGreek = { ...el };
    delete partialGreek['common.copy'];
    const p = await loaderPage(undefined, {
      beforeLoad: dictionaryRoute('el', (route) => route.fulfill({ json: partialGreek })),
    });
    await p.page.evaluate(() => i18n.setLang('el'));
    const r = await p.page.evaluate(() => [
      i18n.t('common.save'), i18n.t('common.copy'), i18n.t('no.such.key'), i18n.lang, i18n.locale,
    ]);
    assert.deepEqual(r, [el['common.save'], en['common.copy'], 'no.such.key', 'el', 'el-GR']);
    await p.page.evaluate(() => i18n.setLang('en'));
    assert.equal(await p.page.evaluate(() => i18n.t('no.such.key')), 'no.such.key');
    await p.close();
  });

  test('before any language is set a lookup gives the key', async () => {
    const p = await loaderPage(undefined);
    const r = await p.page.evaluate(() => [i18n.t('common.save'), i18n.lang, i18n.locale]);
    assert.deepEqual(r, ['common.save', 'en', 'en-GB']);
    await p.close();
  });
});

describe('tn', () => {
  test('English chooses "one" for exactly 1 and writes {n} with num', async () => {
    const p = await loaderPage('en');
    const r = await p.page.evaluate(() =>
      [0, 1, 2, 1.5, 1000, 1234567].map((n) => i18n.tn('count.dictations', n)));
    const one = en['count.dictations.one'];
    const other = en['count.dictations.other'];
    assert.deepEqual(r, [
      other.replace('{n}', '0'),
      one.replace('{n}', '1'),
      other.replace('{n}', '2'),
      other.replace('{n}', '1.5'),
      other.replace('{n}', '1,000'),
      other.replace('{n}', '1,234,567'),
    ]);
    await p.close();
  });

  test('Greek plural forms with a full stop for grouping', async () => {
    const p = await loaderPage('el');
    const r = await p.page.evaluate(() => [1, 0, 1000, 2.5].map((n) => i18n.tn('count.dictations', n)));
    const one = el['count.dictations.one'];
    const other = el['count.dictations.other'];
    assert.deepEqual(r, [
      one.replace('{n}', '1'),
      other.replace('{n}', '0'),
      other.replace('{n}', '1.000'),
      other.replace('{n}', '2,5'),
    ]);
    await p.close();
  });

  test('fills the other placeholders; {n} is always the formatted count', async () => {
    const p = await loaderPage('en');
    const text = await p.page.evaluate(() =>
      i18n.tn('data.exported', 1200, { file: 'voice-export.zip', size: '3 MB', n: 'ignored' }));
    assert.equal(
      text,
      en['data.exported.other'].replace('{file}', 'voice-export.zip').replace('{n}', '1,200').replace('{size}', '3 MB'),
    );
    assert.equal(await p.page.evaluate(() => i18n.tn('no.such', 1)), 'no.such.one');
    await p.close();
  });
});

describe('tp', () => {
  test('an element value becomes a node, text values stay text', async () => {
    const p = await loaderPage('en');
    const r = await p.page.evaluate(() => {
      const link = document.createElement('b');
      link.id = 'host';
      link.textContent = 'example.test';
      const withNode = i18n.tp('approve.returns', { host: link });
      const markup = '<img src=x onerror="window.hacked=1">';
      const withText = i18n.tp('approve.returns', { host: markup });
      const holder = document.createElement('p');
      holder.append(...withText);
      document.body.append(holder);
      return {
        kinds: withNode.map((n) => [n.nodeType, n.nodeType === 3 ? n.data : n.id]),
        sameNode: withNode[1] === link,
        textKinds: withText.map((n) => n.nodeType),
        holderText: holder.textContent,
        images: holder.querySelectorAll('img').length,
        unfilled: i18n.tp('approve.returns').map((n) => [n.nodeType, n.data]),
        leading: i18n.tp('count.dictations.one', { n: 7 }).map((n) => n.data),
      };
    });
    const [before, rest] = en['approve.returns'].split('{host}');
    assert.deepEqual(r.kinds, [[3, before], [1, 'host'], ...(rest ? [[3, rest]] : [])]);
    assert.equal(r.sameNode, true);
    assert.ok(r.textKinds.every((k) => k === 3));
    assert.equal(r.holderText, en['approve.returns'].replace('{host}', '<img src=x onerror="window.hacked=1">'));
    assert.equal(r.images, 0);
    assert.deepEqual(r.unfilled, [[3, before], [3, '{host}'], ...(rest ? [[3, rest]] : [])]);
    // "{n} dictation": no empty text node before the value.
    assert.deepEqual(r.leading, en['count.dictations.one'].split('{n}').flatMap((piece, i) =>
      (i === 0 ? [] : ['7']).concat(piece === '' ? [] : [piece])));
    assert.equal(await p.page.evaluate(() => window.hacked), undefined);
    await p.close();
  });
});

describe('num', () => {
  test('groups as the language writes numbers', async () => {
    const p = await loaderPage('en');
    const english = await p.page.evaluate(() => [i18n.num(1234567.5), i18n.num(999), i18n.num(0.125)]);
    await p.page.evaluate(() => i18n.setLang('el'));
    const greek = await p.page.evaluate(() => [i18n.num(1234567.5), i18n.num(1000), i18n.num(999)]);
    assert.deepEqual(english, ['1,234,567.5', '999', '0.125']);
    assert.deepEqual(greek, ['1.234.567,5', '1.000', '999']);
    await p.close();
  });
});

describe('setLang and apply', () => {
  test('fills every marked element and marks the page ready', async () => {
    const p = await loaderPage(undefined);
    const before = await p.page.evaluate(() => document.documentElement.className);
    assert.equal(before, '');
    await p.page.evaluate(() => i18n.setLang('el'));
    const r = await p.page.evaluate(() => {
      const field = document.getElementById('field');
      return {
        heading: document.getElementById('heading').textContent,
        placeholder: field.placeholder,
        title: field.title,
        aria: field.getAttribute('aria-label'),
        unknown: document.getElementById('unknown').textContent,
        ready: document.documentElement.classList.contains('i18n-ready'),
        lang: document.documentElement.lang,
      };
    });
    assert.deepEqual(r, {
      heading: el['approve.deny'],
      placeholder: el['mcp.ngrok.placeholder.none'],
      title: el['common.copy'],
      aria: el['common.save'],
      unknown: 'no.such.key',
      ready: true,
      lang: 'el',
    });
    await p.close();
  });

  test('apply fills only what lies under its root', async () => {
    const p = await loaderPage('en');
    const r = await p.page.evaluate(async () => {
      document.getElementById('inside').textContent = 'stale';
      document.getElementById('outside').textContent = 'stale';
      await i18n.setLang('el');  // refills the whole page
      document.getElementById('inside').textContent = 'stale';
      document.getElementById('outside').textContent = 'stale';
      i18n.apply(document.getElementById('part'));
      return [document.getElementById('inside').textContent, document.getElementById('outside').textContent];
    });
    assert.deepEqual(r, [el['common.cancel'], 'stale']);
    await p.close();
  });

  test('an unknown language code gives English', async () => {
    const p = await loaderPage(undefined);
    for (const code of ['fr', 'EL', '', null, 'el-GR']) {
      const r = await p.page.evaluate(async (c) => {
        await i18n.setLang(c);
        return [i18n.lang, i18n.locale, document.documentElement.lang, i18n.t('common.save'),
          document.documentElement.classList.contains('i18n-ready')];
      }, code);
      assert.deepEqual(r, ['en', 'en-GB', 'en', en['common.save'], true], `code ${code}`);
    }
    await p.close();
  });

  test('each dictionary is fetched once per page', async () => {
    const fetched = [];
    const p = await loaderPage(undefined, {
      beforeLoad: (page) => page.on('request', (req) => {
        if (req.url().includes('/i18n/')) fetched.push(new URL(req.url()).pathname);
      }),
    });
    await p.page.evaluate(async () => {
      await Promise.all([i18n.setLang('el'), i18n.setLang('el')]);
      await i18n.setLang('en');
      await i18n.setLang('el');
    });
    assert.deepEqual(fetched.sort(), ['/i18n/el.json', '/i18n/en.json']);
    await p.close();
  });

  test('the page is marked ready even when both dictionaries fail', async () => {
    const fetched = [];
    const p = await loaderPage(undefined, {
      beforeLoad: async (page) => {
        await page.route('**/i18n/en.json', (route) => { fetched.push('en'); return route.abort(); });
        await page.route('**/i18n/el.json', (route) => {
          fetched.push('el');
          return route.fulfill({ status: 200, contentType: 'application/json', body: '{"broken":' });
        });
      },
      answers: { get_settings: { ui_language: 'el' } },
    });
    await p.page.evaluate(() => i18n.init());
    const r = await p.page.evaluate(() => [
      document.documentElement.classList.contains('i18n-ready'),
      document.documentElement.lang,
      document.getElementById('heading').textContent,
      i18n.t('common.save'),
    ]);
    assert.deepEqual(r, [true, 'el', 'approve.deny', 'common.save']);
    const warnings = p.consoleMessages.filter((m) => m.type === 'warning' && m.text.startsWith('i18n'));
    assert.equal(warnings.length, 2);
    // A failed dictionary stays empty; it is not fetched again.
    await p.page.evaluate(() => i18n.setLang('el'));
    assert.deepEqual(fetched.sort(), ['el', 'en']);
    await p.close();
  });

  test('without English, Greek keys still show Greek and the rest their keys', async () => {
    const partialGreek = { ...el };
    delete partialGreek['common.copy'];
    const p = await loaderPage(undefined, {
      beforeLoad: async (page) => {
        await page.route('**/i18n/en.json', (route) => route.fulfill({ status: 404, body: 'not found' }));
        await page.route('**/i18n/el.json', (route) => route.fulfill({ json: partialGreek }));
      },
    });
    await p.page.evaluate(() => i18n.setLang('el'));
    const r = await p.page.evaluate(() => [i18n.t('common.save'), i18n.t('common.copy')]);
    assert.deepEqual(r, [el['common.save'], 'common.copy']);
    await p.close();
  });
});

describe('init', () => {
  test('takes the language from get_settings', async () => {
    const p = await loaderPage(undefined, { answers: { get_settings: { ui_language: 'el', theme: 'dark' } } });
    await p.page.evaluate(() => i18n.init());
    assert.equal(await p.page.evaluate(() => i18n.lang), 'el');
    assert.equal(await p.page.locator('#heading').textContent(), el['approve.deny']);
    assert.deepEqual(await p.calls(), [{ name: 'get_settings', args: {} }]);
    await p.close();
  });

  test('stays English when get_settings fails', async () => {
    const p = await loaderPage(undefined, { failures: { get_settings: 'The store is locked.' } });
    await p.page.evaluate(() => i18n.init());
    const r = await p.page.evaluate(() => [i18n.lang, document.documentElement.classList.contains('i18n-ready')]);
    assert.deepEqual(r, ['en', true]);
    assert.equal(await p.page.locator('#heading').textContent(), en['approve.deny']);
    assert.ok(p.consoleMessages.some((m) => m.type === 'warning' && m.text.includes('The store is locked.')));
    await p.close();
  });
});
