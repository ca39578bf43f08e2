// Sample answers in place of the native commands, so that the page can be looked at in a
// plain browser. Inside the program's window the shell's bridge is present and this script
// defines nothing. The products are those of the development server's sample catalogue;
// the local state (what is installed, development links, presets) is made up here.
(function () {
  'use strict';

  if (window.krlBridge) return;

  const PLATFORM = 'linux';
  const MB = 1000000;

  // id, name, category, description, releases newest first: [version, platforms, created, notes, size]
  const CATALOGUE = [
    ['prism-eq', 'Prism EQ', 'Equalizers', 'Eight-band parametric equalizer with a live spectrum', [
      ['2.1.0', ['windows', 'linux', 'macos'], 1764547200,
        'Linear-phase mode for mastering\nSpectrum follows the host\'s tempo\nFixed a click when bands are switched on', 14.2 * MB],
      ['2.0.3', ['windows', 'linux', 'macos'], 1756684800, 'Lower CPU use with eight bands active', 13.9 * MB],
      ['1.9.0', ['windows', 'linux'], 1746057600, 'First release with the new look', 12.4 * MB],
    ]],
    ['tilt-eq', 'Tilt', 'Equalizers', 'One-knob tonal balance between lows and highs', [
      ['1.2.0', ['windows', 'linux', 'macos'], 1759276800, 'Gentler slope option', 3.8 * MB],
    ]],
    ['vise', 'Vise', 'Dynamics', 'Clean bus compressor with a sidechain filter', [
      ['3.0.1', ['windows', 'linux', 'macos'], 1762905600, 'Auto-release reacts faster to drums', 9.6 * MB],
      ['3.0.0', ['windows', 'linux', 'macos'], 1754006400, 'Sidechain filter\nNew metering', 9.5 * MB],
    ]],
    ['gatekeeper', 'Gatekeeper', 'Dynamics', 'Transparent noise gate with look-ahead', [
      ['1.4.2', ['windows', 'linux', 'macos'], 1751328000, '', 2.7 * MB],
    ]],
    ['ember', 'Ember', 'Saturation & Bass', 'Warm tape and tube saturation', [
      ['2.2.0', ['windows', 'linux', 'macos'], 1763510400, 'Tube stage modelled anew', 21.5 * MB],
      ['2.1.5', ['windows', 'linux', 'macos'], 1748736000, 'Oversampling up to 8x', 20.8 * MB],
    ]],
    ['subforge', 'Subforge', 'Saturation & Bass', 'Sub-bass generator that follows the kick', [
      ['1.0.4', ['windows', 'linux', 'macos'], 1757894400, 'Better tracking of low notes', 6.1 * MB],
    ]],
    ['wide-field', 'Wide Field', 'Stereo', 'Stereo width and mid-side control', [
      ['1.6.0', ['windows', 'linux', 'macos'], 1760486400, 'Mono check button', 4.4 * MB],
    ]],
    ['echo-chamber', 'Echo Chamber', 'Delay', 'Analog-style delay with wow and flutter', [
      ['2.0.0', ['windows', 'linux', 'macos'], 1761955200, 'Ping-pong mode\nTempo sync to dotted and triplet notes', 11.3 * MB],
      ['1.8.1', ['windows', 'linux', 'macos'], 1743465600, 'Fixed feedback running away at 100%', 10.9 * MB],
    ]],
    ['kit-punch', 'Kit Punch', 'Drums', 'Transient shaper for drums', [
      ['1.3.0', ['windows', 'linux', 'macos'], 1758499200, 'Separate attack for the kick', 5.2 * MB],
    ]],
    ['vox-polish', 'Vox Polish', 'Vocal', 'De-esser and presence shaping in one', [
      ['1.1.0', ['windows', 'linux', 'macos'], 1762300800, 'Listen mode for the de-esser band', 7.7 * MB],
    ]],
    ['amp-room', 'Amp Room', 'Guitar', 'Guitar amplifier and cabinet simulation', [
      ['0.9.0', ['windows', 'linux', 'macos'], 1763942400, 'Public beta', 148 * MB],
    ]],
    ['halo-verb', 'Halo Verb', 'Delay', 'Shimmer reverb with a frozen tail', [
      ['0.1.0', ['macos'], 1764806400, 'Preview for testers', 18.0 * MB],
    ]],
  ];

  // What this made-up computer holds: an update pending, development links, a product up to date.
  const installed = {
    'prism-eq': { au: null, vst3: '2.0.3' },
    'vise': { au: null, vst3: '3.0.1' },
    'gatekeeper': { au: null, vst3: '1.4.2' },
    'ember': { au: null, vst3: 'dev' },
    'echo-chamber': { au: null, vst3: '1.8.1' },
    'vox-polish': { au: null, vst3: '1.1.0' },
  };

  const home = '/home/musician';
  // Each item as prefs_files tells it with details: a file, or a folder with its files.
  const file = (path) => ({ files: 0, goes: 'trash', kind: 'file', names: [], path });
  const folder = (path, names) => ({ files: names.length, goes: 'trash', kind: 'folder', names, path });
  const prefs = {
    'prism-eq': [
      file(home + '/.config/Kavrel/Prism EQ.settings'),
      file(home + '/.vst3/presets/Kavrel/prism-eq/Airy vocal.vstpreset'),
      file(home + '/.vst3/presets/Kavrel/prism-eq/Mastering tilt.vstpreset'),
    ],
    'vise': [file(home + '/.config/Kavrel/vise.prefs')],
    'echo-chamber': [
      folder(home + '/.config/Kavrel/echo-chamber', ['state.json', 'window.json']),
      folder(home + '/.vst3/presets/Kavrel/echo-chamber',
        Array.from({ length: 12 }, (_, i) => 'Room ' + (i + 1) + '.vstpreset').concat(['Halls/Big hall.vstpreset'])),
    ],
  };

  function hex(seed) {
    let h = 2166136261;
    let out = '';
    for (let i = 0; out.length < 64; i++) {
      h = Math.imul(h ^ seed.charCodeAt(i % seed.length) ^ i, 16777619) >>> 0;
      out += h.toString(16).padStart(8, '0');
    }
    return out.slice(0, 64);
  }

  function release(id, [version, , created, notes, size]) {
    return {
      created,
      notes,
      platform: PLATFORM,
      sha256: hex(id + version),
      signature: '',
      size: Math.round(size),
      url: 'https://downloads.kavrel.audio/' + id + '/' + version + '/' + id + '-' + PLATFORM + '.zip',
      version,
    };
  }

  function product([id, name, category, description, releases]) {
    const history = releases.filter((r) => r[1].includes(PLATFORM)).map((r) => release(id, r));
    return {
      category,
      description,
      history,
      id,
      installed: Object.assign({ au: null, vst3: null }, installed[id]),
      latest: history.length ? Object.assign({}, history[0]) : null,
      name,
    };
  }

  const later = (ms, value) => new Promise((resolve) => setTimeout(() => resolve(value), ms));
  const signedOut = /signin/.test(window.location.search);
  let session = signedOut ? null : 'demo@kavrel.example';
  let codesSent = 0;
  const running = new Map();   // product id -> stops its install
  const listeners = {};
  const closeAnswers = [];
  const emit = (event, payload) => (listeners[event] || []).forEach((handler) => handler(payload));

  function find(id) {
    const entry = CATALOGUE.find((p) => p[0] === id);
    if (!entry) throw 'no such product';
    return entry;
  }

  const commands = {
    state: () => ({
      app_install: 'this_account',
      computer: 'studio-linux',
      email: session,
      platform: PLATFORM,
      server: 'https://api.kavrel.audio',
      signed_in: session !== null,
      version: '0.4.10',
    }),
    products: () => {
      if (!session) throw 'sign in first';
      return later(350, { email: session, products: CATALOGUE.map(product) });
    },
    send_code: (args) => {
      codesSent += 1;
      const email = String(args.email || '');
      return later(800).then(() => {
        if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) throw 'not an e-mail address';
        return null;
      });
    },
    sign_in: (args) => later(500).then(() => {
      if (!/^\d{6}$/.test(String(args.code || ''))) throw 'wrong code';
      session = String(args.email);
      return session;
    }),
    sign_out: () => {
      session = null;
      return null;
    },
    // An install sends its progress over about 1.5 s, as a download would, and can be
    // cancelled until its last byte has come.
    install: (args) => {
      const [id] = find(args.product);
      const version = args.release && args.release.version;
      const total = Math.round((args.release && args.release.size) || 5 * MB);
      return new Promise((resolve, reject) => {
        let done = 0;
        const timer = setInterval(() => {
          done = Math.min(total, done + Math.ceil(total / 10));
          emit('install-progress', { done, product: id, total });
          if (done < total) return;
          clearInterval(timer);
          running.delete(id);
          installed[id] = { au: version, vst3: version };
          resolve(['VST3 ' + version, 'AU ' + version]);
        }, 150);
        running.set(id, () => {
          clearInterval(timer);
          running.delete(id);
          reject('install cancelled');
        });
      });
    },
    cancel_install: (args) => {
      const stop = running.get(String(args.product));
      if (stop) stop();
      return !!stop;
    },
    // A browser has no plug-in folders: the shared one counts as open, so nothing is asked.
    plugin_places: () => ({ account: '~/.vst3/Kavrel Audio', all: '/usr/local/lib/vst3/Kavrel Audio', all_writable: true }),
    uninstall: (args) => {
      const [id] = find(args.product);
      const notes = [];
      const now = Object.assign({ au: null, vst3: null }, installed[id]);
      for (const [key, label] of [['vst3', 'VST3'], ['au', 'AU']]) {
        if (now[key] === 'dev') notes.push(label + ': a development link, left alone');
        else if (now[key]) {
          notes.push(label + ' removed');
          now[key] = null;
        }
      }
      installed[id] = now;
      return later(700, notes);
    },
    // Paths alone unless details are asked for, as the native side answers.
    prefs_files: (args) => later(200, (prefs[args.product] || []).map((item) => (args.details ? { ...item } : item.path))),
    delete_prefs: (args) => {
      const gone = prefs[args.product] || [];
      prefs[args.product] = [];
      return later(300, gone.map((item) => (args.details ? { path: item.path, went: item.goes } : item.path)));
    },
    open_site: () => null,
    app_update: () => ({
      created: 1765152000,
      notes: 'Faster list checks\nPresets of every plug-in in one place',
      platform: PLATFORM,
      sha256: hex('manager-0.5.0'),
      signature: hex('signature-0.5.0') + hex('signature-0.5.0-b'),
      size: 38400000,
      url: 'https://downloads.kavrel.audio/manager/0.5.0/kavrel-plugins-manager-' + PLATFORM + '.tar.gz',
      version: '0.5.0',
    }),
    can_self_update: () => true,
    update_note: () => null,
    self_update: () => new Promise(() => {}),
    download_app: () => null,
    // A browser's tab cannot be closed by the page: the answer to a close request is only
    // taken (krlMock.requestClose() plays the window's close button).
    answer_close: (args) => {
      closeAnswers.push(String(args.answer));
      return null;
    },
  };

  window.krlMock = Object.freeze({
    invoke(name, args) {
      if (!Object.prototype.hasOwnProperty.call(commands, name)) return Promise.resolve(null);
      const command = commands[name];
      try {
        return Promise.resolve(command(args || {}));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
    },
    get codesSent() { return codesSent; },
    // As the window does when its close button is pressed: the page answers through answer_close.
    requestClose() { emit('close-requested', {}); },
    get closeAnswers() { return closeAnswers.slice(); },
  });
})();
