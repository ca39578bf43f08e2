// All page logic: start and sign-in, the product list, a card's panel, the background
// checks with the manager-update bar, the picture viewer, dialogs and notices.
(function () {
  'use strict';

  // The window shell's bridge; in a plain browser mock.js stands in for it.
  const BRIDGE = 'krlBridge';
  const bridge = window[BRIDGE] || window.krlMock || null;

  const { t, message } = window.krlI18n;
  // Descriptions and categories come from the server: one the Russian table knows is shown in
  // Russian, any other exactly as sent (a "#" or braces in it are text, not key syntax).
  const known = new Set(window.krlI18n.keys);
  const catalogueText = (text) => {
    const s = text == null ? '' : String(text);
    return known.has(s) ? t(s) : s;
  };

  const SECTIONS = ['Equalizers', 'Dynamics', 'Saturation & Bass', 'Stereo', 'Delay', 'Drums', 'Vocal'];
  const CHECK_EVERY = 5 * 60 * 1000;
  const CHECK_ON_FOCUS = 60 * 1000;
  const SPIN_AFTER = 400;
  const CARD_PITCH = 98;     // px: the lowest card (a narrow window's) and the gap below it
  const SLOT_BATCH = 40;     // cards parsed per task after the drawing

  // Runs work in a task of its own, soon, without the clamping of nested timers.
  const nextTask = (() => {
    const channel = new MessageChannel();
    const queue = [];
    channel.port1.onmessage = () => queue.shift()();
    return (work) => {
      queue.push(work);
      channel.port2.postMessage(null);
    };
  })();

  // Texts whose wording is the page's own.
  const SIGN_OUT_QUESTION = 'Sign out? The installed plug-ins stay on this computer.';
  const DELETE_PREFS_NOTE = 'These files are deleted for good. The plug-in itself stays installed.';
  const PANEL_TOOLTIP = 'Versions and what is on this computer';

  const FILTERS = {
    all: () => true,
    installed: (p) => installedVersion(p) !== null,
    updates: (p) => needsUpdate(p),
    missing: (p) => installedVersion(p) === null,
  };

  const ICON = (() => {
    const svg = (body) => '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true">' + body + '</svg>';
    // A card's own icons (the magnifier's badge and the chevron) are drawn by the style
    // sheet: an SVG element in each of hundreds of cards is dear to build and to take out.
    return {
      chevronLeft: svg('<polyline points="15 18 9 12 15 6"/>'),
      chevronRight: svg('<polyline points="9 18 15 12 9 6"/>'),
    };
  })();

  const $ = (id) => document.getElementById(id);
  const el = {
    account: $('account'), accountEmail: $('account-email'), signOut: $('sign-out'),
    appUpdate: $('app-update'), appUpdateText: $('app-update-text'), appLater: $('app-later'), appDownload: $('app-download'),
    filters: $('filters'), checked: $('checked'), checkNow: $('check-now'), updateAll: $('update-all'),
    signin: $('signin'), signinHint: $('signin-hint'), emailForm: $('email-form'), email: $('email'),
    codeForm: $('code-form'), code: $('code'), otherEmail: $('other-email'), signinError: $('signin-error'),
    main: document.querySelector('main'), products: $('products'), list: $('list'), empty: $('empty'),
    computer: $('computer'), version: $('version'), lang: $('lang'),
    modal: $('modal'), modalBox: document.querySelector('#modal .dialog'), modalTitle: $('modal-title'), modalBody: $('modal-body'), modalYes: $('modal-yes'), modalNo: $('modal-no'),
    toast: $('toast'), live: $('live'),
  };
  const segments = Array.from(el.filters.querySelectorAll('[data-f]'));

  // ---- Page state -------------------------------------------------------------------

  let about = null;          // the state object
  let signedIn = false;      // the product screen is the one shown
  let codeEmail = '';        // where the last code went

  let list = [];             // product records of the last successful check
  let listText = '[]';       // the same, written as JSON, to tell whether a check changed anything
  let byId = new Map();
  let lastCheck = 0;
  let filter = 'all';
  const busy = new Map();    // product id -> "install" | "uninstall"
  const progress = new Map(); // product id -> 0..1
  let openId = null;
  const prefsCount = new Map();
  const announcedQuarter = new Map(); // product id -> the last quarter of its install told to a screen reader
  let updatingAll = false;
  let runEnded = false;      // a run has ended since the list was last drawn: its card still shows it
  let cards = new Map();     // product id -> { html, node, lang }: the cards drawn last, and the language of each
  let sectionsDrawn = null;  // { shape, headings, boxes }: the section elements in the list now
  let drawing = 0;           // counts drawings of the list, so a late batch knows it is stale
  // The window's height, read when it changes rather than in a drawing, where it could cost a
  // layout: the cards parsed within a drawing are those that can be in view, and one more. A
  // window not yet given its size counts as a tall one.
  let viewHeight = window.innerHeight;
  const firstCards = () => Math.ceil((viewHeight > 0 ? viewHeight : 2000) / CARD_PITCH) + 1;
  const parser = document.createElement('template');
  let spinning = 0;
  let quietCheck = false;

  let appUpdate = null;
  let appLater = false;
  let canSelf = false;
  let selfFailed = false;    // after a failed self-update the new version is fetched by hand
  let updating = false;
  let updatePct = null;

  let dialogAnswer = null;   // resolves the open dialog; null while it is closed

  // ---- Helpers ----------------------------------------------------------------------

  const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(value) {
    return String(value == null ? '' : value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(name, args) {
    if (!bridge) return Promise.reject('no command bridge');
    try {
      return Promise.resolve(bridge.invoke(name, args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function listen(event, handler) {
    if (bridge) bridge.listen(event, handler);
  }

  const windowsLike = () => !!about && (about.platform === 'windows' || about.platform === 'linux');
  const motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');
  const reducedMotion = () => motionQuery.matches;
  const locale = () => (window.krlI18n.lang === 'ru' ? 'ru-RU' : undefined);

  // ---- Versions ---------------------------------------------------------------------

  function versionParts(v) {
    return String(v).split(/[.-]/).map((part) => {
      const m = /^\d+/.exec(part);
      return m ? m[0].replace(/^0+(?=\d)/, '') : '0';
    });
  }

  // Compares digit strings without limit of size: longer is larger, then by text.
  function cmpDigits(a, b) {
    if (a.length !== b.length) return a.length < b.length ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }

  function newer(a, b) {
    const pa = versionParts(a);
    const pb = versionParts(b);
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const c = cmpDigits(pa[i] || '0', pb[i] || '0');
      if (c !== 0) return c > 0;
    }
    return false;
  }

  const realVersion = (v) => v != null && v !== '' && v !== 'dev';

  // Product records are never changed once received (each check brings new objects), so
  // what is derived from one is worked out once per record, not once per use in a drawing.
  const derived = new WeakMap();
  function derive(p) {
    let d = derived.get(p);
    if (!d) {
      const inst = (p && p.installed) || {};
      const real = [inst.vst3, inst.au].filter(realVersion).map(String);
      let iv = null;
      if (real.length) iv = real.reduce((oldest, v) => (newer(oldest, v) ? v : oldest));
      else if (inst.vst3 === 'dev' || inst.au === 'dev') iv = 'dev';
      d = { iv, needs: !!p.latest && iv !== null && iv !== 'dev' && newer(p.latest.version, iv) };
      if (p && typeof p === 'object') derived.set(p, d);
    }
    return d;
  }

  function installedVersion(p) {
    return derive(p).iv;
  }

  function byVersion(releases) {
    return releases.slice().sort((x, y) => (newer(x.version, y.version) ? -1 : newer(y.version, x.version) ? 1 : 0));
  }

  function needsUpdate(p) {
    return derive(p).needs;
  }

  function fmtSize(bytes) {
    const n = Number(bytes);
    if (!(n > 0)) return '';
    if (n >= 1e6) {
      const mb = n / 1e6;
      return (n >= 1e8 ? String(Math.round(mb)) : mb.toFixed(1)) + ' MB';
    }
    return Math.max(1, Math.round(n / 1000)) + ' KB';
  }

  function fmtDate(seconds) {
    const s = Number(seconds);
    if (!s) return '';
    return new Date(s * 1000).toLocaleDateString(window.krlI18n.lang === 'ru' ? 'ru-RU' : 'en-GB',
      { day: 'numeric', month: 'short', year: 'numeric' });
  }

  // ---- Keyboard focus ---------------------------------------------------------------

  // Which control of the list has the focus, told by its card and its action, so that the
  // same control can take it again once the list has been drawn anew.
  function focusKey(node) {
    const card = node instanceof Element && el.list.contains(node) ? node.closest('.card') : null;
    if (!card) return null;
    return { id: card.dataset.id, act: node.getAttribute('data-act'), v: node.getAttribute('data-v') };
  }

  // Gives the focus back to that control, or to its card's arrow when the control is gone or
  // disabled (a card whose run has started disables its buttons, never the arrow).
  function focusByKey(key) {
    if (!key) return false;
    const card = el.list.querySelector('.card[data-id="' + CSS.escape(key.id) + '"]');
    if (!card) return false;
    const same = Array.from(card.querySelectorAll('[data-act]'))
      .find((b) => b.getAttribute('data-act') === key.act && b.getAttribute('data-v') === key.v && !b.disabled);
    const target = same || card.querySelector('.expand');
    if (!target) return false;
    target.focus({ preventScroll: true });
    return true;
  }

  const TABBABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
  const canFocus = (node) => !node.disabled && !node.closest('[hidden], [inert]') && node.getClientRects().length > 0;

  // While a modal layer (the dialog, the picture viewer) is open, the rest of the page is
  // inert, and Tab and Shift+Tab cycle the layer's own controls. The returned function ends
  // this and gives the focus back to the control that had it when the layer opened.
  function holdFocus(layer) {
    const opener = document.activeElement;
    const openerKey = focusKey(opener);
    const made = [];
    for (const node of document.body.children) {
      if (node === layer || node === el.toast || node === el.live || node.tagName === 'SCRIPT' || node.inert) continue;
      node.inert = true;
      made.push(node);
    }
    const onTab = (e) => {
      if (e.key !== 'Tab') return;
      e.preventDefault();
      const stops = Array.from(layer.querySelectorAll(TABBABLE)).filter(canFocus);
      if (!stops.length) {
        layer.focus();
        return;
      }
      const at = stops.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at === -1 || at === stops.length - 1 ? 0 : at + 1);
      stops[next].focus();
    };
    document.addEventListener('keydown', onTab, true);
    return () => {
      document.removeEventListener('keydown', onTab, true);
      for (const node of made) node.inert = false;
      if (opener instanceof HTMLElement && opener.isConnected && canFocus(opener)) opener.focus({ preventScroll: true });
      else focusByKey(openerKey);
    };
  }

  // ---- Dialogs and notices ----------------------------------------------------------

  function dialog(title = '', html = '', yes = 'OK', no = t('Cancel')) {
    if (dialogAnswer) dialogAnswer(false);
    el.modalTitle.textContent = title || '';
    el.modalTitle.hidden = !title;
    el.modalBody.innerHTML = html || '';
    el.modalYes.textContent = yes;
    el.modalNo.hidden = !no;
    if (no) el.modalNo.textContent = no;
    // Named by its title, or by its question when it has none.
    el.modalBox.setAttribute('aria-labelledby', title ? 'modal-title' : 'modal-body');
    if (title) el.modalBox.setAttribute('aria-describedby', 'modal-body');
    else el.modalBox.removeAttribute('aria-describedby');
    el.modal.hidden = false;
    const release = holdFocus(el.modal);
    const field = el.modalBody.querySelector('input, textarea, select');
    (field || el.modalYes).focus();

    return new Promise((resolve) => {
      const onYes = () => answer(true);
      const onNo = () => answer(false);
      const onKey = (e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          answer(false);
        } else if (e.key === 'Enter' && e.target instanceof HTMLElement && e.target.matches('input, textarea, select')) {
          e.preventDefault();
          answer(true);
        }
      };
      function answer(value) {
        el.modal.hidden = true;
        release();
        el.modalYes.removeEventListener('click', onYes);
        el.modalNo.removeEventListener('click', onNo);
        document.removeEventListener('keydown', onKey, true);
        dialogAnswer = null;
        resolve(value);
      }
      el.modalYes.addEventListener('click', onYes);
      el.modalNo.addEventListener('click', onNo);
      document.addEventListener('keydown', onKey, true);
      dialogAnswer = answer;
    });
  }

  function ask(question, yes) {
    return dialog('', '<p>' + esc(question) + '</p>', yes, t('Cancel'));
  }

  let toastTimer = 0;
  function toast(text, bad) {
    el.toast.textContent = text;
    el.toast.className = bad ? 'toast bad' : 'toast';
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.toast.hidden = true; }, bad ? 6000 : 3500);
  }

  const fail = (error) => toast(message(errorText(error)), true);

  // Says a short text to a screen reader through a polite live region that nobody sees.
  function announce(text) {
    if (!text) return;
    el.live.textContent = '';
    nextTask(() => { el.live.textContent = text; });
  }

  // ---- Language ---------------------------------------------------------------------

  // The page's fixed elements whose texts are keys of the tables, found once: a search of the
  // whole document would walk every card of a long list at each language switch.
  const keyed = {
    text: Array.from(document.querySelectorAll('[data-i18n]')),
    title: Array.from(document.querySelectorAll('[data-i18n-title]')),
    label: Array.from(document.querySelectorAll('[data-i18n-label]')),
  };

  function applyLanguage() {
    const lang = window.krlI18n.lang;
    document.documentElement.lang = lang;
    for (const node of keyed.text) node.textContent = t(node.dataset.i18n);
    for (const node of keyed.title) node.title = t(node.dataset.i18nTitle);
    for (const node of keyed.label) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
    el.lang.textContent = lang === 'ru' ? 'English' : 'Русский';
    if (about) writeFooter();
    showSignInError(signInErrorText);
    if (lastCheck) el.checked.textContent = checkedText();
    showAppUpdate();
    if (list.length) render();
  }

  function writeFooter() {
    el.computer.textContent = t('This computer: {name}', { name: about.computer });
    const local = /127\.0\.0\.1|localhost/.test(String(about.server));
    el.version.textContent = t('Version {v}', { v: about.version }) + (local ? t(' · local test server') : '');
    // Both may be cut in a narrow window; the tooltip keeps them whole.
    el.computer.title = el.computer.textContent;
    el.version.title = el.version.textContent;
  }

  // ---- Start and sign-in ------------------------------------------------------------

  async function start() {
    wire();
    try {
      const state = await invoke('state');
      if (!state || typeof state !== 'object') throw 'no state';
      about = state;
    } catch (error) {
      applyLanguage();
      fail(error);
      return;
    }
    applyLanguage();
    showUpdateNote();
    checkApp();
    if (about.signed_in) await showProducts(about.email);
    else showSignIn();
  }

  function showSignIn() {
    signedIn = false;
    el.account.hidden = true;
    el.filters.hidden = true;
    el.products.hidden = true;
    el.signin.hidden = false;
    el.emailForm.hidden = false;
    el.codeForm.hidden = true;
    el.signinHint.textContent = t(el.signinHint.dataset.i18n);
    showSignInError('');
    // The next account may see another catalogue: nothing of this one stays on screen.
    list = [];
    listText = '[]';
    byId = new Map();
    openId = null;
    el.list.innerHTML = '';
    cards = new Map();
    sectionsDrawn = null;
    drawing += 1;
    el.email.focus();
  }

  // The error line keeps the message as the command gave it, so that a language switch can
  // show it again in the other language.
  let signInErrorText = '';
  function showSignInError(text) {
    signInErrorText = text;
    el.signinError.textContent = text ? message(text) : '';
  }

  async function whileBusy(form, label, work) {
    const button = form.querySelector('button[type="submit"]');
    if (button.disabled) return;
    const text = button.textContent;
    button.disabled = true;
    button.textContent = t(label);
    try {
      await work();
    } finally {
      button.disabled = false;
      button.textContent = button.dataset.i18n ? t(button.dataset.i18n) : text;
    }
  }

  function sendCode(e) {
    e.preventDefault();
    return whileBusy(el.emailForm, 'Sending…', async () => {
      const email = el.email.value.trim();
      showSignInError('');
      try {
        await invoke('send_code', { email });
      } catch (error) {
        showSignInError(errorText(error));
        return;
      }
      codeEmail = email;
      el.emailForm.hidden = true;
      el.codeForm.hidden = false;
      el.signinHint.textContent = t('We sent a code to {email}. It is valid for 10 minutes.', { email });
      el.code.value = '';
      el.code.focus();
    });
  }

  function signIn(e) {
    e.preventDefault();
    return whileBusy(el.codeForm, 'Signing in…', async () => {
      showSignInError('');
      let email;
      try {
        email = await invoke('sign_in', { code: el.code.value.trim(), email: codeEmail });
      } catch (error) {
        showSignInError(errorText(error));
        return;
      }
      await showProducts(typeof email === 'string' ? email : codeEmail);
    });
  }

  // A code copied from an e-mail often carries blanks around it; the field holds only six
  // characters, so they are dropped before the paste rather than cutting off a digit.
  function pasteCode(e) {
    const text = e.clipboardData ? e.clipboardData.getData('text') : '';
    const clean = text.trim();
    if (!text || clean === text) return;
    e.preventDefault();
    const field = el.code;
    const start = field.selectionStart ?? field.value.length;
    const end = field.selectionEnd ?? start;
    const room = Math.max(0, field.maxLength - (field.value.length - (end - start)));
    field.setRangeText(clean.slice(0, room), start, end, 'end');
  }

  function otherEmail() {
    el.signinHint.textContent = t(el.signinHint.dataset.i18n);
    showSignIn();
  }

  async function signOut() {
    if (!(await ask(t(SIGN_OUT_QUESTION), t('Sign out')))) return;
    try {
      await invoke('sign_out');
    } catch (error) {
      // The session may still be stored: stay where we are and say why.
      fail(error);
      return;
    }
    showSignIn();
  }

  function openSite(page) {
    return invoke('open_site', { lang: window.krlI18n.lang, page }).catch(fail);
  }

  async function showProducts(email) {
    signedIn = true;
    // Coming from the sign-in card, the focus would be left on a hidden field: it goes to the filters.
    const fromCard = el.signin.contains(document.activeElement);
    el.signin.hidden = true;
    el.products.hidden = false;
    el.filters.hidden = false;
    el.account.hidden = false;
    el.accountEmail.textContent = email == null ? '' : String(email);
    el.accountEmail.title = el.accountEmail.textContent;
    if (fromCard) segments[0].focus();
    await refresh(false, false);
  }

  // ---- The product list -------------------------------------------------------------

  function status(p) {
    const iv = installedVersion(p);
    if (iv === 'dev') return { text: t('Development build'), gold: false };
    if (needsUpdate(p)) return { text: t('Update available: {v}', { v: p.latest.version }), gold: true };
    if (iv === null) return { text: p.latest ? t('Not installed') : t('Coming soon'), gold: false };
    return null;
  }

  function mainAction(p) {
    const iv = installedVersion(p);
    if (iv === null) {
      return p.latest ? { button: true, label: t('Install'), act: 'install' }
        : { button: true, label: t('Coming soon'), act: '', disabled: true };
    }
    if (iv === 'dev') return { button: false, label: t('DEV BUILD'), cls: 'done dev' };
    if (needsUpdate(p)) return { button: true, label: t('Update'), act: 'install' };
    return { button: false, label: t('INSTALLED'), cls: 'done' };
  }

  const percent = (id) => Math.round((progress.get(id) || 0) * 100);

  function actionHtml(p) {
    const run = busy.get(p.id);
    if (run === 'install') {
      const pct = percent(p.id);
      return '<div class="pill working" role="progressbar" aria-label="' + esc(p.name + ': ' + t('Installing')) + '" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + pct + '">' +
        '<span class="fill" style="width:' + pct + '%"></span>' +
        '<span class="label">' + esc(t('Installing')) + ' <b class="pct">' + pct + '%</b></span></div>';
    }
    if (run === 'uninstall') {
      return '<div class="pill working"><span class="label">' + esc(t('One moment…')) + '</span></div>';
    }
    const a = mainAction(p);
    if (!a.button) return '<span class="' + a.cls + '">' + esc(a.label) + '</span>';
    return '<button type="button" class="pill" data-act="' + a.act + '"' + (a.disabled ? ' disabled' : '') + '>' + esc(a.label) + '</button>';
  }

  function cardHtml(p) {
    const id = String(p.id);
    const open = openId === id;
    const running = busy.has(id);
    const off = running ? ' disabled' : '';
    const iv = installedVersion(p);
    const st = status(p);
    const enlarge = esc(t('Enlarge'));

    let ver = '';
    let verTitle = '';
    // The tooltip carries the version too: a long one is cut in its narrow column.
    if (realVersion(iv)) {
      ver = 'v' + iv;
      verTitle = t('Installed') + ': ' + ver;
    } else if (p.latest) {
      ver = 'v' + p.latest.version;
      verTitle = t('Newest') + ': ' + ver;
    }

    const arrowTitle = open ? t('Close') : t(PANEL_TOOLTIP);
    return '<div class="card' + (open ? ' open' : '') + '" role="listitem" data-id="' + esc(id) + '">' +
      '<div class="frame"><img class="thumb" src="thumbs/' + esc(encodeURIComponent(id)) + '.jpg" alt="">' +
      '<button type="button" class="zoom" data-act="zoom" title="' + enlarge + '" aria-label="' + enlarge + '"' + off + '></button></div>' +
      '<div class="text"><div class="desc">' + esc(catalogueText(p.description)) + '</div>' +
      '<div class="name">' + esc(p.name) + '</div>' +
      (st ? '<div class="status' + (st.gold ? ' gold' : '') + '">' + esc(st.text) + '</div>' : '') + '</div>' +
      '<div class="col ver' + (needsUpdate(p) ? ' new' : '') + '"' + (ver ? ' title="' + esc(verTitle) + '"' : '') + '>' + esc(ver) + '</div>' +
      '<div class="col size">' + esc(fmtSize(p.latest && p.latest.size)) + '</div>' +
      '<div class="action">' + actionHtml(p) + '</div>' +
      '<button type="button" class="expand" data-act="toggle" title="' + esc(arrowTitle) + '" aria-expanded="' + open + '" aria-label="Details"></button>' +
      (open ? panelHtml(p) : '') +
      '</div>';
  }

  function render() {
    runEnded = false;
    const counts = {};
    for (const f of Object.keys(FILTERS)) counts[f] = list.filter(FILTERS[f]).length;
    for (const button of segments) {
      const f = button.dataset.f;
      button.classList.toggle('on', f === filter);
      button.setAttribute('aria-selected', f === filter ? 'true' : 'false');
      // The blank keeps label and count apart for a screen reader ("All 12", not "All12").
      button.innerHTML = esc(t(button.dataset.i18n)) + ' <span class="count">' + counts[f] + '</span>';
    }

    const pending = list.filter(needsUpdate).length;
    el.updateAll.hidden = pending === 0;
    el.updateAll.textContent = t('Update all ({n})', { n: pending });
    el.updateAll.disabled = busy.size > 0 || updatingAll;

    const shown = list.filter(FILTERS[filter]);
    const sections = new Map(SECTIONS.map((s) => [s, []]));
    for (const p of shown) {
      const category = p.category == null ? '' : String(p.category);
      if (!sections.has(category)) sections.set(category, []);
      sections.get(category).push(p);
    }
    // The markup of every shown card is built anew. A card whose markup is the same as last
    // time keeps its element (with its loaded picture, hover and focus), and so do the
    // headings and lists of the sections when the sections are the same. Of the cards that
    // changed, the first few (the whole top of the list after a language switch), the open
    // one (opening it scrolls by its real height) and the one with the keyboard focus are
    // parsed at once, all in one go; the others stand in as empty slots (one for each run of
    // them, of their height) and are parsed in small batches right after, so that even a long
    // list is drawn within one frame.
    const order = [];
    const titles = [];
    const keys = [];
    for (const [category, products] of sections) {
      if (!products.length) continue;
      keys.push(category);
      titles.push(category ? catalogueText(category) : t('Other'));
      order.push(products);
    }

    const focused = el.list.contains(document.activeElement) ? document.activeElement : null;
    const focusedKey = focusKey(focused);
    const generation = ++drawing;
    const lang = window.krlI18n.lang;
    const nextCards = new Map();
    const used = new Set();
    const now = [];
    const later = [];
    const first = firstCards();
    const gaps = [];
    const nodes = order.map((products) => {
      const row = [];
      let gap = null; // the one empty slot for the cards just before, while they wait
      for (const p of products) {
        const id = String(p.id);
        const kept = cards.get(id);
        // A card drawn in another language has changed whatever its record says: its markup
        // is built only when it is parsed (a language switch would build most twice).
        const html = kept && kept.lang === lang ? cardHtml(p) : null;
        if (kept && html !== null && kept.html === html && !used.has(id)) {
          used.add(id);
          nextCards.set(id, kept);
          row.push(kept.node);
          gap = null;
          continue;
        }
        const slot = { id, product: p, html, node: null, gap: null };
        if (now.length < first || id === openId || (focusedKey && id === focusedKey.id)) {
          if (slot.html === null) slot.html = cardHtml(p);
          now.push(slot);
          row.push(slot);
          gap = null;
          continue;
        }
        if (!gap) {
          gap = { node: document.createElement('div'), cards: 0 };
          gap.node.className = 'card-slot';
          gaps.push(gap);
          row.push(gap.node);
        }
        gap.cards += 1;
        slot.gap = gap;
        later.push(slot);
      }
      return row;
    });
    for (const gap of gaps) if (gap.cards > 1) gap.node.style.setProperty('--cards', gap.cards);
    parseCards(now);
    for (const slot of now) if (!nextCards.has(slot.id)) nextCards.set(slot.id, { html: slot.html, node: slot.node, lang });
    // Cards that are only filtered out stay known, so showing them again costs nothing.
    const waiting = new Set(later.map((slot) => slot.id));
    for (const [id, kept] of cards) if (!nextCards.has(id) && !waiting.has(id) && byId.has(id)) nextCards.set(id, kept);
    cards = nextCards;

    const shape = keys.join('\n') + '\n' + keys.length;
    if (!sectionsDrawn || sectionsDrawn.shape !== shape) {
      let skeleton = '';
      // Each section is a list of its own, named by its heading: a list holds only its items.
      titles.forEach((title, i) => {
        skeleton += '<h2 class="group" id="section-' + i + '">' + esc(title) + '</h2>' +
          '<div class="cards" role="list" aria-labelledby="section-' + i + '"></div>';
      });
      if (order.length) skeleton += '<div class="tail"></div>';
      el.list.innerHTML = skeleton;
      sectionsDrawn = { shape, headings: Array.from(el.list.querySelectorAll('h2.group')), boxes: Array.from(el.list.querySelectorAll('.cards')) };
    } else {
      sectionsDrawn.headings.forEach((h, i) => { if (h.textContent !== titles[i]) h.textContent = titles[i]; });
    }
    nodes.forEach((row, i) => placeInOrder(sectionsDrawn.boxes[i], row.map((n) => n.node || n)));
    if (focused && document.activeElement !== focused) {
      if (focused.isConnected && canFocus(focused)) focused.focus({ preventScroll: true });
      else focusByKey(focusedKey);
    }
    el.empty.hidden = shown.length > 0;
    if (later.length) fillSlots(later, generation);
  }

  // Makes these elements the children of `box`, in this order, moving only those that are not
  // where they belong already: cards that stay in place are neither removed nor styled again.
  // When most are new (a language switch), all are put in at once.
  function placeInOrder(box, wanted) {
    let staying = 0;
    for (const node of wanted) if (node.parentNode === box) staying += 1;
    if (staying * 2 < wanted.length) {
      box.replaceChildren(...wanted);
      return;
    }
    let at = box.firstChild;
    for (const node of wanted) {
      if (node === at) at = at.nextSibling;
      else box.insertBefore(node, at);
    }
    while (at) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
  }

  // Parses the markup of these cards in one go and gives each slot its element.
  function parseCards(slots) {
    if (!slots.length) return;
    parser.innerHTML = slots.map((slot) => slot.html).join('');
    const made = Array.from(parser.content.children);
    slots.forEach((slot, i) => { slot.node = made[i]; });
  }

  // Puts the real cards in place of the empty slots, a batch per task, unless a newer drawing
  // has replaced the list meanwhile; a slot shrinks by the cards put before it. Each card is
  // built from its product as it stands then, so a download's progress that arrived in
  // between shows.
  function fillSlots(slots, generation) {
    const lang = window.krlI18n.lang;
    let at = 0;
    const step = () => {
      if (generation !== drawing) return;
      const batch = slots.slice(at, at + SLOT_BATCH);
      at += batch.length;
      for (const slot of batch) slot.html = cardHtml(slot.product);
      parseCards(batch);
      const shrunk = new Set();
      for (const slot of batch) {
        slot.gap.node.before(slot.node);
        slot.gap.cards -= 1;
        shrunk.add(slot.gap);
      }
      for (const gap of shrunk) {
        if (gap.cards === 0) gap.node.remove();
        else gap.node.style.setProperty('--cards', gap.cards);
      }
      for (const slot of batch) {
        const kept = cards.get(slot.id);
        if (!kept || !kept.node.isConnected) cards.set(slot.id, { html: slot.html, node: slot.node, lang });
      }
      if (at < slots.length) nextTask(step);
    };
    nextTask(step);
  }

  function productOf(node) {
    const card = node.closest('.card');
    return card ? byId.get(card.dataset.id) : undefined;
  }

  function onListClick(e) {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    const p = productOf(target);
    if (!p) return;
    const button = target.closest('button');
    if (button) {
      e.stopPropagation();
      if (button.disabled || !button.hasAttribute('data-act')) return;
      const what = button.dataset.act;
      if (what === 'toggle') toggle(p);
      else if (what === 'zoom') showShot(p);
      else if (what === 'install') act(p, 'install', p.latest);
      else if (what === 'release') {
        const r = (p.history || []).find((x) => String(x.version) === button.dataset.v);
        if (r) act(p, 'install', r);
      } else if (what === 'prefs') cleanPrefs(p);
      else if (what === 'uninstall') act(p, 'uninstall', null);
      return;
    }
    if (target.closest('.panel')) return;
    toggle(p);
  }

  async function act(p, what, release) {
    if (busy.has(p.id)) return;
    if (what === 'uninstall') {
      const ok = await ask(t('Uninstall {name} from this computer? Your projects keep their settings.', { name: p.name }), t('Uninstall'));
      if (!ok || busy.has(p.id)) return;
    }
    await run(p, what, release);
    await refresh(false, false);
  }

  const notesText = (notes) => (Array.isArray(notes) ? notes : []).map((n) => message(n)).join(', ');

  async function run(p, what, release) {
    busy.set(p.id, what);
    progress.set(p.id, 0);
    announcedQuarter.delete(p.id);
    render();
    announce(p.name + ': ' + (what === 'install' ? t('Installing') : t('One moment…')));
    try {
      if (what === 'install') {
        const notes = await invoke('install', { product: p.id, release });
        toast(t('{name}: {notes}. Restart your DAW or rescan the plug-ins.', { name: p.name, notes: notesText(notes) }));
      } else {
        const notes = await invoke('uninstall', { product: p.id });
        const said = notesText(notes);
        toast(p.name + ': ' + (said || t('nothing to remove')));
      }
    } catch (error) {
      toast(p.name + ': ' + message(errorText(error)), true);
    } finally {
      // The newest figures may still wait for their frame; the card shows its run until the
      // list is read again, so they are drawn now, or it would stay on an older figure.
      if (progressDue.has(p.id)) drawProgress();
      busy.delete(p.id);
      progress.delete(p.id);
      runEnded = true;
    }
  }

  async function updateAll() {
    if (updatingAll || busy.size > 0) return;
    const todo = list.filter(needsUpdate);
    if (!todo.length) return;
    updatingAll = true;
    try {
      for (const p of todo) {
        if (!busy.has(p.id)) await run(p, 'install', p.latest);
      }
    } finally {
      updatingAll = false;
    }
    await refresh(false, false);
  }

  // Progress events can come by the hundred within one frame on a fast link: each only notes
  // the fraction, and the cards are brought up to date once per frame, fill and figure together.
  const progressDue = new Set();
  let progressFrame = 0;

  function onInstallProgress(payload) {
    if (!payload || typeof payload !== 'object') return;
    const id = String(payload.product);
    const done = Number(payload.done);
    const total = Number(payload.total);
    progress.set(id, total > 0 ? Math.min(1, Math.max(0, done / total)) || 0 : 0);
    progressDue.add(id);
    if (!progressFrame) progressFrame = requestAnimationFrame(drawProgress);
  }

  function drawProgress() {
    progressFrame = 0;
    for (const id of progressDue) {
      if (busy.get(id) !== 'install') continue;
      const card = el.list.querySelector('.card[data-id="' + CSS.escape(id) + '"]');
      const pill = card && card.querySelector('.pill.working');
      const pct = percent(id);
      if (!pill || pill.getAttribute('aria-valuenow') === String(pct)) continue;
      pill.querySelector('.fill').style.width = pct + '%';
      pill.querySelector('.pct').textContent = pct + '%';
      pill.setAttribute('aria-valuenow', String(pct));
      // Each quarter is told to a screen reader; every figure would drown it.
      const quarter = Math.floor(pct / 25);
      if (quarter > (announcedQuarter.get(id) || 0)) {
        announcedQuarter.set(id, quarter);
        announce(byId.has(id) ? byId.get(id).name + ': ' + t('Installing') + ' ' + pct + '%' : '');
      }
    }
    progressDue.clear();
  }

  // Making a formatter is the costly part of formatting a time: one per language is kept.
  const timeFormats = new Map();
  function timeFormat() {
    const lang = window.krlI18n.lang;
    if (!timeFormats.has(lang)) timeFormats.set(lang, new Intl.DateTimeFormat(locale(), { hour: '2-digit', minute: '2-digit' }));
    return timeFormats.get(lang);
  }

  function checkedText() {
    const time = timeFormat().format(new Date(lastCheck));
    return t('Checked {time}', { time });
  }

  async function refresh(byHand, quiet) {
    if (!quiet) {
      spinning += 1;
      el.checkNow.classList.add('turning');
    } else {
      quietCheck = true;
    }
    try {
      const answer = await invoke('products');
      const next = answer && Array.isArray(answer.products) ? answer.products : [];
      const text = JSON.stringify(next);
      const changed = text !== listText;
      list = next;
      listText = text;
      byId = new Map(list.map((p) => [String(p.id), p]));
      lastCheck = Date.now();
      el.checked.textContent = checkedText();
      if (changed || !quiet || runEnded) render();
      if (byHand) toast(list.some(needsUpdate) ? t('Updates are waiting') : t('Everything is up to date'));
      checkApp();
    } catch (error) {
      const text = errorText(error);
      if (/sign in/i.test(text)) {
        if (signedIn) {
          toast(message(text), true);
          showSignIn();
        }
      } else if (!quiet) {
        fail(text);
      }
      // The held list stays, but a card must not keep showing a run that has ended.
      if (runEnded && signedIn) render();
    } finally {
      if (quiet) {
        quietCheck = false;
      } else {
        setTimeout(() => {
          spinning -= 1;
          if (spinning === 0) el.checkNow.classList.remove('turning');
        }, SPIN_AFTER);
      }
    }
  }

  // ---- The card panel ---------------------------------------------------------------

  function toggle(p) {
    openId = openId === p.id ? null : p.id;
    render();
    if (openId === null) return;
    countPrefs(p);
    const card = el.list.querySelector('.card[data-id="' + CSS.escape(String(p.id)) + '"]');
    if (card) bringIntoView(card);
  }

  // Scrolls the main area as little as needed for the card to end in view, or for its top to
  // be at the top when the card is taller than the area. The card is measured here, after the
  // drawing's layout, at its real height with the panel.
  function bringIntoView(card) {
    const area = el.main.getBoundingClientRect();
    const box = card.getBoundingClientRect();
    let by = 0;
    if (box.height > area.height || box.top < area.top) by = box.top - area.top;
    else if (box.bottom > area.bottom) by = box.bottom - area.bottom;
    if (Math.abs(by) >= 1) el.main.scrollBy({ top: by, behavior: reducedMotion() ? 'auto' : 'smooth' });
  }

  function panelHtml(p) {
    return '<div class="panel">' +
      '<div class="pane versions"><h3>' + esc(t('Versions')) + '</h3>' + versionsHtml(p) + '</div>' +
      '<div class="pane here"><h3>' + esc(t('On this computer')) + '</h3>' + hereHtml(p) + '</div>' +
      '</div>';
  }

  function versionsHtml(p) {
    const history = Array.isArray(p.history) ? p.history : [];
    if (!history.length) return '<p class="quiet">' + esc(t('Nothing published yet.')) + '</p>';
    const iv = installedVersion(p);
    const onlyDev = iv === 'dev';
    const off = onlyDev || busy.has(p.id);
    const devTip = onlyDev ? ' title="' + esc(t('A development build is linked here')) + '"' : '';
    const items = byVersion(history).map((r, i) => {
      const version = String(r.version);
      const here = realVersion(iv) && iv === version;
      let label;
      if (here) label = t('Reinstall');
      else if (!realVersion(iv)) label = t('Install');
      else if (newer(version, iv)) label = t('Update');
      else label = t('Roll back');
      const cls = here ? 'here' : i === 0 ? 'newest' : '';
      const tags = (i === 0 ? '<span class="tag newest">' + esc(t('newest')) + '</span>' : '') +
        (here ? '<span class="tag here">' + esc(t('installed')) + '</span>' : '');
      const date = fmtDate(r.created);
      return '<li' + (cls ? ' class="' + cls + '"' : '') + '><div class="rel">' +
        '<b class="v">' + esc(version) + '</b>' +
        (date ? '<span class="when">' + esc(date) + '</span>' : '') + tags +
        '<button type="button" class="mini" data-act="release" data-v="' + esc(version) + '"' + devTip + (off ? ' disabled' : '') + '>' +
        esc(label) + '</button></div>' +
        (r.notes ? '<div class="notes">' + esc(r.notes) + '</div>' : '') + '</li>';
    });
    return '<ol class="releases">' + items.join('') + '</ol>';
  }

  function formatVersion(v) {
    if (v === 'dev') return '<span class="quiet">' + esc(t('development build')) + '</span>';
    if (!realVersion(v)) return '<span class="quiet">—</span>';
    return 'v' + esc(v);
  }

  function hereHtml(p) {
    const inst = p.installed || {};
    const iv = installedVersion(p);
    const running = busy.has(p.id);
    const known = prefsCount.has(p.id);
    const n = prefsCount.get(p.id);
    const count = !known ? '…' : n === 0 ? t('none') : t('{n} {n|item|items}', { n });
    let rows = '<dt>VST3</dt><dd>' + formatVersion(inst.vst3) + '</dd>';
    if (!windowsLike()) rows += '<dt>AU</dt><dd>' + formatVersion(inst.au) + '</dd>';
    rows += '<dt>' + esc(t('Presets & settings')) + '</dt><dd class="prefs">' + esc(count) + '</dd>';
    const noUninstall = running || !realVersion(iv);
    const noPrefs = running || (known && n === 0);
    return '<dl class="formats">' + rows + '</dl>' +
      '<div class="buttons">' +
      '<button type="button" class="text danger" data-act="uninstall"' + (noUninstall ? ' disabled' : '') + '>' + esc(t('Uninstall')) + '</button>' +
      '<button type="button" class="text" data-act="prefs"' + (noPrefs ? ' disabled' : '') + '>' + esc(t('Delete presets…')) + '</button>' +
      '</div>';
  }

  async function countPrefs(p) {
    let n = 0;
    try {
      const files = await invoke('prefs_files', { name: p.name, product: p.id });
      n = Array.isArray(files) ? files.length : 0;
    } catch (error) {
      n = 0;
    }
    prefsCount.set(p.id, n);
    if (openId === p.id) render();
  }

  async function cleanPrefs(p) {
    let files;
    try {
      files = await invoke('prefs_files', { name: p.name, product: p.id });
    } catch (error) {
      toast(p.name + ': ' + message(errorText(error)), true);
      return;
    }
    files = Array.isArray(files) ? files : [];
    if (!files.length) {
      toast(t('{name}: no presets or preferences on this computer', { name: p.name }));
      return;
    }
    const body = '<p>' + esc(t(DELETE_PREFS_NOTE)) + '</p>' +
      '<ul class="files">' + files.map((f) => '<li>' + esc(f) + '</li>').join('') + '</ul>';
    const ok = await dialog(t("Delete {name}'s presets and preferences?", { name: p.name }), body, t('Delete'), t('Cancel'));
    if (!ok) return;
    try {
      const gone = await invoke('delete_prefs', { name: p.name, product: p.id });
      toast(t('{name}: {n} {n|item|items} deleted', { n: Array.isArray(gone) ? gone.length : 0, name: p.name }));
    } catch (error) {
      toast(p.name + ': ' + message(errorText(error)), true);
    }
    countPrefs(p);
  }

  // ---- Background checks and the manager-update bar -----------------------------------

  function idle() {
    return signedIn && !document.hidden && busy.size === 0 && !updatingAll && !updating &&
      dialogAnswer === null && !quietCheck;
  }

  function onTimer() {
    if (idle()) refresh(false, true);
  }

  function onFront() {
    if (idle() && Date.now() - lastCheck > CHECK_ON_FOCUS) refresh(false, true);
  }

  // An update of the manager that failed after this window quit for it left its reason with
  // the native side, which gives it once.
  async function showUpdateNote() {
    let note = null;
    try {
      note = await invoke('update_note');
    } catch (error) {
      return;
    }
    if (typeof note === 'string' && note !== '') {
      toast(t('The update did not succeed: {reason}. This version stays in use.', { reason: note }), true);
    }
  }

  async function checkApp() {
    let release;
    try {
      release = await invoke('app_update');
    } catch (error) {
      return;
    }
    let can = false;
    try {
      can = (await invoke('can_self_update')) === true;
    } catch (error) {
      can = false;
    }
    appUpdate = release && typeof release === 'object' ? release : null;
    canSelf = can && !selfFailed;
    showAppUpdate();
  }

  const selfPossible = () => canSelf && !!appUpdate && typeof appUpdate.signature === 'string' && appUpdate.signature !== '';

  function updatingLabel() {
    return updatePct === null ? t('Updating…') : t('Updating… {pct}%', { pct: updatePct });
  }

  function showAppUpdate() {
    el.appUpdate.hidden = !appUpdate || appLater;
    if (appUpdate) {
      const notes = typeof appUpdate.notes === 'string' ? appUpdate.notes : '';
      const first = notes.split('\n')[0];
      el.appUpdateText.innerHTML = '<b>' + esc(t('Kavrel Plugins Manager {v} is out', { v: appUpdate.version })) + '</b>' +
        (notes ? '<span class="notes">' + esc(first) + '</span>' : '');
      el.appUpdate.title = notes;
    } else {
      el.appUpdateText.textContent = '';
      el.appUpdate.removeAttribute('title');
    }
    // A language switch rewrites the keyed label; while an update runs it keeps saying so.
    el.appDownload.textContent = updating ? updatingLabel() : selfPossible() ? t('Update now') : t('Download');
  }

  function later() {
    appLater = true;
    el.appUpdate.hidden = true;
  }

  async function appDownload() {
    if (updating || el.appDownload.disabled) return;
    if (selfPossible()) {
      updating = true;
      updatePct = null;
      el.appLater.disabled = true;
      el.appDownload.disabled = true;
      el.appDownload.textContent = updatingLabel();
      try {
        await invoke('self_update');
      } catch (error) {
        updating = false;
        selfFailed = true;
        canSelf = false;
        el.appLater.disabled = false;
        el.appDownload.disabled = false;
        showAppUpdate();
        fail(error);
      }
      return;
    }
    el.appDownload.disabled = true;
    try {
      await invoke('download_app');
      toast(windowsLike()
        ? t('The new version downloads in your browser: open it and follow the installer.')
        : t('The new version downloads in your browser: open it and drag the app into Applications.'));
    } catch (error) {
      fail(error);
    } finally {
      el.appDownload.disabled = false;
    }
  }

  function onAppProgress(payload) {
    if (!updating || !payload) return;
    const total = Number(payload.total);
    if (!(total > 0)) return;
    const before = updatePct;
    updatePct = Math.round((Number(payload.done) / total) * 100) || 0;
    el.appDownload.textContent = updatingLabel();
    if (Math.floor(updatePct / 25) > Math.floor((before || 0) / 25)) announce(updatingLabel());
  }

  // ---- Picture viewer ---------------------------------------------------------------

  function showShot(p) {
    const id = encodeURIComponent(String(p.id));
    const overlay = document.createElement('div');
    overlay.className = 'shot';
    overlay.tabIndex = -1;
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-label', String(p.name));
    overlay.innerHTML =
      '<button type="button" class="nav prev" aria-label="' + esc(t('Previous')) + '" hidden>' + ICON.chevronLeft + '</button>' +
      '<figure><img alt=""><figcaption aria-live="polite"></figcaption></figure>' +
      '<button type="button" class="nav next" aria-label="' + esc(t('Next')) + '" hidden>' + ICON.chevronRight + '</button>';
    const prev = overlay.querySelector('.prev');
    const next = overlay.querySelector('.next');
    const img = overlay.querySelector('img');
    const caption = overlay.querySelector('figcaption');

    const found = new Map([[1, 'shots/' + id + '.jpg']]);
    let order = [1];
    let at = 0;
    let fellBack = false;
    let closed = false;

    function show() {
      const src = found.get(order[at]);
      if (img.getAttribute('src') !== src) img.setAttribute('src', src);
      caption.textContent = String(p.name) + (order.length > 1 ? ' · ' + (at + 1) + ' / ' + order.length : '');
      prev.hidden = next.hidden = order.length < 2;
    }
    function step(by) {
      if (order.length < 2) return;
      at = (at + by + order.length) % order.length;
      show();
    }
    let release = null;
    function close() {
      closed = true;
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      if (release) release();
    }
    function onKey(e) {
      if (e.key === 'Escape') {
        e.preventDefault();
        close();
      } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        e.preventDefault();
        step(e.key === 'ArrowLeft' ? -1 : 1);
      }
    }

    img.addEventListener('error', () => {
      if (closed || order[at] !== 1 || fellBack) return;
      fellBack = true;
      found.set(1, 'thumbs/' + id + '.jpg');
      show();
    });
    overlay.addEventListener('click', (e) => {
      const nav = e.target instanceof Element && e.target.closest('.nav');
      if (nav) step(nav === prev ? -1 : 1);
      else if (e.target === img && order.length > 1) step(1);
      else close();
    });
    document.addEventListener('keydown', onKey, true);

    for (let n = 2; n <= 8; n++) {
      const probe = new Image();
      const src = 'shots/' + id + '-' + n + '.jpg';
      probe.addEventListener('load', () => {
        if (closed) return;
        const current = order[at];
        found.set(n, src);
        order = Array.from(found.keys()).sort((a, b) => a - b);
        at = order.indexOf(current);
        show();
      });
      probe.src = src;
    }

    show();
    document.body.appendChild(overlay);
    release = holdFocus(overlay);
    overlay.focus();
  }

  // ---- Wiring -----------------------------------------------------------------------

  function wire() {
    for (const node of document.querySelectorAll('[data-site]')) {
      node.addEventListener('click', () => openSite(node.dataset.site));
    }
    el.emailForm.addEventListener('submit', sendCode);
    el.codeForm.addEventListener('submit', signIn);
    el.otherEmail.addEventListener('click', otherEmail);
    el.code.addEventListener('paste', pasteCode);
    el.signOut.addEventListener('click', signOut);
    window.addEventListener('resize', () => { viewHeight = window.innerHeight; });
    el.lang.addEventListener('click', () => {
      window.krlI18n.lang = window.krlI18n.lang === 'ru' ? 'en' : 'ru';
      applyLanguage();
    });
    for (const button of segments) {
      button.addEventListener('click', () => {
        filter = button.dataset.f;
        render();
      });
    }
    el.checkNow.addEventListener('click', () => refresh(true, false));
    el.updateAll.addEventListener('click', updateAll);
    el.list.addEventListener('click', onListClick);
    // Thumbnails that fail to load become invisible; their frame keeps its place.
    el.list.addEventListener('error', (e) => {
      if (e.target instanceof HTMLImageElement && e.target.classList.contains('thumb')) e.target.style.visibility = 'hidden';
    }, true);
    // A click on the dark overlay does nothing, and the focus stays on the dialog's button.
    el.modal.addEventListener('mousedown', (e) => {
      if (e.target === el.modal) e.preventDefault();
    });
    el.appLater.addEventListener('click', later);
    el.appDownload.addEventListener('click', appDownload);
    listen('install-progress', onInstallProgress);
    listen('app-update-progress', onAppProgress);
    setInterval(onTimer, CHECK_EVERY);
    window.addEventListener('focus', onFront);
    document.addEventListener('visibilitychange', onFront);
  }

  start();
})();
