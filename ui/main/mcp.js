// The AI clients page of the Settings tab: the ngrok authtoken, the public-address switch
// and its state, the address to give an AI client, and the clients that signed in. The
// page keeps nothing of the server: every load draws the whole block from mcp_info and
// mcp_clients, and only the newest load draws.
(function () {
  'use strict';

  var mcpGen = 0;
  // Why the last removal of a client was refused, shown in the clients block until the next
  // removal works.
  var removalError = '';

  function t(key, vars) {
    return i18n.t(key, vars);
  }

  function invoke(name, args) {
    return window.mirvel.invoke(name, args || {});
  }

  function help(key, props) {
    return h('div', Object.assign({ class: 'help' }, props || {}), t(key));
  }

  function button(key, props, onclick) {
    return h('button', Object.assign({ type: 'button', onclick: onclick }, props || {}), t(key));
  }

  // A time the file holds but no date can show (beyond the year 275760) is unknown.
  function date(seconds) {
    var when = new Date(seconds * 1000);
    if (isNaN(when.getTime())) return t('mcp.clients.unknown_time');
    return when.toLocaleDateString(i18n.locale, {
      day: 'numeric',
      month: 'short',
      year: 'numeric',
    });
  }

  function errorText(error) {
    return error && error.message ? error.message : String(error);
  }

  // A button that copies what `getText` gives and says for a moment whether it worked.
  function copyButton(label, getText) {
    var el = h('button', { type: 'button' }, label);
    el.addEventListener('click', function () {
      Promise.resolve()
        .then(function () {
          return navigator.clipboard.writeText(getText());
        })
        .then(
          function () {
            el.textContent = t('common.copied');
          },
          function (error) {
            console.warn('copy', error);
            el.textContent = t('common.could_not_copy');
          }
        )
        .then(function () {
          setTimeout(function () {
            el.textContent = label;
          }, 1500);
        });
    });
    return el;
  }

  function stateLine(m) {
    if (!m.tunnel_enabled) return { text: t('mcp.state.off'), tone: '' };
    if (!m.tunnel) {
      return { text: t('mcp.tunnel.not_running', { error: m.public_error || t('common.unknown_error') }), tone: 'err' };
    }
    if (m.tunnel.state === 'online') return { text: t('mcp.tunnel.online'), tone: 'ok' };
    if (m.tunnel.state === 'connecting') return { text: t('mcp.tunnel.connecting'), tone: '' };
    return { text: m.tunnel.reason || '', tone: 'err' };
  }

  function tokenField(m) {
    var input = h('input', {
      type: 'password',
      id: 'ngrokToken',
      autocomplete: 'off',
      placeholder: t(m.tunnel_token_saved ? 'mcp.ngrok.placeholder.saved' : 'mcp.ngrok.placeholder.none'),
    });
    input.spellcheck = false;
    var msg = h('span', { class: 'key-msg', id: 'ngrokMsg' });
    function fail(error) {
      msg.className = 'key-msg err';
      msg.textContent = errorText(error);
    }
    var save = button('mcp.ngrok.save', { class: 'primary', id: 'ngrokSave' }, function () {
      invoke('set_ngrok_token', { token: input.value }).then(loadMcp, fail);
    });
    // Enter saves, as in the other key fields.
    input.addEventListener('keydown', function (event) {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      save.click();
    });
    var remove =
      m.tunnel_token_saved &&
      button('common.remove', { id: 'ngrokRemove' }, function () {
        ask({
          title: t('confirm.token.title'),
          text: t('confirm.token.text'),
          action: t('common.remove'),
          danger: true,
        }).then(function (yes) {
          if (!yes) return;
          invoke('clear_ngrok_token').then(loadMcp, fail);
        });
      });
    var state = stateLine(m);
    var toggle = button(
      m.tunnel_enabled ? 'mcp.public.stop' : 'mcp.public.start',
      {
        id: 'mcpSwitch',
        class: m.tunnel_enabled ? '' : 'primary',
        disabled: !m.tunnel_enabled && !m.tunnel_token_saved,
      },
      function () {
        toggle.disabled = true;
        invoke('set_mcp_tunnel', { on: !m.tunnel_enabled })
          .catch(warn('set_mcp_tunnel'))
          .then(loadMcp);
      }
    );
    return h(
      'div',
      { class: 'field' },
      h('div', { class: 'label' }, t('mcp.ngrok.title')),
      h('div', { class: 'banner warn mcp-warning' }, t('mcp.ngrok.warning')),
      help('mcp.ngrok.step1'),
      h('div', { class: 'keyrow mcp-gap' }, input, save, remove),
      h('div', { class: 'help' }, t(m.tunnel_token_saved ? 'mcp.ngrok.token_saved' : 'mcp.ngrok.token_none'), ' ', msg),
      help('mcp.ngrok.step2', { class: 'help mcp-step' }),
      h(
        'div',
        { class: 'mcp-switch mcp-gap' },
        toggle,
        h('span', { class: 'help mcp-state' + (state.tone ? ' ' + state.tone : ''), id: 'mcpState' }, state.text)
      ),
      help('mcp.public.frees'),
      m.tunnel_url && [
        help('mcp.ngrok.step3', { class: 'help mcp-step' }),
        h('div', { class: 'snippet', id: 'mcpAddress' }, m.tunnel_url),
        copyButton(t('mcp.ngrok.copy_address'), function () {
          return m.tunnel_url;
        }),
      ],
      m.tunnel_address_changed && h('div', { class: 'banner warn mcp-step', id: 'mcpChanged' }, t('mcp.ngrok.address_changed'))
    );
  }

  // A refused removal is said on the page: the list then shows what the core still holds.
  function removeClients(id) {
    return invoke('mcp_remove_client', { id: id })
      .then(
        function () {
          removalError = '';
        },
        function (error) {
          removalError = errorText(error);
        }
      )
      .then(loadMcp);
  }

  function clientRow(client) {
    var when = date(client.approved);
    var used =
      client.last_used === null || client.last_used === undefined
        ? t('mcp.clients.allowed_unused', { when: when })
        : t('mcp.clients.allowed_used', { when: when, last: date(client.last_used) });
    return h(
      'div',
      { class: 'mcp-client', data: { id: client.id } },
      h('div', { class: 'mcp-client-text' }, h('div', null, h('b', null, client.name), ' · ' + client.redirect_host), h('div', { class: 'help' }, used)),
      button('common.remove', { title: t('mcp.clients.remove.title') }, function () {
        ask({
          title: t('confirm.client.title', { name: client.name }),
          text: t('confirm.client.text'),
          action: t('common.remove'),
          danger: true,
        }).then(function (yes) {
          if (!yes) return;
          removeClients(client.id);
        });
      })
    );
  }

  function clientsField(m, clients) {
    if (!m.public_url && !m.public_error && !m.tunnel_enabled && !clients.length && !removalError) return null;
    return h(
      'div',
      { class: 'field', id: 'mcpClients' },
      h('div', { class: 'label' }, t('mcp.clients.title')),
      m.public_url && !m.tunnel_enabled && h('div', { class: 'help ok' }, t('mcp.clients.serving', { url: m.public_url })),
      m.public_error && !m.tunnel_enabled && h('div', { class: 'help err' }, t('mcp.clients.not_serving', { error: m.public_error })),
      !clients.length && help('mcp.clients.none'),
      clients.map(clientRow),
      removalError && h('div', { class: 'help err', id: 'mcpRemoveError', role: 'alert' }, removalError),
      clients.length > 1 &&
        button('mcp.clients.remove_all', { class: 'mcp-remove-all', id: 'mcpRemoveAll' }, function () {
          ask({
            title: t('confirm.clients.title', { n: new Intl.NumberFormat(i18n.locale).format(clients.length) }),
            text: t('confirm.clients.text'),
            action: t('common.remove'),
            danger: true,
          }).then(function (yes) {
            if (!yes) return;
            removeClients(null);
          });
        })
    );
  }

  async function loadMcp() {
    var gen = ++mcpGen;
    var m;
    try {
      m = await invoke('mcp_info');
    } catch (error) {
      console.warn('mcp_info', error);
      return;
    }
    var clients;
    try {
      clients = (await invoke('mcp_clients')) || [];
    } catch (error) {
      console.warn('mcp_clients', error);
      clients = [];
    }
    if (gen !== mcpGen) return;
    var page = $('set-mcp');
    if (!page) return;
    var box = h('div', { class: 'form', id: 'mcpBox' }, h('div', { class: 'field' }, help('mcp.intro')), tokenField(m), clientsField(m, clients));
    var old = $('mcpBox');
    if (old) old.replaceWith(box);
    else page.appendChild(box);
  }

  window.loadMcp = loadMcp;
  window.copyButton = copyButton;
})();
