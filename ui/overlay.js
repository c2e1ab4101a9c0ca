// The pill's page: draws the state the core sends, keeps the window as wide as the pill,
// runs the project picker's timer and reports the user's picks. The window takes no mouse
// input of its own; the core reports the pointer over the pill and clicks as events.
(function () {
  'use strict';

  var BARS = 12;
  var PICKER_MS = 4000;
  var AFTER_PICK_MS = 1500;
  var LEAST_AFTER_LEAVE_MS = 800;
  var MIN_WINDOW = 320;
  var WINDOW_MARGIN = 16;
  var COPPER = '#c98a62';

  var t = window.i18n.t;
  var $ = function (id) { return document.getElementById(id); };
  var pill = $('pill');
  var dot = $('dot');
  var spin = $('spin');
  var bars = $('bars');
  var label = $('label');
  var proj = $('proj');
  var projDot = $('projDot');
  var projName = $('projName');
  var chips = $('chips');
  var closeButton = $('close');

  var cur = { state: '' };
  var levels = [];
  for (var i = 0; i < BARS; i++) levels.push(0);
  var timer = null;
  var timerStarted = 0;
  var timeLeft = 0;
  var hovering = false;
  var lastWidth = 0;

  // Commands whose answer the page does not need: failures go to the console only.
  function send(name, args) {
    try {
      Promise.resolve(window.mirvel.invoke(name, args)).catch(function (error) {
        console.warn(name, error);
      });
    } catch (error) {
      console.warn(name, error);
    }
  }

  var STATE_TEXT = {
    recording: 'overlay.listening',
    transcribing: 'overlay.transcribing',
    saved: 'overlay.saved',
    error: 'overlay.error',
  };

  function labelText(record) {
    if (record.state === 'picker') return record.label == null ? '' : String(record.label);
    if (typeof record.text === 'string' && record.text !== '') return record.text;
    return STATE_TEXT.hasOwnProperty(record.state) ? t(STATE_TEXT[record.state]) : '';
  }

  // Only a hex colour is painted: a stored colour is any text (an imported history can hold
  // anything), and as a background it could make the page fetch an address.
  function colorOf(project) {
    var c = project && project.color;
    return typeof c === 'string' && /^#[0-9a-f]{3,8}$/i.test(c) ? c : COPPER;
  }

  function drawBars() {
    var spans = bars.children;
    for (var i = 0; i < BARS; i++) {
      var level = Number(levels[i]) || 0;
      var height = 5 + Math.max(0, Math.min(1, level * 3)) * 19;
      spans[i].style.height = height + 'px';
    }
  }

  function drawProject(project) {
    if (project) {
      proj.classList.remove('none');
      projDot.style.background = colorOf(project);
      projName.textContent = project.name == null ? '' : String(project.name);
    } else {
      proj.classList.add('none');
      projDot.style.background = '';
      projName.textContent = t('overlay.no_project');
    }
  }

  function drawChips() {
    chips.textContent = '';
    var list = Array.isArray(cur.chips) ? cur.chips : [];
    list.forEach(function (chip) {
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'chip';
      if (chip.id === cur.project_id) button.classList.add('on');
      var chipDot = document.createElement('span');
      chipDot.className = 'chipDot';
      chipDot.style.background = colorOf(chip);
      var name = document.createElement('span');
      name.className = 'chipName';
      name.textContent = chip.name == null ? '' : String(chip.name);
      button.appendChild(chipDot);
      button.appendChild(name);
      button.addEventListener('click', function () { pick(chip); });
      chips.appendChild(button);
    });
  }

  // The window follows the pill's width; the core places both.
  function fit() {
    var width = Math.ceil(pill.getBoundingClientRect().width);
    if (width === lastWidth) return;
    lastWidth = width;
    send('overlay_fit', { width: Math.max(MIN_WINDOW, width + WINDOW_MARGIN), pill: width });
  }

  // --- the picker's timer -----------------------------------------------------------------

  function clearTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  // While the pointer is over the pill the time stays paused.
  function startTimer(ms) {
    clearTimer();
    timeLeft = ms;
    timerStarted = Date.now();
    if (!hovering) timer = setTimeout(finishPicker, ms);
  }

  function finishPicker() {
    clearTimer();
    if (cur.state === 'picker') send('overlay_done', { token: cur.token });
  }

  function pointerOver(inside) {
    if (inside) {
      if (hovering) return;
      hovering = true;
      if (timer !== null) {
        clearTimer();
        timeLeft = Math.max(0, timeLeft - (Date.now() - timerStarted));
      }
      return;
    }
    hovering = false;
    if (cur.state === 'picker' && timer === null) {
      startTimer(Math.max(timeLeft, LEAST_AFTER_LEAVE_MS));
    }
  }

  function pick(chip) {
    var choice = chip.id === cur.project_id ? null : chip.id;
    cur.project_id = choice;
    drawChips();
    startTimer(AFTER_PICK_MS);
    send('overlay_pick', { entryId: cur.entry_id, projectId: choice });
  }

  // --- states -----------------------------------------------------------------------------

  function show(record) {
    cur = record !== null && typeof record === 'object' ? record : { state: '' };
    clearTimer();
    timeLeft = 0;
    var recording = cur.state === 'recording';
    var picker = cur.state === 'picker';
    var withProject = recording && cur.projects === true;

    dot.hidden = !recording;
    bars.hidden = !recording;
    spin.hidden = cur.state !== 'transcribing';

    label.classList.toggle('ok', cur.state === 'saved' || picker);
    label.classList.toggle('bad', cur.state === 'error');
    label.textContent = labelText(cur);

    proj.hidden = !withProject;
    if (withProject) drawProject(cur.project);

    chips.hidden = !picker;
    closeButton.hidden = !picker;
    if (picker) drawChips();
    else chips.textContent = '';

    // An error grows the pill too, so that its reason shows and is not cut after the
    // provider's name.
    pill.classList.toggle('wide', picker || withProject || cur.state === 'error');

    if (recording) {
      for (var i = 0; i < BARS; i++) levels[i] = 0;
      drawBars();
      if (cur.seq !== undefined && cur.seq !== null) {
        var seq = cur.seq;
        requestAnimationFrame(function () { send('overlay_drawn', { seq: seq }); });
      }
    }

    fit();

    if (picker) {
      hovering = false;  // the pointer's next move will say otherwise
      startTimer(PICKER_MS);
    }
  }

  function cycleProject() {
    if (cur.state !== 'recording' || cur.projects !== true) return;
    var asked = cur;
    var answer;
    try {
      answer = Promise.resolve(window.mirvel.invoke('overlay_cycle_project'));
    } catch (error) {
      answer = Promise.reject(error);
    }
    answer.then(
      function (project) {
        // An answer for a record no longer shown is dropped.
        if (cur !== asked) return;
        cur.project = project === undefined ? null : project;
        drawProject(cur.project);
        fit();
      },
      function (error) {
        console.warn('overlay_cycle_project', error);
      }
    );
  }

  // A click reported by the core: physical pixels from the pill's top-left corner.
  function clickAt(point) {
    if (!point || typeof point !== 'object') return;
    var rect = pill.getBoundingClientRect();
    var ratio = window.devicePixelRatio || 1;
    var x = rect.left + Number(point.x) / ratio;
    var y = rect.top + Number(point.y) / ratio;
    if (!isFinite(x) || !isFinite(y)) return;
    var element = document.elementFromPoint(x, y);
    var target = element && element.closest('.chip, #close, #pill');
    if (target) target.click();
  }

  function level(value) {
    levels.shift();
    levels.push(Number(value) || 0);
    drawBars();
  }

  // --- start ------------------------------------------------------------------------------

  for (var b = 0; b < BARS; b++) bars.appendChild(document.createElement('span'));

  pill.addEventListener('click', cycleProject);
  closeButton.addEventListener('click', function (event) {
    event.stopPropagation();
    finishPicker();
  });
  chips.addEventListener('click', function (event) {
    event.stopPropagation();
  });

  window.i18n.init();

  function listen(event, handler) {
    try {
      Promise.resolve(window.mirvel.listen(event, function (e) { handler(e.payload); })).catch(
        function (error) { console.warn(event, error); }
      );
    } catch (error) {
      console.warn(event, error);
    }
  }

  listen('language-changed', function (code) { window.i18n.setLang(code); });
  listen('overlay-state', show);
  listen('overlay-level', level);
  listen('overlay-pointer', function (inside) { pointerOver(inside === true); });
  listen('overlay-click', clickAt);
  send('overlay_ready');
})();
