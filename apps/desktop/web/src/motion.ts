// The motion scripts (/motion/v3-motion.js and /motion/v3-preview.js, on /motion/gsap.min.js) are
// classic scripts that may be absent; the page reads their globals once, when the bundle is
// evaluated, and works without them.
// Motion only decorates: every call below is made after the state change it decorates, and a
// missing operation or one that throws changes nothing but the animation.

export interface ClipMotion {
  [operation: string]: unknown;
}

export const clipMotion: ClipMotion | undefined = (() => {
  const value = (globalThis as { clipMotion?: unknown }).clipMotion;
  return value !== null && typeof value === 'object' ? (value as ClipMotion) : undefined;
})();

export interface PreviewTiming {
  /** Rest time on a row before the hover card opens. */
  show: number;
  /** Grace time after the pointer leaves the row (or the panel), enough to move onto the card. */
  transfer: number;
  /** Grace time after the pointer leaves the card. */
  leave: number;
}

const DEFAULT_PREVIEW_TIMING: PreviewTiming = { show: 380, transfer: 350, leave: 280 };

/** The hover card's times in milliseconds, from the preview script (the same values without it). */
export const previewTiming: PreviewTiming = (() => {
  const value = (globalThis as { clipPreviewTiming?: Partial<PreviewTiming> }).clipPreviewTiming;
  if (value === null || typeof value !== 'object') return DEFAULT_PREVIEW_TIMING;
  const pick = (key: keyof PreviewTiming) =>
    typeof value[key] === 'number' && Number.isFinite(value[key]) ? (value[key] as number) : DEFAULT_PREVIEW_TIMING[key];
  return { show: pick('show'), transfer: pick('transfer'), leave: pick('leave') };
})();

const previewPosition = (globalThis as { clipPreviewPosition?: unknown }).clipPreviewPosition;

/** Places the hover card beside its row (the preview script's rule); without it the card stays put. */
export function placePreview(card: HTMLElement, row: Element): void {
  if (typeof previewPosition !== 'function') return;
  try {
    (previewPosition as (card: HTMLElement, row: Element) => void)(card, row);
  } catch {
    // Placement only decorates too: the card is still shown.
  }
}

/** What the motion scripts hand back and take again; the page never looks inside. */
export type MotionRecord = unknown;

export type EntranceType = 'panel' | 'quick' | 'menu' | 'toast';

function call(operation: string, ...args: unknown[]): unknown {
  const fn = clipMotion?.[operation];
  if (typeof fn !== 'function') return undefined;
  try {
    return (fn as (...list: unknown[]) => unknown).apply(clipMotion, args);
  } catch {
    return undefined;
  }
}

const SHIFT = /translateX\((-?[\d.]+)px\)/;

export const motion = {
  enter(element: Element | null, type: EntranceType = 'panel', anchor?: Element | null): void {
    if (element) call('enter', element, type, anchor ?? undefined);
  },
  leave(element: Element | null): void {
    if (element) call('leave', element);
  },
  /** A snapshot of the list's rows before a favourite, delete or undo changes them. */
  capture(kind: 'favorite' | 'delete' | 'undo'): MotionRecord {
    return call('capture', kind);
  },
  layout(snapshot: MotionRecord): void {
    if (snapshot !== undefined && snapshot !== null) call('layout', snapshot);
  },
  starSource(button: Element | null): MotionRecord {
    return button ? call('starSource', button) : undefined;
  },
  /** The star's flight; the button is gone when the row left the list (the 收藏 filter). */
  favorite(button: Element | null, saved: boolean, source: MotionRecord): void {
    if (button || source) call('favorite', button, saved, source);
  },
  origin(element: Element | null): MotionRecord {
    return element ? call('origin', element) : undefined;
  },
  expand(dialog: Element, origin: MotionRecord): void {
    call('expand', dialog, origin);
  },
  /** A dialog closing: into its close origin when it has one, else the plain leave. */
  leaveOrCollapse(dialog: Element, origin: MotionRecord): void {
    if (origin !== undefined && origin !== null) call('collapse', dialog, origin);
    else call('leave', dialog);
  },

  /** Stops every animation on the elements and their descendants. */
  dispose(...elements: Array<Element | null>): void {
    const present = elements.filter((element): element is Element => element !== null);
    if (present.length > 0) call('dispose', present);
  },

  /**
   * Moves a row sideways to x. Without the motion scripts a drag sets the offset directly, and the
   * end of a gesture hands the row back to the stylesheet, whose "shifted" class (set on the
   * revealed row) places it at -76 or 0 with its own transition.
   */
  swipe(row: HTMLElement, x: number, drag: boolean): void {
    if (typeof clipMotion?.swipe === 'function') {
      call('swipe', row, x, drag);
      return;
    }
    const button = row.parentElement?.querySelector<HTMLElement>('.swipe-delete');
    if (drag) {
      row.style.transition = 'none';
      row.style.transform = `translateX(${x}px)`;
      if (button) button.style.visibility = x < 0 ? 'visible' : '';
    } else {
      row.style.transition = '';
      row.style.transform = '';
      if (button) button.style.visibility = '';
    }
  },

  /** The row's current horizontal offset. */
  position(row: HTMLElement): number {
    if (typeof clipMotion?.position === 'function') {
      const value = Number(call('position', row));
      return Number.isFinite(value) ? value : 0;
    }
    const inline = SHIFT.exec(row.style.transform);
    if (inline) return Number(inline[1]);
    const transform = getComputedStyle(row).transform;
    return transform && transform !== 'none' ? new DOMMatrixReadOnly(transform).m41 : 0;
  },
};
