// The delete-presets dialog with what the native side tells of each item: what a folder
// holds, and whether the items go to the Trash, the Recycle Bin or are deleted for good.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, artifact, seriousViolations } from './support.mjs';

const fixture = pageFixture();
const products = [product('x', { name: 'X', versions: ['1.0'], vst3: '1.0' })];

const FOLDER = '/home/a/.vst3/presets/Kavrel/x';
const FILE = '/home/a/.config/Kavrel/x.prefs';
const LINK = '/home/a/.config/Kavrel/X';
// A folder of 42 presets of which the native side names the first 40 (path order, so "10"
// before "2"), and a file and a link beside it.
const names = Array.from({ length: 40 }, (_, i) => `${i + 1}.vstpreset`).sort();
const items = (goes) => [
  { files: 42, goes: goes[0], kind: 'folder', names, path: FOLDER },
  { files: 0, goes: goes[1], kind: 'file', names: [], path: FILE },
  { files: 0, goes: goes[2], kind: 'link', names: [], path: LINK },
];

async function openDialog(answers, lang, width = 1000) {
  const p = await fixture.open({ lang, width, answers: { ...defaultAnswers(products), ...answers } });
  await p.page.waitForSelector('.card');
  await p.page.click('.card[data-id="x"] .expand');
  await p.page.waitForSelector('.panel .prefs:not(:text("…"))');
  await p.page.click('.panel [data-act="prefs"]');
  await p.page.waitForSelector('#modal:not([hidden])');
  return p;
}

const dialogState = (page) => page.evaluate(() => ({
  note: document.querySelector('#modal-body p').textContent,
  yes: document.getElementById('modal-yes').textContent,
  rows: Array.from(document.querySelectorAll('#modal-body .files > li')).map((li) => ({
    path: li.querySelector('.path').textContent,
    holds: li.querySelector('.holds summary, span.holds')?.textContent ?? null,
    marked: !!li.querySelector('.tag.gone'),
  })),
}));

test('the dialog says where the items go, and the notice where they went, in both languages', async () => {
  const trashNote = 'These items go to the Trash, from where you can restore them. The plug-in itself stays installed.';
  const rows = (marks) => [
    { path: LINK, holds: 'a link: only the link itself goes', marked: marks[2] },
    { path: FILE, holds: null, marked: marks[1] },
    { path: FOLDER, holds: 'folder · 42 files', marked: marks[0] },
  ];
  const cases = [
    {
      name: 'all to the Trash',
      goes: ['trash', 'trash', 'trash'], went: ['trash', 'trash', 'trash'],
      note: trashNote, yes: 'Move to Trash', marks: [false, false, false], toast: 'X: 3 items moved to the Trash',
    },
    {
      name: 'the Recycle Bin',
      goes: ['recycle_bin', 'recycle_bin', 'recycle_bin'], went: ['recycle_bin', 'recycle_bin', 'recycle_bin'],
      note: 'These items go to the Recycle Bin, from where you can restore them. The plug-in itself stays installed.',
      yes: 'Move to Recycle Bin', marks: [false, false, false], toast: 'X: 3 items moved to the Recycle Bin',
    },
    {
      // The folder lies where no trash takes it: it alone is marked, and the button says Delete.
      name: 'some deleted for good',
      goes: ['deleted', 'trash', 'trash'], went: ['deleted', 'trash', 'trash'],
      note: 'The items marked below cannot go to the Trash and are deleted for good; the others go to the Trash. The plug-in itself stays installed.',
      yes: 'Delete', marks: [true, false, false], toast: 'X: 2 items moved to the Trash, 1 deleted',
    },
    {
      name: 'no trash at all: the texts of plain deletion',
      goes: ['deleted', 'deleted', 'deleted'], went: ['deleted', 'deleted', 'deleted'],
      note: 'These files are deleted for good. The plug-in itself stays installed.',
      yes: 'Delete', marks: [false, false, false], toast: 'X: 3 items deleted',
    },
    {
      // The trash stopped taking items after the dialog was shown: the notice tells what happened.
      name: 'the Trash promised, one item deleted after all',
      goes: ['trash', 'trash', 'trash'], went: ['trash', 'deleted', 'trash'],
      note: trashNote, yes: 'Move to Trash', marks: [false, false, false], toast: 'X: 2 items moved to the Trash, 1 deleted',
    },
    {
      name: 'Russian',
      lang: 'ru',
      goes: ['trash', 'trash', 'trash'], went: ['trash', 'trash', 'trash'],
      note: 'Эти файлы будут перемещены в корзину, откуда их можно восстановить. Сам плагин останется установленным.',
      yes: 'В корзину', marks: [false, false, false], toast: 'X: в корзину перемещено 3 файла',
      holds: ['ссылка: удаляется только сама ссылка', null, 'папка · 42 файла'],
    },
    {
      name: 'Russian, some deleted',
      lang: 'ru',
      goes: ['trash', 'deleted', 'trash'], went: ['trash', 'deleted', 'trash'],
      note: 'Отмеченные ниже файлы нельзя переместить в корзину, они будут удалены навсегда; остальные будут перемещены в корзину. Сам плагин останется установленным.',
      yes: 'Удалить', marks: [false, true, false], toast: 'X: в корзину перемещено 2 файла, удалено 1',
      holds: ['ссылка: удаляется только сама ссылка', null, 'папка · 42 файла'],
    },
  ];
  for (const c of cases) {
    const listed = items(c.goes);
    const p = await openDialog({ prefs_files: listed, delete_prefs: { $hold: true } }, c.lang);
    const want = rows(c.marks);
    if (c.holds) c.holds.forEach((h, i) => { want[i].holds = h; });
    assert.deepEqual(await dialogState(p.page), { note: c.note, yes: c.yes, rows: want }, c.name);
    if (c.marks.some(Boolean)) await p.page.screenshot({ path: artifact(`presets-dialog-mixed-${c.lang || 'en'}.png`) });
    // The details are asked for when the dialog opens; the panel's count asks for the paths.
    assert.deepEqual(await p.calls('prefs_files'), [{ name: 'X', product: 'x' }, { details: true, name: 'X', product: 'x' }], c.name);
    // Deleting stays a danger: the focus starts on Cancel.
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'modal-no', c.name);
    await p.page.click('#modal-yes');
    assert.deepEqual(await p.waitCalls('delete_prefs'), [{ details: true, name: 'X', product: 'x' }], c.name);
    await p.settle('delete_prefs', listed.map((item, i) => ({ path: item.path, went: c.went[i] })));
    assert.deepEqual(await p.waitToast(/^X: /), { text: c.toast, bad: false }, c.name);
    await p.done();
  }
});

test('a folder opens onto its files in natural order, from the keyboard too', async () => {
  for (const lang of ['en', 'ru']) {
    for (const width of [560, 1280]) {
      const p = await openDialog({ prefs_files: items(['trash', 'trash', 'trash']) }, lang, width);
      const folder = p.page.locator('#modal-body .files > li', { hasText: FOLDER });
      assert.equal(await folder.locator('.names').isVisible(), false, 'closed at first');
      // Tab from Cancel (where the focus starts) goes round to the folder's summary.
      let guard = 0;
      while (!(await p.page.evaluate(() => document.activeElement.matches('#modal-body summary'))) && guard++ < 5) {
        await p.page.keyboard.press('Tab');
      }
      assert.equal(await p.page.evaluate(() => document.activeElement.closest('li').querySelector('.path').textContent), FOLDER);
      await p.page.keyboard.press('Enter');
      await folder.locator('.names').waitFor();
      const shown = await folder.locator('.names li').allTextContents();
      assert.deepEqual(shown.slice(0, 4), ['1.vstpreset', '2.vstpreset', '3.vstpreset', '4.vstpreset']);
      assert.equal(shown[9], '10.vstpreset');
      assert.equal(shown.length, 41);
      assert.equal(shown[40], lang === 'ru' ? 'и ещё 2' : 'and 2 more');
      assert.deepEqual(await seriousViolations(p.page), [], `${lang} ${width}`);
      await p.page.screenshot({ path: artifact(`presets-dialog-${lang}-${width}.png`) });
      await p.done();
    }
  }
});

test('an empty folder says so and opens onto nothing', async () => {
  const p = await openDialog({ prefs_files: [{ files: 0, goes: 'trash', kind: 'folder', names: [], path: FOLDER }] });
  assert.deepEqual((await dialogState(p.page)).rows, [{ path: FOLDER, holds: 'empty folder', marked: false }]);
  assert.equal(await p.page.locator('#modal-body details').count(), 0);
  await p.done();
});
