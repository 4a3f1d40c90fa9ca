// The panel's motion, on the animation library loaded before this script (the global gsap), as the
// global clipMotion. Motion only decorates: the page changes its state first and never waits for an
// animation, and every operation does nothing (or the plain, instant change) without the library.
// Ghosts, flights and morph shells are detached copies, so the real elements can change at once;
// each removes itself when its animation ends or is interrupted. Times are in seconds.
(function () {
  'use strict';

  var gsap = window.gsap && typeof window.gsap.to === 'function' ? window.gsap : null;
  var root = document.documentElement;
  var REVEAL = 76;

  // "?motion=auto" follows the system, "?motion=reduce" always reduces, anything else is full.
  var asked = new URLSearchParams(window.location.search).get('motion');
  var mode = asked === 'auto' || asked === 'reduce' ? asked : 'full';
  var system = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  var reduced = false;

  var tweens = new Set();
  var ghosts = new Set();
  var flights = new Map();
  var morphs = new Map();

  function publish() {
    reduced = mode === 'reduce' || (mode === 'auto' && system !== null && system.matches);
    root.setAttribute('data-motion-mode', mode);
    root.setAttribute('data-motion-reduced', reduced ? 'true' : 'false');
  }
  publish();
  if (gsap) root.classList.add('gsap-motion');
  if (system && typeof system.addEventListener === 'function') {
    system.addEventListener('change', function () {
      publish();
      Array.from(tweens).forEach(function (tween) {
        tween.progress(1);
      });
    });
  }

  /** Keeps a tween in the running set until it completes or is killed; `done` runs once then. */
  function track(tween, done) {
    var finished = false;
    var finish = function () {
      if (finished) return;
      finished = true;
      tweens.delete(tween);
      if (done) done();
    };
    tweens.add(tween);
    tween.eventCallback('onComplete', finish);
    tween.eventCallback('onInterrupt', finish);
    return tween;
  }

  function stop(element) {
    if (gsap && element) gsap.killTweensOf(element);
  }

  function drop(node) {
    ghosts.delete(node);
    if (node.parentNode) node.parentNode.removeChild(node);
  }

  function hostOf(element) {
    var parent = element.parentNode;
    return parent && parent.nodeType === 1 && parent.isConnected ? parent : document.body;
  }

  function px(value) {
    return value + 'px';
  }

  function place(node, rect, layer) {
    var style = node.style;
    style.position = 'fixed';
    style.left = px(rect.left);
    style.top = px(rect.top);
    style.width = px(rect.width);
    style.height = px(rect.height);
    style.right = 'auto';
    style.bottom = 'auto';
    style.margin = '0';
    style.boxSizing = 'border-box';
    style.transform = 'none';
    style.transition = 'none';
    style.pointerEvents = 'none';
    style.zIndex = String(layer);
  }

  /**
   * A visual-only copy: nothing in it can be found by id, named, focused or clicked, and a dialog
   * becomes a plain block, so no open dialog is counted twice.
   */
  function copyOf(element) {
    var copy;
    if (element.tagName === 'DIALOG') {
      copy = document.createElement('div');
      copy.className = element.className;
      copy.style.cssText = element.style.cssText;
      copy.style.display = 'flex';
      copy.style.flexDirection = 'column';
      Array.prototype.forEach.call(element.childNodes, function (child) {
        copy.appendChild(child.cloneNode(true));
      });
    } else {
      copy = element.cloneNode(true);
    }
    var all = [copy].concat(Array.prototype.slice.call(copy.querySelectorAll('*')));
    all.forEach(function (node) {
      node.removeAttribute('id');
      node.removeAttribute('data-wrap');
      node.removeAttribute('data-star');
      if (node.matches('button, a, input, textarea, select, [tabindex]')) {
        node.removeAttribute('aria-label');
        node.removeAttribute('aria-labelledby');
        node.removeAttribute('title');
        node.setAttribute('tabindex', '-1');
      }
    });
    copy.setAttribute('aria-hidden', 'true');
    copy.inert = true;
    copy.classList.add('motion-ghost');
    return copy;
  }

  function ghostAt(copy, rect, layer, host) {
    place(copy, rect, layer);
    host.appendChild(copy);
    ghosts.add(copy);
    return copy;
  }

  function usable(rect) {
    return rect && rect.width >= 1 && rect.height >= 1;
  }

  /** Takes back what the motion wrote on an element, so it stands as the stylesheet places it. */
  function reset(element) {
    stop(element);
    if (gsap) gsap.set(element, { clearProps: 'opacity,transform,transformOrigin' });
  }

  function enter(element, type, anchor) {
    if (!gsap || !element) return;
    var kind = type || 'panel';
    stop(element);
    if (kind === 'quick' && !reduced) {
      // Toward the anchor: a card below its row starts higher and grows from its top edge.
      var below = true;
      if (anchor && anchor.getBoundingClientRect) {
        below = element.getBoundingClientRect().top >= anchor.getBoundingClientRect().top;
      }
      track(
        gsap.fromTo(
          element,
          { opacity: 0, scale: 0.84, y: below ? -12 : 12, transformOrigin: below ? '50% 0%' : '50% 100%' },
          { opacity: 1, scale: 1, y: 0, duration: 0.38, ease: 'power2.out', clearProps: 'opacity,transform,transformOrigin' },
        ),
      );
      return;
    }
    var light = kind === 'menu' || kind === 'quick';
    var fadeOnly = kind === 'toast' || reduced;
    var from = { opacity: 0 };
    var to = {
      opacity: 1,
      duration: reduced ? 0.1 : light ? 0.16 : 0.22,
      ease: 'power2.out',
      clearProps: fadeOnly ? 'opacity' : 'opacity,transform',
    };
    if (!fadeOnly) {
      from.y = light ? 4 : 7;
      from.scale = light ? 0.99 : 0.985;
      to.y = 0;
      to.scale = 1;
    }
    track(gsap.fromTo(element, from, to));
  }

  function leave(element) {
    if (!gsap || !element) return;
    var rect = element.getBoundingClientRect();
    if (!element.isConnected || !usable(rect)) {
      reset(element);
      return;
    }
    var ghost = ghostAt(copyOf(element), rect, 16, hostOf(element));
    ghost.style.opacity = getComputedStyle(element).opacity;
    reset(element);
    track(
      gsap.to(ghost, {
        opacity: 0,
        y: reduced ? 0 : 3,
        scale: reduced ? 1 : 0.995,
        duration: reduced ? 0.09 : 0.12,
        ease: 'power2.out',
      }),
      function () {
        drop(ghost);
      },
    );
  }

  var ROWS = '.list .swipe-wrap[data-wrap]';

  function capture(kind) {
    if (!gsap || (kind !== 'favorite' && kind !== 'delete' && kind !== 'undo')) return null;
    var rows = new Map();
    document.querySelectorAll(ROWS).forEach(function (wrap) {
      rows.set(wrap.getAttribute('data-wrap'), { rect: wrap.getBoundingClientRect(), copy: copyOf(wrap) });
    });
    return { kind: kind, rows: rows };
  }

  function layout(snapshot) {
    if (!gsap || !snapshot || !(snapshot.rows instanceof Map)) return;
    var present = new Map();
    document.querySelectorAll(ROWS).forEach(function (wrap) {
      present.set(wrap.getAttribute('data-wrap'), wrap);
    });
    var list = document.querySelector('.list') || document.body;
    snapshot.rows.forEach(function (before, id) {
      var wrap = present.get(id);
      if (!wrap) {
        var ghost = ghostAt(before.copy, before.rect, 15, list);
        track(
          gsap.to(ghost, {
            opacity: 0,
            x: reduced ? 0 : -8,
            scale: reduced ? 1 : 0.98,
            duration: reduced ? 0.1 : 0.15,
            ease: 'power2.out',
          }),
          function () {
            drop(ghost);
          },
        );
        return;
      }
      if (reduced) return;
      var now = wrap.getBoundingClientRect();
      var dx = before.rect.left - now.left;
      var dy = before.rect.top - now.top;
      if (Math.abs(dx) <= 0.5 && Math.abs(dy) <= 0.5) return;
      stop(wrap);
      track(
        gsap.fromTo(wrap, { x: dx, y: dy }, { x: 0, y: 0, duration: 0.24, ease: 'power2.out', clearProps: 'transform' }),
      );
    });
    present.forEach(function (wrap, id) {
      if (snapshot.rows.has(id)) return;
      stop(wrap);
      if (reduced) {
        track(gsap.fromTo(wrap, { opacity: 0 }, { opacity: 1, duration: 0.1, clearProps: 'opacity' }));
      } else {
        track(
          gsap.fromTo(
            wrap,
            { opacity: 0, y: 7, scale: 0.985 },
            { opacity: 1, y: 0, scale: 1, duration: 0.24, ease: 'power2.out', clearProps: 'opacity,transform' },
          ),
        );
      }
    });
  }

  function iconOf(button) {
    return button ? button.querySelector('svg') : null;
  }

  function starSource(button) {
    var icon = iconOf(button);
    if (!gsap || !icon) return null;
    return { id: button.getAttribute('data-star'), rect: icon.getBoundingClientRect(), copy: icon.cloneNode(true) };
  }

  function favorite(button, saved, source) {
    if (!gsap) return;
    var icon = iconOf(button);
    if (reduced) {
      if (icon) {
        stop(icon);
        track(gsap.fromTo(icon, { opacity: 0.3 }, { opacity: 1, duration: 0.12, clearProps: 'opacity' }));
      }
      return;
    }
    var from = source && source.copy && usable(source.rect) ? source : starSource(button);
    if (!from || !usable(from.rect)) return;
    var id = from.id || (button ? button.getAttribute('data-star') : '');
    var running = flights.get(id);
    if (running) running.progress(1);

    var flight = from.copy.cloneNode(true);
    flight.setAttribute('class', 'favorite-flight');
    flight.setAttribute('aria-hidden', 'true');
    flight.setAttribute('fill', 'currentColor');
    place(flight, from.rect, 60);
    flight.style.color = '#468ce5';
    flight.style.overflow = 'visible';
    document.body.appendChild(flight);
    ghosts.add(flight);

    var tween;
    if (saved) {
      if (icon) icon.style.visibility = 'hidden';
      tween = gsap.fromTo(
        flight,
        { scale: 3.6, y: -13, opacity: 0.2 },
        { scale: 1, y: 0, opacity: 1, duration: 0.56, ease: 'power2.out' },
      );
    } else {
      tween = gsap.fromTo(
        flight,
        { scale: 1, y: 0, opacity: 1, filter: 'blur(0px)' },
        { scale: 3.6, y: -12, opacity: 0, filter: 'blur(2px)', duration: 0.46, ease: 'power2.out' },
      );
    }
    flights.set(id, tween);
    track(tween, function () {
      if (icon) icon.style.visibility = '';
      drop(flight);
      if (flights.get(id) === tween) flights.delete(id);
    });
  }

  function origin(element) {
    if (!gsap || !element || !element.isConnected) return null;
    return {
      rect: element.getBoundingClientRect(),
      copy: copyOf(element),
      radius: getComputedStyle(element).borderTopLeftRadius,
    };
  }

  function radiusOf(record) {
    var radius = record && record.radius;
    return radius && radius !== '0px' ? radius : '9px';
  }

  function finishMorph(dialog) {
    var running = morphs.get(dialog);
    if (running) running.progress(1);
  }

  function shellAt(rect, host) {
    var shell = document.createElement('div');
    shell.className = 'detail-morph motion-ghost';
    shell.setAttribute('aria-hidden', 'true');
    shell.inert = true;
    place(shell, rect, 45);
    shell.style.transformOrigin = '0 0';
    shell.style.overflow = 'hidden';
    host.appendChild(shell);
    ghosts.add(shell);
    return shell;
  }

  function layer(copy, width, height, name) {
    copy.classList.add(name);
    var style = copy.style;
    style.position = 'absolute';
    style.left = '0';
    style.top = '0';
    style.right = 'auto';
    style.bottom = 'auto';
    style.width = px(width);
    style.height = px(height);
    style.margin = '0';
    style.boxSizing = 'border-box';
    style.pointerEvents = 'none';
    style.transition = 'none';
    return copy;
  }

  function expand(dialog, from) {
    if (!gsap || !dialog) return;
    finishMorph(dialog);
    stop(dialog);
    var end = dialog.getBoundingClientRect();
    if (!from || reduced || !usable(from.rect) || !usable(end)) {
      enter(dialog, 'panel');
      return;
    }
    var start = from.rect;
    var shell = shellAt(end, hostOf(dialog));
    var source = layer(from.copy.cloneNode(true), start.width, start.height, 'morph-source');
    source.style.transformOrigin = '0 0';
    source.style.transform = 'scale(' + end.width / start.width + ', ' + end.height / start.height + ')';
    var destination = layer(copyOf(dialog), end.width, end.height, 'morph-destination');
    destination.style.opacity = '0';
    shell.appendChild(source);
    shell.appendChild(destination);
    dialog.style.opacity = '0';

    var timeline = gsap.timeline();
    timeline.fromTo(
      shell,
      {
        x: start.left - end.left,
        y: start.top - end.top,
        scaleX: start.width / end.width,
        scaleY: start.height / end.height,
        borderRadius: radiusOf(from),
      },
      { x: 0, y: 0, scaleX: 1, scaleY: 1, borderRadius: '17px', duration: 0.58, ease: 'power2.inOut' },
      0,
    );
    timeline.to(source, { opacity: 0, duration: 0.2 }, 0.07);
    timeline.to(destination, { opacity: 1, duration: 0.32 }, 0.18);
    morphs.set(dialog, timeline);
    track(timeline, function () {
      drop(shell);
      dialog.style.opacity = '';
      if (morphs.get(dialog) === timeline) morphs.delete(dialog);
    });
  }

  function collapse(dialog, into) {
    if (!gsap || !dialog) return;
    finishMorph(dialog);
    var start = dialog.getBoundingClientRect();
    if (!into || reduced || !usable(into.rect) || !usable(start) || !dialog.isConnected) {
      leave(dialog);
      return;
    }
    stop(dialog);
    var end = into.rect;
    var shell = shellAt(start, hostOf(dialog));
    shell.appendChild(layer(copyOf(dialog), start.width, start.height, 'morph-destination'));
    dialog.style.opacity = '0';
    var tween = gsap.fromTo(
      shell,
      { x: 0, y: 0, scaleX: 1, scaleY: 1, borderRadius: '17px' },
      {
        x: end.left - start.left,
        y: end.top - start.top,
        scaleX: end.width / start.width,
        scaleY: end.height / start.height,
        borderRadius: radiusOf(into),
        duration: 0.42,
        ease: 'power2.inOut',
      },
    );
    morphs.set(dialog, tween);
    track(tween, function () {
      drop(shell);
      if (morphs.get(dialog) === tween) morphs.delete(dialog);
    });
  }

  var SHIFT = /translateX\((-?[\d.]+)px\)/;

  function position(row) {
    if (!row) return 0;
    if (gsap) return Number(gsap.getProperty(row, 'x')) || 0;
    var inline = SHIFT.exec(row.style.transform);
    return inline ? Number(inline[1]) : 0;
  }

  function progressAt(offset) {
    return Math.min(1, Math.max(0, -offset / REVEAL));
  }

  /**
   * The delete button follows the row: drawn, clipped from the left and its label grown by how far
   * the row has moved (p), clickable past half. Whether it can be reached (shown, not inert) also
   * counts where the row is going, so a row revealed by the keyboard hands its button the focus on
   * the next frame.
   */
  function follow(row, target) {
    var wrap = row.parentElement;
    var button = wrap ? wrap.querySelector('.swipe-delete') : null;
    if (!button) return;
    var p = progressAt(position(row));
    var reach = Math.max(p, target === undefined ? 0 : progressAt(target));
    button.style.visibility = reach > 0.005 ? 'visible' : 'hidden';
    button.inert = reach < 0.02;
    button.style.pointerEvents = p > 0.5 ? '' : 'none';
    button.style.clipPath = 'inset(0 0 0 ' + (1 - p) * 100 + '%)';
    var label = button.querySelector('.swipe-label');
    if (label) {
      label.style.opacity = String(p * p);
      label.style.transform = 'translateX(' + (1 - p) * 15 + 'px) scale(' + (0.72 + 0.28 * p) + ')';
    }
  }

  function swipe(row, x, drag) {
    if (!row) return;
    if (!gsap) {
      // The plain change; the stylesheet's own transition carries the row unless a finger drags it.
      row.style.transition = drag ? 'none' : '';
      row.style.transform = 'translateX(' + x + 'px)';
      follow(row);
      return;
    }
    gsap.killTweensOf(row, 'x');
    if (drag || reduced || Math.abs(position(row) - x) <= 0.5) {
      gsap.set(row, { x: x });
      follow(row);
      return;
    }
    follow(row, x);
    track(
      gsap.to(row, {
        x: x,
        duration: 0.36,
        ease: 'power2.out',
        onUpdate: function () {
          follow(row, x);
        },
      }),
      function () {
        follow(row);
      },
    );
  }

  function dispose(elements) {
    if (!gsap || !elements) return;
    Array.prototype.forEach.call(elements, function (element) {
      if (!element) return;
      finishMorph(element);
      gsap.killTweensOf([element].concat(Array.prototype.slice.call(element.querySelectorAll('*'))));
    });
  }

  window.clipMotion = Object.freeze({
    enter: enter,
    leave: leave,
    capture: capture,
    layout: layout,
    starSource: starSource,
    favorite: favorite,
    origin: origin,
    expand: expand,
    collapse: collapse,
    swipe: swipe,
    position: position,
    dispose: dispose,
  });
})();
