// Answers of a core in a plain state for the Settings tab's page tests, and the steps
// those tests share: open the main page, switch to Settings, wait for a queued save.
import { startHarness } from './harness.mjs';

export { startHarness };

export const SETTINGS = {
  hotkey: 'RightShift',
  hands_free: true,
  silence_ms: 1500,
  ui_language: 'en',
  theme: 'system',
  mic_device: '',
  provider: 'openai',
  stt_model: 'gpt-transcribe',
  language: '',
  prompt: 'Mirvel, Tallowmere',
  cleanup: false,
  cleanup_model: 'gpt-6-luna',
  cleanup_in_terminals: false,
  summary_model: 'gpt-6-luna',
  mcp_public_port: null,
  mcp_tunnel: false,
  mcp_tunnel_url: '',
  editable_apps: ['Code.exe', 'Slack.exe'],
  selected_project_id: null,
  typing_wpm: 40,
  prices: {},
  local_stt: false,
  local_use_gpu: true,
  local_model: 'turbo-q3k',
};

// The 16 keys the page sends, in its order.
export const PAGE_KEYS = [
  'mic_device', 'ui_language', 'theme', 'hotkey', 'hands_free', 'provider', 'stt_model', 'language',
  'prompt', 'cleanup', 'cleanup_model', 'cleanup_in_terminals', 'summary_model', 'editable_apps',
  'typing_wpm', 'silence_ms',
];

export const STATUS = {
  provider_label: 'OpenAI',
  api_key_found: true,
  api_key_hint: '\u2026abcd',
  mic: 'Desk Mic (system default)',
  hotkey: 'Right Shift (hold, or double-tap for hands-free)',
  hotkey_label: 'Right Shift',
  hands_free: true,
  data_dir: '/home/ada/.local/share/com.tallowmere.app',
  local: false,
};

export const PROVIDERS = [
  {
    id: 'openai', label: 'OpenAI', note: 'About $0.27 per hour of audio. Processed by OpenAI (US).',
    key_placeholder: 'sk-\u2026', stt_models: ['gpt-transcribe'], chat_models: ['gpt-6-luna', 'gpt-6-sol'],
    cleanup_model: 'gpt-6-luna', summary_model: 'gpt-6-luna',
    note_text: 'About $0.27 per hour of audio. Processed by OpenAI (US).', key_found: true, key_hint: '\u2026abcd',
  },
  {
    id: 'xai', label: 'xAI', note: 'About $0.10 per hour of audio, the cheapest. Processed by xAI (US).',
    key_placeholder: 'xai-\u2026', stt_models: ['grok-voice-transcribe-2.0'],
    chat_models: ['grok-4.20-0309-non-reasoning', 'grok-4.7', 'grok-4.3'],
    cleanup_model: 'grok-4.20-0309-non-reasoning', summary_model: 'grok-4.7',
    note_text: 'About $0.10 per hour of audio, the cheapest. Processed by xAI (US).', key_found: false, key_hint: null,
  },
  {
    id: 'mistral', label: 'Mistral', note: 'About $0.23 per hour of audio. Processed by Mistral in the EU.',
    key_placeholder: 'Mistral API key', stt_models: ['voxtral-mini-transcribe-3-0', 'voxtral-small-transcribe-3-0'],
    chat_models: ['mistral-small-2603', 'mistral-large-4', 'ministral-8b-2512'],
    cleanup_model: 'mistral-small-2603', summary_model: 'mistral-large-4',
    note_text: 'About $0.23 per hour of audio. Processed by Mistral in the EU.', key_found: false, key_hint: null,
  },
];

export const HOTKEYS = [
  { id: 'RightShift', label: 'Right Shift', shift: true },
  { id: 'LeftShift', label: 'Left Shift', shift: true },
  { id: 'RightCtrl', label: 'Right Ctrl', shift: false },
  { id: 'F5', label: 'F5', shift: false },
];

// As Mirvel on Linux answers: the smaller model has no verifiable download, so the full
// model is the one in use.
export const LOCAL_INFO = {
  answer: false,
  model_id: 'turbo',
  model: { state: 'missing' },
  models: [
    { id: 'turbo-q3k', bytes: 367_690_215, on_disk: false, cpu_seconds: 9, available: false },
    { id: 'turbo', bytes: 1_624_555_275, on_disk: false, cpu_seconds: 14, available: true },
  ],
  cuda: { state: 'missing' },
  card: null,
  engine: 'cpu',
  model_bytes: 1_624_555_275,
  cuda_bytes: 701_000_000,
  disk_bytes: 0,
  use_gpu: true,
  running: false,
  start_error: null,
  ask: false,
  cpu_seconds: 14,
};

export function answers(extra = {}) {
  return {
    get_settings: SETTINGS,
    get_status: STATUS,
    list_providers: PROVIDERS,
    list_hotkeys: HOTKEYS,
    list_input_devices: ['Desk Mic', 'USB Headset'],
    local_info: LOCAL_INFO,
    update_info: { enabled: true, current: '0.1.7', available: null, phase: 'idle', checked: null, failure: null, verified: false },
    save_settings: null,
    ...extra,
  };
}

// Errors thrown by the settings files themselves (other tabs' files are not under test here).
export function ownErrors(p) {
  return p.pageErrors.filter((e) => /main\/(settings|providers|local)\.js/.test(String(e.stack)));
}

// The main page once its start-up has settled (the first-run question included).
export async function openMain(h, options = {}) {
  const p = await h.open('index.html', { ...options, answers: answers(options.answers) });
  await p.page.waitForFunction(() => document.documentElement.classList.contains('i18n-ready'));
  await p.page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === 'local_info'));
  return p;
}

// The Settings tab, after its settings load.
export async function openSettings(h, options = {}) {
  const p = await openMain(h, options);
  await p.page.evaluate(() => showTab('settings'));
  return p;
}

export async function callsOf(p, name) {
  return (await p.calls()).filter((c) => c.name === name);
}

// Waits until `name` has been called `n` times in all.
export async function waitCalls(p, name, n) {
  await p.page.waitForFunction(
    ([command, count]) => window.__bridge.calls.filter((c) => c.name === command).length >= count,
    [name, n]
  );
}

// Lets the page finish what its pending answers started: a few turns of its task queue
// (a message port, which the fake clock leaves alone, unlike timers and frames).
export async function settle(p, turns = 3) {
  await p.page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
    }
  }, turns);
}
