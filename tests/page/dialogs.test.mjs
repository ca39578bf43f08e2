// The page's own dialog and its notices: keys, the overlay, how long a notice stays and
// what lies above what.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, defaultAnswers, product } from './support.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
  await server.close();
});

const products = [product('a', { name: 'A', versions: ['2.0'], vst3: '1.0' }), product('b', { name: 'B', versions: ['1.0'], vst3: '1.0' })];

test('Enter right after a question confirms it; a click on the dark overlay does nothing', async () => {
  const p = await openPage(browser, server, { answers: { ...defaultAnswers(products), uninstall: [] } });
  await p.page.waitForSelector('.card');
  await p.page.click('.card[data-id="b"] .expand');
  await p.page.click('.panel [data-act="uninstall"]');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'modal-yes');
  await p.page.mouse.click(4, 4);
  assert.equal(await p.page.locator('#modal').isVisible(), true);
  await p.page.keyboard.press('Enter');
  await p.waitCalls('uninstall');
  assert.equal(await p.page.locator('#modal').isVisible(), false);
  // A second question starts afresh: one answer, one call.
  await p.waitCalls('products', 2);
  await p.page.click('.panel [data-act="uninstall"]');
  assert.equal(await p.page.locator('#modal').isVisible(), true);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('#modal').isVisible(), false);
  assert.equal((await p.calls('uninstall')).length, 1);
  await p.done();
});

test('a notice stays its own time: 3.5 s, a bad one 6 s, and a new one starts afresh', async () => {
  const p = await openPage(browser, server, { clock: Date.UTC(2026, 2, 5, 12), answers: { ...defaultAnswers(products), install: { $hold: true } } });
  await p.page.waitForSelector('.card');
  await p.page.click('#check-now');
  await p.waitToast(/Updates are waiting/);
  await p.page.clock.runFor(3000);
  await p.page.click('.card[data-id="a"] .pill');
  await p.reject('install', 'wrong');
  assert.deepEqual(await p.waitToast(/wrong/), { text: 'A: wrong', bad: true });
  await p.page.clock.runFor(3000);
  assert.notEqual(await p.toast(), null, 'the first notice\'s timer no longer counts');
  await p.page.clock.runFor(2900);
  assert.notEqual(await p.toast(), null);
  await p.page.clock.runFor(200);
  assert.equal(await p.toast(), null, 'a bad notice goes after 6 s');

  await p.page.click('.card[data-id="a"] .pill');
  await p.reject('install', 'again');
  await p.waitToast(/again/);
  await p.waitCalls('products', 3);
  await p.page.click('#check-now');
  await p.waitToast(/Updates are waiting/);
  await p.page.clock.runFor(3400);
  assert.notEqual(await p.toast(), null);
  await p.page.clock.runFor(200);
  assert.equal(await p.toast(), null, 'a normal notice after a bad one goes after 3.5 s');
  await p.done();
});

test('a notice shows above an open dialog, and the picture viewer above both', async () => {
  const p = await openPage(browser, server, { answers: { ...defaultAnswers(products), install: { $hold: true } } });
  await p.page.waitForSelector('.card');
  await p.page.click('.card[data-id="a"] .pill');
  await p.waitCalls('install');
  await p.page.click('.card[data-id="b"] .expand');
  await p.page.click('.panel [data-act="uninstall"]');
  await p.settle('install', ['VST3 2.0']);
  await p.waitToast(/A: VST3 2.0/);
  const topAt = (selector) => p.page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit.closest('.shot') ? 'viewer' : hit.closest('#toast') ? 'toast' : hit.closest('#modal') ? 'dialog' : hit.tagName;
  }, selector);
  assert.equal(await topAt('#toast'), 'toast');
  assert.equal(await topAt('#modal .dialog'), 'dialog');
  await p.page.keyboard.press('Escape');

  await p.page.click('.card[data-id="b"] .zoom');
  await p.page.waitForSelector('.shot');
  await p.page.evaluate(() => document.getElementById('check-now').click());
  await p.waitToast(/./);
  assert.equal(await topAt('#toast'), 'viewer');
  await p.done();
});
