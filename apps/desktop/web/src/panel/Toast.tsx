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
  /**
   * The open dialog's place for it, so the toast stays inside the dialog (outside its inert part)
   * and covers none of its controls; else the body.
   */
  host: HTMLElement | null;
}

/**
 * The panel's one status line: the last notice, or the offer to undo the last delete. Its live
 * region stays in place while it is empty, since a screen reader announces only what changes in
 * a region it already knows; a repeated notice is a new text node, announced again. The region in
 * the body stays while a dialog holds the toast, so a notice given as the dialog closes (a clear,
 * a save) arrives in a region that was there before it.
 */
export function Toast({ message, counter, undoable, busy, undo, host }: ToastProps) {
  const toast = useRef<HTMLDivElement>(null);
  const shown = message !== '' || undoable;

  useLayoutEffect(() => {
    if (shown) motion.enter(toast.current, 'toast');
  }, [shown, message, counter, undoable, host]);

  const content = shown ? (
    <div ref={toast} class="toast">
      <span class="toast-mark" aria-hidden="true">
        <Icon name={undoable ? 'undo-2' : 'check'} />
      </span>
      <span key={counter} class="toast-text">
        {message !== '' ? message : '可撤销上次删除'}
      </span>
      {undoable ? (
        <button type="button" class="toast-undo" disabled={busy} onClick={undo}>
          撤销
        </button>
      ) : null}
    </div>
  ) : null;
  const region = (holds: boolean) => (
    <div class="toast-region" role="status" aria-live="polite">
      {holds ? content : null}
    </div>
  );
  return (
    <>
      {createPortal(region(host === null), document.body)}
      {host !== null ? createPortal(region(true), host) : null}
    </>
  );
}
