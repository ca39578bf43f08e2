// The page's shared ground: the command bridge, the page's elements and state, texts from the
// catalogue, versions and sizes, and keeping the keyboard focus. Every other script of the page
// reaches these, and one another's operations, through the one namespace `krlPage`.
(function () {
  'use strict';

  const P = { s: null };
  window.krlPage = P;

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
  const PANEL_OPEN_TOOLTIP = 'Hide the versions and what is on this computer';

  const FILTERS = {
    all: () => true,
    installed: (p) => installedVersion(p) !== null,
    updates: (p) => P.wantsUpdate(p),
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
    codeForm: $('code-form'), code: $('code'), otherEmail: $('other-email'), newCode: $('new-code'), signinError: $('signin-error'),
    main: document.querySelector('main'), products: $('products'), list: $('list'), empty: $('empty'),
    computer: $('computer'), version: $('version'), lang: $('lang'), place: $('place'),
    modal: $('modal'), modalBox: document.querySelector('#modal .dialog'), modalTitle: $('modal-title'), modalBody: $('modal-body'), modalYes: $('modal-yes'), modalNo: $('modal-no'),
    toast: $('toast'), live: $('live'),
    offline: $('offline'), offlineText: $('offline-text'), offlineRetry: $('offline-retry'),
  };
  const segments = Array.from(el.filters.querySelectorAll('[data-f]'));

  // ---- Page state -------------------------------------------------------------------

  // What the page holds between events, shared by its scripts as krlPage.s.
  const S = {
    about: null,           // the state object
    signedIn: false,       // the product screen is the one shown
    codeEmail: '',         // where the last code went
    lastEmail: '',         // the address of the last session, offered again after a sign-out
    signInErrorText: '',   // the sign-in error line's message as the command gave it

    list: [],              // product records of the last successful check
    listText: '[]',        // the same, written as JSON, to tell whether a check changed anything
    byId: new Map(),
    lastCheck: 0,
    filter: 'all',
    openId: null,
    updatingAll: false,
    runEnded: false,       // a run has ended since the list was last drawn: its card still shows it
    cards: new Map(),      // product id -> { html, node, lang }: the cards drawn last, and the language of each
    lites: new Map(),      // product id -> { html, node }: the stand-ins drawn last for cards far from the view
    sectionsDrawn: null,   // { shape, headings, boxes }: the section elements in the list now
    drawing: 0,            // counts drawings of the list, so a late batch knows it is stale
    // The window's height, read when it changes rather than in a drawing, where it could cost a
    // layout: the cards parsed within a drawing are those that can be in view, and one more. A
    // window not yet given its size counts as a tall one.
    viewHeight: window.innerHeight,
    spinning: 0,
    quietCheck: false,

    appUpdate: null,
    appLater: false,
    canSelf: false,
    selfFailed: false,     // after a failed self-update the new version is fetched by hand
    updating: false,
    updatePct: null,

    dialogAnswer: null,    // resolves the open dialog; null while it is closed
    offline: false,        // the last check failed because the server could not be reached
  };
  const busy = new Map();    // product id -> "install" | "uninstall"
  const progress = new Map(); // product id -> 0..1
  const prefsCount = new Map();
  const announcedQuarter = new Map(); // product id -> the last quarter of its install told to a screen reader
  // product id -> the figures of its install under way: { done, total, samples, moved, stalled }
  // (samples: the last few seconds of [time, bytes], for the speed; moved: when bytes last came)
  const figures = new Map();
  const queue = [];          // product ids that "Update all" will install next, in order
  // product id -> { text, what, release }: a run that failed, with the command's own text; it
  // stays on the card until the user acts on it or a later run of the product succeeds
  const failures = new Map();
  const openDetails = new Set(); // product ids whose failure shows its exact text
  const firstCards = () => Math.ceil((S.viewHeight > 0 ? S.viewHeight : 2000) / CARD_PITCH) + 1;
  const parser = document.createElement('template');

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

  // The known kinds of failure, tried in order against a command's English text: each gives a
  // short headline that says what happened and what to do; the exact text stays the detail.
  // `network` marks the failures after which the list is shown as offline.
  const PROBLEMS = [
    { re: /did not let the plug-in into/i, key: 'A DAW may hold the plug-in, or administrator rights were refused: close the DAW and try again' },
    { re: /administrator rights not given/i, key: 'Administrator rights were not given' },
    { re: /^install cancelled$/, key: 'Cancelled' },
    { re: /cannot reach the licence server|couldn't connect|could not resolve|failed to connect|connection refused|network is unreachable/i, key: 'No connection to the server: check the network and try again', network: true },
    { re: /stopped answering|operation too slow|timed out|timeout/i, key: 'The server stopped answering: try again later', network: true },
    { re: /no space left|not enough space|disk is full|\(os error 28\)|\(os error 112\)/i, key: 'The disk is full: free some space and try again' },
    { re: /resource busy|in use|used by another process|text file busy|\(os error (16|26|32)\)/i, key: 'The plug-in is in use: close your DAW and try again' },
    { re: /checksum|cannot unpack/i, key: 'The download was damaged: try again' },
    { re: /sign in/i, key: 'Your session has ended: sign in again' },
    { re: /^server error \d+$/, key: 'The server had a problem: try again later' },
  ];

  // The kind of failure of an English command text, or null when it is none the page knows.
  function problemOf(text) {
    const s = String(text == null ? '' : text);
    return PROBLEMS.find((k) => k.re.test(s)) || null;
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

  const windowsLike = () => !!S.about && (S.about.platform === 'windows' || S.about.platform === 'linux');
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

  // The plug-in formats, by their member of a record's `installed` object, in the order the
  // panel lists them: `installs` says an install places it (its member tells whether the
  // plug-in is installed at all), `copies` that it may also lie in the account's own folder
  // (the record's `copies` then says where each copy is), `shown` whether this computer's
  // panel lists it (AU bundles belong to a system the manager does not run on).
  const FORMATS = [
    { key: 'vst3', label: 'VST3', installs: true, copies: true, shown: () => true },
    { key: 'au', label: 'AU', installs: false, copies: false, shown: () => !windowsLike() },
  ];
  const INSTALLED_FORMAT = FORMATS.find((f) => f.installs);
  // Whether the record says the plug-in is installed (or linked) here.
  const isInstalled = (p) => !!(p && p.installed && p.installed[INSTALLED_FORMAT.key] != null);
  // The record's `installed` object after an install of `version`: the formats an install
  // places have it, and so does every other format that held a version already.
  function installedAfter(installed, version) {
    const inst = {};
    for (const key of FORMATS.map((f) => f.key).sort()) inst[key] = null;
    Object.assign(inst, installed);
    for (const f of FORMATS) if (f.installs || realVersion(inst[f.key])) inst[f.key] = String(version);
    return inst;
  }

  // Product records are never changed once received (each check brings new objects), so
  // what is derived from one is worked out once per record, not once per use in a drawing.
  const derived = new WeakMap();
  function derive(p) {
    let d = derived.get(p);
    if (!d) {
      const inst = (p && p.installed) || {};
      const versions = FORMATS.map((f) => inst[f.key]);
      const real = versions.filter(realVersion).map(String);
      let iv = null;
      if (real.length) iv = real.reduce((oldest, v) => (newer(oldest, v) ? v : oldest));
      else if (versions.includes('dev')) iv = 'dev';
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
      const figure = n >= 1e8 ? String(Math.round(mb)) : mb.toFixed(1);
      // Russian writes the decimal comma, and its own unit names.
      return t('{n} MB', { n: window.krlI18n.lang === 'ru' ? figure.replace('.', ',') : figure });
    }
    return t('{n} KB', { n: Math.max(1, Math.round(n / 1000)) });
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

  const TABBABLE = 'button, input, select, textarea, a[href], details > summary, [tabindex]:not([tabindex="-1"])';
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

  P.s = S;
  Object.assign(P, {
    figures, queue, failures, openDetails, problemOf,
    BRIDGE, bridge, known, catalogueText, SECTIONS, CHECK_EVERY, CHECK_ON_FOCUS, SPIN_AFTER,
    CARD_PITCH, nextTask, SIGN_OUT_QUESTION, DELETE_PREFS_NOTE, PANEL_TOOLTIP, PANEL_OPEN_TOOLTIP,
    FILTERS, ICON, el, segments, busy, progress, prefsCount, announcedQuarter, firstCards, parser,
    ENTITIES, esc, errorText, invoke, listen, windowsLike, motionQuery, reducedMotion, locale,
    versionParts, cmpDigits, newer, realVersion, FORMATS, isInstalled, installedAfter, derived, derive, installedVersion, byVersion,
    needsUpdate, fmtSize, fmtDate, focusKey, focusByKey, TABBABLE, canFocus, holdFocus,
  });
})();
