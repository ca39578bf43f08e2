// The window's close request as the page answers it: at once when nothing runs; with a
// question while an install runs, whose "Keep open" is the default, whose "Close and cancel"
// stops the install first, and which, left open, closes the window once the work has ended
// (unless it failed, so that its mark can be read).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, seriousViolations, artifact } from './support.mjs';

const fixture = pageFixture();

async function runningInstall(options = {}) {
  const products = [product('a', { name: 'Alpha', versions: ['2.0'], vst3: '1.0' }), product('b', { name: 'Beta', versions: ['2.0'], vst3: '1.0' })];
  const p = await fixture.open({ ...options, answers: { ...defaultAnswers(products), install: { $hold: true }, cancel_install: true, answer_close: null } });
  await p.waitCalls('products');
  await p.page.waitForSelector('.card');
  return p;
}

const closeAnswers = (p) => p.calls('answer_close').then((calls) => calls.map((c) => c.answer));
const question = (p) => p.page.evaluate(() => {
  const modal = document.getElementById('modal');
  return modal.hidden ? null : document.getElementById('modal-title').textContent;
});

test('a close request: at once when nothing runs, a question while an install runs', async () => {
  const p = await runningInstall();
  await p.emit('close-requested', {});
  await p.waitCalls('answer_close');
  assert.deepEqual(await closeAnswers(p), ['close']);
  assert.equal(await question(p), null);

  await p.page.click('.card[data-id="a"] .pill');
  await p.waitCalls('install');
  await p.emit('close-requested', {});
  await p.waitCalls('answer_close', 2);
  assert.deepEqual(await closeAnswers(p), ['close', 'ask']);
  assert.equal(await question(p), 'Plug-ins are still being installed');
  // Keeping the window is the default: Enter on the focused button does not close it.
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'modal-no');
  assert.equal(await p.text('#modal-no'), 'Keep open');
  assert.deepEqual(await seriousViolations(p.page), [], 'the close question');
  await p.page.screenshot({ path: artifact('close-question-en.png') });
  // A second request while the question is open is the native side's to handle: no second question.
  await p.emit('close-requested', {});
  await p.page.keyboard.press('Enter');
  await p.waitCalls('answer_close', 3);
  assert.deepEqual(await closeAnswers(p), ['close', 'ask', 'keep']);
  assert.deepEqual(await p.calls('cancel_install'), [], 'keeping the window cancels nothing');

  // Asked again, the user closes: the install is cancelled before the window is let go.
  await p.emit('close-requested', {});
  await p.waitCalls('answer_close', 4);
  await p.page.click('#modal-yes');
  await p.waitCalls('answer_close', 5);
  assert.deepEqual(await p.calls('cancel_install'), [{ product: 'a' }]);
  assert.deepEqual(await closeAnswers(p), ['close', 'ask', 'keep', 'ask', 'close']);
  await p.done();
});

test('a close question left open closes the window when the work ends, but not after a failure', async () => {
  for (const [outcome, last] of [[{ value: ['VST3 2.0'] }, 'close'], [{ $reject: 'download failed (timed out)' }, 'keep']]) {
    const p = await runningInstall({ lang: 'ru' });
    await p.page.click('.card[data-id="a"] .pill');
    await p.waitCalls('install');
    await p.emit('close-requested', {});
    await p.waitCalls('answer_close');
    assert.equal(await question(p), 'Плагины ещё устанавливаются');
    assert.equal(await p.text('#modal-yes'), 'Закрыть и прервать');
    await p.page.evaluate((o) => window.__bridge.settle('install', o), outcome);
    await p.waitCalls('answer_close', 2);
    assert.deepEqual(await closeAnswers(p), ['ask', last], JSON.stringify(outcome));
    assert.equal(await question(p), null, 'the question has gone');
    await p.done();
  }
});
