// The last three panels of the settings overview: Updates (the version, a check, the
// installation of a newer version), Your data (export to the Downloads folder, import of an
// export) and Feedback (a message to the maker); also the update banner of the page frame,
// which shows the same update state as the Updates panel.
//
// The core reports the update state with `update_info` and "update-changed" (through the
// shell's `updateChanged` hook); nothing of it is drawn before the text has loaded.
(function () {
  'use strict';

  // Until the core's first answer: no checks, so the Check button stays hidden.
  var update = {
    enabled: false,
    current: '',
    available: null,
    phase: 'idle',
    checked: null,
    failure: null,
    verified: false,
  };
  var fbBusy = false;

  function t(key, vars) {
    return i18n.t(key, vars);
  }

  function invoke(name, args) {
    return window.mirvel.invoke(name, args || {});
  }

  function tx(tag, key, props) {
    var p = Object.assign({}, props || {});
    p.data = Object.assign({ i18n: key }, p.data || {});
    return h(tag, p, t(key));
  }

  function errorText(error) {
    return typeof error === 'string' ? error : String((error && error.message) || error);
  }

  // ---- update state ------------------------------------------------------------------------

  function whenText(seconds) {
    return fmtDate(new Date(seconds * 1000), { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  }

  // The sentence that describes the update state, and whether it reports success.
  function updateState() {
    var u = update;
    var version = { version: u.available || '' };
    if (!u.enabled) return { text: t('update.state.dev'), ok: true };
    if (u.phase === 'checking') return { text: t('update.state.checking'), ok: true };
    if (u.phase === 'downloading') return { text: t('update.state.downloading', version), ok: true };
    if (u.failure === 'signature') return { text: t('update.err.signature'), ok: false };
    if (u.failure === 'install') return { text: t('update.err.install'), ok: false };
    if (u.verified) return { text: t('update.state.verified', version), ok: true };
    if (u.available) return { text: t('update.state.available', version), ok: true };
    if (u.failure === 'check') return { text: t('update.err.check'), ok: false };
    if (u.checked !== null && u.checked !== undefined) {
      return { text: t('update.state.current', { when: whenText(u.checked) }), ok: true };
    }
    return { text: '', ok: true };
  }

  function installLink(key) {
    return h(
      'a',
      {
        href: '#',
        onclick: function (e) {
          e.preventDefault();
          installUpdate();
        },
      },
      t(key)
    );
  }

  function drawBanner() {
    var banner = $('updBanner');
    if (!banner) return;
    banner.hidden = !update.available;
    if (!update.available) {
      banner.replaceChildren();
      return;
    }
    var state = updateState();
    if (update.phase !== 'idle' || update.verified) {
      banner.replaceChildren(state.text);
    } else if (update.failure === 'signature' || update.failure === 'install') {
      banner.replaceChildren(state.text, ' ', installLink('update.retry'));
    } else {
      banner.replaceChildren.apply(
        banner,
        i18n.tp('update.banner', { version: update.available, link: installLink('update.install') })
      );
    }
  }

  function showUpdate() {
    if (!textLoaded) return;
    drawBanner();
    var version = $('updVersion');
    if (!version) return;
    version.textContent = t('update.version', { version: update.current });
    var busy = update.phase !== 'idle';
    var check = $('updCheck');
    check.hidden = !update.enabled;
    check.disabled = busy;
    var install = $('updInstall');
    install.hidden = !update.available;
    install.disabled = busy;
    var state = updateState();
    var line = $('updState');
    line.hidden = !state.text;
    line.textContent = state.text;
    line.classList.toggle('bad', !state.ok);
  }

  function updateChanged(info) {
    if (info && typeof info === 'object') update = info;
    showUpdate();
  }

  function installUpdate() {
    if (update.phase !== 'idle') return Promise.resolve();
    return invoke('update_install').then(updateChanged, function (error) {
      console.warn('update_install', error);
    });
  }

  function checkUpdate() {
    return invoke('update_check').then(updateChanged, function (error) {
      console.warn('update_check', error);
    });
  }

  // ---- your data ---------------------------------------------------------------------------

  // Below 1 KB in bytes, below 1 MB in whole KB, else MB with one decimal; always a point.
  function fmtBytes(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(0) + ' KB';
    return (n / 1024 / 1024).toFixed(1) + ' MB';
  }

  function dataMsg(id, text, ok) {
    var line = $(id);
    line.hidden = false;
    line.textContent = text;
    line.classList.toggle('good', !!ok);
    line.classList.toggle('bad', !ok);
  }

  function dataBusy(busy) {
    $('exportBtn').disabled = busy;
    $('importBtn').disabled = busy;
  }

  function exportAll() {
    dataBusy(true);
    $('exportBtn').textContent = t('data.exporting');
    $('exportMsg').hidden = true;
    return invoke('export_data')
      .then(
        function (r) {
          dataMsg('exportMsg', i18n.tn('data.exported', r.transcripts, { file: r.file_name, size: fmtBytes(r.bytes) }), true);
        },
        function (error) {
          dataMsg('exportMsg', errorText(error), false);
        }
      )
      .then(function () {
        dataBusy(false);
        $('exportBtn').textContent = t('data.export');
      });
  }

  function importedText(r) {
    var vars = {
      transcripts: i18n.tn('count.transcripts', r.entries_added),
      projects: i18n.tn('count.new_projects', r.projects_created),
      summaries: i18n.tn('count.summaries', r.summaries_added),
    };
    if (r.duplicates > 0) {
      vars.dupes = i18n.num(r.duplicates);
      return t('data.imported_dupes', vars);
    }
    return t('data.imported', vars);
  }

  function importExport() {
    dataBusy(true);
    $('exportMsg').hidden = true;
    return invoke('pick_import_file')
      .then(function (path) {
        if (path === null || path === undefined) return undefined;
        return ask({
          title: t('data.import.confirm.title'),
          text: t('data.import.confirm.text'),
          action: t('data.import.action'),
          danger: false,
        }).then(function (yes) {
          if (!yes) return undefined;
          $('importBtn').textContent = t('data.importing');
          return invoke('import_data', { path: path }).then(function (r) {
            dataMsg('exportMsg', importedText(r), true);
          });
        });
      })
      .catch(function (error) {
        dataMsg('exportMsg', errorText(error), false);
      })
      .then(function () {
        dataBusy(false);
        $('importBtn').textContent = t('data.import');
      });
  }

  // ---- feedback ----------------------------------------------------------------------------

  function fbReady() {
    $('fbSend').disabled = fbBusy || !$('fbText').value.trim();
  }

  function sendFeedback() {
    if (fbBusy || !$('fbText').value.trim()) return Promise.resolve();
    fbBusy = true;
    fbReady();
    dataMsg('fbMsg', t('feedback.sending'), true);
    return invoke('send_feedback', {
      message: $('fbText').value,
      email: $('fbEmail').value,
      reasons: [],
      source: 'settings',
    })
      .then(
        function () {
          $('fbText').value = '';
          dataMsg('fbMsg', t('feedback.thanks'), true);
        },
        function (error) {
          dataMsg('fbMsg', errorText(error), false);
        }
      )
      .then(function () {
        fbBusy = false;
        fbReady();
      });
  }

  // ---- markup ------------------------------------------------------------------------------

  function buildPanels() {
    var place = $('set-overview-more');
    if (!place || $('updateBox')) return;
    var email = h('input', { type: 'text', id: 'fbEmail', autocomplete: 'off' });
    email.spellcheck = false;
    place.replaceChildren(
      h(
        'form',
        { id: 'updateBox', class: 'form panel' },
        tx('h3', 'update.title'),
        h('div', { id: 'updVersion' }),
        h(
          'div',
          { class: 'row-actions' },
          tx('button', 'update.check', { type: 'button', id: 'updCheck', hidden: true, onclick: checkUpdate }),
          tx('button', 'update.install', {
            type: 'button',
            id: 'updInstall',
            class: 'primary',
            hidden: true,
            onclick: installUpdate,
          })
        ),
        h('div', { id: 'updState', class: 'help', hidden: true })
      ),
      h(
        'form',
        { id: 'dataBox', class: 'form panel' },
        tx('h3', 'data.title'),
        h(
          'div',
          { class: 'row-actions' },
          tx('button', 'data.export', { type: 'button', id: 'exportBtn', onclick: exportAll }),
          tx('button', 'data.import', { type: 'button', id: 'importBtn', onclick: importExport })
        ),
        h('div', { id: 'exportMsg', class: 'help', hidden: true }),
        tx('div', 'data.export.help', { class: 'help' }),
        tx('div', 'data.import.help', { class: 'help' })
      ),
      h(
        'form',
        { id: 'feedbackBox', class: 'form panel' },
        tx('h3', 'feedback.title'),
        h('textarea', {
          id: 'fbText',
          rows: 4,
          maxLength: 4000,
          placeholder: t('feedback.message.placeholder'),
          data: { i18nPlaceholder: 'feedback.message.placeholder' },
          oninput: fbReady,
        }),
        h('label', { htmlFor: 'fbEmail' }, tx('span', 'feedback.email.label')),
        email,
        h(
          'div',
          { class: 'row-actions' },
          tx('button', 'feedback.send', { type: 'button', id: 'fbSend', class: 'primary', disabled: true, onclick: sendFeedback })
        ),
        h('div', { id: 'fbMsg', class: 'help', hidden: true }),
        tx('div', 'feedback.help', { class: 'help' })
      )
    );
    showUpdate();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', buildPanels);
  else buildPanels();

  window.updateChanged = updateChanged;
  window.drawUpdateBanner = showUpdate;
  window.updateState = updateState;
  window.showUpdate = showUpdate;
  window.installUpdate = installUpdate;
  window.fmtBytes = fmtBytes;
  window.dataMsg = dataMsg;
})();
