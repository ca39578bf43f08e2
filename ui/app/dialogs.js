// The page's own dialog, its notices, and what is told to a screen reader.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t, message } = window.krlI18n;
  const { el, errorText, esc, holdFocus, nextTask, problemOf } = P;

  // ---- Dialogs and notices ----------------------------------------------------------

  // `danger`: the confirming button destroys something: it is painted as dangerous and the
  // focus starts on the cancelling one, so that Enter never destroys by mistake.
  function dialog(title = '', html = '', yes = 'OK', no = t('Cancel'), { danger = false } = {}) {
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
    el.modalYes.classList.toggle('danger', danger);
    (field || (danger && no ? el.modalNo : el.modalYes)).focus();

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
  // A notice. A good one goes after 3.5 s. A bad one stays until it is closed or another notice
  // takes its place, so that it can be read and copied: when `raw` (the command's English text)
  // is of a kind the page knows, the notice leads with a plain headline and keeps `text`, the
  // exact message, under "Details", selectable.
  function toast(text, bad, raw) {
    clearTimeout(toastTimer);
    el.toast.className = bad ? 'toast bad' : 'toast';
    el.toast.hidden = false;
    if (!bad) {
      el.toast.textContent = text;
      toastTimer = setTimeout(() => { el.toast.hidden = true; }, 3500);
      return;
    }
    const kind = problemOf(raw === undefined ? text : raw);
    el.toast.innerHTML = '<div class="toast-row">' +
      (kind ? '<b class="headline">' + esc(t(kind.key)) + '</b>' +
        '<button type="button" class="link" data-toast="details" aria-expanded="false">' + esc(t('Details#error')) + '</button>'
        : '<span class="detail">' + esc(text) + '</span>') +
      '<button type="button" class="toast-close" data-toast="close" aria-label="' + esc(t('Close')) + '" title="' + esc(t('Close')) + '">×</button></div>' +
      (kind ? '<div class="detail" hidden>' + esc(text) + '</div>' : '');
  }

  // The buttons of a bad notice: "Details" shows or hides the exact text, × closes it.
  function onToastClick(e) {
    const button = e.target instanceof Element ? e.target.closest('[data-toast]') : null;
    if (!button) return;
    if (button.dataset.toast === 'close') {
      el.toast.hidden = true;
      return;
    }
    const detail = el.toast.querySelector('div.detail');
    if (!detail) return;
    detail.hidden = !detail.hidden;
    button.setAttribute('aria-expanded', String(!detail.hidden));
  }

  const fail = (error) => toast(message(errorText(error)), true, errorText(error));

  // Says a short text to a screen reader through a polite live region that nobody sees.
  function announce(text) {
    if (!text) return;
    el.live.textContent = '';
    nextTask(() => { el.live.textContent = text; });
  }

  Object.assign(P, { dialog, ask, toast, onToastClick, fail, announce });
})();
