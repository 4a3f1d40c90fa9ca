import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { RefObject } from 'preact';
import { errorText, invoke, listenEvent, type Unsubscribe } from '../bridge';
import { motion, previewTiming } from '../motion';
import type { ClipboardItem } from '../records';
import type { HoverCardHandle } from './hoverCard';

export interface HoverPreviewInput {
  /** The card neither opens nor stays open (a dialog, page or menu is open, a delete button is revealed, the list loads). */
  suspended: boolean;
  notify(text: string): void;
  /** The card shows another item (its own text is the new draft) or closes (null). */
  shown(item: ClipboardItem | null): void;
}

export interface HoverPreview extends HoverCardHandle {
  /** The item the card shows (the answer of "get_item"), or null. */
  readonly item: ClipboardItem | null;
  readonly cardRef: RefObject<HTMLElement>;
  /** The row the shown card belongs to. */
  readonly shownAnchor: Element | null;
  enterCard(event: PointerEvent): void;
  leaveCard(event: PointerEvent): void;
}

interface Machine {
  /** Incremented by every enter, leave and hide: a show or fetch of an older one does nothing. */
  generation: number;
  /** The row under the pointer, or null. */
  anchor: Element | null;
  shownAnchor: Element | null;
  inCard: boolean;
  shownId: string | null;
  showTimer: ReturnType<typeof setTimeout> | undefined;
  hideTimer: ReturnType<typeof setTimeout> | undefined;
  suspended: boolean;
}

/**
 * The hover card's state machine. A rest of `show` ms on a row fetches the item and opens the card
 * beside it; leaving the row (or the panel) closes it after `transfer` ms, time enough to move onto
 * the card; leaving the card closes it after `leave` ms. Geometry, focus, resize, scroll outside
 * the card and a hidden document close it at once. At most one show and one hide timer run.
 */
export function useHoverPreview({ suspended, notify, shown }: HoverPreviewInput): HoverPreview {
  const [item, setItem] = useState<ClipboardItem | null>(null);
  const cardRef = useRef<HTMLElement>(null);
  const machine = useRef<Machine>({
    generation: 0,
    anchor: null,
    shownAnchor: null,
    inCard: false,
    shownId: null,
    showTimer: undefined,
    hideTimer: undefined,
    suspended,
  });
  const m = machine.current;
  m.suspended = suspended;
  const latest = useRef({ notify, shown });
  latest.current = { notify, shown };

  const clearShow = () => {
    clearTimeout(m.showTimer);
    m.showTimer = undefined;
  };
  const clearHide = () => {
    clearTimeout(m.hideTimer);
    m.hideTimer = undefined;
  };

  const hide = (immediate = false) => {
    m.generation++;
    clearShow();
    clearHide();
    const card = cardRef.current;
    if (m.shownId !== null && card) {
      if (immediate) motion.dispose(card);
      else motion.leave(card);
    }
    const wasShown = m.shownId !== null;
    m.anchor = null;
    m.shownAnchor = null;
    m.inCard = false;
    m.shownId = null;
    setItem(null);
    if (wasShown) latest.current.shown(null);
  };

  // A second schedule leaves a pending hide timer as it is.
  const scheduleHide = (ms: number) => {
    m.generation++;
    clearShow();
    if (m.hideTimer !== undefined) return;
    m.hideTimer = setTimeout(() => {
      m.hideTimer = undefined;
      if (m.anchor === null && !m.inCard) hide();
    }, ms);
  };

  const enter = (entered: ClipboardItem, event: PointerEvent) => {
    if (m.suspended || event.pointerType === 'touch') return;
    m.generation++;
    clearShow();
    clearHide();
    m.inCard = false;
    const anchor = event.currentTarget as Element;
    m.anchor = anchor;
    if (m.shownId === entered.id) return;
    const generation = m.generation;
    m.showTimer = setTimeout(() => {
      m.showTimer = undefined;
      invoke<ClipboardItem>('get_item', { id: entered.id }).then(
        (full) => {
          if (generation !== m.generation || m.suspended || m.anchor !== anchor || !anchor.isConnected) return;
          m.shownId = full.id;
          m.shownAnchor = anchor;
          setItem(full);
          latest.current.shown(full);
        },
        (reason) => {
          if (generation !== m.generation) return;
          hide();
          latest.current.notify(errorText(reason));
        },
      );
    }, previewTiming.show);
  };

  const leave = () => {
    m.anchor = null;
    scheduleHide(previewTiming.transfer);
  };

  const enterCard = (event: PointerEvent) => {
    if (event.pointerType === 'touch') return;
    m.generation++;
    m.anchor = null;
    m.inCard = true;
    clearShow();
    clearHide();
  };

  const leaveCard = (event: PointerEvent) => {
    if (event.pointerType === 'touch') return;
    m.inCard = false;
    clearHide();
    scheduleHide(previewTiming.leave);
  };

  const handle = useRef({ hide, leave });
  handle.current = { hide, leave };

  // Suspension closes the card at once.
  useLayoutEffect(() => {
    if (suspended) handle.current.hide(true);
  }, [suspended]);

  useEffect(() => {
    const inCard = (target: EventTarget | null) => target instanceof Node && cardRef.current?.contains(target) === true;
    const hideNow = () => handle.current.hide(true);
    const moved = (event: PointerEvent) => {
      if (event.pointerType === 'touch') return;
      const target = event.target as Node | null;
      const onAnchor = m.anchor !== null && target !== null && m.anchor.contains(target);
      if (onAnchor || inCard(target)) return;
      if (m.anchor === null && !m.inCard && m.shownId === null && m.showTimer === undefined) return;
      m.anchor = null;
      m.inCard = false;
      scheduleHide(previewTiming.transfer);
    };
    const leftDocument = (event: PointerEvent) => {
      if (event.pointerType !== 'touch') handle.current.leave();
    };
    const scrolled = (event: Event) => {
      if (!inCard(event.target)) hideNow();
    };
    const visibility = () => {
      if (document.visibilityState === 'hidden') hideNow();
    };
    document.addEventListener('pointermove', moved, true);
    document.documentElement.addEventListener('pointerleave', leftDocument);
    document.addEventListener('scroll', scrolled, true);
    document.addEventListener('visibilitychange', visibility);
    window.addEventListener('blur', hideNow);
    window.addEventListener('resize', hideNow);

    // The window moved or changed size: the card would stand beside the wrong place.
    let gone = false;
    let geometry: Unsubscribe | undefined;
    listenEvent('panel_geometry_changed', hideNow).then(
      (unsubscribe) => {
        if (gone) unsubscribe();
        else geometry = unsubscribe;
      },
      () => {},
    );
    return () => {
      gone = true;
      geometry?.();
      clearTimeout(m.showTimer);
      clearTimeout(m.hideTimer);
      document.removeEventListener('pointermove', moved, true);
      document.documentElement.removeEventListener('pointerleave', leftDocument);
      document.removeEventListener('scroll', scrolled, true);
      document.removeEventListener('visibilitychange', visibility);
      window.removeEventListener('blur', hideNow);
      window.removeEventListener('resize', hideNow);
    };
  }, []);

  return {
    item,
    cardRef,
    shownId: item?.id ?? null,
    get card() {
      return cardRef.current;
    },
    get shownAnchor() {
      return m.shownAnchor;
    },
    hide,
    enter,
    leave,
    enterCard,
    leaveCard,
  };
}
