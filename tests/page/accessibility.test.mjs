// The page as assistive technology meets it: axe-core on every screen in both languages, with
// no violation of impact "serious" or "critical" (names, roles, contrast at WCAG AA).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, SIGNED_IN, seriousViolations } from './support.mjs';

const fixture = pageFixture();

const SIGNED_OUT = { ...SIGNED_IN, email: null, signed_in: false };

const products = [
  product('prism-eq', { name: 'Prism EQ', description: 'Eight-band parametric equalizer with a live analyser', history: [release('2.1.0', { notes: 'Faster analyser\nNew presets' }), release('2.0.0')], vst3: '2.0.0' }),
  product('vise', { name: 'Vise', category: 'Dynamics', versions: ['3.0.1'], vst3: '3.0.1' }),
  product('tilt', { name: 'Tilt', versions: ['1.0.0'] }),
  product('echo', { name: 'Echo', category: 'Delay', versions: [] }),
  product('dev', { name: 'Dev', category: 'Drums', versions: ['1.0'], vst3: 'dev' }),
];

function answers() {
  return {
    ...defaultAnswers(products),
    app_update: { created: 1765152000, notes: 'Faster list checks\nPresets in one place', platform: 'linux', sha256: 'a'.repeat(64), signature: 'c2ln', size: 1, url: 'https://x/y', version: '0.5.0' },
    can_self_update: true,
    install: { $hold: true },
    prefs_files: ['/home/ann/.vst3/presets/Kavrel/prism-eq/Airy vocal.vstpreset'],
  };
}

async function expectClean(page, screen) {
  const found = await seriousViolations(page);
  assert.deepEqual(found, [], `${screen}: ${JSON.stringify(found, null, 1)}`);
}

for (const lang of ['en', 'ru']) {
  test(`no serious accessibility fault on any screen (${lang})`, async () => {
    const signedOut = await fixture.open({ answers: { ...defaultAnswers(), state: SIGNED_OUT, send_code: null, sign_in: { $reject: 'wrong code' } }, lang });
    await signedOut.page.waitForSelector('#signin:not([hidden])');
    await expectClean(signedOut.page, 'sign-in');
    assert.equal(await signedOut.page.getByRole('textbox', { name: lang === 'ru' ? 'Почта' : 'E-mail', exact: true }).count(), 1);
    await signedOut.page.fill('#email', 'ann@example.com');
    await signedOut.page.keyboard.press('Enter');
    await signedOut.page.waitForSelector('#code-form:not([hidden])');
    await signedOut.page.fill('#code', '123456');
    await signedOut.page.keyboard.press('Enter');
    await signedOut.page.waitForFunction(() => document.getElementById('signin-error').textContent !== '');
    await expectClean(signedOut.page, 'code form with an error');
    await signedOut.done();

    const p = await fixture.open({ answers: answers(), lang });
    await p.page.waitForSelector('.card');
    await p.page.waitForSelector('#app-update:not([hidden])');
    await expectClean(p.page, 'list with the update bar');
    assert.equal(await p.page.getByRole('tab', { name: (lang === 'ru' ? 'Все' : 'All') + ' 5', exact: true }).count(), 1);
    await p.page.click('.card[data-id="tilt"] .pill');
    await p.waitCalls('install');
    await p.emit('install-progress', { product: 'tilt', done: 1, total: 3 });
    await p.page.click('.card[data-id="prism-eq"] .expand');
    await p.page.waitForSelector('.panel .prefs:not(:text("…"))');
    await expectClean(p.page, 'open panel and a running install');
    await p.page.click('.panel [data-act="prefs"]');
    await p.page.waitForSelector('#modal:not([hidden])');
    await expectClean(p.page, 'dialog');
    await p.page.keyboard.press('Escape');
    await p.page.click('.card[data-id="vise"] .zoom');
    await p.page.waitForSelector('.shot');
    await p.page.waitForTimeout(300);
    await expectClean(p.page, 'picture viewer');
    await p.page.keyboard.press('Escape');
    await p.page.click('#check-now');
    await p.waitToast(/./);
    await expectClean(p.page, 'notice');
    await p.done();
  });
}
