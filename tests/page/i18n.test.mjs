// Texts and languages: the text function with placeholders and plurals, the message table and
// the ordered pattern list, the stored choice, and what a language switch redraws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageFixture, defaultAnswers, product, ROOT } from './support.mjs';

const fixture = pageFixture();

// Each case is [lang, function name, ...arguments]; all run in the page in one call.
const inPage = (page, cases) => page.evaluate((list) => list.map(([lang, fn, ...args]) => {
  window.krlI18n.lang = lang;
  return window.krlI18n[fn](...args);
}), cases);

test('the text function fills placeholders and plural groups in both languages', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(), state: { $hold: true } } });
  const cases = [
    ['en', '{n} {n|item|items}', { n: 1 }, '1 item'],
    ['en', '{n} {n|item|items}', { n: 0 }, '0 items'],
    ['en', '{n} {n|item|items}', { n: 2 }, '2 items'],
    ['en', 'Installed#filter', undefined, 'Installed'],
    ['ru', 'Installed#filter', undefined, 'Установленные'],
    ['en', 'Version {v}', {}, 'Version {v}'],
    ['en', 'Version {v}', { v: '1.0' }, 'Version 1.0'],
    ['en', '{name}: {notes}. Restart your DAW or rescan the plug-ins.', { name: 'A {notes}', notes: 'VST3 1.0' },
      'A {notes}: VST3 1.0. Restart your DAW or rescan the plug-ins.'],
    ['ru', 'Version {v}', { v: '2.0' }, 'Версия 2.0'],
    ['ru', 'Unknown key#x', undefined, 'Unknown key'],
    ['ru', '{name}: {n} {n|item|items} deleted', { name: 'Vise', n: 3 }, 'Vise: удалено 3 файла'],
  ];
  for (const n of [1, 3, 5, 11, 21, 22, 112, 12, 0]) {
    const form = { 1: 'файл', 3: 'файла', 5: 'файлов', 11: 'файлов', 21: 'файл', 22: 'файла', 112: 'файлов', 12: 'файлов', 0: 'файлов' }[n];
    cases.push(['ru', '{n} {n|item|items}', { n }, `${n} ${form}`]);
  }
  cases.push(['ru', '{n} {n|item|items}', { n: 'many' }, 'many файлов']);
  const got = await inPage(p.page, cases.map(([lang, key, values]) => [lang, 't', key, values]));
  cases.forEach(([lang, key, values, want], i) => assert.equal(got[i], want, `${lang} ${key} ${JSON.stringify(values)}`));
  await p.done();
});

test('messages: exact table, then the patterns in order, English untouched', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(), state: { $hold: true } } });
  const reason = 'Access is denied. (os error 5)';
  const held = ' (administrator rights not given, or a DAW holds the plug-in: close it and try again)';
  const cases = [
    ['wrong code', 'неверный код'],
    ['the session has ended: sign in again', 'сессия закончилась: войдите снова'],
    ['Linux did not let the update run (administrator rights not given)', 'Linux не дал запустить обновление (права администратора не даны)'],
    ['server error 502', 'ошибка сервера 502'],
    ['server error 50x', 'server error 50x'],
    ['cannot reach the licence server (timed out)', 'нет связи с сервером лицензий (timed out)'],
    ['download failed (HTTP 404)', 'загрузка не удалась (HTTP 404)'],
    ['the download has no VST3 plug-in', 'в загрузке нет плагина VST3'],
    [`cannot remove C:\\VST3\\Kavrel Audio\\vise.vst3: ${reason}`, `не удалось удалить C:\\VST3\\Kavrel Audio\\vise.vst3: ${reason}`],
    ['cannot delete /home/a/x.prefs: No such file: or folder', 'не удалось удалить /home/a/x.prefs: No such file: or folder'],
    ['cannot replace /usr/local/lib/vst3/Kavrel Audio/vise.vst3', 'не удалось заменить /usr/local/lib/vst3/Kavrel Audio/vise.vst3'],
    ['cannot install a:b', 'не удалось установить a:b'],
    ['cannot move x', 'cannot move x'],
    ['AU: a development link, left alone', 'AU: ссылка на сборку для разработки, не тронута'],
    ['VST3 removed', 'VST3 удалён'],
    ['CLAP removed', 'CLAP removed'],
    ['cannot copy the new version next to /opt/x: y', 'не удалось положить новую версию рядом с /opt/x: y'],
    [`Windows did not let the plug-in into C:\\VST3${held}`,
      'Windows не пустила плагин в C:\\VST3 (права администратора не даны, или плагин занят DAW: закройте её и попробуйте ещё раз)'],
    [`Linux did not let the plug-in into /usr/local/lib/vst3/Kavrel Audio${held}`,
      'Linux не пустил плагин в /usr/local/lib/vst3/Kavrel Audio (права администратора не даны, или плагин занят DAW: закройте её и попробуйте ещё раз)'],
    ['cannot write /home/a/.config/Kavrel/Plugins Manager/session.json: Is a directory (os error 21)',
      'не удалось записать /home/a/.config/Kavrel/Plugins Manager/session.json: Is a directory (os error 21)'],
    ['cannot create the folder /home/a/.config/Kavrel: File exists (os error 17)',
      'не удалось создать папку /home/a/.config/Kavrel: File exists (os error 17)'],
    ['no way to ask for administrator rights was found (pkexec is not installed): /usr/local/lib/vst3/Kavrel Audio stays as it is',
      'не найден способ запросить права администратора (pkexec is not installed): /usr/local/lib/vst3/Kavrel Audio остаётся как есть'],
    ['another account holds /tmp/kavrel-plugins-manager-user-1000 (remove it as administrator, or restart the computer, and try again)',
      'папку /tmp/kavrel-plugins-manager-user-1000 заняла другая учётная запись (удалите её от имени администратора или перезагрузите компьютер и попробуйте ещё раз)'],
    ['$& $1 weird', '$& $1 weird'],
    ['cannot remove $1 $&: $`', 'не удалось удалить $1 $&: $`'],
  ];
  const ru = await inPage(p.page, cases.map(([english]) => ['ru', 'message', english]));
  const en = await inPage(p.page, cases.map(([english]) => ['en', 'message', english]));
  cases.forEach(([english, russian], i) => {
    assert.equal(ru[i], russian, english);
    assert.equal(en[i], english, 'English keeps ' + english);
  });
  assert.deepEqual(await inPage(p.page, [['ru', 'message', null], ['ru', 'message', undefined]]), ['', '']);
  await p.done();
});

test('every description of the sample catalogue has a Russian text', async () => {
  const catalogue = JSON.parse(fs.readFileSync(path.join(ROOT, 'devserver/catalogue.json'), 'utf8'));
  const p = await fixture.open({ answers: { ...defaultAnswers(), state: { $hold: true } } });
  const keys = await p.page.evaluate(() => window.krlI18n.keys);
  for (const item of catalogue.products) {
    assert.ok(keys.includes(item.description), item.description);
    assert.ok(keys.includes(item.category), item.category);
  }
  await p.done();
});

test('the choice survives a reload, and a refused storage leaves the page English', async () => {
  const p = await fixture.open();
  await p.waitCalls('products');
  await p.page.click('#lang');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('krl-lang')), 'ru');
  await p.page.reload();
  await p.page.waitForSelector('html[lang="ru"]');
  assert.equal(await p.text('#lang'), 'English');
  assert.equal(await p.text('#sign-out'), 'Выйти');
  await p.done();

  const q = await fixture.open({ storage: false });
  await q.waitCalls('products');
  assert.equal(await q.page.getAttribute('html', 'lang'), 'en');
  await q.page.click('#lang');
  assert.equal(await q.page.getAttribute('html', 'lang'), 'ru', 'the choice holds for this run');
  assert.equal(await q.text('#sign-out'), 'Выйти');
  await q.done();
});

test('the Russian page: keyed texts, footer, sections, plurals and translated notes', async () => {
  const products = [
    product('prism-eq', { name: 'Prism EQ', description: 'Eight-band parametric equalizer with a live spectrum', versions: ['2.1.0', '2.0.3'], vst3: '2.0.3' }),
    product('amp-room', { name: 'Amp Room', category: 'Guitar', description: 'Not in the table' }),
  ];
  const answers = { ...defaultAnswers(products), state: { $hold: true } };
  const p = await fixture.open({ answers, lang: 'ru' });
  await p.settle('state', { computer: 'pc', email: 'a@b.c', platform: 'linux', server: 'http://localhost:8080/', signed_in: true, version: '0.4.10' });
  await p.waitCalls('products');
  await p.page.waitForSelector('.card');
  assert.equal(await p.text('#computer'), 'Этот компьютер: pc');
  assert.equal(await p.text('#version'), 'Версия 0.4.10 · локальный тестовый сервер');
  assert.deepEqual(await p.page.locator('h2.group').allTextContents(), ['Эквалайзеры', 'Гитара']);
  assert.equal(await p.text('.card[data-id="prism-eq"] .desc'), 'Восьмиполосный параметрический эквалайзер с живым спектром');
  assert.equal(await p.text('.card[data-id="amp-room"] .desc'), 'Not in the table');
  assert.equal(await p.text('.card[data-id="prism-eq"] .status'), 'Есть обновление: 2.1.0');
  assert.equal(await p.text('#update-all'), 'Обновить все (1)');
  // Sizes in Russian units, with the decimal comma.
  assert.equal(await p.text('.card[data-id="prism-eq"] .col.size'), '3,8 МБ');
  assert.equal(await p.page.getAttribute('#check-now', 'title'), 'Проверить обновления');
  assert.equal(await p.page.getAttribute('#check-now', 'aria-label'), 'Check for updates');
  assert.equal(await p.page.getAttribute('.card .expand', 'aria-label'), 'Details');
  // The arrow's tooltip says what a press does: open the panel, or, over an open one, hide it.
  await p.page.click('.card[data-id="prism-eq"] .expand');
  await p.page.waitForSelector('.card[data-id="prism-eq"].open .panel');
  assert.equal(await p.page.getAttribute('.card[data-id="prism-eq"] .expand', 'title'), 'Скрыть версии и то, что стоит на этом компьютере');
  assert.equal(await p.page.getAttribute('.card[data-id="amp-room"] .expand', 'title'), 'Версии и что стоит на этом компьютере');
  await p.page.click('.card[data-id="prism-eq"] .expand');
  await p.page.waitForSelector('.card[data-id="prism-eq"]:not(.open)');

  await p.answer('install', ['VST3 2.1.0', 'VST3: a development link, left alone']);
  await p.page.click('.card[data-id="prism-eq"] .pill');
  const toast = await p.waitToast(/Перезапустите/);
  assert.equal(toast.text, 'Prism EQ: VST3 2.1.0, VST3: ссылка на сборку для разработки, не тронута. Перезапустите DAW или пересканируйте плагины.');

  // Switching back to English redraws everything, counts included.
  await p.page.click('#lang');
  assert.equal(await p.page.getAttribute('html', 'lang'), 'en');
  assert.equal(await p.text('#version'), 'Version 0.4.10 · local test server');
  assert.match(await p.text('[data-f="installed"]'), /^Installed \d+$/);
  assert.equal(await p.text('#lang'), 'Русский');
  await p.done();
});

test('a switch while the code form shows puts back the general hint; an empty list keeps bare labels', async () => {
  const answers = { ...defaultAnswers([]), state: { ...defaultAnswers().state, signed_in: false, email: null }, send_code: null };
  const p = await fixture.open({ answers });
  await p.page.fill('#email', 'ann@example.com');
  await p.page.click('#email-form button[type="submit"]');
  await p.page.waitForSelector('#code-form:not([hidden])');
  assert.match(await p.text('#signin-hint'), /We sent a code to ann@example.com/);
  await p.page.click('#lang');
  assert.equal(await p.text('#signin-hint'), 'Ваш аккаунт — это адрес почты: вместо пароля мы присылаем 6-значный код.');
  await p.done();

  const q = await fixture.open({ answers: defaultAnswers([]) });
  await q.waitCalls('products');
  await q.page.waitForSelector('#empty:not([hidden])');
  assert.equal(await q.text('[data-f="all"]'), 'All 0');
  await q.page.click('#lang');
  assert.deepEqual(await q.page.locator('.segments button').allTextContents(), ['Все', 'Установленные', 'Обновления', 'Не установленные']);
  assert.equal(await q.text('#empty'), 'Здесь пусто.');
  await q.done();
});
