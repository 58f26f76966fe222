// Avatar thumbnails: initials in a round badge until a picture is known.
const QuorAvatarThumb = (() => {
  'use strict';

  function create(id, options) {
    const opts = options || {};
    const el = document.createElement('span');
    el.className = `avatar-thumb${opts.size === 'sm' ? ' avatar-thumb--sm' : ''}${opts.className ? ` ${opts.className}` : ''}`;
    if (id) el.setAttribute('data-avatar-id', String(id));
    el.textContent = QuorUtils.initials(opts.label || '');
    if (opts.online) el.classList.add('avatar-thumb--online');
    return el;
  }

  function mountIn(host, id, options) {
    if (!host) return null;
    const el = create(id, options);
    host.replaceChildren(el);
    return el;
  }

  function init() {}

  return { init, create, mountIn };
})();
