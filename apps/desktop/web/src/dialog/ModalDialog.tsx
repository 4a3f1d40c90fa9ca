import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from '../bridge';
import { motion, type MotionRecord } from '../motion';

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
  /** Told the dialog element while it is open, so the panel can place its toast inside. */
  host?: (element: HTMLDialogElement | null) => void;
}

const FOCUSABLE =
  'button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex="0"]';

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
  const closing = useRef({ closeOrigin, immediate });
  closing.current = { closeOrigin, immediate };
  const firstTitle = useRef(true);

  useLayoutEffect(() => {
    const element = dialog.current!;
    const remembered = document.activeElement;
    if (!element.open) element.show();
    const siblings = [...(element.parentElement?.children ?? [])].filter((child) => child !== element);
    for (const sibling of siblings) (sibling as HTMLElement).inert = true;
    if (!immediate) motion.expand(element, origin);
    closeButton.current?.focus({ preventScroll: true });
    host?.(element);
    return () => {
      host?.(null);
      if (!closing.current.immediate) motion.leaveOrCollapse(element, closing.current.closeOrigin);
      element.close();
      for (const sibling of siblings) (sibling as HTMLElement).inert = false;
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
    const focusable = [...event.currentTarget.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(displayed);
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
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
      onKeyDown={onKeyDown}
      onCancel={(event) => {
        event.preventDefault();
        close();
      }}
    >
      <header class="modal-header">
        <h1 id="modal-title">{title}</h1>
        <button ref={closeButton} type="button" class="icon-button modal-close" aria-label={closeLabel} onClick={close}>
          <Icon name="x" />
        </button>
      </header>
      <div class="modal-body">{children}</div>
    </dialog>
  );
}
