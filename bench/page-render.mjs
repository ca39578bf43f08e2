#!/usr/bin/env node
// Benchmark (run by hand, not a test): how long the page takes to draw a list of 300 products
// in Chromium, and how much of the document one "install-progress" event touches.
//
//   node bench/page-render.mjs [--products 300] [--runs 60] [--against OTHER/ui]
//
// With --against, the page files of another folder (an older ui/, say from `git archive`) are
// timed in the same browser, a round of runs of one right after a round of the other, which
// goes first alternating, so that both see the same load.
//
// "render" is timed in the page, once for the script alone (the markup built and put in place)
// and once with the style and layout that follow forced at once (what the next frame has to
// do): a full render, in which every card is built from its markup (a language switch does
// that), and a redraw of records that did not change (a check by hand that found nothing new);
// besides, how long a full render takes until the cards further down, built in batches after
// the drawing, are all in place.
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startServer, launchBrowser, openPage, defaultAnswers, product, release, scratchDir, UI } from '../tests/page/support.mjs';

const { values } = parseArgs({ options: {
  products: { type: 'string', default: '300' }, runs: { type: 'string', default: '60' }, against: { type: 'string' },
} });
const COUNT = Number(values.products);
const RUNS = Number(values.runs);
const ROUND = 5; // runs of one page before the other's turn

const CATEGORIES = ['Equalizers', 'Dynamics', 'Saturation & Bass', 'Stereo', 'Delay', 'Drums', 'Vocal', 'Guitar', ''];
function catalogue(n) {
  return Array.from({ length: n }, (_, i) => {
    const major = 1 + (i % 4);
    const history = [`${major}.${i % 10}.2`, `${major}.${i % 10}.1`, `${major}.${i % 10}.0`]
      .map((v, k) => release(v, { created: 1760000000 - k * 86400 * 40, notes: `Change ${i}.${k}\nAnother line`, size: 1000000 + i * 12345 }));
    const states = [{}, { vst3: history[0].version }, { vst3: history[1].version }, { vst3: 'dev' }, { vst3: history[2].version, au: history[1].version }];
    return product(`plugin-${i}`, {
      name: `Plug-in ${i}`,
      category: CATEGORIES[i % CATEGORIES.length],
      description: `Description of plug-in number ${i}, long enough to be a real line`,
      history,
      ...states[i % states.length],
    });
  });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95), min: s[0], max: s[s.length - 1] };
};
const ms = (x) => x.toFixed(2) + ' ms';

// Each run: a language switch, which builds every card anew from its markup (a full render);
// then, once the cards further down (built in batches after the drawing) are all in place,
// a redraw of the same records, as after a check by hand that found nothing new.
function timeRuns(page, runs) {
  return page.evaluate(async (runs) => {
    const lang = document.getElementById('lang');
    const all = document.querySelector('[data-f="all"]');
    const list = document.getElementById('list');
    const out = { full: [], fullLayout: [], complete: [], redraw: [], redrawLayout: [] };
    const settle = () => void list.getBoundingClientRect().height + document.body.offsetHeight;
    for (let i = 0; i < runs; i++) {
      let t0 = performance.now();
      lang.click();
      const t1 = performance.now();
      settle();
      out.full.push(t1 - t0);
      out.fullLayout.push(performance.now() - t0);
      while (list.querySelector('.card-slot')) await new Promise((resolve) => setTimeout(resolve, 0));
      out.complete.push(performance.now() - t0);
      t0 = performance.now();
      all.click();
      const t3 = performance.now();
      settle();
      out.redraw.push(t3 - t0);
      out.redrawLayout.push(performance.now() - t0);
    }
    out.cards = list.querySelectorAll('.card').length;
    out.nodes = list.getElementsByTagName('*').length;
    return out;
  }, runs);
}

// One progress event during an install: count what changes in the list, and where.
async function oneProgressEvent(p) {
  const id = 'plugin-2'; // installed one version behind: it offers "Update"
  await p.page.click(`.card[data-id="${id}"] .pill`);
  await p.waitCalls('install');
  // Let the thumbnails of the last drawing settle first, so only the event's own changes count.
  await p.page.waitForFunction(() => Array.from(document.querySelectorAll('.thumb')).every((i) => i.complete));
  return p.page.evaluate(async ([pid, payload]) => {
    const records = [];
    const observer = new MutationObserver((rs) => records.push(...rs));
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    window.__bridge.emit('install-progress', payload);
    // Progress is drawn in the next animation frame; the live region speaks a task later.
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    await new Promise((resolve) => setTimeout(resolve, 0));
    records.push(...observer.takeRecords());
    observer.disconnect();
    const card = document.querySelector(`.card[data-id="${pid}"]`);
    return {
      mutations: records.length,
      outsideCard: records.filter((r) => !card.contains(r.target) && !r.target.closest?.('#live') && r.target.parentElement?.id !== 'live').length,
      kinds: records.map((r) => r.type + (r.attributeName ? ':' + r.attributeName : '') + ' on .' + (r.target.className || r.target.nodeName).replace(/ /g, '.')),
      pct: card.querySelector('.pct').textContent,
    };
  }, [id, { product: id, done: 512, total: 2048 }]);
}

// A server of the page's files with a real thumbnail for every product (the shipped ones,
// repeated under the made-up ids); with `from`, that folder's page files are served instead
// of ui/'s. The window serves the files from inside the program; here they may be cached.
async function pageServer(from) {
  const server = await startServer({ cache: true });
  const overlay = scratchDir();
  fs.mkdirSync(path.join(overlay, 'thumbs'));
  const shipped = fs.readdirSync(path.join(UI, 'thumbs')).filter((f) => f.endsWith('.jpg'));
  for (let i = 0; i < COUNT; i++) {
    fs.copyFileSync(path.join(UI, 'thumbs', shipped[i % shipped.length]), path.join(overlay, 'thumbs', `plugin-${i}.jpg`));
  }
  if (from) {
    for (const f of fs.readdirSync(from)) {
      if (/\.(html|css|js)$/.test(f)) fs.copyFileSync(path.join(from, f), path.join(overlay, f));
    }
  }
  server.state.overlay = overlay;
  return { server, close: async () => { await server.close(); fs.rmSync(overlay, { recursive: true, force: true }); } };
}

const line = (label, xs) => {
  const x = stats(xs);
  console.log(`  ${label.padEnd(34)} median ${ms(x.median)}, p95 ${ms(x.p95)}, min ${ms(x.min)}, max ${ms(x.max)}`);
};
function report(title, timings, touched) {
  console.log(`${title}: render of ${timings.cards} products (${timings.nodes} elements in the list), ${timings.full.length} runs each`);
  line('full render, script:', timings.full);
  line('full render, with style + layout:', timings.fullLayout);
  line('redraw of equal records, script:', timings.redraw);
  line('redraw, with style + layout:', timings.redrawLayout);
  line('full render, every card in place:', timings.complete);
  console.log(`  one "install-progress" event: ${touched.mutations} DOM mutations, ${touched.outsideCard} outside its card and the screen-reader line (now ${touched.pct})`);
  for (const k of touched.kinds) console.log('    ' + k);
}

const servers = [await pageServer(null)];
if (values.against) servers.push(await pageServer(path.resolve(values.against)));
const browser = await launchBrowser();
try {
  const products = catalogue(COUNT);
  const pages = [];
  for (const { server } of servers) {
    const p = await openPage(browser, server, { answers: { ...defaultAnswers(products), install: { $hold: true } }, width: 1000, height: 800 });
    await p.page.waitForFunction((n) => document.querySelectorAll('.card').length === n, COUNT);
    pages.push(p);
  }
  const KEYS = ['full', 'fullLayout', 'complete', 'redraw', 'redrawLayout'];
  const timings = pages.map(() => null);
  const roundRatios = Object.fromEntries(KEYS.map((key) => [key, []])); // this / against, each round's medians
  for (let done = 0, round = 0; done < RUNS; done += ROUND, round++) {
    const n = Math.min(ROUND, RUNS - done);
    const turn = round % 2 ? [...pages.keys()].reverse() : [...pages.keys()];
    const got = [];
    for (const k of turn) {
      got[k] = await timeRuns(pages[k].page, n);
      if (!timings[k]) timings[k] = got[k];
      else for (const key of KEYS) timings[k][key].push(...got[k][key]);
    }
    if (pages.length > 1) for (const key of KEYS) roundRatios[key].push(stats(got[0][key]).median / stats(got[1][key]).median);
  }
  const touched = [];
  for (const p of pages) touched.push(await oneProgressEvent(p));
  for (const p of pages) await p.done();

  console.log(`Chromium ${browser.version()}`);
  report('this ui/', timings[0], touched[0]);
  if (pages.length > 1) {
    report(`against ${values.against}`, timings[1], touched[1]);
    const ratio = (key) => (stats(timings[0][key]).median / stats(timings[1][key]).median).toFixed(2);
    console.log(`ratio of medians, this / against: full render script ${ratio('full')}, with style + layout ${ratio('fullLayout')}; ` +
      `redraw script ${ratio('redraw')}, with style + layout ${ratio('redrawLayout')}; every card in place ${ratio('complete')}`);
    // The load of a shared machine changes within a run; a round and the other's next to it
    // see about the same.
    const rounds = (key) => `${stats(roundRatios[key]).median.toFixed(2)} (${roundRatios[key].map((r) => r.toFixed(2)).join(' ')})`;
    console.log(`median of the ${roundRatios.full.length} rounds' ratios: full render script ${rounds('full')}`);
    console.log(`  with style + layout ${rounds('fullLayout')}`);
    console.log(`  redraw script ${rounds('redraw')}`);
    console.log(`  redraw with style + layout ${rounds('redrawLayout')}`);
    console.log(`  every card in place ${rounds('complete')}`);
  }
} finally {
  await browser.close();
  for (const s of servers) await s.close();
}
