// The quiet checks in the background and the bar that offers the manager's own new version.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t } = window.krlI18n;
  const { CHECK_ON_FOCUS, announce, busy, el, esc, fail, invoke, refresh, toast, windowsLike } = P;

  // ---- Background checks and the manager-update bar -----------------------------------

  function idle() {
    return S.signedIn && !document.hidden && busy.size === 0 && !S.updatingAll && !S.updating &&
      S.dialogAnswer === null && !S.quietCheck;
  }

  function onTimer() {
    if (idle()) refresh(false, true);
  }

  function onFront() {
    if (idle() && Date.now() - S.lastCheck > CHECK_ON_FOCUS) refresh(false, true);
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
    // On a managed computer the organisation's tools bring the new version: the bar only tells.
    const managed = P.selfUpdateManaged && P.selfUpdateManaged();
    el.appDownload.hidden = !!managed;
    if (managed && S.appUpdate) {
      el.appUpdateText.insertAdjacentHTML('beforeend', '<span class="notes">' + esc(t('Updates of this app are managed by your organisation.')) + '</span>');
    }
    // A language switch rewrites the keyed label; while an update runs it keeps saying so.
    el.appDownload.textContent = S.updating ? updatingLabel() : selfPossible() ? t('Update now') : t('Download');
  }

  function later() {
    S.appLater = true;
    el.appUpdate.hidden = true;
  }

  async function appDownload() {
    if (S.updating || el.appDownload.disabled) return;
    if (selfPossible()) {
      S.updating = true;
      S.updatePct = null;
      el.appLater.disabled = true;
      el.appDownload.disabled = true;
      el.appDownload.textContent = updatingLabel();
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
      toast(windowsLike()
        ? t('The new version downloads in your browser: open it and follow the installer.')
        : t('The new version downloads in your browser: open it and drag the app into Applications.'));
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

  Object.assign(P, {
    idle, onTimer, onFront, checkApp, selfPossible, updatingLabel, showAppUpdate, later,
    appDownload, onAppProgress,
  });
})();
