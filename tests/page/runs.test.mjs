// Runs over time and their failures: what a card says while its download runs, stalls or is
// cancelled, a failure that stays on its card, plain headlines over the exact texts, the
// offline state, plug-ins kept at a version, and the smaller faults of the card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, seriousViolations } from './support.mjs';

const fixture = pageFixture();

async function listPage(products, { answers, ...options } = {}) {
  const p = await fixture.open({ ...options, answers: { ...defaultAnswers(products), ...answers } });
  await p.waitCalls('products');
  await p.page.waitForSelector('.card');
  return p;
}

const line = (p, id) => p.page.evaluate((i) => {
  const card = document.querySelector(`.card[data-id="${i}"]`);
  const status = card.querySelector('.status, .failure');
  return { action: card.querySelector('.action').textContent, status: status ? status.textContent : null };
}, id);

const CONNECT = "download failed (Failed to connect to 127.0.0.1 port 44181 after 0 ms: Couldn't connect to server)";
const LICENCE = 'cannot reach the licence server (Failed to connect to 127.0.0.1 port 44181 after 0 ms: Couldn\'t connect to server)';

test('a failed install keeps its reason and "Try again" on the card through a failed check and later notices', async () => {
  const products = [product('tilt', { name: 'Tilt', versions: ['1.2.0', '1.1.0'], vst3: '1.1.0' }), product('vise', { name: 'Vise', versions: ['3.0'] })];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  await p.page.click('.card[data-id="tilt"] .pill');
  await p.waitCalls('install');
  // The server is gone: the install fails, and so does the check after it.
  await p.answer('products', { $reject: LICENCE });
  await p.reject('install', CONNECT);
  await p.waitCalls('products', 2);
  await p.page.waitForSelector('#offline:not([hidden])');
  assert.deepEqual(await line(p, 'tilt'), { action: 'Try again', status: 'Install failed: No connection to the server: check the network and try again DetailsDismiss' });
  // The exact text is there under Details, selectable for a support request.
  await p.page.click('.card[data-id="tilt"] [data-act="details"]');
  const detail = '.card[data-id="tilt"] .failure .detail';
  assert.equal(await p.text(detail), CONNECT);
  assert.equal(await p.page.$eval(detail, (d) => getComputedStyle(d).userSelect), 'text');
  assert.equal(await p.page.$eval('.card[data-id="tilt"]', (c) => c.classList.contains('open')), false, 'Details does not fold the card');
  assert.deepEqual(await seriousViolations(p.page), []);
  // A later notice (a check by hand) does not take the mark away.
  await p.answer('products', defaultAnswers(products).products);
  await p.page.click('#check-now');
  await p.waitToast('Updates are waiting');
  assert.equal((await line(p, 'tilt')).action, 'Try again');
  // "Try again" installs the same release; success takes the mark away.
  await p.page.click('.card[data-id="tilt"] [data-act="retry"]');
  const calls = await p.waitCalls('install', 2);
  assert.deepEqual(calls[1], { product: 'tilt', release: products[0].history[0] });
  await p.answer('products', defaultAnswers([product('tilt', { name: 'Tilt', versions: ['1.2.0', '1.1.0'], vst3: '1.2.0' }), products[1]]).products);
  await p.settle('install', ['VST3 1.2.0']);
  await p.page.waitForSelector('.card[data-id="tilt"] .done');
  assert.equal(await p.page.locator('.card .failure').count(), 0);
  await p.done();
});

test('a failed reinstall does not read INSTALLED; Dismiss gives the card back', async () => {
  const products = [product('tilt', { name: 'Tilt', versions: ['1.2.0'], vst3: '1.2.0' })];
  const p = await listPage(products, { answers: { install: { $reject: 'download failed (the server stopped answering: Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds)' } } });
  await p.page.click('.card[data-id="tilt"] .expand');
  await p.page.click('.panel [data-act="release"]');
  await p.page.waitForSelector('.card[data-id="tilt"] .failure');
  assert.deepEqual(await line(p, 'tilt'), { action: 'Try again', status: 'Install failed: The server stopped answering: try again later DetailsDismiss' });
  await p.page.click('.card[data-id="tilt"] [data-act="dismiss"]');
  assert.deepEqual(await line(p, 'tilt'), { action: 'INSTALLED', status: null });
  await p.done();
});

test('known failures get a plain headline in both languages, with the exact text under Details; a bad notice stays until closed', async () => {
  const cases = [
    [CONNECT, 'No connection to the server: check the network and try again', 'Нет связи с сервером: проверьте сеть и попробуйте ещё раз'],
    ['download failed (the server stopped answering: Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds)', 'The server stopped answering: try again later', 'Сервер перестал отвечать: попробуйте позже'],
    ['cannot install /usr/local/lib/vst3/Kavrel Audio/x.vst3: No space left on device (os error 28)', 'The disk is full: free some space and try again', 'Диск заполнен: освободите место и попробуйте ещё раз'],
    ['Linux did not let the plug-in into /usr/local/lib/vst3/Kavrel Audio (administrator rights not given, or a DAW holds the plug-in: close it and try again)', 'A DAW may hold the plug-in, or administrator rights were refused: close the DAW and try again', 'Плагин может быть занят DAW, или права администратора не даны: закройте DAW и попробуйте ещё раз'],
    ['cannot replace /x/x.vst3: Device or resource busy (os error 16)', 'The plug-in is in use: close your DAW and try again', 'Плагин занят: закройте DAW и попробуйте ещё раз'],
    ['the download is damaged (checksum): try again', 'The download was damaged: try again', 'Загрузка повреждена: попробуйте ещё раз'],
    ['server error 503', 'The server had a problem: try again later', 'Сбой на сервере: попробуйте позже'],
    ['something nobody foresaw', null, null],
  ];
  for (const lang of ['en', 'ru']) {
    const p = await listPage([product('x', { name: 'X', versions: ['2.0'], vst3: '1.0' })], { lang, answers: { install: { $hold: true } } });
    for (const [i, [text, en, ru]] of cases.entries()) {
      await p.page.click('.card[data-id="x"] .pill');
      await p.waitCalls('install', i + 1);
      await p.reject('install', text);
      const shown = await p.waitToast(lang === 'en' ? 'X: ' + text : /^X: /);
      assert.equal(shown.bad, true);
      assert.equal(await p.headline(), lang === 'en' ? en : ru, text);
      if (en) {
        assert.equal(await p.page.isVisible('#toast .detail'), false, 'the exact text waits under Details');
        await p.page.click('#toast [data-toast="details"]');
        assert.equal(await p.page.isVisible('#toast .detail'), true);
      }
      assert.equal(await p.page.$eval('#toast .detail', (d) => getComputedStyle(d).userSelect), 'text', 'the exact text can be copied');
      assert.equal(shown.text.startsWith('X: '), true);
      await p.page.click('#toast .toast-close');
    }
    assert.deepEqual(await seriousViolations(p.page), []);
    await p.done();
  }
});

test('a running install shows bytes, speed and time left, says when the server goes quiet, and can be cancelled', async () => {
  const MB = 1000000;
  const products = [product('big', { name: 'Big', history: [release('2.0', { size: 400 * MB })], vst3: '1.0' })];
  const p = await listPage(products, { clock: Date.UTC(2026, 2, 5, 12), answers: { install: { $hold: true }, cancel_install: true } });
  await p.page.click('.card[data-id="big"] .pill');
  await p.waitCalls('install');
  const step = async (done, ms) => {
    await p.emit('install-progress', { product: 'big', done, total: 400 * MB });
    await p.page.clock.runFor(ms);
  };
  await step(0, 1000);
  await step(1 * MB, 1000);
  await step(2 * MB, 1000);
  await step(4 * MB, 1000);
  assert.equal(await p.text('.card[data-id="big"] .pct'), '1.0%', 'the first megabytes show movement');
  assert.equal(await p.text('.card[data-id="big"] .status .figures'), '4.0 MB of 400 MB · 1.3 MB/s · 5 min left');
  await p.page.click('#lang');
  assert.equal(await p.text('.card[data-id="big"] .status .figures'), '4,0 МБ из 400 МБ · 1,3 МБ/с · осталось 5 мин');
  assert.equal(await p.text('.card[data-id="big"] .pct'), '1,0%');
  await p.page.click('#lang');
  // No byte for 8 seconds: the card says what it waits for, long before the time-out.
  await p.page.clock.runFor(9000);
  assert.equal(await p.text('.card[data-id="big"] .status .figures'), 'waiting for the server…');
  await step(5 * MB, 1000);
  assert.match(await p.text('.card[data-id="big"] .status .figures'), /^5\.0 MB of 400 MB/);
  // Cancel: the native side is asked, and its answer leaves the card as it was.
  await p.page.click('.card[data-id="big"] [data-act="cancel"]');
  assert.deepEqual(await p.waitCalls('cancel_install'), [{ product: 'big' }]);
  await p.reject('install', 'install cancelled');
  await p.waitToast('Big: install cancelled');
  assert.deepEqual(await line(p, 'big'), { action: 'Update', status: 'Update available: 2.0' });
  await p.done();
});

test('a plug-in waiting in "Update all" can be taken out of the queue', async () => {
  const products = ['a', 'b', 'c'].map((id) => product(id, { name: id.toUpperCase(), versions: ['2.0'], vst3: '1.0' }));
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  await p.page.click('#update-all');
  await p.waitCalls('install');
  assert.deepEqual(await seriousViolations(p.page), [], 'the running and queued cards');
  await p.page.click('.card[data-id="b"] [data-act="cancel"]');
  assert.equal((await line(p, 'c')).action, 'Queued · 1');
  assert.equal((await line(p, 'b')).action, 'Update');
  await p.settle('install', ['VST3 2.0']);
  const calls = await p.waitCalls('install', 2);
  assert.deepEqual(calls.map((c) => c.product), ['a', 'c']);
  await p.done();
});

test('offline: the page says the list is from the last good check, and an install checks first', async () => {
  const products = [product('tilt', { name: 'Tilt', versions: ['1.2.0'] })];
  for (const lang of ['en', 'ru']) {
    const p = await listPage(products, { lang, clock: Date.UTC(2026, 2, 5, 11, 10) });
    await p.answer('products', { $reject: LICENCE });
    await p.page.click('#check-now');
    await p.page.waitForSelector('#offline:not([hidden])');
    assert.equal(await p.text('#offline-text'), lang === 'en' ? 'Offline — showing the list from 11:10' : 'Нет связи — показан список от 11:10');
    assert.equal(await p.page.getAttribute('.card .pill', 'title'), lang === 'en' ? 'Offline: the server could not be reached' : 'Нет связи: сервер недоступен');
    await p.page.clock.resume();
    assert.deepEqual(await seriousViolations(p.page), []);
    // Still offline: the install is not tried, and the notice says why.
    const checks = (await p.calls('products')).length;
    await p.page.click('.card .pill');
    await p.waitCalls('products', checks + 1);
    await p.waitToast(/licence|лицензий/);
    assert.equal((await p.calls('install')).length, 0);
    // Back online: the line goes, and the install runs.
    await p.answer('products', defaultAnswers(products).products);
    await p.answer('install', ['VST3 1.2.0']);
    await p.page.click('.card .pill');
    await p.waitCalls('install');
    assert.equal(await p.page.isVisible('#offline'), false);
    await p.done();
  }
});

test('a plug-in kept at its version or skipping one release is left out of "Update all", and the choice is stored', async () => {
  const products = [
    product('a', { name: 'A', versions: ['2.0', '1.0'], vst3: '1.0' }),
    product('b', { name: 'B', versions: ['3.0', '2.0'], vst3: '2.0' }),
    product('c', { name: 'C', versions: ['5.0', '4.0'], vst3: '4.0' }),
  ];
  const p = await listPage(products, { answers: { install: { $hold: true } } });
  assert.equal(await p.text('#update-all'), 'Update all (3)');
  await p.page.click('.card[data-id="a"] .expand');
  await p.page.click('.card[data-id="a"] [data-act="keep"]');
  await p.page.click('.card[data-id="b"] .expand');
  await p.page.click('.card[data-id="b"] [data-act="skip"]');
  assert.deepEqual(await line(p, 'a'), { action: 'ON HOLD', status: 'Kept at 1.0: left out of "Update all"' });
  assert.deepEqual(await line(p, 'b'), { action: 'ON HOLD', status: '3.0 skipped: left out of "Update all"' });
  assert.equal(await p.text('#update-all'), 'Update all (1)');
  assert.equal(await p.text('[data-f="updates"] .count'), '1');
  assert.deepEqual(JSON.parse(await p.page.evaluate(() => localStorage.getItem('krl-held'))), { a: { kind: 'keep', version: '1.0' }, b: { kind: 'skip', version: '3.0' } });
  await p.page.click('#update-all');
  assert.deepEqual((await p.waitCalls('install')).map((c) => c.product), ['c']);
  await p.done();

  // The next start remembers; a release newer than the skipped one is offered again.
  const later = [products[0], product('b', { name: 'B', versions: ['3.1', '3.0', '2.0'], vst3: '2.0' }), products[2]];
  const again = await fixture.open({ answers: defaultAnswers(later) });
  await again.page.evaluate(() => localStorage.setItem('krl-held', JSON.stringify({ a: { kind: 'keep', version: '1.0' }, b: { kind: 'skip', version: '3.0' } })));
  await again.page.reload();
  await again.page.waitForSelector('.card');
  assert.equal((await line(again, 'a')).action, 'ON HOLD');
  assert.equal((await line(again, 'b')).action, 'Update');
  await again.done();
});

test('a roll back stays: the card is kept at the older version until updates are allowed again', async () => {
  const products = [product('prism', { name: 'Prism EQ', versions: ['2.1.0', '2.0.3'], vst3: '2.1.0' })];
  const rolled = [product('prism', { name: 'Prism EQ', versions: ['2.1.0', '2.0.3'], vst3: '2.0.3' })];
  const p = await listPage(products, { answers: { install: ['VST3 2.0.3'] } });
  await p.page.click('.card .expand');
  await p.answer('products', defaultAnswers(rolled).products);
  await p.page.click('.panel [data-v="2.0.3"]');
  await p.waitCalls('products', 2);
  await p.page.waitForSelector('.card .done.held');
  assert.deepEqual(await line(p, 'prism'), { action: 'ON HOLD', status: 'Kept at 2.0.3: left out of "Update all"' });
  assert.equal(await p.page.isVisible('#update-all'), false);
  await p.page.click('.panel [data-act="unhold"]');
  assert.deepEqual(await line(p, 'prism'), { action: 'Update', status: 'Update available: 2.1.0' });
  await p.done();
});

test('a release the signed catalogue does not list cannot be installed; without the member all is as before', async () => {
  const products = [
    product('new', { name: 'New', history: [release('1.0', { trusted: false })] }),
    product('old', { name: 'Old', history: [release('2.0', { trusted: false }), release('1.0', { trusted: true })], vst3: '1.0' }),
    product('plain', { name: 'Plain', versions: ['1.0'] }),
  ];
  for (const lang of ['en', 'ru']) {
    const p = await listPage(products, { lang });
    const says = lang === 'en' ? 'the signed catalogue does not list this release' : 'подписанный каталог не содержит этот выпуск';
    assert.equal((await line(p, 'new')).status, says);
    assert.equal(await p.page.isDisabled('.card[data-id="new"] .pill'), true);
    assert.match((await line(p, 'old')).status, new RegExp(says + '$'));
    assert.equal(await p.page.isDisabled('.card[data-id="old"] .pill'), true);
    assert.equal(await p.page.isVisible('#update-all'), false);
    assert.equal(await p.page.isDisabled('.card[data-id="plain"] .pill'), false);
    await p.page.click('.card[data-id="old"] .expand');
    assert.deepEqual(await p.page.locator('.panel [data-act="release"]').evaluateAll((bs) => bs.map((b) => [b.dataset.v, b.disabled, b.title])),
      [['2.0', true, says], ['1.0', false, '']]);
    await p.done();
  }
});

test('a plug-in without a picture shows its initials, and no picture paints before it has loaded', async () => {
  const products = [product('prism-eq', { name: 'Prism EQ' }), product('brand-new', { name: 'Brand new thing' }), product('solo', { name: 'émber' })];
  const p = await listPage(products);
  await p.page.waitForFunction(() => document.querySelector('.card[data-id="prism-eq"] .thumb').classList.contains('ok'));
  const frames = await p.page.evaluate(() => Array.from(document.querySelectorAll('.card')).map((c) => {
    const img = c.querySelector('.thumb');
    const standin = c.querySelector('.standin');
    return [c.dataset.id, standin.textContent, getComputedStyle(standin).visibility, getComputedStyle(img).visibility];
  }));
  assert.deepEqual(frames, [
    ['prism-eq', 'PE', 'hidden', 'visible'],
    ['brand-new', 'BN', 'visible', 'hidden'],
    ['solo', 'É', 'visible', 'hidden'],
  ]);
  await p.done();
});

test('a double click on Install neither folds the card nor starts a second run', async () => {
  const p = await listPage([product('tilt', { name: 'Tilt', versions: ['1.2.0'] })], { answers: { install: { $hold: true } } });
  await p.page.dblclick('.card .pill');
  await p.waitCalls('install');
  assert.equal(await p.page.$eval('.card', (c) => c.classList.contains('open')), false);
  assert.equal((await p.calls('install')).length, 1);
  await p.done();
});

test('narrow windows keep the size, and the version, under the name', async () => {
  const products = [product('x', { name: 'X', history: [release('2.0', { size: 14200000 })], vst3: '1.0' })];
  for (const [width, shown] of [[1280, ''], [900, '14.2 MB'], [700, 'v1.0 · 14.2 MB']]) {
    const p = await listPage(products, { width });
    assert.equal(await p.page.locator('.card .meta').evaluate((m) => (getComputedStyle(m).display === 'none' ? '' : m.innerText.replace(/\s+/g, ' ').trim())), shown, String(width));
    await p.done();
  }
});

test('deleting presets: the names in natural order, the red Delete is not the default, Enter cancels', async () => {
  const files = ['/h/.vst3/presets/Kavrel/x/Preset 10.vstpreset', '/h/.vst3/presets/Kavrel/x/Preset 2.vstpreset', '/h/.vst3/presets/Kavrel/x/Preset 1.vstpreset'];
  const p = await listPage([product('x', { name: 'X', versions: ['1.0'], vst3: '1.0' })], { answers: { prefs_files: files, delete_prefs: files } });
  await p.page.click('.card .expand');
  await p.page.click('.panel [data-act="prefs"]');
  await p.page.waitForSelector('#modal:not([hidden])');
  assert.deepEqual(await p.page.locator('#modal-body .files li').allTextContents(), [files[2], files[1], files[0]]);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'modal-no');
  assert.equal(await p.page.$eval('#modal-yes', (b) => b.classList.contains('danger') && getComputedStyle(b).backgroundColor), 'rgb(229, 103, 93)');
  assert.deepEqual(await seriousViolations(p.page), []);
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#modal', { state: 'hidden' });
  assert.equal((await p.calls('delete_prefs')).length, 0, 'Enter did not delete');
  await p.done();
});
