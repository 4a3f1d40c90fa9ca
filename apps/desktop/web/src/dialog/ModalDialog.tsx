import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from '../bridge';
import { motion, type MotionRecord } from '../motion';
import { controlsIn } from './viewFocus';

export interface ModalDialogProps {
  title: string;
  close: () => void;
  closeLabel?: string;
  children?: ComponentChildren;
  /** Where the dialog morphs from when it opens, and into when it closes. */
  origin?: MotionRecord;
  closeOrigin?: MotionRecord;
  immediate?: boolean;
  compact?: boolean;
  /**
   * Told the place for the panel's toast while the dialog is open: in the header between the title
   * and the close button, where it covers none of the dialog's controls or error lines.
   */
  host?: (element: HTMLElement | null) => void;
}

const displayed = (element: Element) => element.getClientRects().length > 0;

/**
 * The one dialog frame: shown inside the panel's box (not the browser's modal mode, which would
 * leave the panel's stacking), with every sibling inert and the focus kept inside until it closes;
 * then the focus goes back where it was, or to the search box when that place is gone.
 */
export function ModalDialog({
  title,
  close,
  closeLabel = '关闭',
  children,
  origin,
  closeOrigin,
  immediate = false,
  compact = false,
  host,
}: ModalDialogProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const toastSlot = useRef<HTMLDivElement>(null);
  const closing = useRef({ closeOrigin, immediate });
  closing.current = { closeOrigin, immediate };
  const firstTitle = useRef(true);

  useLayoutEffect(() => {
    const element = dialog.current!;
    // The opener, unless it went away with this render (a menu item): then the page body has the
    // focus, and closing gives it to the search box instead.
    const remembered = document.activeElement === document.body ? null : document.activeElement;
    if (!element.open) element.show();
    // Each sibling gets its own inert state back on closing, so a dialog opened over another
    // leaves the first one's panel inert.
    const siblings = [...(element.parentElement?.children ?? [])]
      .filter((child): child is HTMLElement => child !== element && child instanceof HTMLElement)
      .map((sibling) => ({ sibling, inert: sibling.inert }));
    for (const { sibling } of siblings) sibling.inert = true;
    if (!immediate) motion.expand(element, origin);
    closeButton.current?.focus({ preventScroll: true });
    host?.(toastSlot.current);
    // A press on the inert panel around a smaller dialog would take the focus to the page body,
    // where no key reaches the dialog any more: such a press keeps the focus where it is.
    const panel = element.parentElement;
    const pressedBehind = (event: MouseEvent) => {
      const target = event.target as Node;
      if (panel?.contains(target) && !element.contains(target)) event.preventDefault();
    };
    document.addEventListener('mousedown', pressedBehind, true);
    return () => {
      document.removeEventListener('mousedown', pressedBehind, true);
      host?.(null);
      if (!closing.current.immediate) motion.leaveOrCollapse(element, closing.current.closeOrigin);
      element.close();
      for (const { sibling, inert } of siblings) sibling.inert = inert;
      if (
        remembered instanceof HTMLElement &&
        remembered.isConnected &&
        displayed(remembered) &&
        remembered.closest('[inert]') === null
      ) {
        remembered.focus({ preventScroll: true });
      } else {
        document.querySelector<HTMLElement>('.panel .search-input')?.focus({ preventScroll: true });
      }
    };
  }, []);

  // Settings and the group manager share one dialog: a new title is a new page.
  useEffect(() => {
    if (firstTitle.current) {
      firstTitle.current = false;
      return;
    }
    closeButton.current?.focus({ preventScroll: true });
  }, [title]);

  const onKeyDown = (event: JSX.TargetedKeyboardEvent<HTMLDialogElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    const focusable = controlsIn(event.currentTarget);
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    // The frame itself holds the focus after a press on its text. It comes before every control,
    // so the browser's Shift+Tab would look for one before the dialog, where all is inert.
    if (document.activeElement === event.currentTarget) {
      event.preventDefault();
      (event.shiftKey ? last : first).focus();
    } else if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <dialog
      ref={dialog}
      class={compact ? 'modal preview compact-confirm' : 'modal preview'}
      aria-modal="true"
      aria-labelledby="modal-title"
      tabIndex={-1}
      onKeyDown={onKeyDown}
      onCancel={(event) => {
        event.preventDefault();
        close();
      }}
    >
      <header class="modal-header">
        <h1 id="modal-title">{title}</h1>
        <div ref={toastSlot} class="toast-slot" />
        <button ref={closeButton} type="button" class="icon-button modal-close" aria-label={closeLabel} onClick={close}>
          <Icon name="x" />
        </button>
      </header>
      <div class="modal-body">{children}</div>
    </dialog>
  );
}
