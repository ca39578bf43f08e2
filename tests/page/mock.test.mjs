// The page in a plain browser: mock.js serves the development server's sample catalogue,
// the shipped pictures exist for every product, and inside the window mock.js stays out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageFixture, defaultAnswers, ROOT } from './support.mjs';

const catalogue = JSON.parse(fs.readFileSync(path.join(ROOT, 'devserver/catalogue.json'), 'utf8'));

const fixture = pageFixture();

test('mock.js serves the sample catalogue of the development server', async () => {
  const p = await fixture.open({ bridge: false });
  const { state, answer } = await p.page.evaluate(async () => ({
    state: await window.krlMock.invoke('state', {}),
    answer: await window.krlMock.invoke('products', {}),
  }));
  const served = answer.products;
  assert.deepEqual(served.map((x) => x.id), catalogue.products.map((x) => x.id));
  for (const [i, item] of catalogue.products.entries()) {
    const got = served[i];
    assert.deepEqual([got.name, got.category, got.description], [item.name, item.category, item.description], item.id);
    const releases = item.releases.filter((r) => r.platforms.includes(state.platform));
    assert.deepEqual(got.history.map((r) => [r.version, r.notes, r.created, r.platform]),
      releases.map((r) => [r.version, r.notes, r.created, state.platform]), item.id);
    assert.deepEqual(got.latest, got.history[0] || null, item.id);
    for (const r of got.history) assert.ok(r.size > 0 && /^[0-9a-f]{64}$/.test(r.sha256), item.id + ' ' + r.version);
  }
  // What the sample shows off: every section, an update pending, a development link, a product to come.
  const sections = new Set(served.map((x) => x.category));
  for (const s of ['Equalizers', 'Dynamics', 'Saturation & Bass', 'Stereo', 'Delay', 'Drums', 'Vocal']) assert.ok(sections.has(s), s);
  const vst3 = served.map((x) => x.installed.vst3);
  assert.ok(vst3.includes('dev'));
  assert.ok(served.some((x) => x.latest === null));
  assert.ok(served.some((x) => x.installed.vst3 && x.installed.vst3 !== 'dev' && x.latest && x.latest.version !== x.installed.vst3));
  const manager = await p.page.evaluate(() => window.krlMock.invoke('app_update', {}));
  assert.equal(manager.version, catalogue.app[0].version);
  assert.equal(manager.notes, catalogue.app[0].notes);
  await p.done();
});

test('in a plain browser the page shows the catalogue with its pictures', async () => {
  const p = await fixture.open({ bridge: false });
  await p.page.waitForSelector('.card');
  await p.page.waitForFunction(() => Array.from(document.querySelectorAll('.thumb')).every((i) => i.complete));
  const thumbs = await p.page.locator('.card').evaluateAll((cards) => cards.map((c) => [c.dataset.id, c.querySelector('.thumb').naturalWidth]));
  assert.deepEqual(thumbs.map(([id]) => id).sort(), catalogue.products.map((x) => x.id).sort());
  for (const [id, width] of thumbs) assert.equal(width, 360, 'thumbnail of ' + id);
  const shots = await p.page.evaluate((ids) => Promise.all(ids.map((id) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve([id, img.naturalWidth]);
    img.onerror = () => resolve([id, 0]);
    img.src = 'shots/' + encodeURIComponent(id) + '.jpg';
  }))), catalogue.products.map((x) => x.id));
  for (const [id, width] of shots) assert.ok(width > 360, 'large picture of ' + id);
  assert.equal(await p.page.locator('#app-update').isVisible(), true);
  assert.equal(await p.text('.card[data-id="halo-verb"] .pill'), 'Coming soon');
  await p.done();
});

test('"?signin" starts signed out; the stand-in sends codes slowly, signs in and installs', async () => {
  const p = await fixture.open({ bridge: false, query: '?signin' });
  await p.page.waitForSelector('#signin:not([hidden])');
  await p.page.fill('#email', 'ann@example.com');
  await p.page.click('#email-form button[type="submit"]');
  assert.equal(await p.text('#email-form button[type="submit"]'), 'Sending…');
  await p.page.waitForSelector('#code-form:not([hidden])');
  assert.equal(await p.page.evaluate(() => window.krlMock.codesSent), 1);
  await p.page.fill('#code', '123456');
  await p.page.click('#code-form button[type="submit"]');
  await p.page.waitForSelector('.card');
  assert.equal(await p.text('#account-email'), 'ann@example.com');
  await p.page.click('.card[data-id="tilt-eq"] .pill');
  assert.match((await p.waitToast(/Tilt/)).text, /^Tilt: VST3 1\.2\.0, AU 1\.2\.0\. Restart/);
  const after = await p.page.evaluate(async () => (await window.krlMock.invoke('products', {})).products.find((x) => x.id === 'tilt-eq').installed);
  assert.deepEqual(after, { au: '1.2.0', vst3: '1.2.0' });
  const pending = await p.page.evaluate(() => Promise.race([
    window.krlMock.invoke('self_update', {}).then(() => 'answered'),
    new Promise((resolve) => setTimeout(() => resolve('pending'), 300)),
  ]));
  assert.equal(pending, 'pending');
  assert.equal(await p.page.evaluate(() => window.krlMock.invoke('no_such_command', {})), null);
  await p.done();
});

test('mock.js plays the close button: the page answers through answer_close as in the window', async () => {
  const p = await fixture.open({ bridge: false });
  await p.page.waitForSelector('.card');
  const answers = await p.page.evaluate(async () => {
    window.krlMock.requestClose();
    await new Promise((resolve) => setTimeout(resolve, 50));
    return window.krlMock.closeAnswers;
  });
  assert.deepEqual(answers, ['close'], 'nothing runs: the window may close at once');
  await p.done();
});

test('inside the window mock.js defines nothing', async () => {
  const p = await fixture.open({ answers: defaultAnswers([]) });
  await p.waitCalls('products');
  assert.equal(await p.page.evaluate(() => typeof window.krlMock), 'undefined');
  await p.done();
});
