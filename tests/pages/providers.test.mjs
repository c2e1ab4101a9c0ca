// The provider, model lists, API key, no-key banner and prices of the Settings tab.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assetText } from './harness.mjs';
import {
  SETTINGS,
  STATUS,
  callsOf,
  openMain,
  openSettings,
  ownErrors,
  settle,
  startHarness,
  waitCalls,
} from './settings-fixtures.mjs';

let h;
let en;

before(async () => {
  h = await startHarness();
  en = JSON.parse(assetText(h.table, '/i18n/en.json'));
});
after(async () => {
  await h?.close();
});

function optionValues(p, id) {
  return p.page.$$eval(`#${id} option`, (els) => els.map((o) => o.value));
}

async function openAi(options) {
  const p = await openSettings(h, options);
  await p.page.click('.navrow[data-page="ai"]');
  return p;
}

describe('models', () => {
  test('"Other…" opens an empty name field and saves nothing until a name is typed', async () => {
    const p = await openAi();
    assert.deepEqual(await optionValues(p, 'cleanup_model'), ['gpt-6-luna', 'gpt-6-sol', '__other']);
    await p.page.selectOption('#cleanup_model', '__other');
    assert.equal(await p.page.isVisible('#cleanup_model_other'), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'cleanup_model_other');
    // Leaving it without typing: nothing saved, "Other…" stays, the field stays open.
    await p.page.press('#cleanup_model_other', 'Tab');
    await settle(p);
    assert.equal((await callsOf(p, 'save_settings')).length, 0);
    assert.equal(await p.page.inputValue('#cleanup_model'), '__other');
    assert.equal(await p.page.isVisible('#cleanup_model_other'), true);

    // A typed name is saved (trimmed) and then listed as an extra choice, selected.
    await p.answer('get_settings', { ...SETTINGS, cleanup_model: 'my-model' });
    await p.page.fill('#cleanup_model_other', '  my-model ');
    await p.page.press('#cleanup_model_other', 'Enter');
    await waitCalls(p, 'save_settings', 1);
    await settle(p);
    const [save] = await callsOf(p, 'save_settings');
    assert.equal(save.args.settings.cleanup_model, 'my-model');
    assert.deepEqual(await optionValues(p, 'cleanup_model'), ['gpt-6-luna', 'gpt-6-sol', 'my-model', '__other']);
    assert.equal(await p.page.inputValue('#cleanup_model'), 'my-model');
    assert.equal(await p.page.isVisible('#cleanup_model_other'), false);
    assert.equal(await p.page.textContent('label[for="cleanup_model"] .saved-msg'), en['common.saved']);

    // Back to a listed model: the extra choice goes.
    await p.answer('get_settings', { ...SETTINGS, cleanup_model: 'gpt-6-sol' });
    await p.page.selectOption('#cleanup_model', 'gpt-6-sol');
    await waitCalls(p, 'save_settings', 2);
    await settle(p);
    assert.deepEqual(await optionValues(p, 'cleanup_model'), ['gpt-6-luna', 'gpt-6-sol', '__other']);
    assert.deepEqual(ownErrors(p), []);
    await p.close();
  });

  test('only spaces under "Other…" saves nothing and puts the saved model back', async () => {
    const p = await openAi();
    await p.page.selectOption('#summary_model', '__other');
    await p.page.keyboard.type('   ');
    await p.page.press('#summary_model_other', 'Tab');
    await settle(p);
    assert.equal((await callsOf(p, 'save_settings')).length, 0);
    assert.equal(await p.page.inputValue('#summary_model'), 'gpt-6-luna');
    assert.equal(await p.page.isVisible('#summary_model_other'), false);
    await p.close();
  });

  test('a provider switch empties a half-typed key and shows the new defaults', async () => {
    const p = await openAi();
    await p.page.fill('#apiKey', 'sk-half');
    await p.answer('get_settings', {
      ...SETTINGS,
      provider: 'xai',
      stt_model: 'grok-voice-transcribe-2.0',
      cleanup_model: 'grok-4.20-0309-non-reasoning',
      summary_model: 'grok-4.7',
    });
    await p.page.selectOption('#provider', 'xai');
    await waitCalls(p, 'save_settings', 1);
    await settle(p);
    assert.equal(await p.page.inputValue('#apiKey'), '');
    assert.equal((await callsOf(p, 'save_settings'))[0].args.settings.provider, 'xai');
    assert.deepEqual(await optionValues(p, 'stt_model'), ['grok-voice-transcribe-2.0', '__other']);
    assert.equal(await p.page.inputValue('#summary_model'), 'grok-4.7');
    assert.equal(await p.page.textContent('#providerNote'), 'About $0.10 per hour of audio, the cheapest. Processed by xAI (US).');
    assert.equal(await p.page.getAttribute('#apiKey', 'placeholder'), 'xai-\u2026');
    assert.equal(await p.page.textContent('#provider option[value="xai"]'), 'xAI (Grok)');
    await p.close();
  });
});

describe('API key', () => {
  test('saving shows the answer and empties the field; a refusal keeps the typed key', async () => {
    const p = await openAi({ failures: { set_api_key: 'OpenAI rejected this key. Check it and try again.' } });
    await p.page.fill('#apiKey', ' sk-bad ');
    await p.page.press('#apiKey', 'Enter');
    await p.page.waitForFunction(() => document.getElementById('keyMsg').classList.contains('err'));
    assert.equal(await p.page.textContent('#keyMsg'), 'OpenAI rejected this key. Check it and try again.');
    assert.equal(await p.page.inputValue('#apiKey'), ' sk-bad ');
    assert.equal(await p.page.isDisabled('#keySave'), false);
    assert.deepEqual((await callsOf(p, 'set_api_key'))[0].args, { provider: 'openai', key: ' sk-bad ' });

    await p.answer('set_api_key', 'Saved');
    const statusLoads = (await callsOf(p, 'get_status')).length;
    await p.page.fill('#apiKey', 'sk-good');
    await p.page.click('#keySave');
    await p.page.waitForFunction(() => document.getElementById('keyMsg').classList.contains('ok'));
    assert.equal(await p.page.textContent('#keyMsg'), 'Saved');
    assert.equal(await p.page.inputValue('#apiKey'), '');
    assert.ok((await callsOf(p, 'get_status')).length > statusLoads);
    await p.close();
  });

  test('removing asks first; Cancel keeps the key', async () => {
    const p = await openAi({ answers: { clear_api_key: null } });
    assert.equal(await p.page.textContent('#keyState'), en['key.state.saved'].replace('{hint}', '\u2026abcd'));
    await p.page.click('#keyRemove');
    await p.page.waitForSelector('#askDlg[open]');
    assert.equal(await p.page.textContent('#askTitle'), en['confirm.key.title'].replace('{provider}', 'OpenAI'));
    await p.page.click('#askCancel');
    await settle(p);
    assert.equal((await callsOf(p, 'clear_api_key')).length, 0);

    await p.answer('get_status', { ...STATUS, api_key_found: false, api_key_hint: null });
    await p.page.click('#keyRemove');
    await p.page.click('#askOk');
    await p.page.waitForFunction(() => document.getElementById('keyMsg').textContent !== '');
    assert.deepEqual((await callsOf(p, 'clear_api_key'))[0].args, { provider: 'openai' });
    assert.equal(await p.page.textContent('#keyMsg'), en['key.removed']);
    assert.equal(await p.page.textContent('#keyState'), en['key.state.none']);
    assert.equal(await p.page.isVisible('#keyRemove'), false);
    await p.close();
  });

  test('the no-key banner shows on every tab and its link opens the key field', async () => {
    const p = await openMain(h, { answers: { get_status: { ...STATUS, api_key_found: false, api_key_hint: null } } });
    await p.page.waitForSelector('#banner:not([hidden])');
    assert.equal(
      await p.page.textContent('#banner'),
      en['banner.no_key'].replace('{link}', en['banner.no_key.link'])
    );
    // The link takes the theme's link colour, in both themes, not the browser's blue.
    const colours = () =>
      p.page.evaluate(() => {
        const probe = document.body.appendChild(document.createElement('span'));
        probe.style.color = 'var(--accent)';
        const accent = getComputedStyle(probe).color;
        probe.remove();
        return { link: getComputedStyle(document.querySelector('#banner a')).color, accent };
      });
    const light = await colours();
    await p.page.emulateMedia({ colorScheme: 'dark' });
    const dark = await colours();
    await p.page.emulateMedia({ colorScheme: 'light' });
    assert.equal(light.link, light.accent);
    assert.equal(dark.link, dark.accent);
    assert.notEqual(light.accent, dark.accent);
    await p.page.click('#banner a');
    await p.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'apiKey');
    assert.equal(await p.page.isVisible('#view-settings'), true);
    assert.equal(await p.page.isVisible('#set-ai'), true);
    assert.equal(await p.page.isVisible('#set-overview'), false);
    assert.ok((await callsOf(p, 'list_providers')).length >= 1);

    // Transcribing on this computer needs no key: the banner goes.
    await p.answer('get_status', { ...STATUS, api_key_found: false, api_key_hint: null, local: true });
    await p.page.evaluate(() => loadStatus());
    assert.equal(await p.page.isVisible('#banner'), false);
    await p.close();
  });
});

const PRICES = [
  {
    model: 'gpt-transcribe', roles: ['stt'], unit: 'audio',
    price: { unit: 'audio', per_hour: 0.27 }, default: { unit: 'audio', per_hour: 0.27 },
    overridden: false, set_on: '2026-11-13',
  },
  {
    model: 'gpt-6-luna', roles: ['cleanup', 'summary'], unit: 'tokens',
    price: { unit: 'tokens', input: 0.4, output: 1.6 }, default: { unit: 'tokens', input: 0.4, output: 1.6 },
    overridden: false, set_on: '2026-11-13',
  },
  {
    model: 'my-model', roles: ['summary'], unit: 'tokens',
    price: null, default: null, overridden: false, set_on: '',
  },
];

async function openPrices(options = {}) {
  const p = await openSettings(h, { ...options, answers: { list_prices: PRICES, ...(options.answers || {}) } });
  await p.page.click('.navrow[data-page="prices"]');
  await p.page.waitForSelector('#pricesBox .price');
  return p;
}

function priceInputs(p, n) {
  return `#pricesBox .price:nth-child(${n}) input`;
}

describe('prices', () => {
  test('each row shows its model, roles, price and where the price comes from', async () => {
    const p = await openPrices();
    const blocks = await p.page.$$eval('#pricesBox .price', (els) =>
      els.map((b) => ({
        head: b.querySelector('.price-head').textContent,
        inputs: Array.from(b.querySelectorAll('input')).map((i) => i.value),
        labels: Array.from(b.querySelectorAll('label > span')).map((s) => s.textContent),
        help: b.querySelector('.help').textContent.trim(),
        buttons: Array.from(b.querySelectorAll('button')).map((x) => x.textContent),
      }))
    );
    assert.deepEqual(blocks[0].inputs, ['0.27']);
    assert.deepEqual(blocks[0].labels, [en['prices.per_hour']]);
    assert.equal(blocks[0].help, en['prices.default'].replace('{day}', 'Fri, 13 Nov 2026'));
    assert.equal(blocks[1].head, 'gpt-6-luna' + ['cleanup', 'summaries'].join(', '));
    assert.deepEqual(blocks[1].labels, [en['prices.per_m_input'], en['prices.per_m_output']]);
    assert.deepEqual(blocks[2].inputs, ['', '']);
    assert.equal(blocks[2].help, en['prices.none']);
    assert.deepEqual(blocks.map((b) => b.buttons), [[], [], []]);
    await p.close();
  });

  test('a token price is sent only with both values; clearing both clears the message', async () => {
    const set = [{ ...PRICES[2], price: { unit: 'tokens', input: 0.5, output: 2 }, overridden: true, set_on: '2025-03-14' }];
    const p = await openPrices({ answers: { set_price: [PRICES[0], PRICES[1], ...set] } });
    const [input, output] = [`${priceInputs(p, 3)} >> nth=0`, `${priceInputs(p, 3)} >> nth=1`];
    await p.page.fill(input, '0.5');
    await p.page.press(input, 'Tab');
    await settle(p);
    assert.equal((await callsOf(p, 'set_price')).length, 0);
    assert.equal(await p.page.textContent('#pricesBox .price:nth-child(3) .saved-msg'), en['err.price.invalid']);

    await p.page.fill(input, '');
    await p.page.press(input, 'Tab');
    assert.equal(await p.page.textContent('#pricesBox .price:nth-child(3) .saved-msg'), '');

    await p.page.fill(input, '0.5');
    await p.page.fill(output, '2');
    await p.page.press(output, 'Tab');
    await waitCalls(p, 'set_price', 1);
    await settle(p);
    assert.deepEqual((await callsOf(p, 'set_price'))[0].args, {
      model: 'my-model',
      price: { unit: 'tokens', input: 0.5, output: 2 },
    });
    // The answer redraws the box: the user's price, removable since there is no default.
    assert.equal(
      await p.page.textContent('#pricesBox .price:nth-child(3) .help'),
      en['prices.set_by_you'].replace('{day}', 'Fri, 14 Mar 2025') + ' '
    );
    assert.equal(await p.page.textContent('#pricesBox .price:nth-child(3) button'), en['common.remove']);
    await p.page.click('#pricesBox .price:nth-child(3) button');
    await waitCalls(p, 'set_price', 2);
    assert.deepEqual((await callsOf(p, 'set_price'))[1].args, { model: 'my-model', price: null });
    await p.close();
  });

  test('a price of 0 is sent; a refusal shows in its row', async () => {
    const p = await openPrices({ failures: { set_price: 'Enter a price of 0 or more.' } });
    await p.page.fill(priceInputs(p, 1), '0');
    await p.page.press(priceInputs(p, 1), 'Tab');
    await waitCalls(p, 'set_price', 1);
    assert.deepEqual((await callsOf(p, 'set_price'))[0].args, { model: 'gpt-transcribe', price: { unit: 'audio', per_hour: 0 } });
    await p.page.waitForFunction(() => document.querySelector('#pricesBox .price .saved-msg').textContent !== '');
    assert.equal(await p.page.getAttribute('#pricesBox .price:nth-child(1) .saved-msg', 'class'), 'saved-msg err');
    await p.close();
  });

  test('"prices-changed" while a price is being typed does not redraw the box', async () => {
    const p = await openPrices();
    const loads = (await callsOf(p, 'list_prices')).length;
    await p.page.click(priceInputs(p, 1));
    await p.page.keyboard.type('9');
    await p.emit('prices-changed');
    await settle(p);
    assert.equal((await callsOf(p, 'list_prices')).length, loads);
    assert.equal(await p.page.inputValue(priceInputs(p, 1)), '0.279');

    // Once the focus is elsewhere the event reloads the list.
    await p.page.evaluate(() => document.activeElement.blur());
    await p.emit('prices-changed');
    await waitCalls(p, 'list_prices', loads + 1);
    // On another page it does nothing.
    await p.page.click('#set-prices .back');
    await p.emit('prices-changed');
    await settle(p);
    assert.equal((await callsOf(p, 'list_prices')).length, loads + 1);
    await p.close();
  });

  test('a settings save reloads the prices while their page shows', async () => {
    const p = await openPrices();
    const loads = (await callsOf(p, 'list_prices')).length;
    await p.page.evaluate(() => saveSetting('cleanup', 'cleanup', true));
    await waitCalls(p, 'list_prices', loads + 1);
    await p.close();
  });
});
