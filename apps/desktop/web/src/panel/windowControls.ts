import type { JSX } from 'preact';
import { errorText, invoke, minimizeWindow, startDraggingWindow } from '../bridge';

export interface WindowControlsInput {
  pinned: boolean;
  notify(text: string): void;
  hideHoverCard(): void;
}

/** What the panel asks of its window: minimize, hide, drag, and where the pointer is. */
export function windowControls({ pinned, notify, hideHoverCard }: WindowControlsInput) {
  const minimize = () => {
    minimizeWindow().catch((reason) => notify(`无法最小化：${errorText(reason)}`));
  };

  const hidePanel = () => {
    invoke('hide_panel').catch((reason) => notify(errorText(reason)));
  };

  /** A single primary press on a drag area moves the window, unless it is pinned. */
  const startDrag = (event: JSX.TargetedMouseEvent<HTMLElement>) => {
    if (event.button !== 0 || event.detail > 1 || pinned) return;
    event.preventDefault();
    hideHoverCard();
    startDraggingWindow().catch((reason) => notify(`无法拖动窗口：${errorText(reason)}`));
  };

  /** The native side holds the auto-hide back while a mouse or pen is inside. */
  const pointerInside = (inside: boolean) => (event: JSX.TargetedPointerEvent<HTMLElement>) => {
    if (event.pointerType === 'touch') return;
    invoke('set_panel_pointer_inside', { inside }).catch((reason) => notify(errorText(reason)));
  };

  return { minimize, hidePanel, startDrag, pointerInside };
}
