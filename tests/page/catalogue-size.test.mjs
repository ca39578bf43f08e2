// A large catalogue: 300 products with long names, descriptions and versions, in both
// languages, at 560, 700, 900 and 1400 px: nothing overlaps, nothing sticks out of its card or
// the window, and whatever is cut short has a tooltip with the whole text. Screenshots are
// kept in tests/page/artifacts/ to be looked at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, SIGNED_IN, artifact } from './support.mjs';

const fixture = pageFixture();

const CATEGORIES = ['Equalizers', 'Dynamics', 'Saturation & Bass', 'Stereo', 'Delay', 'Drums', 'Vocal', 'Guitar', 'Mastering Chains and Other Very Long Category Names'];
const NAMES = ['Prism EQ', 'Multiband Harmonic Saturation Processor with Tape Emulation', 'Vise', 'Überlangerpluginnamemitkeinemeinzigenleerzeichen', 'Tilt Mk II Limited Anniversary Edition'];

function catalogue() {
  return Array.from({ length: 300 }, (_, i) => {
    const long = i % 3 === 0;
    const top = long ? `10.12.${i}-beta.4+build.2026121${i % 10}` : `2.${i % 10}.0`;
    const older = long ? `10.11.${i}-rc.12` : `1.${i % 10}.0`;
    const history = [release(top, { size: 250000000 + i, notes: 'A long note about what changed in this release, which goes on for a while\nSecond line' }), release(older)];
    const installed = [{}, { vst3: older }, { vst3: top }, { vst3: 'dev' }, { vst3: top + '-local-build-with-a-long-suffix' }][i % 5];
    return product(`p${i}`, {
      name: NAMES[i % NAMES.length] + (i % 7 === 0 ? ' ' + i : ''),
      category: CATEGORIES[i % CATEGORIES.length],
      description: i % 2 ? 'Eight-band parametric equalizer with a live analyser' : 'A description that the Russian table does not know and that runs on long enough to wrap twice in a narrow window',
      history,
      ...installed,
    });
  });
}

// Checks what the window shows now: no two columns of a card overlap, nothing leaves its card
// or the window, and every element cut short (its text wider than its box) has a tooltip on
// itself or around it. Gives the faults found, as text.
const faults = (page) => page.evaluate(() => {
  const found = [];
  const inView = (r) => r.bottom > 0 && r.top < window.innerHeight && r.width > 0 && r.height > 0;
  const name = (n) => (n.closest('.card') ? n.closest('.card').dataset.id + ' ' : '') + n.tagName.toLowerCase() + '.' + String(n.className.baseVal ?? n.className).replace(/ /g, '.');
  for (const card of document.querySelectorAll('.card')) {
    const box = card.getBoundingClientRect();
    if (!inView(box)) continue;
    const cols = Array.from(card.children).filter((c) => !c.classList.contains('panel') && getComputedStyle(c).display !== 'none');
    cols.forEach((a, i) => {
      const ra = a.getBoundingClientRect();
      if (ra.left < box.left - 0.5 || ra.right > box.right + 0.5) found.push('outside its card: ' + name(a));
      for (const b of cols.slice(i + 1)) {
        const rb = b.getBoundingClientRect();
        if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 && rb.top < ra.bottom - 0.5) found.push('overlap: ' + name(a) + ' / ' + name(b));
      }
    });
    for (const n of card.querySelectorAll('.panel *')) {
      const r = n.getBoundingClientRect();
      if (r.width && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) found.push('outside its card: ' + name(n));
    }
  }
  for (const n of document.querySelectorAll('body *')) {
    if (n.closest('[hidden], script, svg')) continue;
    const r = n.getBoundingClientRect();
    if (!inView(r)) continue;
    // What an ancestor clips is not seen past the window.
    let right = r.right;
    for (let a = n.parentElement; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflowX !== 'visible') right = Math.min(right, a.getBoundingClientRect().right);
    }
    if (right > window.innerWidth + 0.5) found.push('past the window: ' + name(n));
    const style = getComputedStyle(n);
    const clips = style.overflowX === 'hidden' || style.overflowX === 'clip' || style.textOverflow === 'ellipsis';
    if (clips && n.scrollWidth > n.clientWidth + 1 && n.textContent.trim() && !n.closest('[title]')) found.push('cut without a tooltip: ' + name(n) + ' "' + n.textContent.slice(0, 40) + '"');
  }
  return [...new Set(found)];
});

for (const lang of ['en', 'ru']) {
  test(`300 products with long texts, ${lang}, at 560, 700, 900 and 1400 px`, async () => {
    const answers = {
      ...defaultAnswers(catalogue()),
      state: { ...SIGNED_IN, email: 'ann.with.a.rather.long.address@studio-example-of-some-length.com', computer: 'studio-workstation-with-a-long-host-name-7', server: 'http://127.0.0.1:8080' },
      app_update: { created: 1765152000, notes: 'A much faster check of the whole catalogue and presets of every plug-in in one place\nSecond line', platform: 'linux', sha256: 'a'.repeat(64), signature: '', size: 1, url: 'https://x/y', version: '10.12.3-beta.4' },
      prefs_files: Array.from({ length: 12 }, (_, i) => `/home/ann/.vst3/presets/Kavrel/p3/A preset with a long name ${i}.vstpreset`),
      install: { $hold: true },
    };
    const p = await fixture.open({ answers, width: 1400, height: 820, lang });
    await p.page.waitForSelector('#app-update:not([hidden])');
    await p.page.waitForFunction(() => document.querySelectorAll('.cards > [data-id]').length === 300);
    // A card far from the view is a stand-in until it is scrolled to.
    const reach = async (id) => {
      await p.page.evaluate((pid) => document.querySelector(`.cards > [data-id="${pid}"]`).scrollIntoView({ block: 'center' }), id);
      await p.page.waitForSelector(`.card[data-id="${id}"]`);
    };
    await reach('p1');
    await p.page.click('.card[data-id="p1"] .pill');
    await p.waitCalls('install');
    await p.emit('install-progress', { product: 'p1', done: 1, total: 3 });
    for (const width of [1400, 900, 700, 560]) {
      await p.page.setViewportSize({ width, height: 820 });
      await p.page.evaluate(() => { document.querySelector('main').scrollTop = 0; });
      await p.page.waitForTimeout(150);
      assert.deepEqual(await faults(p.page), [], `top of the list at ${width} px`);
      assert.equal(await p.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await p.page.screenshot({ path: artifact(`large-${lang}-${width}.png`) });

      // Further down, with a long-named product's panel open.
      const id = 'p3';
      if (!(await p.page.locator(`.card[data-id="${id}"].open`).count())) {
        await reach(id);
        await p.page.click(`.card[data-id="${id}"] .expand`);
      }
      await p.page.waitForSelector(`.card[data-id="${id}"] .panel .prefs:text-matches("\\\\d")`);
      await p.page.waitForTimeout(450);
      await p.page.evaluate((pid) => document.querySelector(`.card[data-id="${pid}"]`).scrollIntoView({ block: 'start' }), id);
      await p.page.waitForTimeout(100);
      assert.deepEqual(await faults(p.page), [], `open panel at ${width} px`);
      await p.page.screenshot({ path: artifact(`large-${lang}-${width}-panel.png`) });
      await p.page.evaluate(() => { const m = document.querySelector('main'); m.scrollTop = m.scrollHeight * 0.6; });
      await p.page.waitForTimeout(150);
      assert.deepEqual(await faults(p.page), [], `middle of the list at ${width} px`);
      await p.page.evaluate(() => { const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; });
      await p.page.waitForTimeout(150);
      assert.deepEqual(await faults(p.page), [], `end of the list at ${width} px`);
    }
    await p.done();
  });
}
