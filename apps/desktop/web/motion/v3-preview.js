// The hover card's timing and placement, as the globals clipPreviewTiming and clipPreviewPosition.
// Needs nothing else: the card is placed the same with or without the animation library.
(function () {
  'use strict';

  var MARGIN = 12;
  var GAP = 8;

  /** Milliseconds: the rest on a row before the card opens, and the grace times before it closes. */
  window.clipPreviewTiming = Object.freeze({ show: 380, transfer: 350, leave: 280 });

  /**
   * Places the card beside its row, inside the row's panel less a 12-pixel margin: below the row
   * when the row's centre is in the panel's upper half, else above it, limited to the room on that
   * side (it never flips), and starting 12 pixels in from the row's left edge where it fits.
   */
  window.clipPreviewPosition = function (card, row) {
    if (!card || !row) return;
    var panel = row.closest('.panel');
    if (!panel) return;
    var box = panel.getBoundingClientRect();
    var anchor = row.getBoundingClientRect();
    var left = Math.max(MARGIN, box.left + MARGIN);
    var right = Math.min(window.innerWidth - MARGIN, box.right - MARGIN);
    var top = Math.max(MARGIN, box.top + MARGIN);
    var bottom = Math.min(window.innerHeight - MARGIN, box.bottom - MARGIN);
    var below = anchor.top + anchor.height / 2 <= box.top + box.height / 2;
    card.setAttribute('data-placement', below ? 'below' : 'above');
    card.style.maxWidth = Math.max(0, right - left) + 'px';
    card.style.maxHeight =
      (below ? Math.max(0, bottom - anchor.bottom - GAP) : Math.max(0, anchor.top - GAP - top)) + 'px';
    // Its own size once constrained, without any transform of a running entrance.
    var width = card.offsetWidth;
    var height = card.offsetHeight;
    card.style.left = Math.max(left, Math.min(anchor.left + MARGIN, right - width)) + 'px';
    card.style.top = (below ? anchor.bottom + GAP : anchor.top - height - GAP) + 'px';
  };
})();
