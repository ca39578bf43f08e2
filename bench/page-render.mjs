#!/usr/bin/env node
// Benchmark (run by hand, not a test): how long the page takes to draw a list of 300 products
// in Chromium, and how much of the document one "install-progress" event touches.
//
//   node bench/page-render.mjs [--products 300] [--runs 60]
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

const { values } = parseArgs({ options: { products: { type: 'string', default: '300' }, runs: { type: 'string', default: '60' } } });
const COUNT = Number(values.products);
const RUNS = Number(values.runs);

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

// The window serves the page's files from inside the program; here they may be cached like any files.
const server = await startServer({ cache: true });
// Every product gets a real thumbnail: the shipped ones, repeated under the made-up ids.
const shipped = fs.readdirSync(path.join(UI, 'thumbs')).filter((f) => f.endsWith('.jpg'));
const overlay = scratchDir();
fs.mkdirSync(path.join(overlay, 'thumbs'));
for (let i = 0; i < COUNT; i++) {
  fs.copyFileSync(path.join(UI, 'thumbs', shipped[i % shipped.length]), path.join(overlay, 'thumbs', `plugin-${i}.jpg`));
}
server.state.overlay = overlay;
const browser = await launchBrowser();
try {
  const products = catalogue(COUNT);
  const p = await openPage(browser, server, { answers: { ...defaultAnswers(products), install: { $hold: true } }, width: 1000, height: 800 });
  await p.page.waitForFunction((n) => document.querySelectorAll('.card').length === n, COUNT);

  // Each run: a language switch, which builds every card anew from its markup (a full render);
  // then, once the cards further down (built in batches after the drawing) are all in place,
  // a redraw of the same records, as after a check by hand that found nothing new.
  const timings = await p.page.evaluate(async (runs) => {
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
  }, RUNS);

  // One progress event during an install: count what changes in the list, and where.
  const id = 'plugin-2'; // installed one version behind: it offers "Update"
  await p.page.click(`.card[data-id="${id}"] .pill`);
  await p.waitCalls('install');
  // Let the thumbnails of the last drawing settle first, so only the event's own changes count.
  await p.page.waitForFunction(() => Array.from(document.querySelectorAll('.thumb')).every((i) => i.complete));
  const touched = await p.page.evaluate(async ([pid, payload]) => {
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
  await p.done();

  const line = (label, xs) => {
    const x = stats(xs);
    console.log(`  ${label.padEnd(34)} median ${ms(x.median)}, p95 ${ms(x.p95)}, min ${ms(x.min)}, max ${ms(x.max)}`);
  };
  console.log(`render of ${timings.cards} products (${timings.nodes} elements in the list), ${RUNS} runs each, Chromium ${browser.version()}`);
  line('full render, script:', timings.full);
  line('full render, with style + layout:', timings.fullLayout);
  line('redraw of equal records, script:', timings.redraw);
  line('redraw, with style + layout:', timings.redrawLayout);
  line('full render, every card in place:', timings.complete);
  console.log(`one "install-progress" event: ${touched.mutations} DOM mutations, ${touched.outsideCard} outside its card and the screen-reader line (now ${touched.pct})`);
  for (const k of touched.kinds) console.log('  ' + k);
} finally {
  await browser.close();
  await server.close();
  fs.rmSync(overlay, { recursive: true, force: true });
}
