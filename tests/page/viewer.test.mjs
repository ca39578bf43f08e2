// The picture viewer: pictures found by loading them, paging by arrows, keys and clicks,
// the fallback to the thumbnail, and pictures that arrive while another is shown.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { pageFixture, defaultAnswers, product, scratchDir, artifact } from './support.mjs';

const fixture = pageFixture();
afterEach(() => {
  fixture.server.state.overlay = null;
  fixture.server.state.delay.clear();
});

// Real JPEG files in a folder served over the page's own files.
function pictures(names) {
  const dir = scratchDir();
  const colours = ['#d9a441', '#6fd58c', '#e5675d', '#8d98a4', '#23282f', '#e8c06a', '#333b45', '#181b20'];
  names.forEach((name, i) => {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    execFileSync('convert', ['-size', '64x40', 'xc:' + colours[i % colours.length], file]);
  });
  fixture.server.state.overlay = dir;
}

async function openViewer(name = 'Vise') {
  const p = await fixture.open({ answers: defaultAnswers([product('v', { name })]) });
  await p.page.waitForSelector('.card');
  await p.page.hover('.card .frame');
  await p.page.click('.card .zoom');
  await p.page.waitForSelector('.shot');
  return p;
}

const view = (page) => page.evaluate(() => {
  const shot = document.querySelector('.shot');
  if (!shot) return null;
  return {
    src: shot.querySelector('img').getAttribute('src'),
    caption: shot.querySelector('figcaption').textContent,
    arrows: [shot.querySelector('.prev').hidden, shot.querySelector('.next').hidden].map((h) => !h),
  };
});

const waitCaption = (page, text) => page.waitForFunction((t) => {
  const c = document.querySelector('.shot figcaption');
  return c && c.textContent === t;
}, text);

test('one picture: no arrows, the name alone, keys do nothing, a click on it closes', async () => {
  pictures(['shots/v.jpg']);
  const p = await openViewer();
  await p.page.waitForFunction(() => document.querySelector('.shot img').complete);
  await p.page.waitForTimeout(200);
  assert.deepEqual(await view(p.page), { src: 'shots/v.jpg', caption: 'Vise', arrows: [false, false] });
  await p.page.keyboard.press('ArrowRight');
  await p.page.keyboard.press('ArrowLeft');
  assert.deepEqual(await view(p.page), { src: 'shots/v.jpg', caption: 'Vise', arrows: [false, false] });
  await p.page.click('.shot img');
  assert.equal(await view(p.page), null);
  await p.done();
});

test('pictures 1, 3 and 5 page round by keys, arrows and clicks; a click beside them closes', async () => {
  pictures(['shots/v.jpg', 'shots/v-3.jpg', 'shots/v-5.jpg']);
  const p = await openViewer();
  await waitCaption(p.page, 'Vise · 1 / 3');
  const steps = [
    [() => p.page.keyboard.press('ArrowRight'), 'shots/v-3.jpg', 'Vise · 2 / 3'],
    [() => p.page.click('.shot img'), 'shots/v-5.jpg', 'Vise · 3 / 3'],
    [() => p.page.click('.shot .next'), 'shots/v.jpg', 'Vise · 1 / 3'],
    [() => p.page.keyboard.press('ArrowLeft'), 'shots/v-5.jpg', 'Vise · 3 / 3'],
    [() => p.page.click('.shot .prev'), 'shots/v-3.jpg', 'Vise · 2 / 3'],
  ];
  for (const [action, src, caption] of steps) {
    await action();
    assert.deepEqual(await view(p.page), { src, caption, arrows: [true, true] });
  }
  await p.page.mouse.click(5, 5);
  assert.equal(await view(p.page), null);

  await p.page.click('.card .zoom');
  await waitCaption(p.page, 'Vise · 1 / 3');
  await p.page.keyboard.press('Escape');
  assert.equal(await view(p.page), null);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('.shot').length), 0);
  await p.done();
});

test('no large picture: the thumbnail once; when that fails too, the caption alone', async () => {
  pictures(['thumbs/v.jpg']);
  const p = await openViewer();
  await p.page.waitForFunction(() => document.querySelector('.shot img').getAttribute('src') === 'thumbs/v.jpg');
  await p.page.waitForFunction(() => document.querySelector('.shot img').naturalWidth === 64);
  await p.page.keyboard.press('Escape');

  fixture.server.state.overlay = null;
  await p.page.click('.card .zoom');
  await p.page.waitForFunction(() => document.querySelector('.shot img').getAttribute('src') === 'thumbs/v.jpg');
  await p.page.waitForTimeout(300);
  assert.deepEqual(await view(p.page), { src: 'thumbs/v.jpg', caption: 'Vise', arrows: [false, false] });
  await p.done();
});

test('a picture found while another is shown keeps that one in view and raises the count', async () => {
  pictures(['shots/v.jpg', 'shots/v-2.jpg', 'shots/v-3.jpg']);
  fixture.server.state.delay.set('shots/v-2.jpg', 1200);
  const p = await openViewer();
  await waitCaption(p.page, 'Vise · 1 / 2');
  await p.page.keyboard.press('ArrowRight');
  assert.deepEqual(await view(p.page), { src: 'shots/v-3.jpg', caption: 'Vise · 2 / 2', arrows: [true, true] });
  await waitCaption(p.page, 'Vise · 3 / 3');
  assert.equal((await view(p.page)).src, 'shots/v-3.jpg');
  await p.page.keyboard.press('ArrowLeft');
  assert.deepEqual(await view(p.page), { src: 'shots/v-2.jpg', caption: 'Vise · 2 / 3', arrows: [true, true] });
  await p.done();
});

test('from the keyboard the viewer opens once, holds the focus and gives it back on close', async () => {
  pictures(['shots/v.jpg', 'shots/v-2.jpg']);
  const p = await fixture.open({ answers: defaultAnswers([product('v', { name: 'Vise' })]) });
  await p.page.waitForSelector('.card');
  await p.page.focus('.card .zoom');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('.shot');
  await waitCaption(p.page, 'Vise · 1 / 2');
  const active = () => p.page.evaluate(() => {
    const a = document.activeElement;
    return a.classList.contains('shot') ? 'viewer' : a.closest('.shot') ? a.className : a.dataset.act || a.id || a.tagName;
  });
  assert.equal(await active(), 'viewer');
  assert.equal(await p.page.getByRole('dialog', { name: 'Vise' }).count(), 1);
  await p.page.keyboard.press('Enter');
  assert.equal(await p.page.locator('.shot').count(), 1, 'a second Enter opens no second viewer');
  const walk = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab']) {
    await p.page.keyboard.press(key);
    walk.push(await active());
  }
  assert.deepEqual(walk, ['nav prev', 'nav next', 'nav prev', 'nav next']);
  await p.page.keyboard.press('Enter');
  assert.equal((await view(p.page)).caption, 'Vise · 2 / 2');
  await p.page.screenshot({ path: artifact('fixed-4-viewer-holds-focus.png') });
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('.shot').count(), 0);
  assert.equal(await active(), 'zoom');
  assert.equal(await p.page.evaluate(() => document.querySelector('main').inert), false);
  await p.done();
});
