// A card's panel: every published version, and what is on this computer with its presets.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t, message } = window.krlI18n;
  const { DELETE_PREFS_NOTE, FORMATS, busy, byVersion, dialog, el, errorText, esc, fmtDate,
    installedVersion, invoke, newer, prefsCount, realVersion, reducedMotion, render, toast } = P;

  // ---- The card panel ---------------------------------------------------------------

  function toggle(p) {
    S.openId = S.openId === p.id ? null : p.id;
    render();
    if (S.openId === null) return;
    countPrefs(p);
    const card = el.list.querySelector('.card[data-id="' + CSS.escape(String(p.id)) + '"]');
    if (card) bringIntoView(card);
  }

  // Scrolls the main area as little as needed for the card to end in view, or for its top to
  // be at the top when the card is taller than the area. The card is measured here, after the
  // drawing's layout, at its real height with the panel.
  function bringIntoView(card) {
    const area = el.main.getBoundingClientRect();
    const box = card.getBoundingClientRect();
    let by = 0;
    if (box.height > area.height || box.top < area.top) by = box.top - area.top;
    else if (box.bottom > area.bottom) by = box.bottom - area.bottom;
    if (Math.abs(by) >= 1) el.main.scrollBy({ top: by, behavior: reducedMotion() ? 'auto' : 'smooth' });
  }

  function panelHtml(p) {
    return '<div class="panel">' +
      '<div class="pane versions"><h3>' + esc(t('Versions')) + '</h3>' + versionsHtml(p) + '</div>' +
      '<div class="pane here"><h3>' + esc(t('On this computer')) + '</h3>' + hereHtml(p) + '</div>' +
      '</div>';
  }

  function versionsHtml(p) {
    const history = Array.isArray(p.history) ? p.history : [];
    if (!history.length) return '<p class="quiet">' + esc(t('Nothing published yet.')) + '</p>';
    const iv = installedVersion(p);
    const onlyDev = iv === 'dev';
    const off = onlyDev || busy.has(p.id);
    const devTip = onlyDev ? ' title="' + esc(t('A development build is linked here')) + '"' : '';
    const items = byVersion(history).map((r, i) => {
      const version = String(r.version);
      const here = realVersion(iv) && iv === version;
      let label;
      if (here) label = t('Reinstall');
      else if (!realVersion(iv)) label = t('Install');
      else if (newer(version, iv)) label = t('Update');
      else label = t('Roll back');
      const cls = here ? 'here' : i === 0 ? 'newest' : '';
      const tags = (i === 0 ? '<span class="tag newest">' + esc(t('newest')) + '</span>' : '') +
        (here ? '<span class="tag here">' + esc(t('installed')) + '</span>' : '');
      const date = fmtDate(r.created);
      return '<li' + (cls ? ' class="' + cls + '"' : '') + '><div class="rel">' +
        '<b class="v">' + esc(version) + '</b>' +
        (date ? '<span class="when">' + esc(date) + '</span>' : '') + tags +
        '<button type="button" class="mini" data-act="release" data-v="' + esc(version) + '"' +
        (P.untrusted(r) ? ' title="' + esc(message('the signed catalogue does not list this release')) + '" disabled' : devTip + (off ? ' disabled' : '')) + '>' +
        esc(label) + '</button></div>' +
        (r.notes ? '<div class="notes">' + esc(r.notes) + '</div>' : '') + '</li>';
    });
    return '<ol class="releases">' + items.join('') + '</ol>';
  }

  function formatVersion(v) {
    if (v === 'dev') return '<span class="quiet">' + esc(t('development build')) + '</span>';
    if (!realVersion(v)) return '<span class="quiet">—</span>';
    return 'v' + esc(v);
  }

  function hereHtml(p) {
    const inst = p.installed || {};
    const iv = installedVersion(p);
    const running = busy.has(p.id);
    const counted = prefsCount.has(p.id);
    const n = prefsCount.get(p.id);
    const count = !counted ? '…' : n === 0 ? t('none') : t('{n} {n|item|items}', { n });
    const copies = P.copiesOf(p);
    let rows = '';
    for (const f of FORMATS) {
      if (!f.shown()) continue;
      if (f.copies && copies.length) {
        // Where each copy is, when one lies in the account's own folder.
        for (const c of copies) {
          rows += '<dt>' + esc(f.label) + ' · ' + esc(t(c.place === 'account' ? 'only for you' : 'for all accounts')) + '</dt><dd>' + formatVersion(c.version) + '</dd>';
        }
      } else {
        rows += '<dt>' + esc(f.label) + '</dt><dd>' + formatVersion(inst[f.key]) + '</dd>';
      }
    }
    rows += '<dt>' + esc(t('Presets & settings')) + '</dt><dd class="prefs">' + esc(count) + '</dd>';
    const noUninstall = running || !realVersion(iv);
    // Keeping a version: "Keep this version" holds the plug-in where it is, "Skip" passes
    // over the newest release only; either is undone by "Allow updates".
    const hold = P.holdOf(p);
    let holdButtons = '';
    const held = running ? ' disabled' : '';
    if (hold) holdButtons = '<button type="button" class="text" data-act="unhold"' + held + '>' + esc(t('Allow updates')) + '</button>';
    else if (realVersion(iv)) {
      holdButtons = '<button type="button" class="text" data-act="keep"' + held + '>' + esc(t('Keep this version')) + '</button>' +
        (P.needsUpdate(p) ? '<button type="button" class="text" data-act="skip"' + held + '>' + esc(t('Skip {v}', { v: p.latest.version })) + '</button>' : '');
    }
    const noPrefs = running || (counted && n === 0);
    // Two copies: hosts load the account's own first, so the other only confuses; one can go.
    const duplicate = P.isDuplicate(p) && !running
      ? '<div class="duplicate" role="note"><p>' + esc(t('Installed twice: your audio hosts load your own copy. Remove one of them:')) + '</p>' +
        '<button type="button" class="text" data-act="remove-copy" data-place="account">' + esc(t('Remove my copy')) + '</button>' +
        '<button type="button" class="text" data-act="remove-copy" data-place="all">' + esc(t('Remove the copy for all accounts')) + '</button></div>'
      : '';
    return '<dl class="formats">' + rows + '</dl>' + duplicate +
      '<div class="buttons">' +
      '<button type="button" class="text danger" data-act="uninstall"' + (noUninstall ? ' disabled' : '') + '>' + esc(t('Uninstall')) + '</button>' +
      '<button type="button" class="text" data-act="prefs"' + (noPrefs ? ' disabled' : '') + '>' + esc(t('Delete presets…')) + '</button>' +
      '</div>' + (holdButtons ? '<div class="buttons">' + holdButtons + '</div>' : '');
  }

  async function countPrefs(p) {
    let n = 0;
    try {
      const files = await invoke('prefs_files', { name: p.name, product: p.id });
      n = Array.isArray(files) ? files.length : 0;
    } catch (error) {
      n = 0;
    }
    prefsCount.set(p.id, n);
    if (S.openId === p.id) render();
  }

  // Where a removal takes an item: its wastebasket's name, or nothing for deletion. An
  // answer without details (a plain path) is deleted, as the native side did before it
  // knew a wastebasket.
  const BINS = { trash: 'Trash', recycle_bin: 'Recycle Bin' };

  // The texts of one removal, by where its items go: every one to the bin, some, or none.
  const REMOVAL_TEXTS = {
    Trash: {
      all: 'These items go to the Trash, from where you can restore them. The plug-in itself stays installed.',
      some: 'The items marked below cannot go to the Trash and are deleted for good; the others go to the Trash. The plug-in itself stays installed.',
      yes: 'Move to Trash',
      done: '{name}: {n} {n|item|items} moved to the Trash',
      mixed: '{name}: {n} {n|item|items} moved to the Trash, {m} deleted',
    },
    'Recycle Bin': {
      all: 'These items go to the Recycle Bin, from where you can restore them. The plug-in itself stays installed.',
      some: 'The items marked below cannot go to the Recycle Bin and are deleted for good; the others go to the Recycle Bin. The plug-in itself stays installed.',
      yes: 'Move to Recycle Bin',
      done: '{name}: {n} {n|item|items} moved to the Recycle Bin',
      mixed: '{name}: {n} {n|item|items} moved to the Recycle Bin, {m} deleted',
    },
  };

  // One found item as the dialog shows it, from a path or from the native side's details.
  function prefsItem(entry) {
    if (entry && typeof entry === 'object') {
      return {
        path: String(entry.path),
        kind: entry.kind,
        files: Number(entry.files) || 0,
        names: Array.isArray(entry.names) ? entry.names.map(String) : [],
        bin: BINS[entry.goes] || null,
      };
    }
    return { path: String(entry), kind: null, files: 0, names: [], bin: null };
  }

  // What a folder holds, so that one line does not hide a folder of many presets: its
  // number of files, and their names on demand, in natural order.
  function holdsHtml(item, natural, marked) {
    const mark = marked ? ' <span class="tag gone">' + esc(t('deleted for good')) + '</span>' : '';
    if (item.kind === 'link') return '<span class="holds">' + esc(t('a link: only the link itself goes')) + '</span>' + mark;
    if (item.kind !== 'folder') return mark;
    if (!item.files) return '<span class="holds">' + esc(t('empty folder')) + '</span>' + mark;
    const names = item.names.slice().sort(natural.compare);
    const more = item.files - names.length;
    return mark + '<details class="holds"><summary>' + esc(t('folder · {n} {n|file|files}', { n: item.files })) + '</summary>' +
      '<ul class="names">' + names.map((n) => '<li>' + esc(n) + '</li>').join('') +
      (more > 0 ? '<li class="more">' + esc(t('and {n} more', { n: more })) + '</li>' : '') + '</ul></details>';
  }

  async function cleanPrefs(p) {
    let files;
    try {
      files = await invoke('prefs_files', { details: true, name: p.name, product: p.id });
    } catch (error) {
      toast(p.name + ': ' + message(errorText(error)), true);
      return;
    }
    files = Array.isArray(files) ? files : [];
    if (!files.length) {
      toast(t('{name}: no presets or preferences on this computer', { name: p.name }));
      return;
    }
    // Names in natural order (2 before 10), as a file manager shows them.
    const natural = new Intl.Collator(window.krlI18n.lang === 'ru' ? 'ru' : 'en', { numeric: true, sensitivity: 'base' });
    const items = files.map(prefsItem).sort((a, b) => natural.compare(a.path, b.path));
    const bin = items.find((i) => i.bin)?.bin || null;
    const texts = bin && REMOVAL_TEXTS[bin];
    const allToBin = !!bin && items.every((i) => i.bin);
    const note = !texts ? DELETE_PREFS_NOTE : allToBin ? texts.all : texts.some;
    const body = '<p>' + esc(t(note)) + '</p>' +
      '<ul class="files">' + items.map((i) => '<li><span class="path">' + esc(i.path) + '</span>' +
        holdsHtml(i, natural, !!texts && !allToBin && !i.bin) + '</li>').join('') + '</ul>';
    const ok = await dialog(t("Delete {name}'s presets and preferences?", { name: p.name }), body,
      t(allToBin ? texts.yes : 'Delete'), t('Cancel'), { danger: true });
    if (!ok) return;
    try {
      const gone = await invoke('delete_prefs', { details: true, name: p.name, product: p.id });
      const list = Array.isArray(gone) ? gone : [];
      // Counted by where each item really went, which may differ from what the dialog said
      // if a trash stopped taking items in between.
      const binned = list.filter((g) => g && typeof g === 'object' && BINS[g.went]);
      const went = binned.length ? BINS[binned[0].went] : null;
      const deleted = list.length - binned.length;
      const text = !went ? t('{name}: {n} {n|item|items} deleted', { n: list.length, name: p.name })
        : deleted ? t(REMOVAL_TEXTS[went].mixed, { m: deleted, n: binned.length, name: p.name })
        : t(REMOVAL_TEXTS[went].done, { n: binned.length, name: p.name });
      toast(text);
    } catch (error) {
      toast(p.name + ': ' + message(errorText(error)), true);
    }
    countPrefs(p);
  }

  Object.assign(P, {
    toggle, bringIntoView, panelHtml, versionsHtml, formatVersion, hereHtml, countPrefs,
    cleanPrefs,
  });
})();
