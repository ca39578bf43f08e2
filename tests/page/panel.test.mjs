// A card's panel: the versions with their labels and tags, installing a chosen version,
// what is on this computer, and counting and deleting presets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, SIGNED_IN, artifact } from './support.mjs';

const fixture = pageFixture();

async function openPanel(products, id, { answers, ...options } = {}) {
  const p = await fixture.open({ ...options, answers: { ...defaultAnswers(products), ...answers } });
  await p.page.waitForSelector('.card');
  await p.page.click(`.card[data-id="${id}"] .expand`);
  await p.page.waitForSelector(`.card[data-id="${id}"] .panel`);
  return p;
}

const entries = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.panel .releases > li')).map((li) => ({
  version: li.querySelector('.v').textContent,
  cls: li.className,
  tags: Array.from(li.querySelectorAll('.tag')).map((t) => t.textContent),
  button: li.querySelector('.mini').textContent,
  disabled: li.querySelector('.mini').disabled,
  tip: li.querySelector('.mini').getAttribute('title'),
})));

const here = (page) => page.evaluate(() => ({
  rows: Array.from(document.querySelectorAll('.panel .formats dt')).map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
  uninstall: document.querySelector('.panel [data-act="uninstall"]').disabled,
  prefs: document.querySelector('.panel [data-act="prefs"]').disabled,
}));

test('version entries: order, tags, classes and the row button for each case', async () => {
  const cases = [
    {
      name: 'installed 1.10.0 among 1.9.2, 1.10.1, 1.10.0',
      p: product('ten', { versions: ['1.9.2', '1.10.1', '1.10.0'], vst3: '1.10.0' }),
      want: [
        { version: '1.10.1', cls: 'newest', tags: ['newest'], button: 'Update', disabled: false, tip: null },
        { version: '1.10.0', cls: 'here', tags: ['installed'], button: 'Reinstall', disabled: false, tip: null },
        { version: '1.9.2', cls: '', tags: [], button: 'Roll back', disabled: false, tip: null },
      ],
      here: { rows: [['VST3', 'v1.10.0'], ['Presets & settings', 'none']], uninstall: false, prefs: true },
    },
    {
      name: 'nothing installed',
      p: product('none', { versions: ['2.0', '1.0'] }),
      want: [
        { version: '2.0', cls: 'newest', tags: ['newest'], button: 'Install', disabled: false, tip: null },
        { version: '1.0', cls: '', tags: [], button: 'Install', disabled: false, tip: null },
      ],
      here: { rows: [['VST3', '—'], ['Presets & settings', 'none']], uninstall: true, prefs: true },
    },
    {
      name: 'only development links',
      p: product('dev', { versions: ['2.0', '1.0'], vst3: 'dev' }),
      want: [
        { version: '2.0', cls: 'newest', tags: ['newest'], button: 'Install', disabled: true, tip: 'A development build is linked here' },
        { version: '1.0', cls: '', tags: [], button: 'Install', disabled: true, tip: 'A development build is linked here' },
      ],
      here: { rows: [['VST3', 'development build'], ['Presets & settings', 'none']], uninstall: true, prefs: true },
    },
    {
      name: 'installed 1.2, published 1.3.0, 1.2.0, 1.1.0',
      p: product('loose', { versions: ['1.2.0', '1.3.0', '1.1.0'], vst3: '1.2' }),
      want: [
        { version: '1.3.0', cls: 'newest', tags: ['newest'], button: 'Update', disabled: false, tip: null },
        { version: '1.2.0', cls: '', tags: [], button: 'Roll back', disabled: false, tip: null },
        { version: '1.1.0', cls: '', tags: [], button: 'Roll back', disabled: false, tip: null },
      ],
      here: { rows: [['VST3', 'v1.2'], ['Presets & settings', 'none']], uninstall: false, prefs: true },
    },
    {
      name: 'newest installed, equal versions keep the server order',
      p: product('equal', { history: [release('1.0', { notes: 'first' }), release('2.0'), release('1.0.0', { notes: 'second' })], vst3: '2.0' }),
      want: [
        { version: '2.0', cls: 'here', tags: ['newest', 'installed'], button: 'Reinstall', disabled: false, tip: null },
        { version: '1.0', cls: '', tags: [], button: 'Roll back', disabled: false, tip: null },
        { version: '1.0.0', cls: '', tags: [], button: 'Roll back', disabled: false, tip: null },
      ],
      here: { rows: [['VST3', 'v2.0'], ['Presets & settings', 'none']], uninstall: false, prefs: true },
    },
  ];
  // One page holds every case; opening a panel closes the one before.
  const p = await fixture.open({ answers: defaultAnswers(cases.map((c) => c.p)) });
  await p.page.waitForSelector('.card');
  for (const c of cases) {
    await p.page.click(`.card[data-id="${c.p.id}"] .expand`);
    await p.page.waitForSelector(`.card[data-id="${c.p.id}"] .panel .prefs:not(:text("…"))`);
    assert.deepEqual(await entries(p.page), c.want, c.name);
    assert.deepEqual(await here(p.page), c.here, c.name);
  }
  await p.done();
});

test('no releases: "Nothing published yet."; dates, notes and the AU row by platform', async () => {
  const history = [
    release('1.1', { created: 1772668800, notes: 'Line one\nLine two' }),
    release('1.0', { created: 0 }),
  ];
  const cases = [
    { platform: 'linux', au: false },
    { platform: 'windows', au: false },
    { platform: 'macos', au: true },
  ];
  for (const c of cases) {
    const products = [product('x', { history, au: '1.0', vst3: '1.1' }), product('empty', { versions: [] })];
    const p = await openPanel(products, 'x', { answers: { state: { ...SIGNED_IN, platform: c.platform } } });
    const dates = () => p.page.locator('.panel .releases > li').evaluateAll((lis) => lis.map((li) => (li.querySelector('.when') || {}).textContent || null));
    assert.deepEqual(await dates(), ['5 Mar 2026', null], c.platform);
    assert.equal(await p.page.locator('.panel .notes').count(), 1);
    assert.equal(await p.page.locator('.panel .notes').innerText(), 'Line one\nLine two');
    const terms = await p.page.locator('.panel .formats dt').allTextContents();
    assert.equal(terms.includes('AU'), c.au, c.platform);
    if (c.au) assert.deepEqual(terms.slice(0, 2), ['VST3', 'AU']);
    if (c.platform === 'linux') {
      await p.page.click('#lang');
      assert.deepEqual(await dates(), ['5 мар. 2026 г.', null]);
      await p.page.click('.card[data-id="empty"] .expand');
      assert.equal(await p.text('.panel .pane.versions p.quiet'), 'Пока ничего не выпущено.');
    }
    await p.done();
  }
});

test('every format of the page\'s list gets its row with its own version, and the card the oldest', async () => {
  const first = await fixture.open({ answers: defaultAnswers([]) });
  const formats = await first.page.evaluate(() => window.krlPage.FORMATS.map((f) => ({ key: f.key, label: f.label })));
  await first.done();
  assert.ok(formats.length >= 2, 'the list names the formats');
  const installed = {};
  formats.forEach((f, i) => { installed[f.key] = `1.${formats.length - i}.0`; });
  const x = { ...product('x', { versions: ['9.0.0'] }), installed };
  // On a system that shows every format (the AU row is hidden on Linux and Windows).
  const p = await openPanel([x], 'x', { answers: { state: { ...SIGNED_IN, platform: 'macos' } } });
  const rows = (await here(p.page)).rows;
  assert.deepEqual(rows.slice(0, formats.length), formats.map((f) => [f.label, 'v' + installed[f.key]]));
  // The card shows the oldest version any format holds, the last of the list's.
  assert.equal(await p.text('.card[data-id="x"] .col.ver'), 'v1.1.0');
  await p.done();
});

test('a row button installs exactly its release', async () => {
  const products = [product('x', { name: 'X', versions: ['1.10.1', '1.10.0', '1.9.2'], vst3: '1.10.0' })];
  const p = await openPanel(products, 'x', { answers: { install: { $hold: true } } });
  await p.page.click('.panel .mini[data-v="1.9.2"]');
  assert.deepEqual(await p.waitCalls('install'), [{ product: 'x', release: products[0].history[2] }]);
  // The panel stays open while the run is under way, its buttons disabled.
  assert.deepEqual(await p.page.locator('.panel button').evaluateAll((bs) => bs.map((b) => [b.dataset.act, b.disabled])),
    [['release', true], ['release', true], ['release', true], ['uninstall', true], ['prefs', true], ['keep', true], ['skip', true]]);
  await p.done();
});

test('the presets count: "…" at first, then the number; deleting asks with the list', async () => {
  const files = ['/home/a/.config/Kavrel/x.prefs', '/home/a/.vst3/presets/Kavrel/X/Warm.vstpreset', '/home/a/.config/Kavrel/X'];
  const products = [product('x', { name: 'X', versions: ['1.0'], vst3: '1.0' })];
  const p = await openPanel(products, 'x', { answers: { prefs_files: { $hold: true }, delete_prefs: { $hold: true } } });
  assert.equal(await p.text('.panel .prefs'), '…');
  assert.equal(await p.page.locator('.panel [data-act="prefs"]').isDisabled(), false);
  assert.deepEqual(await p.calls('prefs_files'), [{ name: 'X', product: 'x' }]);
  await p.settle('prefs_files', files);
  await p.page.waitForSelector('.panel .prefs:text("3 items")');

  await p.page.click('.panel [data-act="prefs"]');
  await p.waitCalls('prefs_files', 2);
  await p.settle('prefs_files', files);
  await p.page.waitForSelector('#modal:not([hidden])');
  assert.equal(await p.text('#modal-title'), "Delete X's presets and preferences?");
  assert.equal(await p.text('#modal-body p'), 'These files are deleted for good. The plug-in itself stays installed.');
  // In natural order, as a file manager lists them.
  assert.deepEqual(await p.page.locator('#modal-body .files li').allTextContents(), [files[2], files[0], files[1]]);
  assert.equal(await p.text('#modal-yes'), 'Delete');
  await p.page.click('#modal-no');
  assert.deepEqual(await p.calls('delete_prefs'), []);

  await p.page.click('.panel [data-act="prefs"]');
  await p.waitCalls('prefs_files', 3);
  await p.settle('prefs_files', files);
  await p.page.click('#modal-yes');
  await p.waitCalls('delete_prefs');
  await p.settle('delete_prefs', files.slice(0, 2));
  assert.deepEqual(await p.waitToast(/deleted/), { text: 'X: 2 items deleted', bad: false });
  await p.waitCalls('prefs_files', 4);
  await p.settle('prefs_files', files.slice(2));
  await p.page.waitForSelector('.panel .prefs:text("1 item")');
  await p.done();
});

test('presets: none, a failed count, an empty listing and a failed deletion', async () => {
  const products = [product('x', { name: 'X', versions: ['1.0'], vst3: '1.0' })];

  const failed = await openPanel(products, 'x', { answers: { prefs_files: { $reject: 'worker crashed' } } });
  await failed.page.waitForSelector('.panel .prefs:text("none")');
  assert.equal(await failed.page.locator('.panel [data-act="prefs"]').isDisabled(), true);
  await failed.done();

  const empty = await openPanel(products, 'x', { answers: { prefs_files: { $hold: true } } });
  await empty.page.click('.panel [data-act="prefs"]');
  await empty.waitCalls('prefs_files', 2);
  await empty.settle('prefs_files', []);
  await empty.settle('prefs_files', []);
  assert.deepEqual(await empty.waitToast(/X/), { text: 'X: no presets or preferences on this computer', bad: false });
  assert.equal(await empty.page.locator('#modal').isVisible(), false);
  await empty.done();

  const files = ['/a', '/b', '/c'];
  const broken = await openPanel(products, 'x', {
    lang: 'ru',
    answers: { prefs_files: files, delete_prefs: { $reject: 'cannot delete /b: Device or resource busy (os error 16)' } },
  });
  await broken.page.waitForSelector('.panel .prefs:text("3 файла")');
  await broken.page.click('.panel [data-act="prefs"]');
  await broken.page.waitForSelector('#modal:not([hidden])');
  assert.equal(await broken.text('#modal-title'), 'Удалить пресеты и настройки X?');
  await broken.page.click('#modal-yes');
  assert.deepEqual(await broken.waitToast(/X/), { text: 'X: не удалось удалить /b: Device or resource busy (os error 16)', bad: true });
  await broken.waitCalls('prefs_files', 3);
  await broken.done();
});

test('the open panel survives redraws, hides while its card is filtered out, and many versions scroll', async () => {
  const versions = Array.from({ length: 14 }, (_, i) => `1.${14 - i}.0`);
  const products = [product('x', { versions, vst3: '1.1.0' }), product('y', { versions: ['1.0'] })];
  const p = await openPanel(products, 'x');
  const box = await p.page.locator('.panel .releases').evaluate((ol) => [ol.clientHeight, ol.scrollHeight]);
  assert.ok(box[0] <= 236 && box[1] > box[0], `scrolls inside the pane: ${box}`);
  await p.page.click('#check-now');
  await p.waitCalls('products', 2);
  await p.page.waitForFunction(() => !document.getElementById('check-now').classList.contains('turning'));
  assert.equal(await p.page.locator('.card[data-id="x"].open .panel').count(), 1);
  await p.page.click('[data-f="missing"]');
  assert.equal(await p.page.locator('.panel').count(), 0);
  await p.page.click('[data-f="all"]');
  assert.equal(await p.page.locator('.card[data-id="x"].open .panel').count(), 1);
  await p.done();
});

// Where the open card stands in the scrolling main area once any smooth scroll has come to rest.
async function restingCard(page, id) {
  let last = null;
  for (let i = 0; i < 60; i++) {
    await page.waitForTimeout(50);
    const now = await page.evaluate((pid) => {
      const main = document.querySelector('main').getBoundingClientRect();
      const card = document.querySelector(`.card[data-id="${pid}"]`).getBoundingClientRect();
      return { top: Math.round(card.top - main.top), bottom: Math.round(card.bottom - main.bottom), height: Math.round(card.height), room: Math.round(main.height) };
    }, id);
    if (last && JSON.stringify(now) === JSON.stringify(last)) return now;
    last = now;
  }
  return last;
}

test('opening a panel brings its card into view: whole when it fits, else its top', async () => {
  const versions = Array.from({ length: 6 }, (_, i) => release(`2.${6 - i}.0`, { notes: 'Line one\nLine two' }));
  const products = Array.from({ length: 40 }, (_, i) => product(`p${i}`, { name: `Plug-in ${i}`, history: versions, vst3: '2.1.0' }));
  const p = await fixture.open({ answers: defaultAnswers(products), width: 1000, height: 700 });
  await p.page.waitForSelector('.cards > [data-id="p39"]');
  // A card far down the list whose bottom edge peeks out of the window.
  await p.page.evaluate(() => {
    const main = document.querySelector('main');
    const card = document.querySelector('.cards > [data-id="p30"]');
    main.scrollTop += card.getBoundingClientRect().top - main.getBoundingClientRect().bottom + 60;
  });
  await p.page.waitForTimeout(100);
  await p.page.click('.card[data-id="p30"] .name');
  const fits = await restingCard(p.page, 'p30');
  assert.ok(fits.height > 300 && fits.height < fits.room, `the open card fits: ${JSON.stringify(fits)}`);
  assert.ok(fits.top >= 0 && fits.bottom <= 0 && fits.bottom >= -2, `the open card ends at the window's edge: ${JSON.stringify(fits)}`);
  await p.page.screenshot({ path: artifact('fixed-1-panel-in-view.png') });

  // In a window too low for the card and its panel, its top stays in view.
  await p.page.click('.card[data-id="p30"] .expand');
  await p.page.setViewportSize({ width: 1000, height: 420 });
  await p.page.evaluate(() => {
    const main = document.querySelector('main');
    const card = document.querySelector('.card[data-id="p34"]');
    main.scrollTop += card.getBoundingClientRect().top - main.getBoundingClientRect().bottom + 40;
  });
  await p.page.waitForTimeout(100);
  await p.page.keyboard.press('Tab');
  await p.page.focus('.card[data-id="p34"] .expand');
  await p.page.keyboard.press('Enter');
  const tall = await restingCard(p.page, 'p34');
  assert.ok(tall.height > tall.room, `the open card is taller than the window: ${JSON.stringify(tall)}`);
  assert.ok(Math.abs(tall.top) <= 1, `its top is at the window's top: ${JSON.stringify(tall)}`);
  await p.page.screenshot({ path: artifact('fixed-1-panel-top-in-view.png') });
  await p.done();
});
