// Shared pieces of the page tests: the page's files served over loopback under the window's
// content policy, Debian's Chromium driven by playwright-core, and a scripted command bridge
// through which each test decides what every command answers, and when, and sends events.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const UI = path.join(ROOT, 'ui');
export const ARTIFACTS = path.join(ROOT, 'tests/page/artifacts');
// The window's content policy, read from the header the window is built with, so that the
// page is tested under the very policy it runs under.
export const CSP = (() => {
  const header = fs.readFileSync(path.join(ROOT, 'src/shell/shell_config.hpp'), 'utf8');
  const found = /kContentSecurityPolicy\s*=((?:\s*"[^"\\]*")+)\s*;/.exec(header);
  if (!found) throw new Error('src/shell/shell_config.hpp defines no kContentSecurityPolicy');
  return Array.from(found[1].matchAll(/"([^"\\]*)"/g), (piece) => piece[1]).join('');
})();

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
  '.json': 'application/json',
};

// Serves the page's files from ui/, with files of `overlay` (a folder a test fills, when set)
// taking precedence, so a test can add or hide pictures without touching ui/; `delay` holds
// files (by path) that are answered only after so many milliseconds. Tests change the served
// files under a running page, so nothing is cached unless `cache` is asked for.
export async function startServer({ cache = false } = {}) {
  const state = { overlay: null, hide: new Set(), delay: new Map() };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    rel = path.normalize(rel);
    if (rel.startsWith('..') || path.isAbsolute(rel)) {
      res.writeHead(403).end();
      return;
    }
    const wait = state.delay.get(rel.split(path.sep).join('/'));
    if (wait) await new Promise((resolve) => setTimeout(resolve, wait));
    const candidates = [];
    if (state.overlay) candidates.push(path.join(state.overlay, rel));
    if (!state.hide.has(rel)) candidates.push(path.join(UI, rel));
    for (const file of candidates) {
      if (fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, {
          'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
          'Content-Security-Policy': CSP,
          'Cache-Control': cache ? 'max-age=3600' : 'no-store',
        });
        fs.createReadStream(file).pipe(res);
        return;
      }
    }
    res.writeHead(404, { 'Content-Security-Policy': CSP }).end('not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    state,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// Runs in the page before its own scripts. `config.answers` maps a command name to its answer:
// a JSON value to resolve with, {$reject: text} to fail with, or {$hold: true} to leave the call
// pending until the test settles it. A command without an entry stays pending as well.
function installBridge(config) {
  const answers = config.answers;
  const calls = [];
  const listeners = {};
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  function answerOf(call) {
    const a = answers[call.name];
    if (a === undefined || (a && a.$hold)) return;
    Promise.resolve().then(() => {
      if (a && typeof a === 'object' && '$reject' in a) call.reject(a.$reject);
      else call.resolve(copy(a));
      call.settled = true;
    });
  }
  window.__bridge = {
    answers,
    calls,
    violations,
    settle(name, outcome) {
      const call = calls.find((c) => c.name === name && !c.settled);
      if (!call) throw new Error('no pending call of ' + name);
      call.settled = true;
      if ('$reject' in outcome) call.reject(outcome.$reject);
      else call.resolve(copy(outcome.value));
    },
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler(copy(payload));
    },
    listening: (event) => (listeners[event] || []).length,
  };
  window.krlBridge = Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const call = { name, args: copy(args), resolve, reject, settled: false };
        calls.push(call);
        answerOf(call);
      });
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
    },
  });
}

export const SIGNED_IN = {
  computer: 'studio-7',
  email: 'ann@example.com',
  platform: 'linux',
  server: 'https://api.kavrel.audio',
  signed_in: true,
  version: '0.4.10',
};

export function release(version, extra = {}) {
  return {
    created: 1764547200, notes: '', platform: 'linux', sha256: 'ab'.repeat(32), signature: '',
    size: 3800000, url: `https://downloads.example/${version}.zip`, version, ...extra,
  };
}

// A product record as the products command gives it; `versions` lists history newest first.
export function product(id, { name, category = 'Equalizers', description = 'A plug-in', versions = ['1.0.0'], vst3 = null, au = null, history } = {}) {
  const hist = history || versions.map((v) => release(v));
  return {
    category, description, history: hist, id,
    installed: { au, vst3 },
    latest: hist.length ? { ...hist[0] } : null,
    name: name || id,
  };
}

export function defaultAnswers(products = []) {
  return {
    state: SIGNED_IN,
    products: { email: SIGNED_IN.email, products },
    app_update: null,
    can_self_update: false,
    prefs_files: [],
    open_site: null,
    sign_out: null,
  };
}

// What every page test file sets up: one file server and one Chromium for all the file's
// tests, started before the first and closed after the last. `open` opens a page on them
// (the options of openPage). `setUp`, when given, runs once both are up, in the same hook:
// root-level hooks of a file do not wait for one another.
export function pageFixture(setUp) {
  const fixture = {
    server: null,
    browser: null,
    open: (options) => openPage(fixture.browser, fixture.server, options),
  };
  before(async () => {
    fixture.server = await startServer();
    fixture.browser = await launchBrowser();
    if (setUp) await setUp(fixture);
  });
  after(async () => {
    await fixture.browser?.close();
    await fixture.server?.close();
  });
  return fixture;
}

// Opens the page with a scripted bridge. Returns helpers bound to the page; `done()` closes it
// and fails the test on a content-policy violation or an uncaught error in the page.
// `random`, when given, is the list of values Math.random gives in turn (over and over), so
// that what the page draws by chance (the background check's waits) can be foreseen.
export async function openPage(browser, server, { answers = defaultAnswers(), width = 1000, height = 760, lang, clock, query = '', bridge = true, storage, random } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'en-GB', timezoneId: 'UTC' });
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) errors.push(m.text());
  });
  // A fake clock stands still until the test moves it, however slow this machine is.
  if (clock !== undefined) {
    await page.clock.install({ time: clock });
    await page.clock.pauseAt(clock + 1000);
  }
  if (random) {
    await page.addInitScript((values) => {
      let next = 0;
      Math.random = () => values[next++ % values.length];
    }, random);
  }
  if (lang) await page.addInitScript((l) => localStorage.setItem('krl-lang', l), lang);
  if (storage === false) {
    await page.addInitScript(() => {
      const refuse = () => { throw new DOMException('denied', 'SecurityError'); };
      Object.defineProperty(window, 'localStorage', { get: refuse, configurable: true });
    });
  }
  if (bridge) await page.addInitScript(installBridge, { answers });
  await page.goto(server.url + 'index.html' + query);

  const api = {
    page,
    context,
    errors,
    calls: (name) => page.evaluate((n) => window.__bridge.calls.filter((c) => c.name === n).map((c) => c.args), name),
    callNames: () => page.evaluate(() => window.__bridge.calls.map((c) => c.name)),
    answer: (name, value) => page.evaluate(([n, v]) => { window.__bridge.answers[n] = v; }, [name, value]),
    settle: (name, value) => page.evaluate(([n, v]) => window.__bridge.settle(n, { value: v }), [name, value]),
    reject: (name, text) => page.evaluate(([n, v]) => window.__bridge.settle(n, { $reject: v }), [name, text]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]),
    async waitCalls(name, count = 1) {
      await page.waitForFunction(([n, c]) => window.__bridge.calls.filter((x) => x.name === n).length >= c, [name, count]);
      return api.calls(name);
    },
    // The notice showing: its message (a bad notice's exact text, which it keeps as its detail
    // under a headline when it has one) and whether it is bad.
    toast: () => page.evaluate(() => {
      const t = document.getElementById('toast');
      if (t.hidden) return null;
      const detail = t.querySelector('.detail');
      return { text: detail ? detail.textContent : t.textContent, bad: t.classList.contains('bad') };
    }),
    // The plain headline of the bad notice showing, or null.
    headline: () => page.evaluate(() => {
      const h = document.querySelector('#toast:not([hidden]) .headline');
      return h ? h.textContent : null;
    }),
    // Waits for a notice whose message matches a RegExp, or equals a string.
    async waitToast(pattern) {
      const exact = typeof pattern === 'string';
      await page.waitForFunction(([src, same]) => {
        const t = document.getElementById('toast');
        const detail = t.querySelector('.detail');
        const text = detail ? detail.textContent : t.textContent;
        return !t.hidden && (same ? text === src : new RegExp(src).test(text));
      }, [exact ? pattern : pattern.source, exact]);
      return api.toast();
    },
    text: (selector) => page.locator(selector).first().textContent(),
    async done() {
      const violations = bridge ? await page.evaluate(() => window.__bridge.violations).catch(() => []) : [];
      await context.close();
      assert.deepEqual([...errors, ...violations], [], 'page errors or content-policy violations');
    },
  };
  return api;
}

// A folder of its own in the temporary folder, removed when the test file's process ends.
const scratchDirs = [];
process.on('exit', () => {
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});
export function scratchDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'krl-page-'));
  scratchDirs.push(dir);
  return dir;
}

export function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

const AXE_SOURCE = fs.readFileSync(path.join(ROOT, 'node_modules/axe-core/axe.min.js'), 'utf8');

// Runs axe-core on what the page shows now and gives its violations of impact "serious" or
// "critical", each with the elements it found. The library is evaluated through the browser's
// debugging channel, so the page's own content policy stays as it is.
export async function seriousViolations(page) {
  await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ') + ' ' + n.failureSummary.replace(/\s+/g, ' ').slice(0, 160)) }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}
