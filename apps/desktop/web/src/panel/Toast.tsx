import { createPortal } from 'preact/compat';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from '../bridge';
import { motion } from '../motion';

export interface ToastProps {
  message: string;
  counter: number;
  undoable: boolean;
  busy: boolean;
  undo: () => void;
  /** The open dialog, so the toast stays above it and outside the inert part; else the body. */
  host: HTMLElement | null;
}

/** The panel's one status line: the last notice, or the offer to undo the last delete. */
export function Toast({ message, counter, undoable, busy, undo, host }: ToastProps) {
  const toast = useRef<HTMLDivElement>(null);
  const shown = message !== '' || undoable;

  useLayoutEffect(() => {
    if (shown) motion.enter(toast.current, 'toast');
  }, [shown, message, counter, undoable, host]);

  if (!shown) return null;
  return createPortal(
    <div ref={toast} class="toast" role="status" aria-live="polite">
      <span class="toast-mark">
        <Icon name={undoable ? 'undo-2' : 'check'} />
      </span>
      <span class="toast-text">{message !== '' ? message : '可撤销上次删除'}</span>
      {undoable ? (
        <button type="button" class="toast-undo" disabled={busy} onClick={undo}>
          撤销
        </button>
      ) : null}
    </div>,
    host ?? document.body,
  );
}
