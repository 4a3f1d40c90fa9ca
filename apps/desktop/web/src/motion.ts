// The motion scripts (/motion/v3-motion.js and its companions) are classic scripts that may be
// absent; the page reads their global once, when the bundle is evaluated, and works without it.
// Motion only decorates: every call below is made after the state change it decorates, and a
// missing operation or one that throws changes nothing but the animation.

export interface ClipMotion {
  [operation: string]: unknown;
}

export const clipMotion: ClipMotion | undefined = (() => {
  const value = (globalThis as { clipMotion?: unknown }).clipMotion;
  return value !== null && typeof value === 'object' ? (value as ClipMotion) : undefined;
})();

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
  favorite(button: Element | null, saved: boolean, source: MotionRecord): void {
    if (button) call('favorite', button, saved, source);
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
