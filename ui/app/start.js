// The language switch, the wiring of the page's fixed controls, and the start; loaded last.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t } = window.krlI18n;
  const { appDownload, checkApp, checkedText, el, fail, invoke, later, listen,
    onAppProgress, onFront, onInstallProgress, onListClick, openSite, otherEmail,
    pasteCode, refresh, render, segments, sendCode, showAppUpdate, showProducts, showSignIn,
    showSignInError, signIn, signOut, updateAll } = P;

  // ---- Language ---------------------------------------------------------------------

  // The page's fixed elements whose texts are keys of the tables, found once: a search of the
  // whole document would walk every card of a long list at each language switch.
  const keyed = {
    text: Array.from(document.querySelectorAll('[data-i18n]')),
    title: Array.from(document.querySelectorAll('[data-i18n-title]')),
    label: Array.from(document.querySelectorAll('[data-i18n-label]')),
    placeholder: Array.from(document.querySelectorAll('[data-i18n-placeholder]')),
  };

  function applyLanguage() {
    const lang = window.krlI18n.lang;
    document.documentElement.lang = lang;
    for (const node of keyed.text) node.textContent = t(node.dataset.i18n);
    for (const node of keyed.title) node.title = t(node.dataset.i18nTitle);
    for (const node of keyed.label) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
    for (const node of keyed.placeholder) node.placeholder = t(node.dataset.i18nPlaceholder);
    el.lang.textContent = lang === 'ru' ? 'English' : 'Русский';
    if (S.about) writeFooter();
    P.showPlace();
    showSignInError(S.signInErrorText);
    if (S.lastCheck) el.checked.textContent = checkedText();
    P.showOffline();
    showAppUpdate();
    if (S.list.length) render();
  }

  function writeFooter() {
    el.computer.textContent = t('This computer: {name}', { name: S.about.computer });
    const local = /127\.0\.0\.1|localhost/.test(String(S.about.server));
    el.version.textContent = t('Version {v}', { v: S.about.version }) + (local ? t(' · local test server') : '');
    // Both may be cut in a narrow window; the tooltip keeps them whole.
    el.computer.title = el.computer.textContent;
    el.version.title = el.version.textContent;
  }

  // ---- Start and sign-in ------------------------------------------------------------

  async function start() {
    wire();
    try {
      const state = await invoke('state');
      if (!state || typeof state !== 'object') throw 'no state';
      S.about = state;
    } catch (error) {
      applyLanguage();
      fail(error);
      return;
    }
    applyLanguage();
    P.showUpdateNote();
    P.confirmNewVersion();
    checkApp();
    P.learnPlaces();
    if (S.about.signed_in) await showProducts(S.about.email);
    else showSignIn();
  }
  // ---- Wiring -----------------------------------------------------------------------

  function wire() {
    for (const node of document.querySelectorAll('[data-site]')) {
      node.addEventListener('click', () => openSite(node.dataset.site));
    }
    el.emailForm.addEventListener('submit', sendCode);
    el.codeForm.addEventListener('submit', signIn);
    el.otherEmail.addEventListener('click', otherEmail);
    el.newCode.addEventListener('click', P.newCode);
    el.code.addEventListener('paste', pasteCode);
    el.signOut.addEventListener('click', signOut);
    window.addEventListener('resize', () => { S.viewHeight = window.innerHeight; });
    el.lang.addEventListener('click', () => {
      window.krlI18n.lang = window.krlI18n.lang === 'ru' ? 'en' : 'ru';
      applyLanguage();
    });
    for (const button of segments) {
      button.addEventListener('click', () => {
        S.filter = button.dataset.f;
        render();
      });
    }
    el.checkNow.addEventListener('click', () => refresh(true, false));
    el.offlineRetry.addEventListener('click', () => refresh(true, false));
    el.updateAll.addEventListener('click', updateAll);
    el.list.addEventListener('click', onListClick);
    el.list.addEventListener('focusin', P.onListFocus);
    document.addEventListener('keydown', P.onTabKey, true);
    // Thumbnails show once they have loaded; one that fails leaves its frame to the stand-in.
    el.list.addEventListener('error', P.onThumb, true);
    el.list.addEventListener('load', P.onThumb, true);
    // A click on the dark overlay does nothing, and the focus stays on the dialog's button.
    el.modal.addEventListener('mousedown', (e) => {
      if (e.target === el.modal) e.preventDefault();
    });
    el.toast.addEventListener('click', P.onToastClick);
    el.appLater.addEventListener('click', later);
    el.place.addEventListener('click', P.onPlaceClick);
    el.appDownload.addEventListener('click', appDownload);
    listen('install-progress', onInstallProgress);
    listen('app-update-progress', onAppProgress);
    P.scheduleCheck();
    window.addEventListener('focus', onFront);
    document.addEventListener('visibilitychange', onFront);
  }

  start();
})();
