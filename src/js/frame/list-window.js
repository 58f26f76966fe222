// QuorUtils, list windows: a long list draws only the rows in view and a margin on either side,
// between gaps of the missing rows' height (the inventory, the objects table, the friends list).
var QuorUtilsParts = QuorUtilsParts || {};
QuorUtilsParts['list-window'] = (shared) => {
  'use strict';

  // The rows [from, to) of `count` rows of `rowHeight` to draw. `view` is where the list is seen:
  // `above`, the height of the list scrolled out above the view, and `height`, the view's; null
  // while the list is not laid out (hidden), when `unmeasured` rows are drawn from the window
  // drawn last (`last`, its first row). `want`, a row that must be drawn: the window of the same
  // size moves around it.
  function windowRange({ count, rowHeight, margin, unmeasured, view, last, want }) {
    const n = count;
    let from = 0;
    let to = Math.min(n, unmeasured);
    if (view && view.height > 0) {
      from = Math.max(0, Math.floor(view.above / rowHeight) - margin);
      to = Math.min(n, Math.ceil((view.above + view.height) / rowHeight) + margin);
      from = Math.min(from, Math.max(0, to - 1));
    } else if (last > 0) {
      from = Math.max(0, Math.min(last, n - unmeasured));
      to = Math.min(n, from + unmeasured);
    }
    if (want !== undefined && (want < from || want >= to)) {
      const size = to - from;
      from = Math.max(0, Math.min(n - size, want - Math.floor(size / 2)));
      to = from + size;
    }
    return [from, to];
  }

  // Fills `host` with rows [from, to) of `count`, each made by row(i), between the gaps made by
  // gap(px) for the rows above and below.
  function fillWindow(host, { from, to, count, rowHeight, row, gap }) {
    const frag = document.createDocumentFragment();
    if (from > 0) frag.appendChild(gap(from * rowHeight));
    for (let i = from; i < to; i += 1) frag.appendChild(row(i));
    if (to < count) frag.appendChild(gap((count - to) * rowHeight));
    host.replaceChildren(frag);
  }

  return { windowRange, fillWindow };
};
