// A long list: the cards far from the view are stand-ins holding their texts. Every plug-in
// stays findable in the page and in the accessibility tree, the keyboard walks the cards in the
// same order as whole ones, and a stand-in that becomes whole shows what a card built whole
// would, even after its state changed while it was a stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product } from './support.mjs';

const fixture = pageFixture();

// 300 plug-ins, every third not installed, every third with an update, the rest up to date.
const many = (n = 300) => Array.from({ length: n }, (_, i) => product('p' + i, {
  name: 'Plug-in ' + i, description: 'Tool number ' + i, versions: ['2.0'], vst3: [null, '1.0', '2.0'][i % 3],
}));

async function longList(products, options = {}) {
  const p = await fixture.open({ answers: defaultAnswers(products), ...options });
  await p.page.waitForFunction((n) => document.querySelectorAll('.cards > [data-id]').length === n, products.length);
  return p;
}

// The focused control as "id:action", and whether its ring shows.
const focusNow = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const card = a && a.closest('.card');
  if (!card) return { at: a ? a.id || a.className || a.tagName : 'none', seen: false };
  const style = getComputedStyle(a);
  return { at: card.dataset.id + ':' + a.dataset.act, seen: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 };
});

// The stops a whole card gives the keyboard, in order: its picture's "Enlarge", its main
// action when that is a button, its arrow.
const stopsOf = (i) => ['p' + i + ':zoom', ...(i % 3 === 2 ? [] : ['p' + i + ':install']), 'p' + i + ':toggle'];

test('the keyboard walks stand-ins as whole cards, forwards and backwards', async () => {
  const p = await longList(many());
  assert.ok(await p.page.locator('.card-lite[data-id="p299"]').count(), 'the last card starts as a stand-in');
  // Shift+Tab from the first control after the list comes to the last card's arrow, and on
  // backwards through the cards above it.
  await p.page.evaluate(() => {
    const all = Array.from(document.querySelectorAll('button, [tabindex="0"], input, select, a[href]'));
    const list = document.getElementById('list');
    const after = all.find((n) => list.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING && !list.contains(n) && n.getClientRects().length);
    after.focus();
  });
  const back = [];
  for (let k = 0; k < 8; k++) {
    await p.page.keyboard.press('Shift+Tab');
    back.push(await focusNow(p.page));
  }
  const expectBack = [297, 298, 299].flatMap(stopsOf).reverse().slice(0, 8);
  assert.deepEqual(back, expectBack.map((at) => ({ at, seen: true })));

  // A stand-in in the middle that takes the focus (a screen reader's cursor, a jump) gives it
  // to its card's first control; Tab goes on through that card into the next.
  await p.page.evaluate(() => { document.querySelector('main').scrollTop = 0; });
  await p.page.waitForFunction(() => !!document.querySelector('.card-lite[data-id="p150"]'));
  await p.page.focus('.card-lite[data-id="p150"]');
  const forth = [await focusNow(p.page)];
  for (let k = 0; k < 5; k++) {
    await p.page.keyboard.press('Tab');
    forth.push(await focusNow(p.page));
  }
  assert.deepEqual(forth, [150, 151, 152].flatMap(stopsOf).slice(0, 6).map((at) => ({ at, seen: true })));
  await p.done();
});

test('every plug-in can be found in the page and by a screen reader while its card is a stand-in', async () => {
  // So many that the stand-ins come in the task after the cards in view.
  const products = many(400);
  const p = await longList(products);
  assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('.cards > [data-id]')).map((n) => n.dataset.id)),
    products.map((x) => x.id));
  assert.equal(await p.page.locator('.card-slot').count(), 0);
  const missing = await p.page.evaluate((list) => list.filter((x) => {
    const node = document.querySelector('.cards > [data-id="' + x.id + '"]');
    const text = node ? node.textContent : '';
    return !(text.includes(x.name) && text.includes(x.description) && text.includes('v' + (x.installed.vst3 || x.latest.version)));
  }).map((x) => x.id), products);
  assert.deepEqual(missing, []);
  assert.equal(await p.page.locator('.card-lite[data-id="p287"]').count(), 1);
  // The engine's own find finds a far plug-in's name and its state.
  assert.equal(await p.page.evaluate(() => window.find('Plug-in 287')), true);
  assert.equal(await p.page.evaluate(() => window.find('Tool number 286')), true);
  // The accessibility tree lists each stand-in as an item of its section with its texts.
  const snapshot = await p.page.locator('#list').ariaSnapshot();
  for (const text of ['Plug-in 150 Tool number 150 · v2.0 · 3.8 MB · Not installed', 'Plug-in 298 Tool number 298 · v1.0 · 3.8 MB · Update available: 2.0',
    'Plug-in 299 Tool number 299 · v2.0 · 3.8 MB']) {
    assert.ok(snapshot.includes(text), 'not read out: ' + text);
  }
  await p.done();
});

test('a stand-in made whole shows what a card built whole shows, state changes included', async () => {
  const products = many();
  // Installed, an update, a failed install and an install under way, all far down.
  const far = ['p296', 'p295', 'p292', 'p298'];
  const p = await longList(products, { answers: { ...defaultAnswers(products), install: { $hold: true } } });
  const lite = (id) => p.page.locator('.card-lite[data-id="' + id + '"]').count();
  await p.page.evaluate(() => {
    const P = window.krlPage;
    P.act(P.s.byId.get('p292'), 'install', P.s.byId.get('p292').latest);
  });
  await p.waitCalls('install');
  await p.reject('install', 'the download is damaged (checksum): try again');
  await p.page.waitForFunction(() => window.__bridge.calls.filter((c) => c.name === 'products').length >= 2);
  await p.page.evaluate(() => {
    const P = window.krlPage;
    P.act(P.s.byId.get('p298'), 'install', P.s.byId.get('p298').latest);
  });
  await p.waitCalls('install', 2);
  await p.emit('install-progress', { product: 'p298', done: 1, total: 4 });
  await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  for (const id of far) assert.equal(await lite(id), 1, id + ' is still a stand-in');
  // The stand-ins carry the state in their texts too.
  assert.match(await p.text('.card-lite[data-id="p292"]'), /Install failed/);
  assert.match(await p.text('.card-lite[data-id="p298"]'), /Plug-in 298/);

  await p.page.evaluate(() => document.querySelector('.cards > [data-id="p299"]').scrollIntoView());
  await p.page.waitForFunction((ids) => ids.every((id) => document.querySelector('.card[data-id="' + id + '"]')), far);
  const shown = await p.page.evaluate((ids) => ids.map((id) => {
    const node = document.querySelector('.card[data-id="' + id + '"]');
    const P = window.krlPage;
    // What a drawing of the list builds for the product now, parsed the same way.
    const fresh = document.createElement('template');
    fresh.innerHTML = P.cardHtml(P.s.byId.get(id));
    // The picture's own state (loaded, failed) is not the card's.
    const bare = (card) => {
      const copy = card.cloneNode(true);
      copy.querySelector('img.thumb').remove();
      return copy.outerHTML;
    };
    return { id, same: bare(node) === bare(fresh.content.firstElementChild), action: node.querySelector('.action').textContent, failed: node.classList.contains('failed') };
  }), far);
  assert.deepEqual(shown, [
    { id: 'p296', same: true, action: 'INSTALLED', failed: false },
    { id: 'p295', same: true, action: 'Update', failed: false },
    { id: 'p292', same: true, action: 'Try again', failed: true },
    { id: 'p298', same: true, action: 'Installing 25%', failed: false },
  ]);
  assert.equal(await p.page.getAttribute('.card[data-id="p298"] .pill', 'aria-valuenow'), '25');
  await p.done();
});

test('a stand-in is as tall as its card, so the list keeps its place as cards become whole', async () => {
  const p = await longList(many(100), { width: 1400, height: 700 });
  for (const width of [1400, 900, 700, 560]) {
    await p.page.setViewportSize({ width, height: 700 });
    const [card, lite] = await p.page.evaluate(() => ['.card[data-id="p1"]', '.card-lite[data-id="p91"]']
      .map((s) => document.querySelector(s).getBoundingClientRect().height));
    assert.ok(Math.abs(card - lite) < 1.5, `${width} px: card ${card}, stand-in ${lite}`);
  }
  await p.done();
});
