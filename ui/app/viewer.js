// The picture viewer over everything: a plug-in's large pictures, paged by arrows, keys and clicks.
(function () {
  'use strict';

  const P = window.krlPage;
  const S = P.s;
  const { t } = window.krlI18n;
  const { ICON, esc, holdFocus } = P;

  // ---- Picture viewer ---------------------------------------------------------------

  function showShot(p) {
    const id = encodeURIComponent(String(p.id));
    const overlay = document.createElement('div');
    overlay.className = 'shot';
    overlay.tabIndex = -1;
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-label', String(p.name));
    overlay.innerHTML =
      '<button type="button" class="nav prev" aria-label="' + esc(t('Previous')) + '" hidden>' + ICON.chevronLeft + '</button>' +
      '<figure><img alt=""><figcaption aria-live="polite"></figcaption></figure>' +
      '<button type="button" class="nav next" aria-label="' + esc(t('Next')) + '" hidden>' + ICON.chevronRight + '</button>';
    const prev = overlay.querySelector('.prev');
    const next = overlay.querySelector('.next');
    const img = overlay.querySelector('img');
    const caption = overlay.querySelector('figcaption');

    const found = new Map([[1, 'shots/' + id + '.jpg']]);
    let order = [1];
    let at = 0;
    let fellBack = false;
    let closed = false;

    function show() {
      const src = found.get(order[at]);
      if (img.getAttribute('src') !== src) img.setAttribute('src', src);
      caption.textContent = String(p.name) + (order.length > 1 ? ' · ' + (at + 1) + ' / ' + order.length : '');
      prev.hidden = next.hidden = order.length < 2;
    }
    function step(by) {
      if (order.length < 2) return;
      at = (at + by + order.length) % order.length;
      show();
    }
    let release = null;
    function close() {
      closed = true;
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      if (release) release();
    }
    function onKey(e) {
      if (e.key === 'Escape') {
        e.preventDefault();
        close();
      } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        e.preventDefault();
        step(e.key === 'ArrowLeft' ? -1 : 1);
      }
    }

    img.addEventListener('error', () => {
      if (closed || order[at] !== 1 || fellBack) return;
      fellBack = true;
      found.set(1, 'thumbs/' + id + '.jpg');
      show();
    });
    overlay.addEventListener('click', (e) => {
      const nav = e.target instanceof Element && e.target.closest('.nav');
      if (nav) step(nav === prev ? -1 : 1);
      else if (e.target === img && order.length > 1) step(1);
      else close();
    });
    document.addEventListener('keydown', onKey, true);

    for (let n = 2; n <= 8; n++) {
      const probe = new Image();
      const src = 'shots/' + id + '-' + n + '.jpg';
      probe.addEventListener('load', () => {
        if (closed) return;
        const current = order[at];
        found.set(n, src);
        order = Array.from(found.keys()).sort((a, b) => a - b);
        at = order.indexOf(current);
        show();
      });
      probe.src = src;
    }

    show();
    document.body.appendChild(overlay);
    release = holdFocus(overlay);
    overlay.focus();
  }

  Object.assign(P, { showShot });
})();
