import { useEffect, useRef } from 'preact/hooks';
import type { ClipboardItem } from '../records';
import { rowsInPlaceOf } from './selection';

// The panel's keyboard handler hears only keys from inside the panel, so the focus must never fall
// to the page body. It does whenever the focused element is removed or disabled: a deleted row, the
// toast's 撤销, the error state's 重试, a button disabled while an action runs. The keeper notices
// after each render of the panel, and when the browser takes the focus from a disabled element
// later on, and puts the focus where the user would look next.

const ROW_PREFIX = 'item-';
const DELETE_PREFIX = 'delete-';

/**
 * Where the focus goes when nothing better is left: an open dialog's first button that can take it
 * (the image viewer's while it covers the dialog), else the search box.
 */
export function fallbackFocus(searchInput: HTMLElement | null): HTMLElement | null {
  const buttons = document.querySelectorAll<HTMLElement>('.panel dialog[open] button:not(:disabled)');
  return [...buttons].find((button) => button.closest('[inert]') === null) ?? searchInput;
}

function canTakeFocus(element: HTMLElement): boolean {
  return (
    element.isConnected &&
    !(element as HTMLButtonElement).disabled &&
    element.getClientRects().length > 0 &&
    element.closest('[inert]') === null
  );
}

/** The id of the item whose row (or delete button) this is, or null. */
function rowIdOf(element: HTMLElement): string | null {
  const wrap = element.closest<HTMLElement>('.swipe-wrap[data-wrap]');
  if (wrap) return wrap.dataset.wrap ?? null;
  if (element.id.startsWith(ROW_PREFIX)) return element.id.slice(ROW_PREFIX.length);
  if (element.id.startsWith(DELETE_PREFIX)) return element.id.slice(DELETE_PREFIX.length);
  return null;
}

const rowElement = (id: string) => document.getElementById(`${ROW_PREFIX}${id}`);

export class FocusKeeper {
  /** The element the user's focus belongs to, also while the keeper holds it elsewhere. */
  private held: HTMLElement | null = null;
  private heldRow: string | null = null;
  /** Where the keeper put the focus itself; the user's next key or press makes it theirs. */
  private placed: HTMLElement | null = null;
  private placing = false;
  private awaited: { id: string; after: number; from: Element | null } | null = null;
  private ready: { id: string | null; from: Element | null } | null = null;
  private shownItems: readonly ClipboardItem[] = [];

  constructor(private readonly searchInput: () => HTMLElement | null) {}

  /** Follows the focus and the user's input; returns the function that stops it. */
  listen(): () => void {
    const focusIn = (event: FocusEvent) => {
      if (this.placing || !(event.target instanceof HTMLElement)) return;
      this.hold(event.target);
    };
    // A press decides the focus itself: on something focusable (its focus event follows), or nowhere.
    const pressed = () => {
      this.held = null;
      this.heldRow = null;
      this.placed = null;
    };
    const typed = () => {
      if (this.placed !== null) this.hold(this.placed);
    };
    // The browser may blur a disabled element after the render that disabled it.
    const focusOut = (event: FocusEvent) => {
      if (event.relatedTarget === null && event.target === this.held) queueMicrotask(() => this.keep(this.shownItems));
    };
    document.addEventListener('focusin', focusIn, true);
    document.addEventListener('focusout', focusOut, true);
    document.addEventListener('pointerdown', pressed, true);
    document.addEventListener('keydown', typed, true);
    return () => {
      document.removeEventListener('focusin', focusIn, true);
      document.removeEventListener('focusout', focusOut, true);
      document.removeEventListener('pointerdown', pressed, true);
      document.removeEventListener('keydown', typed, true);
    };
  }

  /**
   * After the next read of the list that was asked for after `generation`, the row with this id
   * takes the focus (else the search box), unless the user has put the focus somewhere meanwhile.
   */
  focusRowOnceRead(id: string, generation: number): void {
    this.awaited = { id, after: generation, from: document.activeElement };
  }

  /**
   * An answer of the list query of `generation`: its items, or null when it failed. Returns the id
   * of an awaited row that the page holds, which is to be selected.
   */
  listRead(generation: number, items: readonly ClipboardItem[] | null): string | null {
    const awaited = this.awaited;
    if (awaited === null || generation <= awaited.after) return null;
    this.awaited = null;
    const found = items?.some((item) => item.id === awaited.id) ? awaited.id : null;
    this.ready = { id: found, from: awaited.from };
    return found;
  }

  /** Called after every render of the panel, with the items it shows. */
  afterRender(items: readonly ClipboardItem[]): void {
    const shown = this.shownItems;
    this.shownItems = items;
    this.keep(shown);
  }

  /** Moves the focus off the body; `shown` are the items shown before the latest render. */
  private keep(shown: readonly ClipboardItem[]) {
    const active = document.activeElement;
    const lost = active === null || active === document.body || (this.placed !== null && active === this.placed);

    const ready = this.ready;
    this.ready = null;
    // Unless the user has put the focus somewhere meanwhile.
    if (ready !== null && (lost || active === ready.from)) {
      this.moveTo((ready.id === null ? null : rowElement(ready.id)) ?? this.fallback());
      return;
    }
    const held = this.held;
    if (!lost || held === null || held === active) return;
    if (canTakeFocus(held)) {
      this.moveTo(held);
    } else if (held.isConnected) {
      // Disabled or hidden for now (a button while an action runs): held elsewhere until it is back.
      this.placeInstead(this.fallback());
    } else {
      // Gone: a row's place goes to the row that took it, else the one above, else the fallback.
      const row = this.heldRow === null ? null : rowsInPlaceOf(shown, this.heldRow).map(rowElement).find(Boolean);
      if (row) {
        this.moveTo(row);
      } else {
        const to = this.fallback();
        this.moveTo(to);
        this.placed = to;
      }
    }
  }

  private hold(element: HTMLElement) {
    this.held = element;
    this.heldRow = rowIdOf(element);
    this.placed = null;
  }

  private fallback(): HTMLElement | null {
    return fallbackFocus(this.searchInput());
  }

  private moveTo(element: HTMLElement | null) {
    if (element === null) return;
    element.focus({ preventScroll: true });
    this.hold(element);
  }

  private placeInstead(element: HTMLElement | null) {
    if (element === null) return;
    this.placing = true;
    try {
      element.focus({ preventScroll: true });
    } finally {
      this.placing = false;
    }
    this.placed = element;
  }
}

/** The panel's one keeper, following the focus while the panel is mounted. */
export function useFocusKeeper(searchInput: () => HTMLElement | null): FocusKeeper {
  const keeper = useRef<FocusKeeper | null>(null);
  keeper.current ??= new FocusKeeper(searchInput);
  useEffect(() => keeper.current!.listen(), []);
  return keeper.current;
}

/**
 * After the panel is shown again: the element that had the focus, if it can still take it, else
 * the first enabled button of a dialog open in the panel, else the search box.
 */
export function restoreFocus(remembered: Element | null, searchInput: HTMLElement | null) {
  if (
    remembered instanceof HTMLElement &&
    remembered.isConnected &&
    remembered.getClientRects().length > 0 &&
    remembered.closest('[inert]') === null
  ) {
    remembered.focus({ preventScroll: true });
    return;
  }
  fallbackFocus(searchInput)?.focus({ preventScroll: true });
}
