// Background checks driven by a fake clock, and the manager-update bar with its choices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, SIGNED_IN, seriousViolations } from './support.mjs';

const fixture = pageFixture();

const START = new Date('2026-03-05T12:00:00Z').getTime();
const MINUTE = 60 * 1000;

// The background check waits its nominal 5 minutes unless a test draws other chances.
async function clockPage(products, { answers, random = [0.5], ...options } = {}) {
  const p = await fixture.open({ ...options, random, clock: START, answers: { ...defaultAnswers(products), ...answers } });
  await p.waitCalls('products');
  await p.page.waitForSelector('.card');
  return p;
}

const productCalls = async (p) => (await p.calls('products')).length;
const focus = (p) => p.page.evaluate(() => window.dispatchEvent(new Event('focus')));

test('every 5 minutes a quiet check, skipped while a run, a dialog or the sign-in card is there', async () => {
  const products = [product('a', { versions: ['2.0'], vst3: '1.0' }), product('b', { versions: ['1.0'], vst3: '1.0' })];
  const p = await clockPage(products, { answers: { install: { $hold: true } } });
  await p.page.clock.runFor(5 * MINUTE);
  await p.waitCalls('products', 2);
  assert.equal(await p.page.locator('#check-now.turning').count(), 0, 'no spinner');
  assert.equal(await p.toast(), null, 'nothing to say');

  // An install under way: the tick does nothing.
  await p.page.click('.card[data-id="a"] .pill');
  await p.waitCalls('install');
  await p.page.clock.runFor(5 * MINUTE);
  assert.equal(await productCalls(p), 2);
  await p.settle('install', ['VST3 2.0']);
  await p.waitCalls('products', 3);

  // An open dialog: nothing either.
  await p.page.click('.card[data-id="b"] .expand');
  await p.page.click('.panel [data-act="uninstall"]');
  await p.page.waitForSelector('#modal:not([hidden])');
  await p.page.clock.runFor(5 * MINUTE);
  assert.equal(await productCalls(p), 3);
  await p.page.keyboard.press('Escape');
  await p.page.clock.runFor(5 * MINUTE);
  await p.waitCalls('products', 4);

  // Signed out: the timer keeps running but checks nothing.
  await p.page.click('#sign-out');
  await p.page.click('#modal-yes');
  await p.page.waitForSelector('#signin:not([hidden])');
  await p.page.clock.runFor(15 * MINUTE);
  assert.equal(await productCalls(p), 4);
  await p.done();
});

test('each wait of the background check is drawn afresh between 4 and 6 minutes', async () => {
  // Math.random gives 0, 1, 0.25 in turn: waits of 4, 6 and 4.5 minutes, each from the last.
  const p = await clockPage([product('a')], { random: [0, 0.9999, 0.25] });
  const steps = [
    { wait: 4 * MINUTE, calls: 2 },
    { wait: 6 * MINUTE, calls: 3 },
    { wait: 4.5 * MINUTE, calls: 4 },
  ];
  for (const [i, step] of steps.entries()) {
    await p.page.clock.runFor(step.wait - 2000);
    assert.equal(await productCalls(p), step.calls - 1, `step ${i}: not before its wait`);
    await p.page.clock.runFor(2000);
    await p.waitCalls('products', step.calls);
  }
  await p.done();
});

test('a server that says when to come back is left alone until then, except by hand', async () => {
  const p = await clockPage([product('a')], { answers: { check_wait: { seconds: 900 } } });
  await p.answer('products', { $reject: 'server error 503' });
  await p.page.clock.runFor(5 * MINUTE);
  await p.waitCalls('products', 2);
  await p.waitCalls('check_wait');
  assert.equal(await p.toast(), null, 'a quiet check says nothing');
  // Neither the timer nor a return to the front asks within the 15 minutes.
  await p.answer('products', { email: 'x', products: [product('a')] });
  await p.answer('check_wait', { seconds: 0 });
  await p.page.clock.runFor(15 * MINUTE - 2000);
  await focus(p);
  assert.equal(await productCalls(p), 2);
  // Then the timer comes, up to a fifth later (the drawn 0.5: a tenth).
  await p.page.clock.runFor(90 * 1000 + 3000);
  await p.waitCalls('products', 3);
  assert.equal((await p.calls('check_wait')).length, 1, 'asked only after the failure');

  // A check by hand goes whatever the server said.
  await p.answer('products', { $reject: 'server error 429' });
  await p.answer('check_wait', { seconds: 3600 });
  await p.page.clock.runFor(5 * MINUTE);
  await p.waitCalls('check_wait', 2);
  await p.answer('products', { email: 'x', products: [product('a')] });
  await p.page.click('#check-now');
  await p.waitCalls('products', 5);
  await p.done();
});

test('a return to the front checks only when the last check is over a minute old', async () => {
  const p = await clockPage([product('a')]);
  await p.page.clock.fastForward(30 * 1000);
  await focus(p);
  assert.equal(await productCalls(p), 1);
  await p.page.clock.fastForward(31 * 1000);
  await focus(p);
  await p.waitCalls('products', 2);
  await p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  assert.equal(await productCalls(p), 2, 'the check just made is fresh');
  await p.done();
});

test('a quiet check with equal records leaves the list alone but updates the checked time', async () => {
  const products = [product('a', { versions: ['1.0'], vst3: '1.0' })];
  const p = await clockPage(products);
  const before = await p.text('#checked');
  await p.page.click('.card[data-id="a"] .expand');
  await p.page.waitForSelector('.card.open');
  await p.page.evaluate(() => { window.__card = document.querySelector('.card[data-id="a"]'); });
  await p.page.clock.runFor(5 * MINUTE);
  await p.waitCalls('products', 2);
  await p.page.waitForFunction((b) => document.getElementById('checked').textContent !== b, before);
  assert.equal(await p.page.evaluate(() => window.__card.isConnected), true, 'not drawn again');

  // Changed records are drawn, and the open panel stays open.
  const changed = [product('a', { versions: ['1.1', '1.0'], vst3: '1.0' })];
  await p.answer('products', { email: 'x', products: changed });
  await p.page.clock.runFor(5 * MINUTE);
  await p.page.waitForSelector('.card[data-id="a"] .status.gold');
  assert.equal(await p.page.evaluate(() => window.__card.isConnected), false);
  assert.equal(await p.page.locator('.card.open .panel').count(), 1);
  await p.done();
});

test('a failed quiet check says nothing and leaves the last check time, unless it asks to sign in', async () => {
  const p = await clockPage([product('a')]);
  await p.answer('products', { $reject: 'cannot reach the licence server (offline)' });
  await p.page.clock.runFor(5 * MINUTE);
  await p.waitCalls('products', 2);
  assert.equal(await p.toast(), null);
  assert.equal(await p.page.locator('.card').count(), 1);
  // Five minutes since the last good check: a return to the front tries again.
  await p.page.clock.fastForward(1000);
  await focus(p);
  await p.waitCalls('products', 3);

  await p.answer('products', { $reject: 'the session has ended: sign in again' });
  await p.page.clock.runFor(5 * MINUTE);
  assert.deepEqual(await p.waitToast(/session/), { text: 'the session has ended: sign in again', bad: true });
  await p.page.waitForSelector('#signin:not([hidden])');
  await p.done();
});

const NEWER = release('0.5.0', { notes: 'Faster list checks\nPresets in one place', signature: 'c2lnbmF0dXJl' });

test('the bar offers "Update now" only for a signed release this copy may install', async () => {
  // One page, looked at again after each check of the list with new answers.
  const cases = [
    { app: null, can: true, shown: false },
    { app: NEWER, can: true, shown: true, button: 'Update now' },
    { app: { ...NEWER, signature: '' }, can: true, shown: true, button: 'Download' },
    { app: NEWER, can: false, shown: true, button: 'Download' },
    { app: NEWER, can: true, shown: true, button: 'Update now' },
    { app: NEWER, can: { $reject: 'worker crashed' }, shown: true, button: 'Download' },
    { app: { $reject: 'server error 500' }, can: true, shown: true, button: 'Download', note: 'a failed look leaves the bar as it was' },
    { app: null, can: true, shown: false },
  ];
  const p = await fixture.open({ answers: { ...defaultAnswers([product('a')]), app_update: null, can_self_update: true } });
  await p.waitCalls('app_update', 2);
  for (const [i, c] of cases.entries()) {
    await p.answer('app_update', c.app);
    await p.answer('can_self_update', c.can);
    const looks = (await p.calls('app_update')).length;
    const asks = (await p.calls('can_self_update')).length;
    await p.page.click('#check-now');
    await p.waitCalls('app_update', looks + 1);
    if (!c.app || !c.app.$reject) await p.waitCalls('can_self_update', asks + 1);
    await p.page.waitForTimeout(50);
    const what = `case ${i}: ${c.note || JSON.stringify(c)}`;
    assert.equal(await p.page.locator('#app-update').isVisible(), c.shown, what);
    if (c.shown) {
      assert.equal(await p.text('#app-download'), c.button, what);
      assert.equal(await p.text('#app-update-text b'), 'Kavrel Plugins Manager 0.5.0 is out');
      assert.equal(await p.text('#app-update-text .notes'), 'Faster list checks');
      assert.equal(await p.page.getAttribute('#app-update', 'title'), 'Faster list checks\nPresets in one place');
    }
    assert.equal((await p.toast()).text, 'Everything is up to date', 'a failed look says nothing');
  }
  await p.done();
});

test('"Later" hides the bar for the rest of the run, through language switches and checks', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers([product('a')]), app_update: NEWER, can_self_update: true } });
  await p.page.waitForSelector('#app-update:not([hidden])');
  await p.page.click('#app-later');
  assert.equal(await p.page.locator('#app-update').isVisible(), false);
  await p.page.click('#lang');
  await p.page.click('#check-now');
  await p.waitCalls('app_update', 3);
  await p.page.waitForTimeout(50);
  assert.equal(await p.page.locator('#app-update').isVisible(), false);
  await p.done();
});

test('a self-update shows its progress; after a failure the bar offers "Download" for good', async () => {
  const answers = { ...defaultAnswers([product('a')]), app_update: NEWER, can_self_update: true, self_update: { $hold: true }, download_app: null };
  const p = await fixture.open({ answers, lang: 'ru' });
  await p.page.waitForSelector('#app-update:not([hidden])');
  assert.equal(await p.text('#app-download'), 'Обновить сейчас');
  await p.page.click('#app-download');
  assert.equal(await p.text('#app-download'), 'Обновление…');
  assert.deepEqual(await p.page.locator('#app-update button').evaluateAll((bs) => bs.map((b) => b.disabled)), [true, true]);
  await p.emit('app-update-progress', { done: 1, total: 4 });
  assert.equal(await p.text('#app-download'), 'Обновление… 25%');
  await p.emit('app-update-progress', { done: 5, total: 0 });
  assert.equal(await p.text('#app-download'), 'Обновление… 25%');
  // A language switch while it runs keeps telling the progress.
  await p.page.click('#lang');
  assert.equal(await p.text('#app-download'), 'Updating… 25%');

  await p.reject('self_update', 'the update is not signed by Kavrel: not installed');
  assert.deepEqual(await p.waitToast(/signed/), { text: 'the update is not signed by Kavrel: not installed', bad: true });
  assert.equal(await p.text('#app-download'), 'Download');
  assert.deepEqual(await p.page.locator('#app-update button').evaluateAll((bs) => bs.map((b) => b.disabled)), [false, false]);

  // A later look finds the same signed release: still "Download".
  await p.page.click('#check-now');
  await p.waitCalls('app_update', 3);
  await p.page.waitForTimeout(50);
  assert.equal(await p.text('#app-download'), 'Download');
  await p.page.click('#app-download');
  assert.deepEqual(await p.waitToast(/browser/), {
    text: 'The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal. A copy installed from a package (.deb) is updated by your package manager instead.', bad: false,
  });
  assert.equal((await p.calls('self_update')).length, 1);
  assert.equal((await p.calls('download_app')).length, 1);
  await p.done();
});

test('"Download": the hint suits the platform; a failure is a bad notice', async () => {
  const cases = [
    { platform: 'windows', toast: 'The new version downloads in your browser: open it and follow the installer.' },
    // The Linux installer is a shell script; a native side that does not say how this copy
    // was installed gets the package manager's way too.
    { platform: 'linux', app_install: 'this_account', toast: 'The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal.' },
    { platform: 'linux', app_install: 'portable', toast: 'The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal.' },
    { platform: 'linux', toast: 'The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal. A copy installed from a package (.deb) is updated by your package manager instead.' },
    // A Windows copy from the MSI is no Linux package: the same "Download".
    { platform: 'windows', app_install: 'package', toast: 'The new version downloads in your browser: open it and follow the installer.' },
    { platform: 'macos', toast: 'The new version downloads in your browser: open it and drag the app into Applications.' },
  ];
  for (const c of cases) {
    const answers = { ...defaultAnswers([product('a')]), state: { ...SIGNED_IN, platform: c.platform, ...(c.app_install ? { app_install: c.app_install } : {}) }, app_update: NEWER, download_app: null };
    const p = await fixture.open({ answers });
    await p.page.waitForSelector('#app-update:not([hidden])');
    await p.page.click('#app-download');
    assert.deepEqual(await p.waitToast(/./), { text: c.toast, bad: false });
    await p.answer('download_app', { $reject: 'the server sent a strange download address' });
    await p.page.click('#app-download');
    assert.deepEqual(await p.waitToast(/strange/), { text: 'the server sent a strange download address', bad: true });
    await p.done();
  }
});

test('a copy from a Linux package is pointed to its package manager, in both languages, with no "Download"', async () => {
  for (const [lang, text] of [
    ['en', "This copy was installed from a package: your package manager brings the new version with the system's other updates."],
    ['ru', 'Эта копия установлена из пакета: новую версию принесёт менеджер пакетов вместе с другими обновлениями системы.'],
  ]) {
    const answers = { ...defaultAnswers([product('a')]), state: { ...SIGNED_IN, platform: 'linux', app_install: 'package' }, app_update: NEWER, download_app: null };
    const p = await fixture.open({ answers, lang });
    await p.page.waitForSelector('#app-update:not([hidden])');
    assert.equal(await p.page.isVisible('#app-download'), false);
    assert.deepEqual(await p.page.locator('#app-update-text .notes').allTextContents(), [NEWER.notes.split('\n')[0], text]);
    assert.deepEqual(await seriousViolations(p.page), [], 'the bar of a packaged copy');
    await p.done();
  }
});
