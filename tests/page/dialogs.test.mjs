// The page's own dialog and its notices: keys, the overlay, how long a notice stays and
// what lies above what.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, artifact } from './support.mjs';

const fixture = pageFixture();

const products = [product('a', { name: 'A', versions: ['2.0'], vst3: '1.0' }), product('b', { name: 'B', versions: ['1.0'], vst3: '1.0' })];

test('Enter right after a question confirms it; a click on the dark overlay does nothing', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(products), uninstall: [] } });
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

test('a notice stays its own time: 3.5 s; a bad one until it is closed or replaced', async () => {
  const p = await fixture.open({ clock: Date.UTC(2026, 2, 5, 12), answers: { ...defaultAnswers(products), install: { $hold: true } } });
  await p.page.waitForSelector('.card');
  await p.page.click('#check-now');
  await p.waitToast(/Updates are waiting/);
  await p.page.clock.runFor(3000);
  await p.page.click('.card[data-id="a"] .pill');
  await p.reject('install', 'wrong');
  assert.deepEqual(await p.waitToast(/wrong/), { text: 'A: wrong', bad: true });
  await p.page.clock.runFor(3000);
  assert.notEqual(await p.toast(), null, 'the first notice\'s timer no longer counts');
  await p.page.clock.runFor(120000);
  assert.notEqual(await p.toast(), null, 'a bad notice stays to be read');
  await p.page.click('#toast .toast-close');
  assert.equal(await p.toast(), null, 'until it is closed');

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
  const p = await fixture.open({ answers: { ...defaultAnswers(products), install: { $hold: true } } });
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

// Where the keyboard focus is: the element's id, or its card and action inside the list.
const focusAt = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  const card = a.closest('.card');
  if (card) return card.dataset.id + ':' + (a.dataset.act || a.className);
  return a.id || a.className;
});

test('the dialog holds the keyboard, is a named modal dialog, and gives the focus back', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(products), uninstall: { $hold: true }, prefs_files: ['/home/ann/a.preset'] } });
  await p.page.waitForSelector('.card');
  await p.page.click('.card[data-id="b"] .expand');
  await p.page.focus('.card[data-id="b"] [data-act="uninstall"]');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#modal:not([hidden])');
  const question = 'Uninstall B from this computer? Your projects keep their settings.';
  assert.equal(await p.page.getByRole('dialog', { name: question }).count(), 1);
  assert.equal(await p.page.getAttribute('#modal .dialog', 'aria-modal'), 'true');
  assert.equal(await focusAt(p.page), 'modal-yes');
  const walk = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await p.page.keyboard.press(key);
    walk.push(await focusAt(p.page));
  }
  assert.deepEqual(walk, ['modal-no', 'modal-yes', 'modal-no', 'modal-yes', 'modal-no', 'modal-yes']);
  // Everything behind the dialog is out of reach: inert, and Enter there cannot reach it.
  assert.deepEqual(await p.page.evaluate(() => ['.top', '#filters', 'main', '.bottom'].map((s) => document.querySelector(s).inert)), [true, true, true, true]);
  await p.page.keyboard.press('Tab');
  await p.page.screenshot({ path: artifact('fixed-3-dialog-holds-focus.png') });
  await p.page.keyboard.press('Escape');
  assert.equal(await focusAt(p.page), 'b:uninstall');
  assert.equal(await p.page.evaluate(() => document.querySelector('main').inert), false);

  // A dialog with a title is named by it; confirming gives the focus back as well.
  await p.page.focus('.card[data-id="b"] [data-act="prefs"]');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#modal:not([hidden])');
  assert.equal(await p.page.getByRole('dialog', { name: "Delete B's presets and preferences?" }).count(), 1);
  await p.page.keyboard.press('Escape');
  assert.equal(await focusAt(p.page), 'b:prefs');

  // Confirmed: the run disables the card's buttons, so the focus goes to its arrow, not to the page.
  await p.page.focus('.card[data-id="b"] [data-act="uninstall"]');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#modal:not([hidden])');
  await p.page.keyboard.press('Enter');
  await p.waitCalls('uninstall');
  assert.equal(await focusAt(p.page), 'b:toggle');
  await p.done();
});
