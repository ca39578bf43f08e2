// The product list: checking it, drawing its cards, runs of install and uninstall with their
// progress, and "Update all".
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t, message } = window.krlI18n;
  const { FILTERS, PANEL_TOOLTIP, SECTIONS, SPIN_AFTER, announce, announcedQuarter,
    ask, busy, canFocus, catalogueText, el, errorText, esc, fail, firstCards, fmtSize, focusByKey,
    focusKey, failures, figures, installedVersion, invoke, locale, needsUpdate, newer, nextTask,
    installedAfter, isInstalled, openDetails, parser, problemOf, progress, queue, realVersion, segments, showSignIn,
    toast } = P;

  // ---- The product list -------------------------------------------------------------

  // The status line under the name, when the card has one to show: { text, cls }.
  function status(p) {
    const iv = installedVersion(p);
    const hold = P.holdOf(p);
    if (iv === 'dev') return { text: t('Development build'), cls: '' };
    if (needsUpdate(p) && P.untrusted(p.latest)) {
      return { text: t('Update available: {v}', { v: p.latest.version }) + ' · ' + message('the signed catalogue does not list this release'), cls: '' };
    }
    if (needsUpdate(p) && hold) {
      return { text: hold.kind === 'keep' ? t('Kept at {v}: left out of "Update all"', { v: iv }) : t('{v} skipped: left out of "Update all"', { v: p.latest.version }), cls: 'held' };
    }
    if (needsUpdate(p)) return { text: t('Update available: {v}', { v: p.latest.version }), cls: 'gold' };
    if (iv === null && p.latest && P.untrusted(p.latest)) return { text: message('the signed catalogue does not list this release'), cls: '' };
    if (iv === null) return { text: p.latest ? t('Not installed') : t('Coming soon'), cls: '' };
    if (hold && hold.kind === 'keep') return { text: t('Kept at {v}: left out of "Update all"', { v: iv }), cls: 'held' };
    return null;
  }

  function mainAction(p) {
    const iv = installedVersion(p);
    const failed = failures.get(String(p.id));
    if (failed && failed.what === 'install' && failed.release) return { button: true, label: t('Try again'), act: 'retry' };
    if (iv === null) {
      if (p.latest && P.untrusted(p.latest)) return { button: true, label: t('Install'), act: '', disabled: true };
      return p.latest ? { button: true, label: t('Install'), act: 'install' }
        : { button: true, label: t('Coming soon'), act: '', disabled: true };
    }
    if (iv === 'dev') return { button: false, label: t('DEV BUILD'), cls: 'done dev' };
    if (needsUpdate(p) && P.holdOf(p)) return { button: false, label: t('ON HOLD'), cls: 'done held' };
    if (needsUpdate(p) && P.untrusted(p.latest)) return { button: true, label: t('Update'), act: '', disabled: true };
    if (needsUpdate(p)) return { button: true, label: t('Update'), act: 'install' };
    return { button: false, label: t('INSTALLED'), cls: 'done' };
  }

  const percent = (id) => P.shownPct(progress.get(id));

  function actionHtml(p) {
    const id = String(p.id);
    const run = busy.get(id);
    if (run === 'install') {
      const pct = percent(id);
      const fin = P.finishing(id);
      return '<div class="pill working' + (fin ? ' finishing' : '') + '" role="progressbar" aria-label="' + esc(p.name + ': ' + t('Installing')) + '" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + pct + '">' +
        '<span class="fill" style="width:' + pct + '%"></span>' +
        '<span class="label">' + (fin ? esc(t('Finishing…')) : esc(t('Installing')) + ' <b class="pct">' + P.pctText(progress.get(id)) + '</b>') + '</span></div>';
    }
    if (run === 'uninstall') {
      return '<div class="pill working"><span class="label">' + esc(t('One moment…')) + '</span></div>';
    }
    const place = P.placeOf(id);
    if (place) {
      return '<div class="pill working queued"><span class="label">' + esc(t('Queued · {n}', { n: place })) + '</span></div>';
    }
    const a = mainAction(p);
    if (!a.button) return '<span class="' + a.cls + '">' + esc(a.label) + '</span>';
    const offline = S.offline && a.act ? ' title="' + esc(t('Offline: the server could not be reached')) + '"' : '';
    return '<button type="button" class="pill' + (a.act === 'retry' ? ' retry' : '') + '" data-act="' + a.act + '"' + offline + (a.disabled ? ' disabled' : '') + '>' + esc(a.label) + '</button>';
  }

  // Thumbnails known to have loaded: their cards are drawn with the picture shown at once.
  const pictured = new Set();

  // The letters of the stand-in that a plug-in without a picture shows: the first letters of
  // its first two words, or the first letter of a one-word name.
  function initials(name) {
    const words = String(name == null ? '' : name).trim().split(/\s+/).filter(Boolean);
    return words.slice(0, 2).map((w) => Array.from(w)[0]).join('').toUpperCase();
  }

  // The frame's content: a designed stand-in with the plug-in's initials, and over it the
  // thumbnail, kept invisible until it has loaded, so that no placeholder of the engine's own
  // (a broken-picture glyph, an empty box) ever paints; a picture that never loads leaves the
  // stand-in alone.
  function pictureHtml(p) {
    const src = 'thumbs/' + encodeURIComponent(String(p.id)) + '.jpg';
    return '<span class="standin" aria-hidden="true">' + esc(initials(p.name)) + '</span>' +
      '<img class="thumb' + (pictured.has(src) ? ' ok' : '') + '" src="' + esc(src) + '" alt="">';
  }

  // The thumbnail's load and error events (listened to on the list, capturing).
  function onThumb(e) {
    const img = e.target;
    if (!(img instanceof HTMLImageElement) || !img.classList.contains('thumb')) return;
    if (e.type === 'load') {
      pictured.add(img.getAttribute('src'));
      img.classList.add('ok');
    } else {
      img.classList.remove('ok');
      img.style.visibility = 'hidden';
    }
  }

  // The line under the name: a run's figures with "Cancel", a place in the queue, a failure,
  // or the product's status.
  function statusHtml(p) {
    const id = String(p.id);
    if (busy.get(id) === 'install') {
      return '<div class="status run">' + '<span class="figures">' + esc(P.runLine(id)) + '</span>' +
        (P.finishing(id) ? '' : ' <button type="button" class="link quiet" data-act="cancel">' + esc(t('Cancel')) + '</button>') + '</div>';
    }
    if (P.placeOf(id)) {
      return '<div class="status">' + esc(t('Waiting its turn in "Update all"')) +
        ' <button type="button" class="link quiet" data-act="cancel">' + esc(t('Cancel')) + '</button></div>';
    }
    if (failures.has(id)) return P.failureHtml(p);
    if (P.inUse.has(id)) return P.inUseHtml(p);
    const st = status(p);
    return st ? '<div class="status' + (st.cls ? ' ' + st.cls : '') + '">' + esc(st.text) + '</div>' : '';
  }

  function cardHtml(p) {
    const id = String(p.id);
    const open = S.openId === id;
    const running = busy.has(id);
    const off = running ? ' disabled' : '';
    const iv = installedVersion(p);
    const enlarge = esc(t('Enlarge'));

    let ver = '';
    let verTitle = '';
    // The tooltip carries the version too: a long one is cut in its narrow column.
    if (realVersion(iv)) {
      ver = 'v' + iv;
      verTitle = t('Installed') + ': ' + ver + (needsUpdate(p) ? ' · ' + t('Newest') + ': v' + p.latest.version : '');
    } else if (p.latest) {
      ver = 'v' + p.latest.version;
      verTitle = t('Newest') + ': ' + ver;
    }
    const size = fmtSize(p.latest && p.latest.size);
    // Narrow windows hide the version and size columns; the line under the description
    // carries them there instead.
    const meta = (ver ? '<span class="meta-ver">' + esc(ver) + (size ? ' · ' : '') + '</span>' : '') + (size ? '<span class="meta-size">' + esc(size) + '</span>' : '');

    const arrowTitle = t(open ? P.PANEL_OPEN_TOOLTIP : PANEL_TOOLTIP);
    return '<div class="card' + (open ? ' open' : '') + (failures.has(id) ? ' failed' : '') + '" role="listitem" data-id="' + esc(id) + '">' +
      '<div class="frame">' + P.pictureHtml(p) +
      '<button type="button" class="zoom" data-act="zoom" title="' + enlarge + '" aria-label="' + enlarge + '"' + off + '></button></div>' +
      '<div class="text"><div class="desc">' + esc(catalogueText(p.description)) + '</div>' +
      '<div class="name">' + esc(p.name) + '</div>' + (meta ? '<div class="meta">' + meta + '</div>' : '') +
      statusHtml(p) + '</div>' +
      '<div class="col ver' + (needsUpdate(p) ? ' new' : '') + '"' + (ver ? ' title="' + esc(verTitle) + '"' : '') + '>' + esc(ver) + '</div>' +
      '<div class="col size">' + esc(size) + '</div>' +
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

    const pending = S.list.filter(P.wantsUpdate).length;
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
    // changed, those near the view (as the watch last saw them), the first few (the top of
    // the list on a first drawing or a language switch), the open one (opening it scrolls by
    // its real height) and the one with the keyboard focus are built whole, all in one go;
    // every other card is drawn as a stand-in (see liteHtml), all of them in one go too, and
    // made whole as it nears the view or takes the focus.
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
    const nextLites = new Map();
    const used = new Set();
    const now = [];
    const lites = [];
    const first = firstCards();
    const nodes = order.map((products) => products.map((p) => {
      const id = String(p.id);
      const kept = S.cards.get(id);
      // A card drawn in another language has changed whatever its record says: its markup
      // is built only when it is parsed (a language switch would build most twice).
      const html = kept && kept.lang === lang ? cardHtml(p) : null;
      if (kept && html !== null && kept.html === html && !used.has(id)) {
        used.add(id);
        nextCards.set(id, kept);
        return kept.node;
      }
      if (now.length < first || near.has(id) || id === S.openId || (focusedKey && id === focusedKey.id)) {
        const slot = { id, html: html === null ? cardHtml(p) : html, node: null };
        now.push(slot);
        return slot;
      }
      // A new stand-in's markup is built only when it is parsed, which for many of them is
      // after the cards in view have been drawn.
      const lite = S.lites.get(id);
      const liteText = lite ? liteHtml(p) : null;
      if (lite && lite.html === liteText && !used.has(id)) {
        used.add(id);
        nextLites.set(id, lite);
        return lite.node;
      }
      const slot = { id, product: p, html: liteText, node: null, lite: true };
      lites.push(slot);
      return slot;
    }));
    parseCards(now);
    // Thousands of stand-ins take a while to build: the cards in view are shown first, and the
    // stand-ins take the place of empty slots of their height in the next task.
    const later = lites.length > LITES_AT_ONCE;
    if (later) {
      for (const row of nodes) {
        let gap = null;
        row.forEach((n, i) => {
          if (!n || !n.lite) {
            gap = null;
            return;
          }
          if (!gap) {
            gap = document.createElement('div');
            gap.className = 'card-slot';
            gap.cards = 0;
            row[i] = gap;
          } else {
            row[i] = null;
          }
          gap.cards += 1;
          n.gap = gap;
        });
      }
      for (const slot of lites) slot.gap.style.setProperty('--cards', slot.gap.cards);
    } else {
      for (const slot of lites) if (slot.html === null) slot.html = liteHtml(slot.product);
      parseCards(lites);
      for (const slot of lites) nextLites.set(slot.id, { html: slot.html, node: slot.node });
    }
    for (const slot of now) if (!nextCards.has(slot.id)) nextCards.set(slot.id, { html: slot.html, node: slot.node, lang });
    // Cards that are only filtered out stay known, so showing them again costs nothing.
    const liteIds = new Set(lites.map((slot) => slot.id));
    for (const [id, kept] of S.cards) {
      if (!nextCards.has(id) && !nextLites.has(id) && !liteIds.has(id) && S.byId.has(id)) nextCards.set(id, kept);
      else if (nextCards.get(id) !== kept) watch().unobserve(kept.node);
    }
    for (const [id, lite] of S.lites) if (nextLites.get(id) !== lite) watch().unobserve(lite.node);
    S.cards = nextCards;
    S.lites = nextLites;
    for (const slot of now) watch().observe(slot.node);
    if (!later) for (const slot of lites) watch().observe(slot.node);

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
    nodes.forEach((row, i) => placeInOrder(S.sectionsDrawn.boxes[i], row.filter((n) => n).map((n) => n.node || n)));
    if (focused && document.activeElement !== focused) {
      if (focused.isConnected && canFocus(focused)) focused.focus({ preventScroll: true });
      else focusByKey(focusedKey);
    }
    el.empty.hidden = shown.length > 0;
    if (later) nextTask(() => placeLites(lites, generation));
  }

  // Puts the stand-ins in place of their empty slots, all in one go, unless a newer drawing
  // has replaced the list meanwhile.
  function placeLites(lites, generation) {
    if (generation !== S.drawing) return;
    // Built from the products as they stand now: a run may have begun meanwhile.
    for (const slot of lites) slot.html = liteHtml(S.byId.get(slot.id) || slot.product);
    parseCards(lites);
    const gaps = new Set();
    for (const slot of lites) {
      slot.gap.before(slot.node);
      gaps.add(slot.gap);
      S.lites.set(slot.id, { html: slot.html, node: slot.node });
      watch().observe(slot.node);
    }
    for (const gap of gaps) gap.remove();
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

  // ---- Stand-ins for the cards far from the view -----------------------------------------

  // A whole card is a few dozen elements and a picture: thousands of them took over a second
  // to build and a few hundred MiB in the web process. A card far from the view is drawn as a
  // stand-in instead: one box of the card's height holding the card's texts (description,
  // name, version and size, status and action), so that find-in-page and a screen reader
  // still find every plug-in, and taking the focus in the card's place in the keyboard order.
  // It is made whole as it nears the view, or when it takes the focus.
  const NEAR = '1500px 0px';
  const LITES_AT_ONCE = 300; // more stand-ins than this wait for the task after the drawing
  const near = new Set();   // ids of the cards (whole or not) within NEAR of the view
  let watcher = null;

  // The text of a card's status line: a run's line, a place in the queue, a failure and a
  // plug-in in use have markup of their own (its buttons' labels left out, its text still
  // escaped as it came); the common line is taken as it is.
  function liteStatus(p) {
    const id = String(p.id);
    if (busy.has(id) || P.placeOf(id) || failures.has(id) || P.inUse.has(id)) {
      return statusHtml(p).replace(/<button[^>]*>.*?<\/button>/g, '').replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
    }
    const st = status(p);
    return st ? esc(st.text) : '';
  }

  // A stand-in's markup: the name and then the card's other texts on one line, as few nodes
  // as a card can be written in (thousands of them are parsed at once).
  function liteHtml(p) {
    const iv = installedVersion(p);
    const ver = realVersion(iv) ? 'v' + iv : p.latest ? 'v' + p.latest.version : '';
    const size = fmtSize(p.latest && p.latest.size);
    const line = liteStatus(p);
    return '<div class="card-lite" role="listitem" tabindex="0" data-id="' + esc(String(p.id)) + '"><span class="name">' +
      esc(p.name) + '</span> ' + esc(catalogueText(p.description)) + (ver ? ' · ' + esc(ver) : '') + (size ? ' · ' + esc(size) : '') +
      (line ? ' · ' + line : '') + '</div>';
  }

  // The one observer of the list's cards and stand-ins: it keeps `near` and makes the
  // stand-ins that come near whole, before they can be seen.
  function watch() {
    if (watcher) return watcher;
    watcher = new IntersectionObserver((entries) => {
      const coming = [];
      for (const entry of entries) {
        const id = entry.target.dataset.id;
        if (entry.isIntersecting) {
          near.add(id);
          if (entry.target.classList.contains('card-lite')) coming.push(id);
        } else if (entry.target.isConnected) {
          near.delete(id);
        }
      }
      makeWhole(coming);
    }, { root: el.main, rootMargin: NEAR });
    return watcher;
  }

  // Puts whole cards in place of these products' stand-ins, all parsed in one go, each built
  // from its product as it stands now (a download's progress that came meanwhile shows).
  // Gives the cards made.
  function makeWhole(ids) {
    const lang = window.krlI18n.lang;
    const slots = [];
    for (const id of ids) {
      const lite = S.lites.get(id);
      const p = S.byId.get(id);
      if (!lite || !p || !lite.node.isConnected) continue;
      slots.push({ id, html: cardHtml(p), node: null, lite: lite.node });
    }
    parseCards(slots);
    for (const slot of slots) {
      watch().unobserve(slot.lite);
      slot.lite.replaceWith(slot.node);
      S.lites.delete(slot.id);
      S.cards.set(slot.id, { html: slot.html, node: slot.node, lang });
      watch().observe(slot.node);
    }
    return slots.map((slot) => slot.node);
  }

  // Whether the focus is moving by Shift+Tab: set by its key press, which moves the focus
  // within the same task, and cleared in the next one.
  let tabbingBack = false;
  function onTabKey(e) {
    if (e.key !== 'Tab') return;
    tabbingBack = e.shiftKey;
    if (tabbingBack) nextTask(() => { tabbingBack = false; });
  }

  // A stand-in that takes the focus (Tab, Shift+Tab, a screen reader's cursor) becomes its
  // card, and the focus goes on to the card's first control, or its last when it came from
  // further down (Shift+Tab): the keyboard order is that of whole cards.
  function onListFocus(e) {
    const lite = e.target instanceof Element && e.target.classList.contains('card-lite') ? e.target : null;
    if (!lite) return;
    const back = tabbingBack;
    const [card] = makeWhole([lite.dataset.id]);
    if (!card) return;
    const stops = Array.from(card.querySelectorAll('button')).filter((b) => !b.disabled);
    const target = back ? stops[stops.length - 1] : stops[0];
    if (target) target.focus();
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
      const id = String(p.id);
      if (what === 'toggle') P.toggle(p);
      else if (what === 'zoom') P.showShot(p);
      else if (what === 'install') act(p, 'install', p.latest);
      else if (what === 'release') {
        const r = (p.history || []).find((x) => String(x.version) === button.dataset.v);
        if (r) act(p, 'install', r);
      } else if (what === 'prefs') P.cleanPrefs(p);
      else if (what === 'uninstall') act(p, 'uninstall', null);
      else if (what === 'retry') {
        const f = failures.get(id);
        if (f) act(p, f.what, f.release);
      } else if (what === 'cancel') cancel(p);
      else if (what === 'details') {
        if (openDetails.has(id)) openDetails.delete(id);
        else openDetails.add(id);
        render();
      } else if (what === 'dismiss') {
        failures.delete(id);
        openDetails.delete(id);
        render();
      } else if (what === 'keep' || what === 'skip' || what === 'unhold') {
        const v = what === 'keep' ? installedVersion(p) : what === 'skip' ? p.latest && p.latest.version : null;
        P.setHold(id, what === 'unhold' ? null : what, v);
        render();
      }
      else if (what === 'remove-copy') P.removeCopy(p, button.dataset.place);
      else if (what === 'dismiss-in-use') {
        P.inUse.delete(id);
        render();
      }
      return;
    }
    // A click on the panel, on the action (a second click of a double click lands on the
    // working pill that took the button's place) or on a failure's text does not fold the card.
    // The second click of a double click (its detail counts the clicks) may land where the
    // card has grown under the pointer once its run started.
    if (e.detail > 1 || target.closest('.panel, .action, .failure, .in-use, .status.run')) return;
    P.toggle(p);
  }

  // While the list is offline, an action that needs the server checks first that it can be
  // reached, and says so instead of trying when it cannot. True when the action may go on.
  async function reachable() {
    if (!S.offline) return true;
    await refresh(false, true);
    if (!S.offline) return true;
    toast(message(S.offlineText), true, S.offlineText);
    return false;
  }

  async function act(p, what, release) {
    if (busy.has(p.id) || P.placeOf(p.id)) return;
    // The very first install asks where plug-ins go.
    if (what === 'install' && !isInstalled(p) && !(await P.ensurePlace())) return;
    if (what === 'uninstall') {
      const ok = await ask(t('Uninstall {name} from this computer? Your projects keep their settings.', { name: p.name }), t('Uninstall'));
      if (!ok || busy.has(p.id)) return;
    } else if (!(await reachable())) {
      return;
    }
    await run(p, what, release);
    await refresh(false, false);
  }

  // Stops the product's install under way, or takes it out of the queue of "Update all".
  async function cancel(p) {
    const id = String(p.id);
    const place = queue.indexOf(id);
    if (place >= 0) {
      queue.splice(place, 1);
      render();
      return;
    }
    if (busy.get(id) !== 'install') return;
    try {
      await invoke('cancel_install', { product: id });
    } catch (error) {
      fail(error);
    }
  }

  const notesText = (notes) => (Array.isArray(notes) ? notes : []).map((n) => message(n)).join(', ');
  const CANCELLED = /^install cancelled$/;

  // After a successful install the card shows the new version at once, before the next check
  // brings the records: a copy of the record with the version installed takes its place.
  function markInstalled(p, version) {
    const id = String(p.id);
    const now = S.byId.get(id) || p;
    const copy = Object.assign({}, now, { installed: installedAfter(now.installed, version) });
    S.list = S.list.map((x) => (x === now ? copy : x));
    S.byId.set(id, copy);
  }

  // One run for a product. Its outcome stays on the card: the new version at once, or the
  // failure with its reason and "Try again" until the user acts or a later run succeeds.
  // `quiet` (in "Update all") leaves the notice to the summary. Gives true on success.
  async function run(p, what, release, quiet = false) {
    const id = String(p.id);
    busy.set(id, what);
    progress.set(id, 0);
    announcedQuarter.delete(id);
    failures.delete(id);
    openDetails.delete(id);
    if (what === 'install') P.startFigures(id);
    render();
    announce(p.name + ': ' + (what === 'install' ? t('Installing') : t('One moment…')));
    let ok = false;
    try {
      if (what === 'install') {
        const before = installedVersion(p);
        const notes = await invoke('install', Object.assign({ product: id, release }, P.placeArgs(p)));
        ok = true;
        P.noteInUse(id, notes);
        markInstalled(p, release.version);
        // A roll back is kept: the plug-in stays at the older version until the user lets it
        // be updated; an install of any other version ends an earlier hold.
        const rolledBack = realVersion(before) && p.latest && newer(p.latest.version, release.version) && newer(before, release.version);
        if (rolledBack) P.setHold(id, 'keep', release.version);
        else if (P.holds.has(id) && P.holds.get(id).version !== String(release.version)) P.setHold(id, null);
        if (!quiet) toast(t('{name}: {notes}. Restart your DAW or rescan the plug-ins.', { name: p.name, notes: notesText(notes) }));
      } else {
        const notes = await invoke('uninstall', { product: id });
        ok = true;
        P.noteInUse(id, notes);
        const said = notesText(notes);
        if (!quiet) toast(p.name + ': ' + (said || t('nothing to remove')));
      }
    } catch (error) {
      const text = errorText(error);
      if (CANCELLED.test(text)) {
        if (!quiet) toast(t('{name}: install cancelled', { name: p.name }));
      } else {
        failures.set(id, { text, what, release });
        if (!quiet) toast(p.name + ': ' + message(text), true, text);
      }
    } finally {
      // The newest figures may still wait for their frame: they are drawn first, so that the
      // card's last figure is the real one.
      if (progressDue.has(id)) drawProgress();
      busy.delete(id);
      progress.delete(id);
      figures.delete(id);
      S.runEnded = true;
      if (S.signedIn) render();
    }
    return ok;
  }

  // Installs every update that is not held, one after another: the cards waiting show their
  // place, each card its own outcome as it comes, and one notice sums up at the end.
  async function updateAll() {
    if (S.updatingAll || busy.size > 0) return;
    const todo = S.list.filter(P.wantsUpdate);
    if (!todo.length) return;
    S.updatingAll = true;
    const updated = [];
    const failed = [];
    try {
      if (!(await reachable())) return;
      queue.splice(0, queue.length, ...todo.map((p) => String(p.id)));
      render();
      for (const p of todo) {
        const id = String(p.id);
        const at = queue.indexOf(id);
        if (at < 0) continue;    // taken out of the queue meanwhile
        queue.splice(at, 1);
        if (busy.has(id)) continue;
        if (await run(p, 'install', p.latest, true)) updated.push(p.name);
        else if (failures.has(id)) failed.push(p.name);
      }
    } finally {
      queue.length = 0;
      S.updatingAll = false;
      if (S.signedIn) render();
    }
    if (updated.length || failed.length) {
      let text = t('{n} {n|plug-in|plug-ins} updated', { n: updated.length });
      if (failed.length) text += '; ' + t('{n} failed: {names}', { n: failed.length, names: failed.join(', ') });
      toast(text, failed.length > 0, null);
    }
    await refresh(false, false);
  }

  // Progress events can come by the hundred within one frame on a fast link: each only notes
  // the figures, and the cards are brought up to date once per frame.
  const progressDue = new Set();
  let progressFrame = 0;

  function onInstallProgress(payload) {
    if (!payload || typeof payload !== 'object') return;
    const id = String(payload.product);
    const done = Number(payload.done);
    const total = Number(payload.total);
    progress.set(id, total > 0 ? Math.min(1, Math.max(0, done / total)) || 0 : 0);
    P.noteProgress(id, done, total);
    progressDue.add(id);
    if (!progressFrame) progressFrame = requestAnimationFrame(drawProgress);
  }

  // Brings one running card's pill and figures up to date in place; false when its shape must
  // change (the last step began), which takes a drawing of the list.
  function drawRunning(id) {
    const card = el.list.querySelector('.card[data-id="' + CSS.escape(id) + '"]');
    const pill = card && card.querySelector('.pill.working');
    if (!pill) return true;
    if (pill.classList.contains('finishing') !== P.finishing(id)) return false;
    const pct = percent(id);
    const fill = pill.querySelector('.fill');
    if (fill) fill.style.width = pct + '%';
    const figure = pill.querySelector('.pct');
    if (figure) figure.textContent = P.pctText(progress.get(id));
    pill.setAttribute('aria-valuenow', String(pct));
    const line = card.querySelector('.status.run .figures');
    if (line) line.textContent = P.runLine(id);
    // Each quarter is told to a screen reader; every figure would drown it.
    const quarter = Math.floor(pct / 25);
    if (quarter > (announcedQuarter.get(id) || 0)) {
      announcedQuarter.set(id, quarter);
      announce(S.byId.has(id) ? S.byId.get(id).name + ': ' + t('Installing') + ' ' + pct + '%' : '');
    }
    return true;
  }

  function drawProgress() {
    progressFrame = 0;
    let whole = false;
    for (const id of progressDue) {
      if (busy.get(id) !== 'install') continue;
      if (!drawRunning(id)) whole = true;
    }
    progressDue.clear();
    if (whole) render();
  }

  // Once a second while downloads run: the speed and time left move on, and a download whose
  // bytes stopped says that it waits for the server.
  function tick() {
    if (!figures.size) return;
    const changed = P.checkStalls();
    for (const id of figures.keys()) if (busy.get(id) === 'install') drawRunning(id);
    if (changed) announce(t('waiting for the server…'));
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
      // For the benchmark of long lists (bench/list_window.py): when the answer came.
      performance.mark('krl-list-answer');
      const next = answer && Array.isArray(answer.products) ? answer.products : [];
      const text = JSON.stringify(next);
      const changed = text !== S.listText;
      S.list = next;
      S.listText = text;
      S.byId = new Map(S.list.map((p) => [String(p.id), p]));
      S.lastCheck = Date.now();
      el.checked.textContent = checkedText();
      const wasOffline = S.offline;
      S.offline = false;
      showOffline();
      if (wasOffline) S.runEnded = true;
      if (changed || !quiet || S.runEnded) render();
      if (byHand) toast(S.list.some(needsUpdate) ? t('Updates are waiting') : t('Everything is up to date'));
      P.checkApp();
    } catch (error) {
      const text = errorText(error);
      const kind = problemOf(text);
      P.heedServerWait();
      if (kind && kind.network && S.signedIn) {
        // The list stays, marked as the one of the last good check; the actions that need
        // the server now say so before they are tried.
        if (!S.offline) S.runEnded = true;
        S.offline = true;
        S.offlineText = text;
        showOffline();
      }
      if (/sign in/i.test(text)) {
        if (S.signedIn) {
          toast(message(text), true, text);
          showSignIn(text);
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

  // The offline line: shown while the last check could not reach the server, with the time
  // of the list on screen.
  function showOffline() {
    el.offline.hidden = !S.offline || !S.signedIn;
    if (!S.offline) return;
    el.offlineText.textContent = S.lastCheck
      ? t('Offline — showing the list from {time}', { time: timeFormat().format(new Date(S.lastCheck)) })
      : t('Offline: the server could not be reached');
  }

  setInterval(tick, 1000);

  Object.assign(P, {
    showOffline, cancel, markInstalled, statusHtml, reachable, pictureHtml, onThumb, initials,
    status, mainAction, percent, actionHtml, cardHtml, render, placeInOrder, parseCards,
    liteHtml, makeWhole, onListFocus, onTabKey, productOf, onListClick, act, notesText, run, updateAll, progressDue,
    onInstallProgress, drawProgress, timeFormats, timeFormat, checkedText, refresh,
  });
})();
