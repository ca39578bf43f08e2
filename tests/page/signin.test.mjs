// Start and sign-in: which screen the state leads to, the footer, the code flow with its
// busy button and errors, "Another e-mail", signing out, and the privacy page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, SIGNED_IN, artifact } from './support.mjs';

const fixture = pageFixture();

const SIGNED_OUT = { ...SIGNED_IN, email: null, signed_in: false };
const visible = (page, selector) => page.locator(selector).isVisible();

test('the state decides the screen; the footer marks a local test server', async () => {
  const cases = [
    { state: SIGNED_OUT, signin: true, version: 'Version 0.4.10' },
    { state: { ...SIGNED_IN, server: 'http://127.0.0.1:8787' }, signin: false, version: 'Version 0.4.10 · local test server' },
    { state: { ...SIGNED_OUT, server: 'http://localhost/' }, signin: true, version: 'Version 0.4.10 · local test server' },
  ];
  for (const c of cases) {
    const p = await fixture.open({ answers: { ...defaultAnswers([product('vise')]), state: c.state } });
    await p.page.waitForSelector(c.signin ? '#signin:not([hidden])' : '.card');
    assert.equal(await visible(p.page, '#filters'), !c.signin);
    assert.equal(await visible(p.page, '#account'), !c.signin);
    assert.equal(await visible(p.page, '#products'), !c.signin);
    assert.equal(await p.text('#version'), c.version);
    assert.equal(await p.text('#computer'), 'This computer: studio-7');
    if (!c.signin) assert.equal(await p.text('#account-email'), 'ann@example.com');
    else assert.equal(await p.page.evaluate(() => document.activeElement.id), 'email');
    await p.done();
  }
});

test('a failed state shows a bad notice and neither screen', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(), state: { $reject: 'worker crashed' } } });
  const toast = await p.waitToast(/worker crashed/);
  assert.deepEqual(toast, { text: 'worker crashed', bad: true });
  assert.equal(await visible(p.page, '#signin'), false);
  assert.equal(await visible(p.page, '#products'), false);
  assert.equal(await p.text('#lang'), 'Русский');
  await p.done();
});

test('sending a code: one request for two presses, busy label, trimmed address, code form', async () => {
  const answers = { ...defaultAnswers(), state: SIGNED_OUT, send_code: { $hold: true } };
  const p = await fixture.open({ answers });
  const button = '#email-form button[type="submit"]';
  await p.page.fill('#email', '  ann@example.com  ');
  await p.page.click(button);
  await p.page.press('#email', 'Enter');
  await p.page.locator(button).click({ force: true }).catch(() => {});
  assert.equal(await p.text(button), 'Sending…');
  assert.equal(await p.page.locator(button).isDisabled(), true);
  assert.deepEqual(await p.calls('send_code'), [{ email: 'ann@example.com' }]);

  await p.settle('send_code', null);
  await p.page.waitForSelector('#code-form:not([hidden])');
  assert.equal(await p.text(button), 'Send code');
  assert.equal(await p.page.locator(button).isDisabled(), false);
  assert.equal(await visible(p.page, '#email-form'), false);
  assert.equal(await p.text('#signin-hint'), 'We sent a code to ann@example.com. It is valid for 10 minutes.');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'code');
  await p.done();
});

test('sign-in errors show translated under the form, which stays usable', async () => {
  // One page: each failure leaves its form usable for the next try.
  const cases = [
    { lang: 'en', command: 'send_code', error: 'too many codes: try again in an hour', shown: 'too many codes: try again in an hour' },
    { lang: 'ru', command: 'send_code', error: 'not an e-mail address', shown: 'это не адрес почты' },
    { lang: 'ru', command: 'sign_in', error: 'no valid code: ask for a new one', shown: 'действующего кода нет: запросите новый' },
    { lang: 'en', command: 'sign_in', error: 'wrong code', shown: 'wrong code' },
    { lang: 'en', command: 'sign_in', error: 'server error 503', shown: 'server error 503' },
  ];
  const p = await fixture.open({ answers: { ...defaultAnswers(), state: SIGNED_OUT } });
  await p.page.waitForSelector('#signin:not([hidden])');
  for (const c of cases) {
    if ((await p.page.getAttribute('html', 'lang')) !== c.lang) await p.page.click('#lang');
    await p.answer('send_code', c.command === 'send_code' ? { $reject: c.error } : null);
    await p.answer('sign_in', { $reject: c.error });
    let form = '#email-form';
    if (c.command === 'sign_in') {
      form = '#code-form';
      if (!(await visible(p.page, form))) {
        await p.page.fill('#email', 'ann@example.com');
        await p.page.click('#email-form button[type="submit"]');
        await p.page.waitForSelector('#code-form:not([hidden])');
      }
      await p.page.fill('#code', '123456');
    } else {
      await p.page.fill('#email', 'ann@example.com');
    }
    const calls = (await p.calls(c.command)).length;
    await p.page.click(form + ' button[type="submit"]');
    await p.waitCalls(c.command, calls + 1);
    await p.page.waitForFunction((want) => document.getElementById('signin-error').textContent === want, c.shown);
    assert.equal(await visible(p.page, form), true, 'the form stays');
    assert.equal(await p.page.locator(form + ' button[type="submit"]').isDisabled(), false);
  }
  await p.done();
});

test('signing in with the code: trimmed, then the product screen with the returned address', async () => {
  const answers = { ...defaultAnswers([product('vise')]), state: SIGNED_OUT, send_code: null, sign_in: { $hold: true } };
  const p = await fixture.open({ answers });
  await p.page.fill('#email', 'Ann@Example.com');
  await p.page.click('#email-form button[type="submit"]');
  await p.page.waitForSelector('#code-form:not([hidden])');
  // A pasted code loses its blanks before the six-character limit could cut a digit off.
  await p.page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text', ' 123456\n');
    document.getElementById('code').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  assert.equal(await p.page.inputValue('#code'), '123456');
  await p.page.fill('#code', ' 1234 ');
  await p.page.press('#code', 'Enter');
  await p.page.press('#code', 'Enter');
  assert.equal(await p.text('#code-form button[type="submit"]'), 'Signing in…');
  assert.deepEqual(await p.calls('sign_in'), [{ code: '1234', email: 'Ann@Example.com' }]);
  await p.settle('sign_in', 'ann@example.com');
  await p.page.waitForSelector('.card');
  assert.equal(await p.text('#account-email'), 'ann@example.com');
  assert.equal(await visible(p.page, '#signin'), false);
  await p.done();
});

test('"Another e-mail" goes back to the e-mail form, keeping the address', async () => {
  const answers = { ...defaultAnswers(), state: SIGNED_OUT, send_code: null, sign_in: { $hold: true } };
  const p = await fixture.open({ answers });
  await p.page.fill('#email', 'ann@example.com');
  await p.page.click('#email-form button[type="submit"]');
  await p.page.waitForSelector('#code-form:not([hidden])');
  await p.page.fill('#code', '111');
  await p.page.click('#code-form button[type="submit"]');
  // Usable while the sign-in is still on its way.
  await p.page.click('#other-email');
  assert.equal(await visible(p.page, '#email-form'), true);
  assert.equal(await visible(p.page, '#code-form'), false);
  assert.match(await p.text('#signin-hint'), /^Your account is your e-mail address/);
  assert.equal(await p.page.inputValue('#email'), 'ann@example.com');
  await p.done();
});

test('signing out asks first; cancelled nothing happens, confirmed the e-mail form returns', async () => {
  const p = await fixture.open({ answers: defaultAnswers([product('vise')]) });
  await p.page.waitForSelector('.card');
  await p.page.click('#sign-out');
  assert.equal(await p.text('#modal-body'), 'Sign out? The installed plug-ins stay on this computer.');
  assert.equal(await p.text('#modal-yes'), 'Sign out');
  assert.equal(await visible(p.page, '#modal-title'), false);
  await p.page.click('#modal-no');
  assert.deepEqual(await p.calls('sign_out'), []);
  assert.equal(await visible(p.page, '#products'), true);

  await p.page.click('#sign-out');
  await p.page.click('#modal-yes');
  await p.page.waitForSelector('#signin:not([hidden])');
  assert.equal((await p.calls('sign_out')).length, 1);
  assert.equal(await visible(p.page, '#email-form'), true);
  assert.equal(await visible(p.page, '#account'), false);
  assert.equal(await p.page.locator('.card').count(), 0, 'nothing of the last account stays');
  await p.done();
});

test('a failed sign-out says so and keeps the product screen', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers([product('vise')]), sign_out: { $reject: 'worker crashed' } } });
  await p.page.waitForSelector('.card');
  await p.page.click('#sign-out');
  await p.page.click('#modal-yes');
  assert.deepEqual(await p.waitToast(/worker crashed/), { text: 'worker crashed', bad: true });
  assert.equal(await visible(p.page, '#products'), true);
  await p.done();
});

test('the privacy policy opens in the language of the page; a failure is a bad notice', async () => {
  const answers = { ...defaultAnswers(), state: SIGNED_OUT, open_site: { $reject: 'no such page' } };
  const p = await fixture.open({ answers, lang: 'ru' });
  await p.page.waitForSelector('#signin:not([hidden])');
  await p.page.click('[data-site="privacy"]');
  assert.deepEqual(await p.waitToast(/нет такой страницы/), { text: 'нет такой страницы', bad: true });
  assert.deepEqual(await p.calls('open_site'), [{ lang: 'ru', page: 'privacy' }]);
  await p.done();
});

test('the sign-in error line follows a language switch, both ways', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(), state: SIGNED_OUT, send_code: { $reject: 'too many codes: try again in an hour' } } });
  await p.page.waitForSelector('#signin:not([hidden])');
  await p.page.fill('#email', 'ann@example.com');
  await p.page.click('#email-form button[type="submit"]');
  const error = () => p.page.textContent('#signin-error');
  await p.page.waitForFunction(() => document.getElementById('signin-error').textContent !== '');
  assert.equal(await error(), 'too many codes: try again in an hour');
  await p.page.click('#lang');
  assert.equal(await error(), 'слишком много кодов: попробуйте через час');
  await p.page.screenshot({ path: artifact('fixed-6-signin-error-follows-language.png') });
  await p.page.click('#lang');
  assert.equal(await error(), 'too many codes: try again in an hour');
  await p.done();
});
