// What a card tells about its runs beyond its main action: the figures of a download under
// way (bytes, speed, time left, a line gone quiet, the last step), its place in the queue of
// "Update all", a failure that stays until the user acts on it, and versions the user keeps.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t, message } = window.krlI18n;
  const { busy, esc, failures, figures, fmtSize, needsUpdate, newer, openDetails, problemOf, queue } = P;

  const HOLDS_KEY = 'krl-held';
  const STALL_AFTER = 8000;    // ms without a byte before a download says it waits for the server
  const SPEED_WINDOW = 5000;   // ms of samples the speed is worked out over

  // ---- Kept versions ------------------------------------------------------------------

  // product id -> { kind, version }: "keep" holds the plug-in at `version` whatever comes;
  // "skip" passes over the release `version` until a newer one is published. Kept in the
  // page's storage like the language; storage that cannot be used keeps them for this run.
  const holds = new Map();
  try {
    const stored = JSON.parse(window.localStorage.getItem(HOLDS_KEY) || '{}');
    for (const [id, h] of Object.entries(stored && typeof stored === 'object' ? stored : {})) {
      if (h && (h.kind === 'keep' || h.kind === 'skip') && typeof h.version === 'string') holds.set(id, { kind: h.kind, version: h.version });
    }
  } catch (error) {
    // Unreadable storage: nothing is held.
  }

  function saveHolds() {
    try {
      window.localStorage.setItem(HOLDS_KEY, JSON.stringify(Object.fromEntries(holds)));
    } catch (error) {
      // The choice then lasts for this run only.
    }
  }

  // Holds the product at a version ("keep"), passes over one release ("skip"), or, with no
  // kind, lets it be updated again.
  function setHold(id, kind, version) {
    if (kind) holds.set(String(id), { kind, version: String(version) });
    else holds.delete(String(id));
    saveHolds();
  }

  // The hold that applies to the product now, or null: a skip ends once a release newer than
  // the skipped one is the latest.
  function holdOf(p) {
    const h = holds.get(String(p.id));
    if (!h) return null;
    if (h.kind === 'skip' && p.latest && newer(p.latest.version, h.version)) return null;
    return h;
  }

  // A release that the signed catalogue does not list cannot be installed; a release without
  // the member is judged as before.
  const untrusted = (r) => !!r && r.trusted === false;

  // Whether "Update all", its count and the filter "Updates" take the product.
  const wantsUpdate = (p) => needsUpdate(p) && !holdOf(p) && !untrusted(p.latest);

  // ---- A download under way ------------------------------------------------------------

  // The whole percentage the fill, the figure and a screen reader show: never 100 before the
  // last byte, so that a full pill always means the download is complete.
  function shownPct(fraction) {
    const f = Math.min(1, Math.max(0, Number(fraction) || 0));
    return f >= 1 ? 100 : Math.min(99, Math.round(f * 100));
  }

  // The percentage as the pill writes it: a tenth below 10 %, so that the first megabytes of a
  // large file show movement.
  function pctText(fraction) {
    const f = Math.min(1, Math.max(0, Number(fraction) || 0));
    if (f > 0 && f < 0.1) {
      const tenth = (Math.floor(f * 1000) / 10).toFixed(1);
      return (window.krlI18n.lang === 'ru' ? tenth.replace('.', ',') : tenth) + '%';
    }
    return shownPct(f) + '%';
  }

  function startFigures(id) {
    figures.set(String(id), { done: 0, total: 0, samples: [], moved: Date.now(), stalled: false });
  }

  // Notes one "install-progress" event of the product's run.
  function noteProgress(id, done, total) {
    const f = figures.get(id);
    if (!f) return;
    const now = Date.now();
    if (done > f.done) f.moved = now;
    f.stalled = false;
    f.done = done;
    f.total = total;
    f.samples.push([now, done]);
    while (f.samples.length > 2 && now - f.samples[0][0] > SPEED_WINDOW) f.samples.shift();
  }

  // Bytes per second over the last few seconds, or 0 while it cannot be told.
  function speedOf(f) {
    if (f.samples.length < 2) return 0;
    const [t0, d0] = f.samples[0];
    const [t1, d1] = f.samples[f.samples.length - 1];
    return t1 - t0 >= 500 ? ((d1 - d0) * 1000) / (t1 - t0) : 0;
  }

  function timeLeft(seconds) {
    if (seconds < 60) return t('{n} s left', { n: Math.max(1, Math.round(seconds)) });
    return t('{n} min left', { n: Math.round(seconds / 60) });
  }

  // True once every byte has come: what is left is checking and placing the plug-in.
  const finishing = (id) => {
    const f = figures.get(String(id));
    return !!f && f.total > 0 && f.done >= f.total;
  };

  // The line under the name while the product's install runs: what has come of how much,
  // the speed and the time left; "waiting for the server…" once bytes stop coming.
  function runLine(id) {
    const f = figures.get(String(id));
    if (!f) return '';
    if (finishing(id)) return t('Checking and placing the plug-in…');
    if (f.stalled) return t('waiting for the server…');
    if (!(f.total > 0)) return t('Starting the download…');
    let line = t('{done} of {total}', { done: fmtSize(f.done) || t('{n} MB', { n: 0 }), total: fmtSize(f.total) });
    const speed = speedOf(f);
    if (speed > 0) line += ' · ' + t('{size}/s', { size: fmtSize(speed) }) + ' · ' + timeLeft((f.total - f.done) / speed);
    return line;
  }

  // Marks downloads whose bytes stopped; true when any changed.
  function checkStalls() {
    const now = Date.now();
    let changed = false;
    for (const [id, f] of figures) {
      const quiet = busy.get(id) === 'install' && !finishing(id) && now - f.moved > STALL_AFTER;
      if (quiet !== f.stalled) {
        f.stalled = quiet;
        changed = true;
      }
    }
    return changed;
  }

  // ---- Failures and the queue ------------------------------------------------------------

  // Where the product waits in the queue of "Update all", from 1, or 0.
  const placeOf = (id) => queue.indexOf(String(id)) + 1;

  // The headline of a failure: the plain words for a known kind, else the message itself.
  function failureHeadline(text) {
    const kind = problemOf(text);
    return kind ? t(kind.key) : message(text);
  }

  // The failure's lines on the card: what went wrong, "Details" with the exact text, which
  // can be selected and copied, and "Dismiss".
  function failureHtml(p) {
    const f = failures.get(String(p.id));
    if (!f) return '';
    const open = openDetails.has(String(p.id));
    const what = f.what === 'uninstall' ? t('Uninstall failed') : t('Install failed');
    return '<div class="failure" role="alert"><span class="why">' + esc(what + ': ' + failureHeadline(f.text)) + '</span> ' +
      // The two buttons wrap as one: split over two lines, the second would start the next
      // line on its own, set in from the text by its margin.
      '<span class="acts"><button type="button" class="link quiet" data-act="details" aria-expanded="' + open + '">' + esc(t('Details#error')) + '</button>' +
      '<button type="button" class="link quiet" data-act="dismiss">' + esc(t('Dismiss')) + '</button></span>' +
      (open ? '<div class="detail">' + esc(message(f.text)) + '</div>' : '') + '</div>';
  }

  Object.assign(P, {
    holds, setHold, holdOf, untrusted, wantsUpdate, shownPct, pctText, startFigures, noteProgress, finishing, runLine,
    checkStalls, placeOf, failureHeadline, failureHtml, STALL_AFTER,
  });
})();
