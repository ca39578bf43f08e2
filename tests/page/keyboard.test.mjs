// The whole page from the keyboard: sign-in, the list, a panel, a question and the picture
// viewer with Tab, Shift+Tab, Enter and Escape, the focus asserted and seen at every step;
// and reduced motion honoured.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, SIGNED_IN, artifact } from './support.mjs';

const fixture = pageFixture();

const products = [
  product('kb-vise', { name: 'Vise', history: [release('2.0.0'), release('1.0.0')], vst3: '1.0.0' }),
  product('kb-tilt', { name: 'Tilt', versions: ['1.0.0'], vst3: '1.0.0' }),
];

// Where the focus is, as a short name, and whether a person can see it there: a ring round a
// button, the gold border of a field, or a layer (the viewer) that holds it as a whole.
const focusNow = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return { at: 'body', seen: false };
  const style = getComputedStyle(a);
  const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
  const border = a.tagName === 'INPUT' && style.borderTopColor === 'rgb(217, 164, 65)';
  if (a.classList.contains('shot')) return { at: 'viewer', seen: true };
  const card = a.closest('.card');
  const name = card ? card.dataset.id + ':' + (a.dataset.act + (a.dataset.v ? '@' + a.dataset.v : ''))
    : a.id || (a.dataset.f ? 'filter:' + a.dataset.f : a.dataset.site ? 'site:' + a.dataset.site
      : a.type === 'submit' && a.form ? a.form.id + ':submit' : a.className);
  return { at: name, seen: ring || border };
});

test('the whole page by keyboard: sign-in, list, panel, question and viewer', async () => {
  const answers = { ...defaultAnswers(products), state: { ...SIGNED_IN, signed_in: false, email: null }, send_code: null, sign_in: 'ann@example.com', uninstall: [], prefs_files: ['/home/ann/a.preset'] };
  const p = await fixture.open({ answers });
  await p.page.waitForSelector('#signin:not([hidden])');
  const steps = [];
  async function expect(at) {
    const now = await focusNow(p.page);
    steps.push(now.at);
    assert.equal(now.at, at, `focus after ${JSON.stringify(steps)}`);
    assert.ok(now.seen, `the focus on ${at} can be seen`);
  }
  const press = async (key, at) => {
    await p.page.keyboard.press(key);
    await expect(at);
  };

  await expect('email');
  await p.page.keyboard.type('ann@example.com');
  // The sign-in card's controls in order, then the footer's, and back.
  for (const at of ['email-form:submit', 'site:privacy', 'lang']) await press('Tab', at);
  for (const at of ['site:privacy', 'email-form:submit', 'email']) await press('Shift+Tab', at);
  await press('Enter', 'code');
  for (const at of ['code-form:submit', 'other-email', 'site:privacy']) await press('Tab', at);
  // "Another e-mail" leads back to the address, and on to a new code.
  await press('Shift+Tab', 'other-email');
  await press('Enter', 'email');
  await press('Enter', 'code');
  await p.page.keyboard.type('123456');
  await press('Enter', 'filter:all');
  await p.page.waitForSelector('.card');
  await press('Shift+Tab', 'sign-out');
  for (const at of ['filter:all', 'filter:installed', 'filter:updates', 'filter:missing', 'check-now', 'update-all', 'kb-vise:zoom', 'kb-vise:install', 'kb-vise:toggle']) {
    await press('Tab', at);
  }
  // A panel: Enter opens it, the focus stays on its arrow and walks on into it.
  await press('Enter', 'kb-vise:toggle');
  assert.equal(await p.page.getAttribute('.card[data-id="kb-vise"] .expand', 'aria-expanded'), 'true');
  for (const at of ['kb-vise:release@2.0.0', 'kb-vise:release@1.0.0', 'kb-vise:uninstall', 'kb-vise:prefs', 'kb-vise:keep', 'kb-vise:skip', 'kb-tilt:zoom']) {
    await press('Tab', at);
  }
  for (const at of ['kb-vise:skip', 'kb-vise:keep', 'kb-vise:prefs', 'kb-vise:uninstall']) await press('Shift+Tab', at);
  await p.page.screenshot({ path: artifact('keyboard-panel.png') });

  // A question: the confirming button first, Tab cycles, Escape gives the focus back.
  await press('Enter', 'modal-yes');
  await press('Tab', 'modal-no');
  await press('Tab', 'modal-yes');
  await press('Shift+Tab', 'modal-no');
  await press('Escape', 'kb-vise:uninstall');
  assert.equal((await p.calls('uninstall')).length, 0);

  // The viewer: it takes the focus and keeps it; Escape hands it back to the zoom button.
  for (const at of ['kb-vise:release@1.0.0', 'kb-vise:release@2.0.0', 'kb-vise:toggle', 'kb-vise:install', 'kb-vise:zoom']) {
    await press('Shift+Tab', at);
  }
  await p.page.screenshot({ path: artifact('keyboard-zoom-focus.png') });
  await press('Enter', 'viewer');
  await press('Tab', 'viewer');
  await press('Enter', 'viewer');
  assert.equal(await p.page.locator('.shot').count(), 1);
  await press('Escape', 'kb-vise:zoom');

  // Closing the panel from its arrow; the focus stays there.
  await press('Tab', 'kb-vise:install');
  await press('Tab', 'kb-vise:toggle');
  await press('Enter', 'kb-vise:toggle');
  assert.equal(await p.page.locator('.panel').count(), 0);
  await p.done();
});

test('far down a long list, the focus stays on its card through the drawings of an install', async () => {
  const many = Array.from({ length: 60 }, (_, i) => product('kb-' + i, { name: 'P' + i, versions: ['2.0'], vst3: '1.0' }));
  const p = await fixture.open({ answers: { ...defaultAnswers(many), install: { $hold: true } } });
  await p.page.waitForFunction(() => document.querySelectorAll('.cards > [data-id]').length === 60);
  // Far down, the card is drawn as a stand-in until the focus comes to it.
  await p.page.focus('.card-lite[data-id="kb-50"]');
  assert.deepEqual(await focusNow(p.page), { at: 'kb-50:zoom', seen: true });
  await p.page.keyboard.press('Tab');
  assert.deepEqual(await focusNow(p.page), { at: 'kb-50:install', seen: true });
  await p.page.keyboard.press('Enter');
  await p.waitCalls('install');
  // The button has become the progress bar: the card's arrow takes the focus.
  assert.deepEqual(await focusNow(p.page), { at: 'kb-50:toggle', seen: true });
  await p.answer('products', { email: SIGNED_IN.email, products: many.map((x) => (x.id === 'kb-50' ? { ...x, installed: { vst3: '2.0', au: null } } : x)) });
  await p.settle('install', ['VST3 2.0']);
  await p.waitCalls('products', 2);
  await p.page.waitForSelector('.card[data-id="kb-50"] .done');
  assert.deepEqual(await focusNow(p.page), { at: 'kb-50:toggle', seen: true });
  await p.done();
});

test('reduced motion: no turning, no fading, no sliding, no smooth scroll', async () => {
  const many = Array.from({ length: 30 }, (_, i) => product('p' + i, { history: Array.from({ length: 5 }, (_, k) => release(`1.${5 - k}.0`)), vst3: '1.1.0' }));
  const styles = (page) => page.evaluate(() => {
    document.getElementById('check-now').classList.add('turning');
    const spin = getComputedStyle(document.querySelector('#check-now .icon')).animationName;
    const chevron = getComputedStyle(document.querySelector('.expand'), '::before').transitionDuration;
    document.getElementById('check-now').classList.remove('turning');
    return { spin, chevron };
  });
  for (const reduce of [false, true]) {
    const p = await fixture.open({ answers: defaultAnswers(many), width: 1000, height: 600 });
    if (reduce) await p.page.emulateMedia({ reducedMotion: 'reduce' });
    await p.page.waitForSelector('.cards > [data-id="p20"]');
    assert.deepEqual(await styles(p.page), reduce ? { spin: 'none', chevron: '0s' } : { spin: 'turn', chevron: '0.18s' });
    // Opening a card low in the window: with reduced motion the list is where it ends at once.
    await p.page.evaluate(() => {
      const main = document.querySelector('main');
      main.scrollTop += document.querySelector('.card[data-id="p4"]').getBoundingClientRect().top - main.getBoundingClientRect().bottom + 50;
    });
    const before = await p.page.evaluate(() => document.querySelector('main').scrollTop);
    const after = await p.page.evaluate(() => {
      document.querySelector('.card[data-id="p4"] .expand').click();
      return new Promise((resolve) => requestAnimationFrame(() => resolve(document.querySelector('main').scrollTop)));
    });
    const landed = await p.page.evaluate(() => {
      const main = document.querySelector('main').getBoundingClientRect();
      return Math.round(document.querySelector('.card[data-id="p4"]').getBoundingClientRect().bottom - main.bottom);
    });
    if (reduce) {
      assert.ok(after > before && landed <= 0 && landed >= -2, `one jump: ${before} -> ${after}, ${landed}`);
      await p.page.click('.card[data-id="p4"] .zoom');
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.shot')).animationName), 'none');
    } else {
      assert.ok(landed > 0, `a smooth scroll is still under way one frame later: ${landed}`);
    }
    await p.done();
  }
});
