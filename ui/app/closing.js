// The window's close while plug-ins are being installed or removed. The native side puts the
// user's close to the page first: with nothing under way the page lets it close at once;
// otherwise it asks, and the user keeps the window, closes it cancelling what runs, or leaves
// the question open and lets the work finish, after which the window closes by itself. The
// native side closes anyway on a second request or when the page does not answer in time.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t } = window.krlI18n;
  const { busy, esc, failures, invoke, queue } = P;

  const CLOSE_ANSWER = 'answer_close';
  const WATCH_EVERY = 250; // ms: how often an open question looks whether the work has ended

  let asking = false;

  // Whether closing now would cut something short: a run, or "Update all" with plug-ins still waiting.
  const working = () => busy.size > 0 || queue.length > 0 || S.updatingAll;

  function answer(what) {
    return invoke(CLOSE_ANSWER, { answer: what }).catch(() => {
      // A window that has gone meanwhile needs no answer.
    });
  }

  // Stops what runs before the window goes: the queue first, so that nothing starts after,
  // then each install under way (its partial download is removed; an uninstall finishes).
  async function cancelAll() {
    queue.length = 0;
    const installs = Array.from(busy).filter(([, what]) => what === 'install').map(([id]) => id);
    await Promise.all(installs.map((id) => invoke('cancel_install', { product: id }).catch(() => {})));
  }

  async function onCloseRequested() {
    if (!working()) {
      answer('close');
      return;
    }
    if (asking) return;
    asking = true;
    answer('ask');
    const failedBefore = failures.size;
    // Left open, the question lets the work finish: once nothing runs it closes itself, and
    // the window with it, unless a run failed meanwhile, whose mark the user should see.
    const watch = setInterval(() => {
      if (working() || !S.dialogAnswer) return;
      S.dialogAnswer(failures.size > failedBefore ? 'failed' : 'done');
    }, WATCH_EVERY);
    const body = '<p>' + esc(t('Closing the window now cancels them: plug-ins already in place stay as they are, the others keep the version they have.')) + '</p>' +
      '<p>' + esc(t('Or leave this question open: the window closes by itself once they are done.')) + '</p>';
    const choice = await P.dialog(t('Plug-ins are still being installed'), body, t('Close and cancel'), t('Keep open'), { danger: true });
    clearInterval(watch);
    asking = false;
    if (choice === true) {
      await cancelAll();
      answer('close');
    } else if (choice === 'done') {
      answer('close');
    } else {
      answer('keep');
    }
  }

  P.listen('close-requested', onCloseRequested);
  Object.assign(P, { onCloseRequested, working });
})();
