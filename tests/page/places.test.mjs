// Where plug-ins go: asked once, at the first install that would need administrator rights;
// the choice kept and sent with every new install; an installed plug-in updated where it is;
// an administrator's policy obeyed and shown; a managed computer's own updates left to it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, defaultAnswers, product, release, SIGNED_IN, seriousViolations, artifact } from './support.mjs';

const fixture = pageFixture();
const closed = { account: '/home/ann/.vst3/Kavrel Audio', all: '/usr/local/lib/vst3/Kavrel Audio', all_writable: false };
const open = { ...closed, all_writable: true };

const list = () => [product('a', { name: 'Alpha', versions: ['2.0'] }), product('b', { name: 'Beta', versions: ['1.0'] }),
  { ...product('c', { name: 'Gamma', versions: ['3.0', '2.0'], vst3: '2.0' }), copies: [{ place: 'account', version: '2.0' }] }];

test('the first install that needs rights asks where, once; the choice goes with every new install', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(list()), plugin_places: closed, install: ['VST3 2.0'] } });
  await p.page.waitForSelector('.card[data-id="a"]');
  await p.waitCalls('plugin_places');
  await p.page.click('.card[data-id="a"] .pill');
  await p.page.waitForSelector('#modal:not([hidden]) .place-choice');
  assert.equal(await p.page.locator('#modal input[value="all"]').isChecked(), true, 'today\'s place is the default');
  assert.deepEqual(await seriousViolations(p.page), []);
  await p.page.screenshot({ path: artifact('place-choice-en.png') });
  await p.page.click('#modal input[value="account"]');
  await p.page.click('#modal-yes');
  const [first] = await p.waitCalls('install');
  assert.equal(first.product, 'a');
  assert.equal(first.for_me, true);
  assert.equal(await p.text('#place'), 'Plug-ins: only for me');
  await p.waitCalls('products', 2);
  await p.page.click('.card[data-id="b"] .pill');
  const calls = await p.waitCalls('install', 2);
  assert.equal(calls[1].for_me, true, 'asked once: the next install takes the kept choice');
  assert.equal(await p.page.locator('#modal').isVisible(), false);
  // An installed plug-in is updated where hosts load it from, the account's own copy here.
  await p.waitCalls('products', 3);
  await p.page.click('.card[data-id="c"] .pill');
  const again = await p.waitCalls('install', 3);
  assert.equal(again[2].for_me, true);
  await p.done();
});

test('a shared folder already open to the account asks nothing and installs as before; cancelling installs nothing', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(list()), plugin_places: open, install: ['VST3 2.0'] } });
  await p.waitCalls('plugin_places');
  await p.page.click('.card[data-id="a"] .pill');
  const [call] = await p.waitCalls('install');
  assert.equal('for_me' in call, false);
  await p.done();

  const q = await fixture.open({ answers: { ...defaultAnswers(list()), plugin_places: closed, install: ['VST3 2.0'] } });
  await q.waitCalls('plugin_places');
  await q.page.click('.card[data-id="a"] .pill');
  await q.page.waitForSelector('#modal:not([hidden]) .place-choice');
  await q.page.keyboard.press('Escape');
  await q.page.waitForTimeout(200);
  assert.deepEqual(await q.calls('install'), []);
  // The footer's setting changes it later, from the keyboard alone.
  await q.page.focus('#place');
  await q.page.keyboard.press('Enter');
  await q.page.waitForSelector('#modal:not([hidden]) .place-choice');
  await q.page.keyboard.press('ArrowDown');  // to "Only for me"; Enter on the choice saves it
  await q.page.keyboard.press('Enter');
  assert.equal(await q.text('#place'), 'Plug-ins: only for me');
  await q.done();
});

test('a policy fixes the place and turns the manager\'s own updates off: both are said, in both languages', async () => {
  const state = { ...SIGNED_IN, policy: { plugin_place: 'all', self_update: false, source: '/etc/kavrel/plugins-manager.json' } };
  const answers = { ...defaultAnswers(list()), state, plugin_places: closed, install: ['VST3 2.0'],
    app_update: release('0.5.0', { notes: 'Faster start' }), can_self_update: false };
  for (const lang of ['en', 'ru']) {
    const p = await fixture.open({ answers, lang });
    await p.page.waitForSelector('#app-update:not([hidden])');
    assert.equal(await p.page.locator('#app-download').isVisible(), false, 'no download on a managed computer');
    const bar = await p.text('#app-update-text');
    assert.match(bar, lang === 'en' ? /managed by your organisation/ : /управляет ваша организация/);
    assert.equal(await p.page.locator('#place').isDisabled(), true);
    assert.equal(await p.text('#place'), lang === 'en' ? 'Plug-ins: for all accounts · Managed by your organisation'
      : 'Плагины: для всех · Управляется вашей организацией');
    assert.deepEqual(await seriousViolations(p.page), []);
    await p.page.screenshot({ path: artifact(`policy-${lang}.png`) });
    if (lang === 'en') {
      await p.waitCalls('plugin_places');
      await p.page.click('.card[data-id="a"] .pill');
      const [call] = await p.waitCalls('install');
      assert.equal('for_me' in call, false, 'the native side applies the policy');
      assert.equal(await p.page.locator('.place-choice').count(), 0);
    }
    await p.done();
  }
});

test('the native texts of places, policies and programs in use read in Russian', async () => {
  const p = await fixture.open({ answers: { ...defaultAnswers(), state: { $hold: true } } });
  const got = await p.page.evaluate(() => {
    window.krlI18n.lang = 'ru';
    return [
      'reaper (process 4242) has this plug-in loaded: close it, or rescan in it after the update',
      'Studio Host.exe (process 7) has this plug-in loaded: close it, or rescan in it after the removal',
      'updates of this app are managed by your organisation',
      'your organisation installs plug-ins on this computer for all accounts',
    ].map((m) => window.krlI18n.message(m));
  });
  assert.deepEqual(got, [
    'reaper (процесс 4242) держит этот плагин загруженным: закройте его или пересканируйте плагины в нём после обновления',
    'Studio Host.exe (процесс 7) держит этот плагин загруженным: закройте его или пересканируйте плагины в нём после удаления',
    'обновлениями этой программы управляет ваша организация',
    'ваша организация ставит плагины на этом компьютере для всех учётных записей',
  ]);
  await p.done();
});

test('a plug-in in both places shows both copies, and either can be removed on its own', async () => {
  const twice = { ...product('d', { name: 'Delta', versions: ['2.1.0', '2.0.3'], vst3: '2.1.0' }),
    copies: [{ place: 'all', version: '2.0.3' }, { place: 'account', version: '2.1.0' }] };
  for (const lang of ['en', 'ru']) {
    const p = await fixture.open({ answers: { ...defaultAnswers([twice]), uninstall: ['VST3 removed'] }, lang, width: 1280 });
    await p.page.click('.card[data-id="d"] .expand');
    await p.page.waitForSelector('.panel .duplicate');
    const rows = await p.page.locator('.panel .formats dt').allTextContents();
    assert.deepEqual(rows.slice(0, 2), lang === 'en' ? ['VST3 · for all accounts', 'VST3 · only for you'] : ['VST3 · для всех', 'VST3 · только для вас']);
    assert.deepEqual(await seriousViolations(p.page), []);
    await p.page.screenshot({ path: artifact(`duplicate-${lang}.png`) });
    if (lang === 'en') {
      await p.page.click('.panel [data-act="remove-copy"][data-place="all"]');
      await p.page.click('#modal-yes');
      const [call] = await p.waitCalls('uninstall');
      assert.deepEqual(call, { for_me: false, product: 'd' });
      await p.waitToast('Delta: VST3 removed');
    }
    await p.done();
  }
});

test('a program that has the plug-in loaded is named after the update, in both languages', async () => {
  const held = 'reaper (process 4242) has this plug-in loaded: close it, or rescan in it after the update';
  const list2 = [product('e', { name: 'Echo', versions: ['2.0'], vst3: '1.0' })];
  for (const lang of ['en', 'ru']) {
    const p = await fixture.open({ answers: { ...defaultAnswers(list2), install: ['VST3 2.0', held] }, lang });
    await p.page.click('.card[data-id="e"] .pill');
    const shown = await p.waitToast(lang === 'en' ? /reaper \(process 4242\) has this plug-in loaded/ : /reaper \(процесс 4242\) держит этот плагин/);
    assert.equal(shown.bad, false);
    // The card keeps saying it after the notice, until dismissed.
    const onCard = await p.page.locator('.card[data-id="e"] .in-use span').textContent();
    assert.equal(onCard, lang === 'en' ? held : 'reaper (процесс 4242) держит этот плагин загруженным: закройте его или пересканируйте плагины в нём после обновления');
    await p.page.screenshot({ path: artifact(`in-use-${lang}.png`) });
    assert.deepEqual(await seriousViolations(p.page), []);
    await p.page.click('.card[data-id="e"] [data-act="dismiss-in-use"]');
    assert.equal(await p.page.locator('.card[data-id="e"] .in-use').count(), 0);
    await p.done();
  }
  // The choice itself in Russian.
  const q = await fixture.open({ answers: { ...defaultAnswers(list()), plugin_places: closed }, lang: 'ru', width: 560, height: 900 });
  await q.waitCalls('plugin_places');
  await q.page.click('.card[data-id="a"] .pill');
  await q.page.waitForSelector('#modal:not([hidden]) .place-choice');
  assert.deepEqual(await seriousViolations(q.page), []);
  await q.page.screenshot({ path: artifact('place-choice-ru-560.png') });
  await q.done();
});
