// The layout at the three window widths, with screenshots kept in tests/page/artifacts/ to be
// looked at: the list with a running install and the manager bar, an open panel, a dialog,
// the sign-in card and the picture viewer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, SIGNED_IN, artifact } from './support.mjs';

let sample;
const fixture = pageFixture(async () => {
  // The sample catalogue as the browser stand-in serves it, so the shipped pictures show.
  const plain = await fixture.open({ bridge: false });
  sample = await plain.page.evaluate(async () => (await window.krlMock.invoke('products', {})).products);
  await plain.done();
});

const LONG = 'A very long description that keeps going well past the width of the text column, so that it has to wrap '
  + 'onto a second line and maybe a third one without ever pushing the version, size, action or arrow columns aside';

function answers() {
  const products = sample.map((p) => ({ ...p }));
  products[1] = { ...products[1], description: LONG };
  return {
    ...defaultAnswers(products),
    state: { ...SIGNED_IN, email: 'ann.longname@studio-example.com' },
    app_update: { created: 1765152000, notes: 'Faster list checks\nPresets of every plug-in in one place', platform: 'linux', sha256: 'a'.repeat(64), signature: 'c2ln', size: 1, url: 'https://x/y', version: '0.5.0' },
    can_self_update: true,
    install: { $hold: true },
    prefs_files: ['/home/ann/.config/Kavrel/Prism EQ.settings', '/home/ann/.vst3/presets/Kavrel/prism-eq/Airy vocal.vstpreset'],
  };
}

const box = (page, selector) => page.evaluate((s) => {
  const node = document.querySelector(s);
  if (!node) return null;
  const r = node.getBoundingClientRect();
  return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height), shown: getComputedStyle(node).display !== 'none' && r.width > 0 };
}, selector);

const WIDTHS = [
  { width: 1000, size: true, frame: [172, 96], version: true, title: true, email: true, checked: true, pill: 150 },
  { width: 900, size: false, frame: [150, 84], version: true, title: true, email: true, checked: true, pill: 140 },
  { width: 700, size: false, frame: null, version: false, title: false, email: false, checked: false, pill: 124 },
];

for (const w of WIDTHS) {
  test(`the list at ${w.width} px wide`, async () => {
    const p = await fixture.open({ answers: answers(), width: w.width, height: 820 });
    await p.page.waitForSelector('.card');
    await p.page.waitForSelector('#app-update:not([hidden])');
    await p.page.waitForFunction(() => Array.from(document.querySelectorAll('.thumb')).every((i) => i.complete));
    await p.page.click('.card[data-id="tilt-eq"] .pill');
    await p.waitCalls('install');
    await p.emit('install-progress', { product: 'tilt-eq', done: 42, total: 100 });

    const first = '.card[data-id="prism-eq"]';
    assert.equal((await box(p.page, first + ' .col.size')).shown, w.size, 'size column');
    assert.equal((await box(p.page, first + ' .col.ver')).shown, w.version, 'version column');
    const frame = await box(p.page, first + ' .frame');
    assert.deepEqual(frame.shown ? [frame.w, frame.h] : null, w.frame, 'picture frame');
    assert.equal((await box(p.page, '.top .title')).shown, w.title, 'title text');
    assert.equal((await box(p.page, '#account-email')).shown, w.email, 'signed-in address');
    assert.equal((await box(p.page, '#checked')).shown, w.checked, 'checked time');
    for (const always of ['.mark', first + ' .pill', first + ' .expand', '[data-f="updates"] .count', '#check-now']) {
      assert.equal((await box(p.page, always)).shown, true, always);
    }
    assert.equal((await box(p.page, first + ' .pill')).w, w.pill);
    assert.equal((await box(p.page, '.card[data-id="tilt-eq"] .pill.working')).w, w.pill);

    // A long description wraps in its column and leaves the other columns where they are.
    const long = '.card[data-id="tilt-eq"]';
    assert.deepEqual([(await box(p.page, long + ' .action')).x, (await box(p.page, long + ' .expand')).x],
      [(await box(p.page, first + ' .action')).x, (await box(p.page, first + ' .expand')).x]);
    assert.ok((await box(p.page, long + ' .desc')).h > (await box(p.page, first + ' .desc')).h);
    // Nothing sticks out sideways.
    assert.equal(await p.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    await p.page.screenshot({ path: artifact(`list-${w.width}.png`) });

    await p.page.click(first + ' .expand');
    await p.page.waitForSelector(first + ' .panel .prefs:text("2 items")');
    await p.page.waitForTimeout(400);
    const panes = await p.page.locator(first + ' .pane').evaluateAll((ps) => ps.map((x) => Math.round(x.getBoundingClientRect().y)));
    assert.equal(panes[0] === panes[1], w.width > 920, 'panes side by side only in a wide window');
    await p.page.screenshot({ path: artifact(`panel-${w.width}.png`) });

    await p.page.click(first + ' [data-act="prefs"]');
    await p.page.waitForSelector('#modal:not([hidden])');
    await p.page.screenshot({ path: artifact(`dialog-${w.width}.png`) });
    await p.page.click('#modal-no');

    if (!w.frame) {
      await p.done();
      return;
    }
    await p.page.click(first + ' .zoom');
    await p.page.waitForFunction(() => {
      const c = document.querySelector('.shot figcaption');
      return c && c.textContent === 'Prism EQ · 1 / 3';
    });
    await p.page.waitForTimeout(300);
    await p.page.screenshot({ path: artifact(`viewer-${w.width}.png`) });
    await p.done();
  });
}

test('the sign-in card: its error line keeps its height; screenshots in both languages', async () => {
  const signedOut = { ...defaultAnswers(), state: { ...SIGNED_IN, signed_in: false, email: null }, send_code: { $reject: 'too many codes: try again in an hour' } };
  const p = await fixture.open({ answers: signedOut });
  await p.page.waitForSelector('#signin:not([hidden])');
  for (const w of WIDTHS) {
    await p.page.setViewportSize({ width: w.width, height: 760 });
    for (const lang of ['en', 'ru']) {
      if ((await p.page.getAttribute('html', 'lang')) !== lang) await p.page.click('#lang');
      await p.page.evaluate(() => { document.getElementById('signin-error').textContent = ''; });
      const card = await box(p.page, '#signin');
      const empty = await box(p.page, '#signin-error');
      assert.ok(empty.h > 0);
      await p.page.fill('#email', 'ann@example.com');
      await p.page.click('#email-form button[type="submit"]');
      await p.page.waitForFunction(() => document.getElementById('signin-error').textContent !== '');
      assert.equal((await box(p.page, '#signin-error')).h, empty.h, 'the error line keeps its height');
      assert.deepEqual(await box(p.page, '#signin'), card, 'the card does not move');
      await p.page.mouse.move(0, 0);
      await p.page.screenshot({ path: artifact(`signin-${lang}-${w.width}.png`) });
    }
  }
  await p.done();
});

test('the update bar stays on one line; the filter row keeps its air and its buttons together; tooltips show cut versions', async () => {
  const notes = 'A much faster check of the whole catalogue, presets of every plug-in in one place, and many more changes that make this line far longer than the bar\nSecond line';
  const products = sample.map((p) => ({ ...p }));
  products[0] = { ...products[0], installed: { au: null, vst3: '10.12.3-beta.4' } };
  const a = { ...answers(), products: { email: SIGNED_IN.email, products }, app_update: { ...answers().app_update, notes } };
  for (const [width, lang] of [[700, 'ru'], [700, 'en'], [1000, 'ru'], [560, 'ru']]) {
    const p = await fixture.open({ answers: a, width, height: 640, lang });
    await p.page.waitForSelector('.card');
    await p.page.waitForSelector('#app-update:not([hidden])');
    const m = await p.page.evaluate(() => {
      const r = (s) => document.querySelector(s).getBoundingClientRect();
      const notesNode = document.querySelector('#app-update .notes');
      const line = parseFloat(getComputedStyle(document.getElementById('app-update-text')).lineHeight) || 19;
      return {
        textHeight: r('#app-update-text').height, line,
        notesSize: getComputedStyle(notesNode).fontSize,
        cut: document.getElementById('app-update-text').scrollWidth > document.getElementById('app-update-text').clientWidth,
        tip: document.getElementById('app-update').title,
        air: r('.segments').top - r('#app-update').bottom,
        checkRow: Math.round(r('#check-now').top + r('#check-now').height / 2),
        allRow: Math.round(r('#update-all').top + r('#update-all').height / 2),
        allRight: r('#update-all').right <= window.innerWidth - 16,
      };
    });
    const where = `${width} px, ${lang}`;
    assert.ok(m.textHeight < m.line * 1.5, `the bar's text is one line at ${where}: ${JSON.stringify(m)}`);
    assert.equal(m.notesSize, '14px', `the bar's notes keep the bar's type at ${where}`);
    assert.ok(m.cut && m.tip === notes, `cut notes have the whole notes as tooltip at ${where}`);
    assert.ok(m.air >= 12, `the filter row stands clear of the bar's line at ${where}: ${m.air}`);
    assert.ok(Math.abs(m.checkRow - m.allRow) <= 1 && m.allRight, `"Update all" shares its line with the check button at ${where}`);
    if (width === 1000) {
      const ver = await p.page.locator(`.card[data-id="${products[0].id}"] .col.ver`);
      assert.equal(await ver.getAttribute('title'), (lang === 'ru' ? 'Установленная' : 'Installed') + ': v10.12.3-beta.4');
    }
    await p.page.screenshot({ path: artifact(`fixed-5-6-bar-and-filters-${lang}-${width}.png`) });
    await p.done();
  }
});
