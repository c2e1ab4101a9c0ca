// Transcription on this computer: the panel at the top of the AI & language page and the
// first-run question. The page works nothing out about the engine itself: every action is a
// command that answers the engine's new state, and the panel is drawn from that state alone.
(function () {
  'use strict';

  var localInfo = null;
  // What the drawn panel shows, apart from download figures: while it stays the same, a
  // progress event only rewrites the two progress texts, so no button is replaced under
  // the pointer between mouse down and mouse up.
  var localShape = null;
  var askingLocal = false;

  function t(key, vars) {
    return i18n.t(key, vars);
  }

  function invoke(name, args) {
    return window.mirvel.invoke(name, args || {});
  }

  function statusReload() {
    return typeof loadStatus === 'function' ? Promise.resolve(loadStatus()) : Promise.resolve();
  }

  // ---- figures -----------------------------------------------------------------------------

  var oneDecimal = {};

  function sizeText(bytes) {
    var n = Number(bytes) || 0;
    if (n >= 1e9) {
      var locale = i18n.locale;
      if (!oneDecimal[locale]) {
        oneDecimal[locale] = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
      }
      return t('local.size.gb', { size: oneDecimal[locale].format(Math.round(n / 1e8) / 10) });
    }
    return t('local.size.mb', { size: i18n.num(Math.round(n / 1e6)) });
  }

  function percentOf(state) {
    if (!state || !state.total) return 0;
    return Math.floor((Number(state.done) || 0) * 100 / Number(state.total));
  }

  function downloadText(key, state, bytes) {
    return t(key, { percent: percentOf(state), size: sizeText(bytes) });
  }

  // ---- commands ----------------------------------------------------------------------------

  function loadLocal() {
    return invoke('local_info').then(
      function (info) {
        localInfo = info;
        drawLocal();
      },
      function (error) {
        console.warn('local_info', error);
      }
    );
  }

  function localDo(command, args) {
    return invoke(command, args)
      .then(
        function (info) {
          localInfo = info;
        },
        function (error) {
          console.warn(command, error);
        }
      )
      .then(function () {
        drawLocal();
        // The no-key banner depends on whether transcription runs here.
        return statusReload();
      });
  }

  async function turnLocalOff() {
    await localDo('set_local_stt', { on: false });
    // Only once the core has it off: removing files is refused while it is on.
    if (!localInfo || localInfo.answer === true || !(localInfo.disk_bytes > 0)) return;
    var yes = await ask({
      title: t('local.remove.title'),
      text: t('local.remove.text', { size: sizeText(localInfo.disk_bytes) }),
      action: t('local.remove'),
      danger: true,
    });
    if (yes) await localDo('local_remove_files');
  }

  // ---- drawing -----------------------------------------------------------------------------

  function button(key, primary, onclick) {
    return h('button', { type: 'button', class: primary ? 'primary' : null, onclick: onclick }, t(key));
  }

  function run(command, args) {
    return function () {
      localDo(command, args);
    };
  }

  // A row: a muted text, then its button or bold text.
  function line(text, control) {
    return h('div', { class: 'local-line' }, text === null ? null : h('span', { class: 'help' }, text), control);
  }

  function field() {
    return h('div', { class: 'field' }, Array.prototype.slice.call(arguments));
  }

  function headField(info, on) {
    return field(
      h('div', { class: 'label' }, t('local.title')),
      h('div', { class: 'help' }, t('local.help', { size: sizeText(info.model_bytes) })),
      info.card === null || info.card === undefined
        ? h('div', { class: 'banner warn local-warning' }, t('local.warning', { secs: info.cpu_seconds }))
        : null,
      line(
        null,
        on ? button('local.turn_off', false, turnLocalOff) : button('local.turn_on', true, run('set_local_stt', { on: true }))
      )
    );
  }

  function modelsField(info) {
    var noCard = info.card === null || info.card === undefined;
    return field(
      h('div', { class: 'label' }, t('local.models.label')),
      (info.models || []).map(function (m) {
        var size = sizeText(m.bytes);
        // A model without a download Mirvel can check is not offered; its text says why.
        if (m.available === false) return line(t('local.model.q3k.text', { size: size }), null);
        var text =
          m.id === 'turbo'
            ? t('local.model.turbo.text', { size: size }) + (noCard ? ' ' + t('local.model.turbo.slow', { secs: m.cpu_seconds }) : '')
            : t('local.model.q3k.text', { size: size });
        var control =
          m.id === info.model_id
            ? h('b', null, t('local.model.in_use'))
            : button(m.on_disk ? 'local.model.use' : 'local.model.use.download', false, run('set_local_model', { model: m.id }));
        return line(text, control);
      })
    );
  }

  function modelStateLine(info, model, modelDone) {
    if (model.state === 'downloading' && !modelDone) {
      return line(
        h('span', { id: 'localModelText' }, downloadText('local.model.downloading', model, info.model_bytes)),
        button('common.cancel', false, run('local_cancel', { what: 'model' }))
      );
    }
    if (model.state === 'downloading') return line(t('local.model.checking'), null);
    if (model.state === 'failed') {
      return line(t('local.model.failed', { why: model.message || '' }), button('local.try_again', true, run('local_retry')));
    }
    if (model.state === 'missing') {
      // A model file the server could not load and whose digest is wrong counts as missing;
      // the start error says so, and the download replaces it.
      var missing = info.start_error ? t('local.start_failed', { why: info.start_error }) : t('local.model.missing');
      return line(missing, button('local.download', true, run('local_retry')));
    }
    if (info.start_error) {
      return line(t('local.start_failed', { why: info.start_error }), button('local.try_again', true, run('local_retry')));
    }
    if (!info.running) return line(t('local.starting'), button('common.cancel', false, run('local_cancel', { what: 'model' })));
    if (info.engine === 'cuda') return line(t('local.running.gpu', { card: info.card || '' }), null);
    // Running on the processor because the card did not start: that one sentence says both.
    if (fellBack(info)) return fallbackLine(info);
    return line(t('local.running.cpu'), null);
  }

  function fellBack(info) {
    return info.cpu_fallback === true && info.card !== null && info.card !== undefined;
  }

  // The card was chosen but could not be used this time; one press clears the fall-back and
  // starts the server on the card again.
  function fallbackLine(info) {
    var row = line(t('local.gpu.fallback', { card: info.card }), button('local.gpu.retry', true, run('set_local_gpu', { on: true })));
    row.classList.add('local-fallback');
    return row;
  }

  function gpuLine(info, cuda, cudaDone) {
    var card = info.card;
    if (fellBack(info)) return fallbackLine(info);
    if (cuda.state === 'downloading' && !cudaDone) {
      return line(
        h('span', { id: 'localCudaText' }, downloadText('local.gpu.downloading', cuda, info.cuda_bytes)),
        button('common.cancel', false, run('local_cancel', { what: 'cuda' }))
      );
    }
    if (cuda.state === 'downloading') return line(t('local.gpu.unpacking'), null);
    if (cuda.state === 'failed') {
      return line(t('local.gpu.failed', { why: cuda.message || '' }), button('local.try_again', true, run('set_local_gpu', { on: true })));
    }
    if (cuda.state === 'ready' && info.use_gpu) {
      return line(t('local.gpu.on', { card: card }), button('local.gpu.stop', false, run('set_local_gpu', { on: false })));
    }
    if (cuda.state === 'ready') {
      return line(t('local.gpu.off', { card: card }), button('local.gpu.get', true, run('set_local_gpu', { on: true })));
    }
    return line(
      t('local.gpu.offer', { card: card, size: sizeText(info.cuda_bytes) }),
      button('local.gpu.get', true, run('set_local_gpu', { on: true }))
    );
  }

  function drawLocal() {
    var info = localInfo;
    var box = $('localBox');
    if (!info || !box) return;
    var on = info.answer === true;
    var model = info.model || { state: 'missing' };
    var cuda = info.cuda || { state: 'missing' };
    var modelDone = percentOf(model) >= 100;
    var cudaDone = percentOf(cuda) >= 100;
    var hasCard = info.card !== null && info.card !== undefined;
    var shape = JSON.stringify([
      i18n.lang,
      // A panel drawn before the dictionaries arrived is drawn again once they have.
      t('local.title'),
      info.answer,
      model.state,
      model.message,
      modelDone,
      cuda.state,
      cuda.message,
      cudaDone,
      info.running,
      info.engine,
      info.use_gpu,
      info.start_error,
      info.card,
      info.cpu_fallback,
      on ? 0 : info.disk_bytes,
      info.model_id,
      (info.models || []).map(function (m) { return [m.on_disk, m.available]; }),
    ]);
    if (shape === localShape && box.firstChild) {
      var modelText = $('localModelText');
      if (modelText && model.state === 'downloading' && !modelDone) {
        modelText.textContent = downloadText('local.model.downloading', model, info.model_bytes);
      }
      var cudaText = $('localCudaText');
      if (cudaText && cuda.state === 'downloading' && !cudaDone) {
        cudaText.textContent = downloadText('local.gpu.downloading', cuda, info.cuda_bytes);
      }
    } else {
      localShape = shape;
      var stateLine = on ? modelStateLine(info, model, modelDone) : null;
      // The fall-back sentence is said once: in the state line when it took it there.
      var gpuShown = on && hasCard && !stateLine.classList.contains('local-fallback');
      var parts = [
        headField(info, on),
        on ? modelsField(info) : null,
        on ? field(stateLine) : null,
        gpuShown ? field(gpuLine(info, cuda, cudaDone)) : null,
        !on && info.disk_bytes > 0
          ? field(line(t('local.files', { size: sizeText(info.disk_bytes) }), button('local.remove', false, run('local_remove_files'))))
          : null,
      ];
      box.replaceChildren.apply(box, parts.filter(Boolean));
    }
    var stt = $('sttField');
    if (stt) stt.hidden = on;
    var note = $('localProviderNote');
    if (note) note.hidden = !on;
  }

  function reloadLocalPanel() {
    return loadLocal();
  }

  // ---- the first-run question ----------------------------------------------------------------

  // Asked at start and whenever the window is shown, until the user has answered once;
  // closing the dialog in any way answers "no", so it is never asked twice.
  async function askLocalFirstRun() {
    if (askingLocal) return;
    askingLocal = true;
    var yes;
    try {
      var info;
      try {
        info = await invoke('local_info');
      } catch (error) {
        console.warn('local_info', error);
        return;
      }
      if (!info || !info.ask) return;
      var hasCard = info.card !== null && info.card !== undefined;
      yes = await ask({
        title: t('local.ask.title'),
        text:
          t('local.ask.text', { size: sizeText(info.model_bytes) }) +
          '\n\n' +
          (hasCard ? t('local.ask.gpu', { card: info.card }) : t('local.warning', { secs: info.cpu_seconds })),
        action: t('local.ask.yes'),
        cancel: t('local.ask.no'),
        danger: false,
      });
    } finally {
      askingLocal = false;
    }
    if (yes === undefined) return;
    await localDo('set_local_stt', { on: yes === true });
  }

  window.loadLocal = loadLocal;
  window.localDo = localDo;
  window.sizeText = sizeText;
  window.drawLocal = drawLocal;
  window.reloadLocalPanel = reloadLocalPanel;
  window.askLocalFirstRun = askLocalFirstRun;
})();
