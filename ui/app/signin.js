// The sign-in card: the code by e-mail, signing in and out, and the way to the product screen.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t, message } = window.krlI18n;
  const { SIGN_OUT_QUESTION, ask, el, errorText, fail, invoke, segments } = P;


  // Shows the sign-in card; `reason`, the English text that ended a session, stays on the
  // card's error line. The e-mail field holds the address typed last, or else the one of the
  // last session.
  function showSignIn(reason) {
    S.signedIn = false;
    el.offline.hidden = true;
    el.account.hidden = true;
    el.place.hidden = true;  // where plug-ins go matters once there is a list to install from
    el.filters.hidden = true;
    el.products.hidden = true;
    el.signin.hidden = false;
    el.emailForm.hidden = false;
    el.codeForm.hidden = true;
    el.signinHint.textContent = t(el.signinHint.dataset.i18n);
    showSignInError(typeof reason === 'string' ? reason : '');
    if (!el.email.value && S.lastEmail) el.email.value = S.lastEmail;
    // The next account may see another catalogue: nothing of this one stays on screen.
    S.list = [];
    S.listText = '[]';
    S.byId = new Map();
    S.openId = null;
    el.list.innerHTML = '';
    S.cards = new Map();
    S.sectionsDrawn = null;
    S.drawing += 1;
    el.email.focus();
  }

  // The error line keeps the message as the command gave it (signInErrorText), so that a
  // language switch can show it again in the other language.
  function showSignInError(text) {
    S.signInErrorText = text;
    el.newCode.hidden = !/ask for a new one/.test(String(text));
    el.signinError.textContent = text ? message(text) : '';
  }

  async function whileBusy(form, label, work) {
    const button = form.querySelector('button[type="submit"]');
    if (button.disabled) return;
    const text = button.textContent;
    button.disabled = true;
    button.textContent = t(label);
    try {
      await work();
    } finally {
      button.disabled = false;
      button.textContent = button.dataset.i18n ? t(button.dataset.i18n) : text;
    }
  }

  function sendCode(e) {
    e.preventDefault();
    return whileBusy(el.emailForm, 'Sending…', async () => {
      const email = el.email.value.trim();
      showSignInError('');
      try {
        await invoke('send_code', { email });
      } catch (error) {
        showSignInError(errorText(error));
        return;
      }
      S.codeEmail = email;
      el.emailForm.hidden = true;
      el.codeForm.hidden = false;
      el.signinHint.textContent = t('We sent a code to {email}. It is valid for 10 minutes.', { email });
      el.code.value = '';
      el.code.focus();
    });
  }

  function signIn(e) {
    e.preventDefault();
    return whileBusy(el.codeForm, 'Signing in…', async () => {
      showSignInError('');
      let email;
      try {
        email = await invoke('sign_in', { code: el.code.value.trim(), email: S.codeEmail });
      } catch (error) {
        showSignInError(errorText(error));
        // A wrong code is selected, so that the next one replaces it as it is typed.
        el.code.focus();
        el.code.select();
        return;
      }
      await showProducts(typeof email === 'string' ? email : S.codeEmail);
    });
  }

  // A code copied from an e-mail often carries blanks around it; the field holds only six
  // characters, so they are dropped before the paste rather than cutting off a digit.
  function pasteCode(e) {
    const text = e.clipboardData ? e.clipboardData.getData('text') : '';
    const clean = text.trim();
    if (!text || clean === text) return;
    e.preventDefault();
    const field = el.code;
    const from = field.selectionStart ?? field.value.length;
    const end = field.selectionEnd ?? from;
    const room = Math.max(0, field.maxLength - (field.value.length - (end - from)));
    field.setRangeText(clean.slice(0, room), from, end, 'end');
  }

  // "Send a new code", offered where a message asks for one: the code goes again to the same
  // address; the server's own limits ("too many codes: …") show as any other answer does.
  async function newCode() {
    if (el.newCode.disabled) return;
    el.newCode.disabled = true;
    try {
      await invoke('send_code', { email: S.codeEmail });
      showSignInError('');
      el.signinHint.textContent = t('We sent a code to {email}. It is valid for 10 minutes.', { email: S.codeEmail });
      el.code.value = '';
      el.code.focus();
    } catch (error) {
      showSignInError(errorText(error));
    } finally {
      el.newCode.disabled = false;
    }
  }

  function otherEmail() {
    el.signinHint.textContent = t(el.signinHint.dataset.i18n);
    showSignIn();
  }

  async function signOut() {
    if (!(await ask(t(SIGN_OUT_QUESTION), t('Sign out')))) return;
    try {
      await invoke('sign_out');
    } catch (error) {
      // The session may still be stored: stay where we are and say why.
      fail(error);
      return;
    }
    showSignIn();
  }

  function openSite(page) {
    return invoke('open_site', { lang: window.krlI18n.lang, page }).catch(fail);
  }

  async function showProducts(email) {
    S.signedIn = true;
    // Coming from the sign-in card, the focus would be left on a hidden field: it goes to the filters.
    const fromCard = el.signin.contains(document.activeElement);
    el.signin.hidden = true;
    el.products.hidden = false;
    el.filters.hidden = false;
    el.account.hidden = false;
    el.place.hidden = false;
    el.accountEmail.textContent = email == null ? '' : String(email);
    if (email) S.lastEmail = String(email);
    el.accountEmail.title = el.accountEmail.textContent;
    if (fromCard) segments[0].focus();
    await P.refresh(false, false);
  }

  Object.assign(P, { newCode,
    showSignIn, showSignInError, whileBusy, sendCode, signIn, pasteCode, otherEmail, signOut,
    openSite, showProducts,
  });
})();
