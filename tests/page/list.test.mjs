// The product list: what each card says and offers, sections, filters and counts, installs
// with progress events, "Update all", uninstalls, checks by hand, and markup in the records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, artifact } from './support.mjs';

const fixture = pageFixture();

async function listPage(products, { answers, ...options } = {}) {
  const p = await fixture.open({ ...options, answers: { ...defaultAnswers(products), ...answers } });
  await p.waitCalls('products');
  await p.page.waitForSelector(products.length ? '.card' : '#empty:not([hidden])');
  return p;
}

const cards = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.card')).map((card) => {
  const q = (s) => card.querySelector(s);
  const action = q('.action').firstElementChild;
  const ver = q('.col.ver');
  return {
    id: card.dataset.id,
    status: q('.status') ? q('.status').textContent : null,
    gold: !!q('.status.gold'),
    action: action.textContent,
    kind: action.tagName === 'BUTTON' ? (action.disabled ? 'disabled' : 'button:' + action.dataset.act) : action.className,
    ver: ver.textContent,
    verTitle: ver.getAttribute('title'),
    verNew: ver.classList.contains('new'),
    size: q('.col.size').textContent,
  };
}));

// Resolves after the page's next animation frame, in which progress is drawn.
const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));

const counts = (page) => page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.segments button'))
  .map((b) => [b.dataset.f, Number(b.querySelector('.count').textContent)])));

test('each card: status, main action and version column follow what is installed', async () => {
  const products = [
    product('mixed', { versions: ['1.2.0'], vst3: '1.2.0', au: '1.1.0' }),
    product('dev-and-real', { versions: ['1.0'], vst3: 'dev', au: '1.0' }),
    product('dev-only', { versions: ['2.0'], vst3: 'dev' }),
    product('soon', { versions: [] }),
    product('missing', { versions: ['1.0.0'] }),
    product('beta', { versions: ['2.0'], vst3: '2.0-beta' }),
    product('ten', { versions: ['1.10.0'], vst3: '1.9.2' }),
    product('ahead', { versions: ['1.2'], vst3: '1.3' }),
  ];
  const p = await listPage(products);
  const byId = Object.fromEntries((await cards(p.page)).map((c) => [c.id, c]));
  const want = {
    mixed: { status: 'Update available: 1.2.0', gold: true, action: 'Update', kind: 'button:install', ver: 'v1.1.0', verTitle: 'Installed: v1.1.0 · Newest: v1.2.0', verNew: true },
    'dev-and-real': { status: null, gold: false, action: 'INSTALLED', kind: 'done', ver: 'v1.0', verTitle: 'Installed: v1.0', verNew: false },
    'dev-only': { status: 'Development build', gold: false, action: 'DEV BUILD', kind: 'done dev', ver: 'v2.0', verTitle: 'Newest: v2.0', verNew: false },
    soon: { status: 'Coming soon', gold: false, action: 'Coming soon', kind: 'disabled', ver: '', verTitle: null, verNew: false },
    missing: { status: 'Not installed', gold: false, action: 'Install', kind: 'button:install', ver: 'v1.0.0', verTitle: 'Newest: v1.0.0', verNew: false },
    beta: { status: null, gold: false, action: 'INSTALLED', kind: 'done', ver: 'v2.0-beta', verTitle: 'Installed: v2.0-beta', verNew: false },
    ten: { status: 'Update available: 1.10.0', gold: true, action: 'Update', kind: 'button:install', ver: 'v1.9.2', verTitle: 'Installed: v1.9.2 · Newest: v1.10.0', verNew: true },
    ahead: { status: null, gold: false, action: 'INSTALLED', kind: 'done', ver: 'v1.3', verTitle: 'Installed: v1.3', verNew: false },
  };
  for (const [id, expected] of Object.entries(want)) {
    const { id: _, size, ...got } = byId[id];
    assert.deepEqual(got, expected, id);
  }
  assert.deepEqual(await counts(p.page), { all: 8, installed: 6, updates: 2, missing: 2 });
  assert.equal(await p.text('#update-all'), 'Update all (2)');
  await p.done();
});

test('sizes of the latest release', async () => {
  const sizes = [[3800000, '3.8 MB'], [250000000, '250 MB'], [100000000, '100 MB'], [999600, '1000 KB'], [1, '1 KB'], [12345, '12 KB'], [0, '']];
  const products = sizes.map(([size], i) => product('s' + i, { history: [release('1.0', { size })] }));
  const p = await listPage(products);
  assert.deepEqual((await cards(p.page)).map((c) => c.size), sizes.map(([, text]) => text));
  await p.done();
});

test('sections in their fixed order, other categories after them, an empty one under "Other"', async () => {
  const products = [
    product('g', { category: 'Guitar' }),
    product('v', { category: 'Vocal' }),
    product('e', { category: '' }),
    product('q1', { category: 'Equalizers' }),
    product('m', { category: 'Mystery' }),
    product('q2', { category: 'Equalizers' }),
    product('d', { category: 'Dynamics' }),
  ];
  const p = await listPage(products);
  const layout = await p.page.evaluate(() => Array.from(document.querySelectorAll('h2.group')).map((h) => [
    h.textContent, Array.from(h.nextElementSibling.querySelectorAll('.card')).map((c) => c.dataset.id),
  ]));
  assert.deepEqual(layout, [
    ['Equalizers', ['q1', 'q2']], ['Dynamics', ['d']], ['Vocal', ['v']], ['Guitar', ['g']], ['Other', ['e']], ['Mystery', ['m']],
  ]);
  assert.equal(await p.page.locator('#list > .tail').count(), 1);
  await p.done();
});

test('filters show their products; counts and "Update all" follow the whole list', async () => {
  const products = [
    product('old', { versions: ['2.0'], vst3: '1.0' }),
    product('new', { versions: ['1.0'], vst3: '1.0' }),
    product('dev', { versions: ['1.0'], vst3: 'dev' }),
    product('none', { versions: ['1.0'] }),
  ];
  const p = await listPage(products);
  const cases = [['installed', ['old', 'new', 'dev']], ['updates', ['old']], ['missing', ['none']], ['all', ['old', 'new', 'dev', 'none']]];
  for (const [f, ids] of cases) {
    await p.page.click(`[data-f="${f}"]`);
    assert.deepEqual((await cards(p.page)).map((c) => c.id), ids, f);
    assert.deepEqual(await p.page.locator('.segments .on').evaluateAll((b) => b.map((x) => x.dataset.f)), [f]);
    assert.deepEqual(await counts(p.page), { all: 4, installed: 3, updates: 1, missing: 1 });
    assert.equal(await p.page.locator('#empty').isVisible(), false);
  }
  await p.done();

  const q = await listPage([product('up', { versions: ['2.0'], vst3: '1.0' })]);
  await q.page.click('[data-f="missing"]');
  assert.equal(await q.page.locator('.card').count(), 0);
  assert.equal(await q.page.locator('#empty').isVisible(), true);
  assert.equal(await q.text('#update-all'), 'Update all (1)');
  assert.equal(await q.page.locator('#update-all').isVisible(), true);
  await q.done();
});

test('an install shows its progress in place, then the notice, then a fresh check', async () => {
  const products = [product('vise', { name: 'Vise', versions: ['3.0.1', '3.0.0'], vst3: '3.0.0' }), product('tilt')];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  await p.page.click('.card[data-id="vise"] .pill');
  const args = await p.waitCalls('install');
  assert.deepEqual(args, [{ product: 'vise', release: products[0].history[0] }]);
  const pill = '.card[data-id="vise"] .pill.working';
  assert.equal(await p.text(pill), 'Installing 0%');
  assert.deepEqual(await p.page.locator('.card[data-id="vise"] button[data-act]').evaluateAll((bs) => bs.map((b) => [b.dataset.act, b.disabled])),
    [['zoom', true], ['cancel', false], ['toggle', false]]);
  assert.equal(await p.page.locator('#update-all').isDisabled(), true);

  // Progress changes the fill and the percentage of this card only, without drawing the list.
  await p.page.evaluate(() => { window.__card = document.querySelector('.card[data-id="vise"]'); });
  const cases = [[{ done: 50, total: 200 }, 25], [{ done: 1, total: 3 }, 33], [{ done: 7, total: 0 }, 0]];
  for (const [payload, pct] of cases) {
    await p.emit('install-progress', { product: 'vise', ...payload });
    await nextFrame(p.page);
    assert.equal(await p.text(pill + ' .pct'), pct + '%');
    assert.equal(await p.page.getAttribute(pill + ' .fill', 'style'), `width: ${pct}%;`);
  }
  assert.equal(await p.page.evaluate(() => window.__card.isConnected), true);
  // Every byte in: the pill turns to the last step, checking and placing the plug-in.
  await p.emit('install-progress', { product: 'vise', done: 900, total: 300 });
  await p.page.waitForSelector(pill + '.finishing');
  assert.equal(await p.text(pill), 'Finishing…');
  assert.equal(await p.text('.card[data-id="vise"] .status'), 'Checking and placing the plug-in…');
  assert.equal(await p.text('.card[data-id="tilt"] .pill'), 'Install');

  const updated = [product('vise', { name: 'Vise', versions: ['3.0.1', '3.0.0'], vst3: '3.0.1' }), product('tilt')];
  await p.answer('products', { email: 'ann@example.com', products: updated });
  await p.settle('install', ['VST3 3.0.1']);
  assert.deepEqual(await p.waitToast(/Vise/), { text: 'Vise: VST3 3.0.1. Restart your DAW or rescan the plug-ins.', bad: false });
  await p.waitCalls('products', 2);
  await p.page.waitForSelector('.card[data-id="vise"] .done');
  assert.equal(await p.text('.card[data-id="vise"] .action'), 'INSTALLED');
  await p.done();
});

test('progress for a card the filter hides shows when the card does', async () => {
  const products = [product('vise', { versions: ['2.0'], vst3: '1.0' }), product('tilt', { versions: ['1.0'], vst3: '1.0' })];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  await p.page.click('.card[data-id="vise"] .pill');
  await p.waitCalls('install');
  await p.page.click('[data-f="missing"]');
  await p.emit('install-progress', { product: 'vise', done: 3, total: 4 });
  assert.equal(await p.page.locator('.card').count(), 0);
  await p.page.click('[data-f="all"]');
  assert.equal(await p.text('.card[data-id="vise"] .pct'), '75%');
  // A check by hand during the install keeps the pill at its percentage.
  await p.page.click('#check-now');
  await p.waitCalls('products', 2);
  await p.page.waitForFunction(() => !document.getElementById('check-now').classList.contains('turning'));
  assert.equal(await p.text('.card[data-id="vise"] .pct'), '75%');
  await p.done();
});

test('a long list is drawn whole and in order; progress reaches a card that is a stand-in', async () => {
  const products = Array.from({ length: 70 }, (_, i) => product('p' + i, { versions: ['2.0'], vst3: i % 2 ? '1.0' : '2.0' }));
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  const order = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.cards > [data-id]')).map((n) => n.dataset.id));
  assert.deepEqual(await order(), products.map((x) => x.id));
  await p.page.evaluate(() => document.querySelector('.cards > [data-id="p61"]').scrollIntoView());
  await p.page.click('.card[data-id="p61"] .pill');
  await p.waitCalls('install');
  // Back at the top a language switch builds every card anew, and this one, far from the view
  // and no longer focused, as a stand-in: the event comes while it is one.
  await p.page.evaluate(() => {
    document.activeElement.blur();
    document.querySelector('main').scrollTop = 0;
  });
  await nextFrame(p.page);
  await nextFrame(p.page);
  const waiting = await p.page.evaluate(() => {
    document.getElementById('lang').click();
    const lite = !!document.querySelector('.card-lite[data-id="p61"]');
    window.__bridge.emit('install-progress', { product: 'p61', done: 1, total: 2 });
    return lite;
  });
  assert.equal(waiting, true);
  await nextFrame(p.page);
  await p.page.evaluate(() => document.querySelector('.cards > [data-id="p61"]').scrollIntoView());
  await p.page.waitForSelector('.card[data-id="p61"] .pct');
  assert.equal(await p.text('.card[data-id="p61"] .pct'), '50%');
  assert.deepEqual(await order(), products.map((x) => x.id));
  await p.done();
});

test('a failed install is a bad notice with the name; the check after it redraws the card', async () => {
  const products = [product('vise', { name: 'Vise', versions: ['2.0'], vst3: '1.0' })];
  const p = await listPage(products, { answers: { install: { $reject: 'the download is damaged (checksum): try again' } }, lang: 'ru' });
  await p.page.click('.card[data-id="vise"] .pill');
  assert.deepEqual(await p.waitToast(/Vise/), { text: 'Vise: загрузка повреждена (контрольная сумма): попробуйте ещё раз', bad: true });
  await p.waitCalls('products', 2);
  await p.page.waitForSelector('.card[data-id="vise"] button.pill:not([disabled])');
  await p.done();
});

test('"Update all" shows its queue, each outcome as it comes, a failure that stays, and one summary', async () => {
  const products = [
    product('a', { name: 'A', versions: ['2.0'], vst3: '1.0' }),
    product('b', { name: 'B', versions: ['1.0'], vst3: '1.0' }),
    product('c', { name: 'C', versions: ['5.0', '4.0'], vst3: '4.0' }),
    product('d', { name: 'D', versions: ['3.0', '2.0'], vst3: '2.0' }),
  ];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  const cards = () => p.page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.card')).map((c) => [c.dataset.id,
    [c.querySelector('.action').textContent, c.querySelector('.status')?.textContent ?? c.querySelector('.failure')?.textContent ?? '']])));
  await p.page.click('#update-all');
  await p.waitCalls('install');
  assert.equal(await p.page.locator('#update-all').isDisabled(), true);
  await p.page.locator('#update-all').click({ force: true }).catch(() => {});
  assert.deepEqual(await p.calls('install'), [{ product: 'a', release: products[0].latest }]);
  assert.deepEqual(await cards(), {
    a: ['Installing 0%', 'Starting the download… Cancel'],
    b: ['INSTALLED', ''],
    c: ['Queued · 1', 'Waiting its turn in "Update all" Cancel'],
    d: ['Queued · 2', 'Waiting its turn in "Update all" Cancel'],
  });
  await p.settle('install', ['VST3 2.0']);
  await p.waitCalls('install', 2);
  assert.equal(await p.toast(), null, 'no notice per run');
  assert.deepEqual(await cards(), {
    a: ['INSTALLED', ''],
    b: ['INSTALLED', ''],
    c: ['Installing 0%', 'Starting the download… Cancel'],
    d: ['Queued · 1', 'Waiting its turn in "Update all" Cancel'],
  });
  await p.reject('install', 'download failed (Failed to connect to 127.0.0.1 port 44181 after 0 ms: Couldn\'t connect to server)');
  await p.waitCalls('install', 3);
  assert.deepEqual((await p.calls('install'))[2], { product: 'd', release: products[3].latest });
  assert.equal((await p.calls('products')).length, 1, 'no check between the runs');
  await p.answer('products', { email: 'ann@example.com', products: [
    product('a', { name: 'A', versions: ['2.0'], vst3: '2.0' }), products[1], products[2],
    product('d', { name: 'D', versions: ['3.0', '2.0'], vst3: '3.0' })] });
  await p.settle('install', ['VST3 3.0']);
  await p.waitCalls('products', 2);
  assert.deepEqual(await p.waitToast(/updated/), { text: '2 plug-ins updated; 1 failed: C', bad: true });
  const after = await cards();
  assert.deepEqual(after.c, ['Try again', 'Install failed: No connection to the server: check the network and try again DetailsDismiss']);
  assert.deepEqual([after.a[0], after.d[0]], ['INSTALLED', 'INSTALLED']);
  assert.equal(await p.text('#update-all'), 'Update all (1)');
  await p.done();
});

test('uninstall asks first; its notes, or "nothing to remove", follow', async () => {
  const products = [product('vise', { name: 'Vise <Pro>', versions: ['1.0'], vst3: '1.0' })];
  const cases = [
    { notes: [], toast: 'Vise <Pro>: nothing to remove', bad: false },
    { notes: ['VST3 removed', 'AU: a development link, left alone'], toast: 'Vise <Pro>: VST3 removed, AU: a development link, left alone', bad: false },
    { error: 'cannot remove /x/vise.vst3: Permission denied (os error 13)', toast: 'Vise <Pro>: cannot remove /x/vise.vst3: Permission denied (os error 13)', bad: true },
  ];
  const p = await listPage(products, { answers: { uninstall: { $hold: true } } });
  await p.page.click('.card[data-id="vise"] .expand');
  for (const c of cases) {
    const runs = (await p.calls('uninstall')).length;
    const checks = (await p.calls('products')).length;
    await p.page.click('.card[data-id="vise"] [data-act="uninstall"]');
    assert.equal(await p.text('#modal-body'), 'Uninstall Vise <Pro> from this computer? Your projects keep their settings.');
    assert.equal(await p.text('#modal-yes'), 'Uninstall');
    await p.page.keyboard.press('Escape');
    assert.equal((await p.calls('uninstall')).length, runs, 'cancelled: nothing done');

    await p.page.click('.card[data-id="vise"] [data-act="uninstall"]');
    await p.page.keyboard.press('Enter');
    await p.waitCalls('uninstall', runs + 1);
    assert.equal(await p.text('.card[data-id="vise"] .pill.working'), 'One moment…');
    assert.equal(await p.page.locator('.card[data-id="vise"] [data-act="uninstall"]').isDisabled(), true);
    if (c.error) await p.reject('uninstall', c.error);
    else await p.settle('uninstall', c.notes);
    assert.deepEqual(await p.waitToast(c.toast), { text: c.toast, bad: c.bad });
    await p.waitCalls('products', checks + 1);
    await p.page.waitForSelector('.card[data-id="vise"] [data-act="uninstall"]:not([disabled])');
  }
  await p.done();
});

test('a check by hand spins the round button and says whether updates wait', async () => {
  const waiting = [product('old', { versions: ['2.0'], vst3: '1.0' })];
  const current = [product('old', { versions: ['2.0'], vst3: '2.0' })];
  const p = await listPage(waiting);
  await p.page.evaluate(() => { window.__card = document.querySelector('.card[data-id="old"]'); });
  await p.answer('products', { $hold: true });
  await p.page.click('#check-now');
  await p.waitCalls('products', 2);
  assert.equal(await p.page.locator('#check-now.turning').count(), 1);
  await p.page.focus('.card[data-id="old"] .expand');
  await p.settle('products', { email: 'x', products: waiting });
  assert.deepEqual(await p.waitToast(/./), { text: 'Updates are waiting', bad: false });
  // Drawn again with nothing new: the card keeps its element, and the keyboard its place.
  assert.equal(await p.page.evaluate(() => window.__card.isConnected), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.matches('.card[data-id="old"] .expand')), true);
  await p.page.waitForFunction(() => !document.getElementById('check-now').classList.contains('turning'));
  assert.match(await p.text('#checked'), /^Checked \d\d:\d\d$/);

  await p.answer('products', { email: 'x', products: current });
  await p.page.click('#check-now');
  assert.deepEqual(await p.waitToast(/up to date/), { text: 'Everything is up to date', bad: false });
  await p.page.waitForSelector('.card[data-id="old"] .done');
  await p.done();
});

test('a failed check: a bad notice keeps the list, a sign-in message brings the sign-in card', async () => {
  const products = [product('vise')];
  const p = await listPage(products);
  await p.answer('products', { $reject: 'cannot reach the licence server (timed out)' });
  await p.page.click('#check-now');
  assert.deepEqual(await p.waitToast(/licence/), { text: 'cannot reach the licence server (timed out)', bad: true });
  assert.equal(await p.page.locator('.card').count(), 1);
  assert.equal(await p.page.locator('#products').isVisible(), true);

  await p.page.evaluate(() => { document.getElementById('email').value = 'kept@example.com'; });
  await p.answer('products', { $reject: 'the session has ended: sign in again' });
  await p.page.click('#check-now');
  assert.deepEqual(await p.waitToast(/session/), { text: 'the session has ended: sign in again', bad: true });
  await p.page.waitForSelector('#signin:not([hidden])');
  assert.equal(await p.page.locator('#email-form').isVisible(), true);
  assert.equal(await p.page.inputValue('#email'), 'kept@example.com');
  assert.equal(await p.page.locator('#filters').isVisible(), false);
  await p.done();
});

test('catalogue texts are shown as sent unless the Russian table knows them', async () => {
  const products = [
    product('a', { description: 'C# synth #2', category: 'Guitar#filter' }),
    product('b', { description: '{n|one|many} {v} voices', category: 'Drums' }),
    product('c', { description: 'Transient shaper for drums', category: 'Drums' }),
  ];
  const p = await listPage(products, { lang: 'ru' });
  assert.deepEqual(await p.page.locator('.card .desc').allTextContents(), ['{n|one|many} {v} voices', 'Транзиентный шейпер для барабанов', 'C# synth #2']);
  assert.deepEqual(await p.page.locator('h2.group').allTextContents(), ['Барабаны', 'Guitar#filter']);
  await p.page.click('#lang');
  assert.deepEqual(await p.page.locator('.card .desc').allTextContents(), ['{n|one|many} {v} voices', 'Transient shaper for drums', 'C# synth #2']);
  await p.done();
});

test('markup in the records is shown as text, never interpreted', async () => {
  const evil = '<img src=x id=injected>';
  const products = [{
    category: '<i id="injected">Cat</i>',
    description: '<b id="injected">bold</b> & "quoted"',
    history: [release('1.0<script>', { notes: '<u id="injected">notes</u>' })],
    id: 'a"b<c>\'d',
    installed: { au: null, vst3: '0.9<b>' },
    latest: release('1.0<script>'),
    name: evil,
  }];
  const p = await listPage(products, { answers: { install: { $reject: '<em id="injected">no</em>' }, prefs_files: ['/x/<s id="injected">.prefs'] } });
  const card = p.page.locator('.card').first();
  assert.equal(await card.getAttribute('data-id'), 'a"b<c>\'d');
  assert.equal(await p.text('.card .name'), evil);
  assert.equal(await p.text('.card .desc'), '<b id="injected">bold</b> & "quoted"');
  assert.equal(await p.text('h2.group'), '<i id="injected">Cat</i>');
  await card.locator('.expand').click();
  await p.page.waitForSelector('.panel .prefs:not(:text("…"))');
  assert.equal(await p.text('.releases .notes'), '<u id="injected">notes</u>');
  await p.page.click('[data-act="prefs"]');
  await p.page.waitForSelector('#modal:not([hidden])');
  assert.equal(await p.text('#modal-body .files li'), '/x/<s id="injected">.prefs');
  await p.page.click('#modal-no');
  await p.page.click('.card .pill');
  assert.equal((await p.waitToast(/no/)).text, evil + ': <em id="injected">no</em>');
  assert.equal(await p.page.locator('#injected').count(), 0);
  assert.equal(await p.page.locator('.card img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src'))).then((s) => s.length), 1);
  assert.equal(await p.page.getAttribute('.card img.thumb', 'src'), 'thumbs/' + encodeURIComponent('a"b<c>\'d') + '.jpg');
  await p.done();
});

test('a thumbnail that fails to load is made invisible and its frame keeps its size', async () => {
  const p = await listPage([product('no-such-picture')]);
  await p.page.waitForFunction(() => document.querySelector('.thumb').style.visibility === 'hidden');
  const box = await p.page.locator('.frame').boundingBox();
  assert.deepEqual([box.width, box.height], [172, 96]);
  await p.done();
});

test('a click on a card opens and closes its panel; clicks inside the panel do not', async () => {
  const p = await listPage([product('a'), product('b')]);
  await p.page.click('.card[data-id="a"] .name');
  await p.page.waitForSelector('.card[data-id="a"].open .panel');
  assert.equal(await p.page.getAttribute('.card[data-id="a"] .expand', 'aria-expanded'), 'true');
  assert.equal(await p.page.getAttribute('.card[data-id="a"] .expand', 'title'), 'Hide the versions and what is on this computer');
  assert.equal(await p.page.getAttribute('.card[data-id="b"] .expand', 'title'), 'Versions and what is on this computer');
  await p.page.click('.card[data-id="a"] .panel h3');
  assert.equal(await p.page.locator('.card.open').count(), 1);
  await p.page.click('.card[data-id="b"] .expand');
  assert.deepEqual(await p.page.locator('.card.open').evaluateAll((c) => c.map((x) => x.dataset.id)), ['b']);
  await p.page.click('.card[data-id="b"] .desc');
  assert.equal(await p.page.locator('.card.open').count(), 0);
  await p.done();
});

test('a run that ends leaves its working state even when the check after it fails', async () => {
  const products = [product('vise', { name: 'Vise', versions: ['2.0'], vst3: '1.0' }), product('tilt', { name: 'Tilt', versions: ['3.0'], vst3: '2.0' })];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  const state = () => p.page.evaluate(() => ({
    working: Array.from(document.querySelectorAll('.pill.working')).map((x) => x.closest('.card').dataset.id),
    updateAll: document.getElementById('update-all').disabled,
  }));
  await p.page.click('.card[data-id="vise"] .pill');
  await p.waitCalls('install');
  await p.answer('products', { $reject: 'server error 502' });
  await p.settle('install', ['VST3 2.0']);
  await p.waitCalls('products', 2);
  await p.waitToast('server error 502');
  assert.deepEqual(await state(), { working: [], updateAll: false });
  await p.page.screenshot({ path: artifact('fixed-2-run-ends-check-fails.png') });

  // The same after "Update all": its last run fails, and the quiet check after it finds the
  // same records as before, so only the run's end can redraw the card.
  // Vise shows its new version at once, so "Update all" takes Tilt alone.
  await p.page.click('#update-all');
  await p.waitCalls('install', 2);
  assert.deepEqual(await state(), { working: ['tilt'], updateAll: true });
  await p.reject('install', 'download failed (timed out)');
  await p.waitCalls('products', 3);
  await p.page.waitForTimeout(100);
  assert.deepEqual(await state(), { working: [], updateAll: false });
  await p.done();
});

test('an install that ends shows its outcome at once, before the check after it answers', async () => {
  const products = [product('vise', { name: 'Vise', versions: ['2.0'], vst3: '1.0' })];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  await p.page.click('.card[data-id="vise"] .pill');
  await p.waitCalls('install');
  await p.answer('products', { $hold: true }); // the check after the run never answers
  // The last event and the answer arrive together, as on a fast link.
  await p.emit('install-progress', { product: 'vise', done: 100, total: 100 });
  await p.settle('install', ['VST3 2.0']);
  await p.page.waitForSelector('.card[data-id="vise"] .done');
  assert.deepEqual(await p.page.evaluate(() => ({
    action: document.querySelector('.card[data-id="vise"] .action').textContent,
    version: document.querySelector('.card[data-id="vise"] .col.ver').textContent,
    status: document.querySelector('.card[data-id="vise"] .status')?.textContent ?? null,
    updateAll: document.getElementById('update-all').hidden,
  })), { action: 'INSTALLED', version: 'v2.0', status: null, updateAll: true });
  await p.done();
});

test('a flood of progress events is drawn once per frame, fill and figure in step', async () => {
  const products = [product('vise', { name: 'Vise', versions: ['2.0'], vst3: '1.0' })];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  await p.page.click('.card[data-id="vise"] .pill');
  await p.waitCalls('install');
  await nextFrame(p.page);
  // 961 events within one task, as a fast link sends them: nothing is drawn until the frame,
  // and then the last of them, once.
  const seen = await p.page.evaluate(async () => {
    const card = document.querySelector('.card[data-id="vise"]');
    const pill = card.querySelector('.pill.working');
    const records = [];
    const observer = new MutationObserver((rs) => records.push(...rs));
    observer.observe(pill, { subtree: true, childList: true, attributes: true, characterData: true });
    const out = [];
    for (let burst = 0; burst < 4; burst++) {
      for (let i = 0; i <= 240; i++) window.__bridge.emit('install-progress', { product: 'vise', done: burst * 240 + i, total: 961 });
      const during = records.length + observer.takeRecords().length;
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      await new Promise((resolve) => setTimeout(resolve, 0));
      records.push(...observer.takeRecords());
      out.push({ during, after: records.length, text: pill.querySelector('.pct').textContent, fill: pill.querySelector('.fill').style.width, now: pill.getAttribute('aria-valuenow') });
      records.length = 0;
    }
    observer.disconnect();
    return out;
  });
  // Never 100 % before the last byte: 960 of 961 shows 99 %.
  const want = [240, 480, 720, 960].map((done) => Math.min(99, Math.round((done / 961) * 100)) + '%');
  assert.deepEqual(seen.map((s) => [s.during, s.text, s.fill, s.now + '%']), want.map((w) => [0, w, w, w]));
  assert.ok(seen.every((s) => s.after <= 4), `one update per frame: ${JSON.stringify(seen)}`);
  await p.page.screenshot({ path: artifact('fixed-7-progress-in-step.png'), clip: await p.page.locator('.card[data-id="vise"]').boundingBox() });
  await p.done();
});
