// Ways out of dead ends: sign-in that offers a new code where a message asks for one, keeps
// the reason of a forced sign-out and the last address; the manager's own update that says
// the window will close and reopen, and confirms the new version on the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, SIGNED_IN, seriousViolations } from './support.mjs';

const fixture = pageFixture();
const SIGNED_OUT = { ...SIGNED_IN, email: null, signed_in: false };

async function codeForm(answers) {
  const p = await fixture.open({ answers: { ...defaultAnswers([product('vise')]), state: SIGNED_OUT, send_code: null, ...answers } });
  await p.page.waitForSelector('#signin:not([hidden])');
  await p.page.fill('#email', 'ann@example.com');
  await p.page.click('#email-form button[type=submit]');
  await p.page.waitForSelector('#code-form:not([hidden])');
  return p;
}

test('a message that asks for a new code comes with "Send a new code"; a wrong code is selected for retyping', async () => {
  const p = await codeForm({ sign_in: { $reject: 'wrong code' } });
  assert.equal(await p.page.getAttribute('#code', 'placeholder'), '6-digit code', 'no placeholder that passes for a code');
  assert.equal(await p.page.isVisible('#new-code'), false);
  await p.page.fill('#code', '123457');
  await p.page.press('#code', 'Enter');
  await p.page.waitForSelector('#signin-error:text("wrong code")');
  assert.deepEqual(await p.page.evaluate(() => {
    const f = document.getElementById('code');
    return [document.activeElement.id, f.selectionStart, f.selectionEnd];
  }), ['code', 0, 6]);
  assert.equal(await p.page.isVisible('#new-code'), false, 'a wrong code needs no new one');

  for (const text of ['too many wrong codes: ask for a new one', 'no valid code: ask for a new one']) {
    await p.answer('sign_in', { $reject: text });
    await p.page.press('#code', 'Enter');
    await p.page.waitForSelector(`#signin-error:text("${text}")`);
    assert.equal(await p.page.isVisible('#new-code'), true, text);
  }
  assert.deepEqual(await seriousViolations(p.page), []);
  await p.page.click('#new-code');
  assert.deepEqual(await p.waitCalls('send_code', 2), [{ email: 'ann@example.com' }, { email: 'ann@example.com' }]);
  await p.page.waitForSelector('#new-code', { state: 'hidden' });
  assert.equal(await p.text('#signin-error'), '');
  // The server's own limit is told like any answer.
  await p.answer('sign_in', { $reject: 'too many wrong codes: ask for a new one' });
  await p.page.fill('#code', '654321');
  await p.page.press('#code', 'Enter');
  await p.page.waitForSelector('#new-code:not([hidden])');
  await p.answer('send_code', { $reject: 'too many codes: try again in an hour' });
  await p.page.click('#new-code');
  await p.page.waitForSelector('#signin-error:text("too many codes: try again in an hour")');
  await p.done();
});

test('a forced sign-out keeps its reason on the card, in either language, and the address of the session', async () => {
  for (const [lang, reason] of [['en', 'the session has ended: sign in again'], ['ru', 'сессия закончилась: войдите снова']]) {
    const p = await fixture.open({ lang, answers: defaultAnswers([product('vise')]) });
    await p.page.waitForSelector('.card');
    await p.answer('products', { $reject: 'the session has ended: sign in again' });
    await p.page.click('#check-now');
    await p.page.waitForSelector('#signin:not([hidden])');
    assert.equal(await p.text('#signin-error'), reason);
    assert.equal(await p.page.inputValue('#email'), 'ann@example.com');
    await p.page.click('#toast .toast-close');
    assert.equal(await p.text('#signin-error'), reason, 'the notice goes, the reason stays');
    await p.done();
  }
});

test('after a sign-out the last address is filled in', async () => {
  const p = await fixture.open({ answers: defaultAnswers([product('vise')]) });
  await p.page.waitForSelector('.card');
  await p.page.click('#sign-out');
  await p.page.click('#modal-yes');
  await p.page.waitForSelector('#signin:not([hidden])');
  assert.equal(await p.page.inputValue('#email'), 'ann@example.com');
  await p.done();
});

test('"Update now" says the window closes and opens again; the new version says so once on its first start', async () => {
  const NEWER = release('0.5.0', { notes: 'Faster list checks', signature: 'c2lnbmF0dXJl' });
  for (const [lang, says] of [['en', 'Kavrel Plugins Manager closes now and opens again in its new version.'], ['ru', 'Kavrel Plugins Manager сейчас закроется и откроется снова в новой версии.']]) {
    const p = await fixture.open({ lang, answers: { ...defaultAnswers([product('vise')]), app_update: NEWER, can_self_update: true } });
    await p.page.waitForSelector('#app-update:not([hidden])');
    await p.page.click('#app-download');
    await p.waitCalls('self_update');
    assert.equal(await p.text('#app-update-text'), says);
    await p.done();
  }

  const p = await fixture.open({ answers: { ...defaultAnswers([product('vise')]), state: { ...SIGNED_IN, version: '0.5.0' } } });
  await p.page.waitForSelector('.card');
  assert.equal(await p.toast(), null, 'the first start of all says nothing');
  // The copy that ran here before was 0.4.10: the next start tells of the new version, once.
  await p.page.evaluate(() => localStorage.setItem('krl-version', '0.4.10'));
  await p.page.reload();
  assert.deepEqual(await p.waitToast(/now version/), { text: 'Kavrel Plugins Manager is now version 0.5.0', bad: false });
  await p.page.reload();
  await p.page.waitForSelector('.card');
  await p.page.waitForTimeout(200);
  assert.equal(await p.toast(), null);
  await p.done();
});
