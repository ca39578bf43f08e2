// The quiet checks in the background and the bar that offers the manager's own new version.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t } = window.krlI18n;
  const { CHECK_EVERY, CHECK_ON_FOCUS, announce, busy, el, esc, fail, invoke, refresh, toast, windowsLike } = P;

  // ---- Background checks and the manager-update bar -----------------------------------

  const PACKAGE_ADVICE = 'This copy was installed from a package: your package manager brings the new version with the system\'s other updates.';

  // How this copy was installed ("package", "all_accounts", "this_account", "portable"), or
  // null from a native side that does not say.
  const appInstall = () => (S.about && typeof S.about.app_install === 'string' ? S.about.app_install : null);
  const fromPackage = () => !!S.about && S.about.platform === 'linux' && appInstall() === 'package';

  function idle() {
    return S.signedIn && !document.hidden && busy.size === 0 && !S.updatingAll && !S.updating &&
      S.dialogAnswer === null && !S.quietCheck;
  }

  // Until when the server asked to be left alone (Date.now() time; 0: no such wait).
  let serverWaitUntil = 0;
  let timer = 0;

  // Every wait is drawn afresh from 0.8 to 1.2 times the period, so that managers started at
  // the same moment (a studio's machines after a power cut) drift apart instead of asking
  // the server together for as long as they run.
  function scheduleCheck(wait = CHECK_EVERY * (0.8 + 0.4 * Math.random())) {
    clearTimeout(timer);
    timer = setTimeout(() => {
      scheduleCheck();
      onTimer();
    }, wait);
  }

  function onTimer() {
    if (idle() && Date.now() >= serverWaitUntil) refresh(false, true);
  }

  function onFront() {
    if (idle() && Date.now() - S.lastCheck > CHECK_ON_FOCUS && Date.now() >= serverWaitUntil) refresh(false, true);
  }

  // After a failed check: when the server turned it away with a time to come back, neither
  // the timer nor a return to the front asks before then, and the next timed check comes up
  // to a fifth later still, so that the clients it turned away do not all come back at once.
  // A check by hand still goes: the person asked for it.
  async function heedServerWait() {
    let answer;
    try {
      answer = await invoke('check_wait');
    } catch (error) {
      return;
    }
    const seconds = answer && Number(answer.seconds);
    if (!(seconds > 0)) return;
    serverWaitUntil = Date.now() + seconds * 1000;
    scheduleCheck(seconds * 1000 * (1 + 0.2 * Math.random()));
  }

  // An update of the manager that failed after this window quit for it left its reason with
  // the native side, which gives it once.
  async function showUpdateNote() {
    let note = null;
    try {
      note = await invoke('update_note');
    } catch (error) {
      return;
    }
    if (typeof note === 'string' && note !== '') {
      toast(t('The update did not succeed: {reason}. This version stays in use.', { reason: note }), true);
    }
  }

  async function checkApp() {
    let release;
    try {
      release = await invoke('app_update');
    } catch (error) {
      return;
    }
    let can = false;
    try {
      can = (await invoke('can_self_update')) === true;
    } catch (error) {
      can = false;
    }
    S.appUpdate = release && typeof release === 'object' ? release : null;
    S.canSelf = can && !S.selfFailed;
    showAppUpdate();
  }

  const selfPossible = () => S.canSelf && !!S.appUpdate && typeof S.appUpdate.signature === 'string' && S.appUpdate.signature !== '';

  function updatingLabel() {
    return S.updatePct === null ? t('Updating…') : t('Updating… {pct}%', { pct: S.updatePct });
  }

  function showAppUpdate() {
    el.appUpdate.hidden = !S.appUpdate || S.appLater;
    if (S.appUpdate) {
      const notes = typeof S.appUpdate.notes === 'string' ? S.appUpdate.notes : '';
      const first = notes.split('\n')[0];
      el.appUpdateText.innerHTML = '<b>' + esc(t('Kavrel Plugins Manager {v} is out', { v: S.appUpdate.version })) + '</b>' +
        (notes ? '<span class="notes">' + esc(first) + '</span>' : '');
      el.appUpdate.title = notes;
    } else {
      el.appUpdateText.textContent = '';
      el.appUpdate.removeAttribute('title');
    }
    // On a managed computer the organisation's tools bring the new version, and a copy from a
    // Linux package is the package manager's to update: the bar only tells.
    const managed = P.selfUpdateManaged && P.selfUpdateManaged();
    el.appDownload.hidden = !!managed || fromPackage();
    if (managed && S.appUpdate) {
      el.appUpdateText.insertAdjacentHTML('beforeend', '<span class="notes">' + esc(t('Updates of this app are managed by your organisation.')) + '</span>');
    } else if (fromPackage() && S.appUpdate) {
      el.appUpdateText.insertAdjacentHTML('beforeend', '<span class="notes">' + esc(t(PACKAGE_ADVICE)) + '</span>');
    }
    if (S.updating) el.appUpdateText.textContent = t('Kavrel Plugins Manager closes now and opens again in its new version.');
    // A language switch rewrites the keyed label; while an update runs it keeps saying so.
    el.appDownload.textContent = S.updating ? updatingLabel() : selfPossible() ? t('Update now') : t('Download');
  }

  function later() {
    S.appLater = true;
    el.appUpdate.hidden = true;
  }

  // What to do with the installer the browser fetches, for this system: Windows runs its
  // installer; the Linux one is a shell script, and a copy from a package is updated by the
  // package manager (a native side that does not say how this copy was installed gets both
  // ways); other systems drag the app into place.
  function downloadAdvice() {
    const platform = S.about && S.about.platform;
    if (platform === 'windows') return t('The new version downloads in your browser: open it and follow the installer.');
    if (platform === 'linux') {
      if (fromPackage()) return t(PACKAGE_ADVICE);
      if (appInstall()) return t('The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal.');
      return t('The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal. A copy installed from a package (.deb) is updated by your package manager instead.');
    }
    return t('The new version downloads in your browser: open it and drag the app into Applications.');
  }

  const SEEN_VERSION_KEY = 'krl-version';

  // At start: after the manager has updated itself, says once that the new version runs.
  function confirmNewVersion() {
    const now = S.about && String(S.about.version);
    if (!now) return;
    let before = null;
    try {
      before = window.localStorage.getItem(SEEN_VERSION_KEY);
      window.localStorage.setItem(SEEN_VERSION_KEY, now);
    } catch (error) {
      return;
    }
    if (before && P.newer(now, before)) toast(t('Kavrel Plugins Manager is now version {v}', { v: now }));
  }

  async function appDownload() {
    if (S.updating || el.appDownload.disabled) return;
    if (selfPossible()) {
      S.updating = true;
      S.updatePct = null;
      el.appLater.disabled = true;
      el.appDownload.disabled = true;
      el.appDownload.textContent = updatingLabel();
      // The window is about to close: it says so, and that it comes back.
      el.appUpdateText.textContent = t('Kavrel Plugins Manager closes now and opens again in its new version.');
      try {
        await invoke('self_update');
      } catch (error) {
        S.updating = false;
        S.selfFailed = true;
        S.canSelf = false;
        el.appLater.disabled = false;
        el.appDownload.disabled = false;
        showAppUpdate();
        fail(error);
      }
      return;
    }
    el.appDownload.disabled = true;
    try {
      await invoke('download_app');
      toast(downloadAdvice());
    } catch (error) {
      fail(error);
    } finally {
      el.appDownload.disabled = false;
    }
  }

  function onAppProgress(payload) {
    if (!S.updating || !payload) return;
    const total = Number(payload.total);
    if (!(total > 0)) return;
    const before = S.updatePct;
    S.updatePct = Math.round((Number(payload.done) / total) * 100) || 0;
    el.appDownload.textContent = updatingLabel();
    if (Math.floor(S.updatePct / 25) > Math.floor((before || 0) / 25)) announce(updatingLabel());
  }

  Object.assign(P, { downloadAdvice, confirmNewVersion, appInstall, fromPackage,
    idle, scheduleCheck, heedServerWait, onTimer, onFront, checkApp, showUpdateNote, selfPossible, updatingLabel, showAppUpdate, later,
    appDownload, onAppProgress,
  });
})();
