// The product list: checking it, drawing its cards, runs of install and uninstall with their
// progress, and "Update all".
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t, message } = window.krlI18n;
  const { FILTERS, PANEL_TOOLTIP, SECTIONS, SLOT_BATCH, SPIN_AFTER, announce, announcedQuarter,
    ask, busy, canFocus, catalogueText, el, errorText, esc, fail, firstCards, fmtSize, focusByKey,
    focusKey, installedVersion, invoke, locale, needsUpdate, nextTask, parser, progress,
    realVersion, segments, showSignIn, toast } = P;

  // ---- The product list -------------------------------------------------------------

  function status(p) {
    const iv = installedVersion(p);
    if (iv === 'dev') return { text: t('Development build'), gold: false };
    if (needsUpdate(p)) return { text: t('Update available: {v}', { v: p.latest.version }), gold: true };
    if (iv === null) return { text: p.latest ? t('Not installed') : t('Coming soon'), gold: false };
    return null;
  }

  function mainAction(p) {
    const iv = installedVersion(p);
    if (iv === null) {
      return p.latest ? { button: true, label: t('Install'), act: 'install' }
        : { button: true, label: t('Coming soon'), act: '', disabled: true };
    }
    if (iv === 'dev') return { button: false, label: t('DEV BUILD'), cls: 'done dev' };
    if (needsUpdate(p)) return { button: true, label: t('Update'), act: 'install' };
    return { button: false, label: t('INSTALLED'), cls: 'done' };
  }

  const percent = (id) => Math.round((progress.get(id) || 0) * 100);

  function actionHtml(p) {
    const run = busy.get(p.id);
    if (run === 'install') {
      const pct = percent(p.id);
      return '<div class="pill working" role="progressbar" aria-label="' + esc(p.name + ': ' + t('Installing')) + '" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + pct + '">' +
        '<span class="fill" style="width:' + pct + '%"></span>' +
        '<span class="label">' + esc(t('Installing')) + ' <b class="pct">' + pct + '%</b></span></div>';
    }
    if (run === 'uninstall') {
      return '<div class="pill working"><span class="label">' + esc(t('One moment…')) + '</span></div>';
    }
    const a = mainAction(p);
    if (!a.button) return '<span class="' + a.cls + '">' + esc(a.label) + '</span>';
    return '<button type="button" class="pill" data-act="' + a.act + '"' + (a.disabled ? ' disabled' : '') + '>' + esc(a.label) + '</button>';
  }

  function cardHtml(p) {
    const id = String(p.id);
    const open = S.openId === id;
    const running = busy.has(id);
    const off = running ? ' disabled' : '';
    const iv = installedVersion(p);
    const st = status(p);
    const enlarge = esc(t('Enlarge'));

    let ver = '';
    let verTitle = '';
    // The tooltip carries the version too: a long one is cut in its narrow column.
    if (realVersion(iv)) {
      ver = 'v' + iv;
      verTitle = t('Installed') + ': ' + ver;
    } else if (p.latest) {
      ver = 'v' + p.latest.version;
      verTitle = t('Newest') + ': ' + ver;
    }

    const arrowTitle = open ? t('Close') : t(PANEL_TOOLTIP);
    return '<div class="card' + (open ? ' open' : '') + '" role="listitem" data-id="' + esc(id) + '">' +
      '<div class="frame"><img class="thumb" src="thumbs/' + esc(encodeURIComponent(id)) + '.jpg" alt="">' +
      '<button type="button" class="zoom" data-act="zoom" title="' + enlarge + '" aria-label="' + enlarge + '"' + off + '></button></div>' +
      '<div class="text"><div class="desc">' + esc(catalogueText(p.description)) + '</div>' +
      '<div class="name">' + esc(p.name) + '</div>' +
      (st ? '<div class="status' + (st.gold ? ' gold' : '') + '">' + esc(st.text) + '</div>' : '') + '</div>' +
      '<div class="col ver' + (needsUpdate(p) ? ' new' : '') + '"' + (ver ? ' title="' + esc(verTitle) + '"' : '') + '>' + esc(ver) + '</div>' +
      '<div class="col size">' + esc(fmtSize(p.latest && p.latest.size)) + '</div>' +
      '<div class="action">' + actionHtml(p) + '</div>' +
      '<button type="button" class="expand" data-act="toggle" title="' + esc(arrowTitle) + '" aria-expanded="' + open + '" aria-label="Details"></button>' +
      (open ? P.panelHtml(p) : '') +
      '</div>';
  }

  function render() {
    S.runEnded = false;
    const counts = {};
    for (const f of Object.keys(FILTERS)) counts[f] = S.list.filter(FILTERS[f]).length;
    for (const button of segments) {
      const f = button.dataset.f;
      button.classList.toggle('on', f === S.filter);
      button.setAttribute('aria-selected', f === S.filter ? 'true' : 'false');
      // The blank keeps label and count apart for a screen reader ("All 12", not "All12").
      button.innerHTML = esc(t(button.dataset.i18n)) + ' <span class="count">' + counts[f] + '</span>';
    }

    const pending = S.list.filter(needsUpdate).length;
    el.updateAll.hidden = pending === 0;
    el.updateAll.textContent = t('Update all ({n})', { n: pending });
    el.updateAll.disabled = busy.size > 0 || S.updatingAll;

    const shown = S.list.filter(FILTERS[S.filter]);
    const sections = new Map(SECTIONS.map((s) => [s, []]));
    for (const p of shown) {
      const category = p.category == null ? '' : String(p.category);
      if (!sections.has(category)) sections.set(category, []);
      sections.get(category).push(p);
    }
    // The markup of every shown card is built anew. A card whose markup is the same as last
    // time keeps its element (with its loaded picture, hover and focus), and so do the
    // headings and lists of the sections when the sections are the same. Of the cards that
    // changed, the first few (the whole top of the list after a language switch), the open
    // one (opening it scrolls by its real height) and the one with the keyboard focus are
    // parsed at once, all in one go; the others stand in as empty slots (one for each run of
    // them, of their height) and are parsed in small batches right after, so that even a long
    // list is drawn within one frame.
    const order = [];
    const titles = [];
    const keys = [];
    for (const [category, products] of sections) {
      if (!products.length) continue;
      keys.push(category);
      titles.push(category ? catalogueText(category) : t('Other'));
      order.push(products);
    }

    const focused = el.list.contains(document.activeElement) ? document.activeElement : null;
    const focusedKey = focusKey(focused);
    const generation = ++S.drawing;
    const lang = window.krlI18n.lang;
    const nextCards = new Map();
    const used = new Set();
    const now = [];
    const deferred = [];
    const first = firstCards();
    const gaps = [];
    const nodes = order.map((products) => {
      const row = [];
      let gap = null; // the one empty slot for the cards just before, while they wait
      for (const p of products) {
        const id = String(p.id);
        const kept = S.cards.get(id);
        // A card drawn in another language has changed whatever its record says: its markup
        // is built only when it is parsed (a language switch would build most twice).
        const html = kept && kept.lang === lang ? cardHtml(p) : null;
        if (kept && html !== null && kept.html === html && !used.has(id)) {
          used.add(id);
          nextCards.set(id, kept);
          row.push(kept.node);
          gap = null;
          continue;
        }
        const slot = { id, product: p, html, node: null, gap: null };
        if (now.length < first || id === S.openId || (focusedKey && id === focusedKey.id)) {
          if (slot.html === null) slot.html = cardHtml(p);
          now.push(slot);
          row.push(slot);
          gap = null;
          continue;
        }
        if (!gap) {
          gap = { node: document.createElement('div'), cards: 0 };
          gap.node.className = 'card-slot';
          gaps.push(gap);
          row.push(gap.node);
        }
        gap.cards += 1;
        slot.gap = gap;
        deferred.push(slot);
      }
      return row;
    });
    for (const gap of gaps) if (gap.cards > 1) gap.node.style.setProperty('--cards', gap.cards);
    parseCards(now);
    for (const slot of now) if (!nextCards.has(slot.id)) nextCards.set(slot.id, { html: slot.html, node: slot.node, lang });
    // Cards that are only filtered out stay known, so showing them again costs nothing.
    const waiting = new Set(deferred.map((slot) => slot.id));
    for (const [id, kept] of S.cards) if (!nextCards.has(id) && !waiting.has(id) && S.byId.has(id)) nextCards.set(id, kept);
    S.cards = nextCards;

    const shape = keys.join('\n') + '\n' + keys.length;
    if (!S.sectionsDrawn || S.sectionsDrawn.shape !== shape) {
      let skeleton = '';
      // Each section is a list of its own, named by its heading: a list holds only its items.
      titles.forEach((title, i) => {
        skeleton += '<h2 class="group" id="section-' + i + '">' + esc(title) + '</h2>' +
          '<div class="cards" role="list" aria-labelledby="section-' + i + '"></div>';
      });
      if (order.length) skeleton += '<div class="tail"></div>';
      el.list.innerHTML = skeleton;
      S.sectionsDrawn = { shape, headings: Array.from(el.list.querySelectorAll('h2.group')), boxes: Array.from(el.list.querySelectorAll('.cards')) };
    } else {
      S.sectionsDrawn.headings.forEach((h, i) => { if (h.textContent !== titles[i]) h.textContent = titles[i]; });
    }
    nodes.forEach((row, i) => placeInOrder(S.sectionsDrawn.boxes[i], row.map((n) => n.node || n)));
    if (focused && document.activeElement !== focused) {
      if (focused.isConnected && canFocus(focused)) focused.focus({ preventScroll: true });
      else focusByKey(focusedKey);
    }
    el.empty.hidden = shown.length > 0;
    if (deferred.length) fillSlots(deferred, generation);
  }

  // Makes these elements the children of `box`, in this order, moving only those that are not
  // where they belong already: cards that stay in place are neither removed nor styled again.
  // When most are new (a language switch), all are put in at once.
  function placeInOrder(box, wanted) {
    let staying = 0;
    for (const node of wanted) if (node.parentNode === box) staying += 1;
    if (staying * 2 < wanted.length) {
      box.replaceChildren(...wanted);
      return;
    }
    let at = box.firstChild;
    for (const node of wanted) {
      if (node === at) at = at.nextSibling;
      else box.insertBefore(node, at);
    }
    while (at) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
  }

  // Parses the markup of these cards in one go and gives each slot its element.
  function parseCards(slots) {
    if (!slots.length) return;
    parser.innerHTML = slots.map((slot) => slot.html).join('');
    const made = Array.from(parser.content.children);
    slots.forEach((slot, i) => { slot.node = made[i]; });
  }

  // Puts the real cards in place of the empty slots, a batch per task, unless a newer drawing
  // has replaced the list meanwhile; a slot shrinks by the cards put before it. Each card is
  // built from its product as it stands then, so a download's progress that arrived in
  // between shows.
  function fillSlots(slots, generation) {
    const lang = window.krlI18n.lang;
    let at = 0;
    const step = () => {
      if (generation !== S.drawing) return;
      const batch = slots.slice(at, at + SLOT_BATCH);
      at += batch.length;
      for (const slot of batch) slot.html = cardHtml(slot.product);
      parseCards(batch);
      const shrunk = new Set();
      for (const slot of batch) {
        slot.gap.node.before(slot.node);
        slot.gap.cards -= 1;
        shrunk.add(slot.gap);
      }
      for (const gap of shrunk) {
        if (gap.cards === 0) gap.node.remove();
        else gap.node.style.setProperty('--cards', gap.cards);
      }
      for (const slot of batch) {
        const kept = S.cards.get(slot.id);
        if (!kept || !kept.node.isConnected) S.cards.set(slot.id, { html: slot.html, node: slot.node, lang });
      }
      if (at < slots.length) nextTask(step);
    };
    nextTask(step);
  }

  function productOf(node) {
    const card = node.closest('.card');
    return card ? S.byId.get(card.dataset.id) : undefined;
  }

  function onListClick(e) {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    const p = productOf(target);
    if (!p) return;
    const button = target.closest('button');
    if (button) {
      e.stopPropagation();
      if (button.disabled || !button.hasAttribute('data-act')) return;
      const what = button.dataset.act;
      if (what === 'toggle') P.toggle(p);
      else if (what === 'zoom') P.showShot(p);
      else if (what === 'install') act(p, 'install', p.latest);
      else if (what === 'release') {
        const r = (p.history || []).find((x) => String(x.version) === button.dataset.v);
        if (r) act(p, 'install', r);
      } else if (what === 'prefs') P.cleanPrefs(p);
      else if (what === 'uninstall') act(p, 'uninstall', null);
      else if (what === 'remove-copy') P.removeCopy(p, button.dataset.place);
      return;
    }
    if (target.closest('.panel')) return;
    P.toggle(p);
  }

  async function act(p, what, release) {
    if (busy.has(p.id)) return;
    // The very first install asks where plug-ins go.
    if (what === 'install' && !(p.installed && p.installed.vst3 != null) && !(await P.ensurePlace())) return;
    if (what === 'uninstall') {
      const ok = await ask(t('Uninstall {name} from this computer? Your projects keep their settings.', { name: p.name }), t('Uninstall'));
      if (!ok || busy.has(p.id)) return;
    }
    await run(p, what, release);
    await refresh(false, false);
  }

  const notesText = (notes) => (Array.isArray(notes) ? notes : []).map((n) => message(n)).join(', ');

  async function run(p, what, release) {
    busy.set(p.id, what);
    progress.set(p.id, 0);
    announcedQuarter.delete(p.id);
    render();
    announce(p.name + ': ' + (what === 'install' ? t('Installing') : t('One moment…')));
    try {
      if (what === 'install') {
        const notes = await invoke('install', Object.assign({ product: p.id, release }, P.placeArgs(p)));
        toast(t('{name}: {notes}. Restart your DAW or rescan the plug-ins.', { name: p.name, notes: notesText(notes) }));
      } else {
        const notes = await invoke('uninstall', { product: p.id });
        const said = notesText(notes);
        toast(p.name + ': ' + (said || t('nothing to remove')));
      }
    } catch (error) {
      toast(p.name + ': ' + message(errorText(error)), true);
    } finally {
      // The newest figures may still wait for their frame; the card shows its run until the
      // list is read again, so they are drawn now, or it would stay on an older figure.
      if (progressDue.has(p.id)) drawProgress();
      busy.delete(p.id);
      progress.delete(p.id);
      S.runEnded = true;
    }
  }

  async function updateAll() {
    if (S.updatingAll || busy.size > 0) return;
    const todo = S.list.filter(needsUpdate);
    if (!todo.length) return;
    S.updatingAll = true;
    try {
      for (const p of todo) {
        if (!busy.has(p.id)) await run(p, 'install', p.latest);
      }
    } finally {
      S.updatingAll = false;
    }
    await refresh(false, false);
  }

  // Progress events can come by the hundred within one frame on a fast link: each only notes
  // the fraction, and the cards are brought up to date once per frame, fill and figure together.
  const progressDue = new Set();
  let progressFrame = 0;

  function onInstallProgress(payload) {
    if (!payload || typeof payload !== 'object') return;
    const id = String(payload.product);
    const done = Number(payload.done);
    const total = Number(payload.total);
    progress.set(id, total > 0 ? Math.min(1, Math.max(0, done / total)) || 0 : 0);
    progressDue.add(id);
    if (!progressFrame) progressFrame = requestAnimationFrame(drawProgress);
  }

  function drawProgress() {
    progressFrame = 0;
    for (const id of progressDue) {
      if (busy.get(id) !== 'install') continue;
      const card = el.list.querySelector('.card[data-id="' + CSS.escape(id) + '"]');
      const pill = card && card.querySelector('.pill.working');
      const pct = percent(id);
      if (!pill || pill.getAttribute('aria-valuenow') === String(pct)) continue;
      pill.querySelector('.fill').style.width = pct + '%';
      pill.querySelector('.pct').textContent = pct + '%';
      pill.setAttribute('aria-valuenow', String(pct));
      // Each quarter is told to a screen reader; every figure would drown it.
      const quarter = Math.floor(pct / 25);
      if (quarter > (announcedQuarter.get(id) || 0)) {
        announcedQuarter.set(id, quarter);
        announce(S.byId.has(id) ? S.byId.get(id).name + ': ' + t('Installing') + ' ' + pct + '%' : '');
      }
    }
    progressDue.clear();
  }

  // Making a formatter is the costly part of formatting a time: one per language is kept.
  const timeFormats = new Map();
  function timeFormat() {
    const lang = window.krlI18n.lang;
    if (!timeFormats.has(lang)) timeFormats.set(lang, new Intl.DateTimeFormat(locale(), { hour: '2-digit', minute: '2-digit' }));
    return timeFormats.get(lang);
  }

  function checkedText() {
    const time = timeFormat().format(new Date(S.lastCheck));
    return t('Checked {time}', { time });
  }

  async function refresh(byHand, quiet) {
    if (!quiet) {
      S.spinning += 1;
      el.checkNow.classList.add('turning');
    } else {
      S.quietCheck = true;
    }
    try {
      const answer = await invoke('products');
      const next = answer && Array.isArray(answer.products) ? answer.products : [];
      const text = JSON.stringify(next);
      const changed = text !== S.listText;
      S.list = next;
      S.listText = text;
      S.byId = new Map(S.list.map((p) => [String(p.id), p]));
      S.lastCheck = Date.now();
      el.checked.textContent = checkedText();
      if (changed || !quiet || S.runEnded) render();
      if (byHand) toast(S.list.some(needsUpdate) ? t('Updates are waiting') : t('Everything is up to date'));
      P.checkApp();
    } catch (error) {
      const text = errorText(error);
      if (/sign in/i.test(text)) {
        if (S.signedIn) {
          toast(message(text), true);
          showSignIn();
        }
      } else if (!quiet) {
        fail(text);
      }
      // The held list stays, but a card must not keep showing a run that has ended.
      if (S.runEnded && S.signedIn) render();
    } finally {
      if (quiet) {
        S.quietCheck = false;
      } else {
        setTimeout(() => {
          S.spinning -= 1;
          if (S.spinning === 0) el.checkNow.classList.remove('turning');
        }, SPIN_AFTER);
      }
    }
  }

  Object.assign(P, {
    status, mainAction, percent, actionHtml, cardHtml, render, placeInOrder, parseCards,
    fillSlots, productOf, onListClick, act, notesText, run, updateAll, progressDue,
    onInstallProgress, drawProgress, timeFormats, timeFormat, checkedText, refresh,
  });
})();
