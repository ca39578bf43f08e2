// The page's own dialog, its notices, and what is told to a screen reader.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t, message } = window.krlI18n;
  const { el, errorText, esc, holdFocus, nextTask } = P;

  // ---- Dialogs and notices ----------------------------------------------------------

  function dialog(title = '', html = '', yes = 'OK', no = t('Cancel')) {
    if (S.dialogAnswer) S.dialogAnswer(false);
    el.modalTitle.textContent = title || '';
    el.modalTitle.hidden = !title;
    el.modalBody.innerHTML = html || '';
    el.modalYes.textContent = yes;
    el.modalNo.hidden = !no;
    if (no) el.modalNo.textContent = no;
    // Named by its title, or by its question when it has none.
    el.modalBox.setAttribute('aria-labelledby', title ? 'modal-title' : 'modal-body');
    if (title) el.modalBox.setAttribute('aria-describedby', 'modal-body');
    else el.modalBox.removeAttribute('aria-describedby');
    el.modal.hidden = false;
    const release = holdFocus(el.modal);
    const field = el.modalBody.querySelector('input, textarea, select');
    (field || el.modalYes).focus();

    return new Promise((resolve) => {
      const onYes = () => answer(true);
      const onNo = () => answer(false);
      const onKey = (e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          answer(false);
        } else if (e.key === 'Enter' && e.target instanceof HTMLElement && e.target.matches('input, textarea, select')) {
          e.preventDefault();
          answer(true);
        }
      };
      function answer(value) {
        el.modal.hidden = true;
        release();
        el.modalYes.removeEventListener('click', onYes);
        el.modalNo.removeEventListener('click', onNo);
        document.removeEventListener('keydown', onKey, true);
        S.dialogAnswer = null;
        resolve(value);
      }
      el.modalYes.addEventListener('click', onYes);
      el.modalNo.addEventListener('click', onNo);
      document.addEventListener('keydown', onKey, true);
      S.dialogAnswer = answer;
    });
  }

  function ask(question, yes) {
    return dialog('', '<p>' + esc(question) + '</p>', yes, t('Cancel'));
  }

  let toastTimer = 0;
  function toast(text, bad) {
    el.toast.textContent = text;
    el.toast.className = bad ? 'toast bad' : 'toast';
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.toast.hidden = true; }, bad ? 6000 : 3500);
  }

  const fail = (error) => toast(message(errorText(error)), true);

  // Says a short text to a screen reader through a polite live region that nobody sees.
  function announce(text) {
    if (!text) return;
    el.live.textContent = '';
    nextTask(() => { el.live.textContent = text; });
  }

  Object.assign(P, { dialog, ask, toast, fail, announce });
})();
