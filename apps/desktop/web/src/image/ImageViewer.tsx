import type { JSX } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../bridge';
import type { ClipboardItem } from '../records';
import { ImageView } from './ImageView';
import { MAX_ZOOM, MIN_ZOOM, steppedZoom, ZOOM_STEP } from './zoom';

export interface ImageViewerProps {
  item: ClipboardItem;
  close(): void;
}

const CONTROLS = 'button:not(:disabled), input:not(:disabled)';

/**
 * What the viewer makes inert: everything beside it in the dialog except the panel's toast in the
 * dialog's header, which stays live over the viewer (its notices announced, its 撤销 pressable).
 */
function besideViewer(viewer: HTMLElement): HTMLElement[] {
  const toast = viewer.parentElement?.querySelector('.toast-slot') ?? null;
  const beside = (parent: Element, skip: Element): HTMLElement[] =>
    [...parent.children].flatMap((child) => {
      if (child === skip || child === toast || !(child instanceof HTMLElement)) return [];
      return toast !== null && child.contains(toast) ? beside(child, toast) : [child];
    });
  return viewer.parentElement ? beside(viewer.parentElement, viewer) : [];
}

/**
 * The layer "图片查看" over the whole item detail: the full picture with its zoom (buttons, keys,
 * slider, wheel) and panning. While it is open everything beside it in the dialog is inert and the
 * focus stays inside; Escape closes only the viewer, and the focus goes back where it was.
 */
export function ImageViewer({ item, close }: ImageViewerProps) {
  const [zoom, setZoom] = useState(MIN_ZOOM);
  const layer = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const zoomOut = useRef<HTMLButtonElement>(null);
  const zoomIn = useRef<HTMLButtonElement>(null);

  useLayoutEffect(() => {
    const element = layer.current!;
    const before = document.activeElement;
    // Each sibling gets its own inert state back on closing.
    const siblings = besideViewer(element).map((sibling) => ({ sibling, inert: sibling.inert }));
    for (const { sibling } of siblings) sibling.inert = true;
    // Also out of sight, scroll bars included, which a web view may draw over the layer.
    const host = element.parentElement;
    host?.setAttribute('data-viewing', '');
    closeButton.current?.focus({ preventScroll: true });
    return () => {
      host?.removeAttribute('data-viewing');
      for (const { sibling, inert } of siblings) sibling.inert = inert;
      if (before instanceof HTMLElement && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);

  // A zoom button that reaches its limit is disabled: its focus moves to the other one before the
  // browser would drop it to the page, where no key reaches the viewer.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (active === zoomOut.current && zoom <= MIN_ZOOM) zoomIn.current?.focus({ preventScroll: true });
    if (active === zoomIn.current && zoom >= MAX_ZOOM) zoomOut.current?.focus({ preventScroll: true });
  }, [zoom]);

  const onKeyDown = (event: JSX.TargetedKeyboardEvent<HTMLDivElement>) => {
    if (event.isComposing) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    }
    if (event.key === 'Tab') {
      event.preventDefault();
      event.stopPropagation();
      const controls = [...event.currentTarget.querySelectorAll<HTMLElement>(CONTROLS)].filter(
        (control) => control.getClientRects().length > 0,
      );
      if (controls.length === 0) return;
      const at = controls.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : (at + 1) % controls.length;
      controls[next].focus();
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const change: Record<string, (zoom: number) => number> = {
      '+': (value) => steppedZoom(value, ZOOM_STEP),
      '=': (value) => steppedZoom(value, ZOOM_STEP),
      '-': (value) => steppedZoom(value, -ZOOM_STEP),
      '0': () => MIN_ZOOM,
    };
    const step = change[event.key];
    if (step === undefined) return;
    event.preventDefault();
    setZoom(step);
  };

  const percent = Math.round(zoom * 100);
  return (
    // Focusable itself, so a press on the picture or around it leaves the focus in here (where the
    // keys are handled) and not on the dialog behind.
    <div
      ref={layer}
      class="image-viewer"
      role="dialog"
      aria-modal="true"
      aria-label="图片查看"
      tabIndex={-1}
      onKeyDown={onKeyDown}
    >
      <div class="viewer-toolbar">
        <span class="viewer-title">图片查看</span>
        <button
          ref={zoomOut}
          type="button"
          class="icon-button"
          aria-label="缩小图片"
          title="缩小图片"
          disabled={zoom <= MIN_ZOOM}
          onClick={() => setZoom((value) => steppedZoom(value, -ZOOM_STEP))}
        >
          <Icon name="minus" />
        </button>
        <span class="viewer-zoom" aria-live="polite">
          {percent}%
        </span>
        <button
          ref={zoomIn}
          type="button"
          class="icon-button"
          aria-label="放大图片"
          title="放大图片"
          disabled={zoom >= MAX_ZOOM}
          onClick={() => setZoom((value) => steppedZoom(value, ZOOM_STEP))}
        >
          <Icon name="plus" />
        </button>
        <button type="button" class="viewer-fit" onClick={() => setZoom(MIN_ZOOM)}>
          适应窗口
        </button>
        <button ref={closeButton} type="button" class="icon-button" aria-label="关闭图片查看" title="关闭图片查看" onClick={close}>
          <Icon name="x" />
        </button>
      </div>
      <input
        class="viewer-slider"
        type="range"
        min={MIN_ZOOM * 100}
        max={MAX_ZOOM * 100}
        step={1}
        aria-label="图片缩放比例"
        value={percent}
        onInput={(event) => setZoom(Number(event.currentTarget.value) / 100)}
      />
      <ImageView item={item} thumbnail={false} zoom={zoom} onZoom={setZoom} />
      <p class="viewer-hint">100% 为适应窗口 · 滚轮缩放 · 按住图片拖动 · Esc 返回详情</p>
    </div>
  );
}
