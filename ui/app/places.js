// Where plug-ins go: for every account (the shared VST3 folder; the first install there may
// ask once for administrator rights) or only for this account (its own VST3 folder, which
// needs none). The choice is the musician's, kept in the page's storage like the language,
// unless the computer's administrator fixed it by policy; an update goes where the plug-in
// already is.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t } = window.krlI18n;
  const { el, esc, dialog } = P;

  const STORAGE_KEY = 'krl-place';
  const PLACES = ['all', 'account'];

  const policy = () => (S.about && S.about.policy && typeof S.about.policy === 'object' ? S.about.policy : {});
  // The place the administrator fixed, or null.
  const fixedPlace = () => (PLACES.includes(policy().plugin_place) ? policy().plugin_place : null);
  const selfUpdateManaged = () => policy().self_update === false;

  function storedPlace() {
    try {
      const value = window.localStorage.getItem(STORAGE_KEY);
      return PLACES.includes(value) ? value : null;
    } catch (error) {
      return null;
    }
  }
  function storePlace(place) {
    try {
      window.localStorage.setItem(STORAGE_KEY, place);
    } catch (error) {
      // A page without storage asks again next time.
    }
  }

  // The place in force: the administrator's, else the musician's choice, else null (not chosen).
  const currentPlace = () => fixedPlace() || storedPlace();

  // Where a copy of the product is, from the list's "copies" (only plug-ins with a copy in the
  // account's own folder have them).
  const copiesOf = (p) => (Array.isArray(p && p.copies) ? p.copies.filter((c) => c && PLACES.includes(c.place)) : []);
  const hasOwnCopy = (p) => copiesOf(p).some((c) => c.place === 'account');
  const isDuplicate = (p) => copiesOf(p).length > 1;

  // The install command's place argument for this product: under a policy the native side
  // decides; an installed plug-in is updated where hosts load it from; a new one goes where
  // the musician chose.
  function placeArgs(p) {
    if (fixedPlace()) return {};
    if (P.isInstalled(p)) return hasOwnCopy(p) ? { for_me: true } : {};
    return currentPlace() === 'account' ? { for_me: true } : {};
  }

  const HOSTS_NOTE = 'Audio hosts that follow the VST3 folders find plug-ins in your own folder first. Some older hosts do not look there: add {folder} in their plug-in settings.';
  const ownFolder = () => (S.about && S.about.platform === 'windows' ? '%LOCALAPPDATA%\\Programs\\Common\\VST3' : '~/.vst3');

  // The choice as a dialog: two options, the current one selected. Gives the chosen place, or
  // null when the musician cancels.
  async function askPlace(title) {
    const current = currentPlace() || 'all';
    const option = (place, label, hint) =>
      '<label class="place-option"><input type="radio" name="place" value="' + place + '"' +
      (place === current ? ' checked' : '') + '><span><b>' + esc(t(label)) + '</b><small>' + esc(t(hint)) + '</small></span></label>';
    const html = '<div class="place-choice" role="radiogroup" aria-label="' + esc(t('Where plug-ins go')) + '">' +
      option('all', 'For all accounts', 'Needs administrator rights once, at the first install.') +
      option('account', 'Only for me', 'No administrator rights needed.') +
      '</div><p class="hint">' + esc(t(HOSTS_NOTE, { folder: ownFolder() })) + '</p>';
    const chosen = await dialog(title, html, t('Save'), t('Cancel'));
    if (!chosen) return null;
    const checked = el.modalBody.querySelector('input[name="place"]:checked');
    const place = checked && PLACES.includes(checked.value) ? checked.value : current;
    storePlace(place);
    showPlace();
    return place;
  }

  // The two folders as the native side sees them ({account, all, all_writable}), asked once at
  // the start; null until it answers (or when this program cannot tell).
  let places = null;
  function learnPlaces() {
    Promise.resolve(P.invoke('plugin_places')).then((answer) => {
      if (answer && typeof answer === 'object') places = answer;
    }, () => {});
  }

  // Before the first install that would ask for administrator rights: the musician says where
  // plug-ins go, for good. Where the shared folder is already open to the account (or nothing
  // is known), nothing is asked and plug-ins go there, as they always did. False when the
  // musician cancels (the install does not start).
  async function ensurePlace() {
    if (currentPlace() || !places || places.all_writable !== false || !places.account) return true;
    return (await askPlace(t('Where should plug-ins go?'))) !== null;
  }

  // The footer's setting: what is in force, and whether it can be changed here.
  function showPlace() {
    if (!el.place) return;
    const place = currentPlace() || 'all';
    const label = place === 'account' ? t('Plug-ins: only for me') : t('Plug-ins: for all accounts');
    // A fixed place says who fixed it, in words, not only by a control that does not respond.
    el.place.textContent = fixedPlace() ? label + ' · ' + t('Managed by your organisation') : label;
    el.place.disabled = !!fixedPlace();
    el.place.title = fixedPlace() ? t('Managed by your organisation') : t('Where plug-ins go');
  }

  // One copy of a plug-in installed twice goes; the other stays.
  async function removeCopy(p, place) {
    if (!PLACES.includes(place) || P.busy.has(p.id)) return;
    const question = place === 'account' ? 'Remove your own copy of {name}? The copy for all accounts stays.'
      : 'Remove the copy of {name} for all accounts? Your own copy stays.';
    if (!(await P.ask(t(question, { name: p.name }), t('Remove')))) return;
    P.busy.set(p.id, 'uninstall');
    P.render();
    try {
      const notes = await P.invoke('uninstall', { for_me: place === 'account', product: p.id });
      P.toast(p.name + ': ' + P.notesText(notes));
    } catch (error) {
      P.fail(error);
    } finally {
      P.busy.delete(p.id);
      await P.refresh(false, true);
    }
  }

  // ---- Programs that hold a plug-in ------------------------------------------------------

  // product id -> the notes of the last run that named a program with the plug-in loaded: the
  // card keeps saying so until the musician dismisses it or a later run names none.
  const IN_USE = / has this plug-in loaded: /;
  const inUse = new Map();
  function noteInUse(id, notes) {
    const held = (Array.isArray(notes) ? notes : []).filter((n) => IN_USE.test(String(n)));
    if (held.length) inUse.set(String(id), held);
    else inUse.delete(String(id));
  }
  function inUseHtml(p) {
    const held = inUse.get(String(p.id));
    if (!held) return '';
    return '<div class="in-use" role="note">' + held.map((n) => '<span>' + esc(window.krlI18n.message(n)) + '</span>').join('') +
      ' <button type="button" class="link quiet" data-act="dismiss-in-use">' + esc(t('Dismiss')) + '</button></div>';
  }

  function onPlaceClick() {
    if (!fixedPlace()) askPlace(t('Where plug-ins go'));
  }

  Object.assign(P, {
    fixedPlace, currentPlace, selfUpdateManaged, copiesOf, hasOwnCopy, isDuplicate, placeArgs, ensurePlace, learnPlaces,
    askPlace, showPlace, onPlaceClick, removeCopy, inUse, noteInUse, inUseHtml,
  });
})();
