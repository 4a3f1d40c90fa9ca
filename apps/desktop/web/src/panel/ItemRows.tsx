import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from '../bridge';
import { deviceTypeOf } from '../devices/deviceType';
import { motion } from '../motion';
import type { ClipboardItem } from '../records';
import { cutUtf16 } from '../text/cut';
import type { HoverCardHandle } from '../preview/hoverCard';
import { RelativeTime } from './relativeTime';

/** The delete button's width: how far a row moves left to reveal it. */
export const REVEAL_WIDTH = 76;
const AXIS_THRESHOLD = 7;
const CLICK_GUARD_MS = 400;
const NAME_LIMIT = 80;

export interface RowOperations {
  /** A click or focus selects the row, without scrolling and without hiding a revealed button. */
  select(item: ClipboardItem): void;
  reveal(id: string | null): void;
  activate(item: ClipboardItem): void;
  smartCopy(item: ClipboardItem): void;
  remove(item: ClipboardItem): void;
  toggleFavorite(item: ClipboardItem, star: HTMLButtonElement): void;
}

export interface ItemRowsProps {
  items: ClipboardItem[];
  /** The selected item's id (already resolved to the first item when none is chosen). */
  selectedId: string | null;
  revealedRowId: string | null;
  busy: boolean;
  /** The runtime status's device and platform, once known. */
  localDevice: string | null;
  platform: string;
  hover: HoverCardHandle;
  on: RowOperations;
}

interface Gesture {
  id: string;
  pointerId: number;
  startX: number;
  startY: number;
  startOffset: number;
  offset: number;
  axis: 'x' | 'y' | null;
}

/** Ctrl without Alt, Shift or Meta: the chord that turns paste into smart copy. */
export function isSmartCopyChord(event: { ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }) {
  return event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey;
}

/** The first line of a text, as a row shows it. */
export function titleOf(text: string): string {
  const line = text.split(/\r?\n/, 1)[0];
  return line === '' ? '空行文本' : line;
}

/**
 * The loaded items in list order, with the swipe-to-delete gesture. Every text of an item is
 * rendered as text. The class names, ids and data attributes are what the motion scripts and the
 * panel's keyboard find the rows by.
 */
export function ItemRows({ items, selectedId, revealedRowId, busy, localDevice, platform, hover, on }: ItemRowsProps) {
  const list = useRef<HTMLDivElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const clickGuard = useRef(false);
  const guardTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Every row goes to its place whenever the revealed row changes.
  useLayoutEffect(() => {
    for (const row of list.current?.querySelectorAll<HTMLElement>('.row') ?? []) {
      motion.swipe(row, row.id === `item-${revealedRowId}` ? -REVEAL_WIDTH : 0, false);
    }
  }, [revealedRowId]);

  useEffect(() => () => clearTimeout(guardTimer.current), []);

  const settle = (row: HTMLElement, item: ClipboardItem, reveal: boolean) => {
    on.reveal(reveal ? item.id : revealedRowId === item.id ? null : revealedRowId);
    motion.swipe(row, reveal ? -REVEAL_WIDTH : 0, false);
  };

  const pointerDown = (item: ClipboardItem) => (event: JSX.TargetedPointerEvent<HTMLDivElement>) => {
    const row = event.currentTarget;
    if (event.button !== 0 || (event.target as Element).closest('button') !== null) return;
    hover.hide();
    const offset = motion.position(row);
    if (revealedRowId !== null && revealedRowId !== item.id) on.reveal(null);
    gesture.current = {
      id: item.id,
      pointerId: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      startOffset: offset,
      offset,
      axis: null,
    };
    clickGuard.current = false;
  };

  const pointerMove = (item: ClipboardItem) => (event: JSX.TargetedPointerEvent<HTMLDivElement>) => {
    const current = gesture.current;
    if (!current || current.id !== item.id || current.pointerId !== event.pointerId) return;
    const dx = event.clientX - current.startX;
    const dy = event.clientY - current.startY;
    if (current.axis === null) {
      if (Math.max(Math.abs(dx), Math.abs(dy)) < AXIS_THRESHOLD) return;
      current.axis = Math.abs(dx) > Math.abs(dy) ? 'x' : 'y';
      if (current.axis === 'x') event.currentTarget.setPointerCapture(event.pointerId);
    }
    if (current.axis !== 'x') return;
    event.preventDefault();
    hover.hide();
    current.offset = Math.min(0, Math.max(-REVEAL_WIDTH, current.startOffset + dx));
    motion.swipe(event.currentTarget, current.offset, true);
  };

  const pointerEnd = (item: ClipboardItem) => (event: JSX.TargetedPointerEvent<HTMLDivElement>) => {
    const current = gesture.current;
    if (!current || current.id !== item.id || current.pointerId !== event.pointerId) return;
    gesture.current = null;
    if (current.axis !== 'x') return;
    const row = event.currentTarget;
    clickGuard.current = true;
    if (row.hasPointerCapture(event.pointerId)) row.releasePointerCapture(event.pointerId);
    settle(row, item, event.type !== 'pointercancel' && current.offset < -REVEAL_WIDTH / 2);
    clearTimeout(guardTimer.current);
    guardTimer.current = setTimeout(() => {
      clickGuard.current = false;
    }, CLICK_GUARD_MS);
  };

  const wheel = (item: ClipboardItem) => (event: JSX.TargetedWheelEvent<HTMLDivElement>) => {
    if (Math.abs(event.deltaX) <= Math.abs(event.deltaY) || Math.abs(event.deltaX) <= 2) return;
    hover.hide();
    settle(event.currentTarget, item, event.deltaX > 0);
  };

  const click = (item: ClipboardItem) => (event: JSX.TargetedMouseEvent<HTMLDivElement>) => {
    if (clickGuard.current) {
      // The click that ends a swipe.
      clickGuard.current = false;
      return;
    }
    on.select(item);
    if (revealedRowId !== null) {
      on.reveal(null);
      return;
    }
    if (isSmartCopyChord(event)) on.smartCopy(item);
    else on.activate(item);
  };

  return (
    <div class="rows" ref={list}>
      {items.map((item) => {
        const revealed = item.id === revealedRowId;
        const selected = item.id === selectedId;
        const local = localDevice !== null && item.device === localDevice;
        const rowClass = ['row', selected && 'selected', item.id === hover.shownId && 'preview-anchor', revealed && 'shifted']
          .filter(Boolean)
          .join(' ');
        return (
          <div key={item.id} class={revealed ? 'swipe-wrap revealed' : 'swipe-wrap'} data-wrap={item.id}>
            <button
              type="button"
              id={`delete-${item.id}`}
              class="swipe-delete"
              aria-label="确认删除此记录"
              tabIndex={revealed ? 0 : -1}
              disabled={busy}
              onClick={() => on.remove(item)}
            >
              <span class="swipe-label">
                <Icon name="trash" />
                删除
              </span>
            </button>
            <div
              id={`item-${item.id}`}
              class={rowClass}
              role="group"
              aria-label={`${item.source}，${cutUtf16(item.text, NAME_LIMIT)}`}
              aria-selected={selected}
              tabIndex={selected ? 0 : -1}
              onClick={click(item)}
              onFocus={() => on.select(item)}
              onPointerDown={pointerDown(item)}
              onPointerMove={pointerMove(item)}
              onPointerUp={pointerEnd(item)}
              onPointerCancel={pointerEnd(item)}
              onWheel={wheel(item)}
              onPointerEnter={(event) => hover.enter(item, event)}
              onPointerLeave={() => hover.leave()}
            >
              <span class="type">
                <Icon name={item.kind} />
              </span>
              <span class="content">
                <span class="title">{titleOf(item.text)}</span>
                <span class="meta">
                  {item.kind === 'image' && item.image ? `图片 · ${item.image.width} × ${item.image.height} · ` : ''}
                  {item.source} · {item.device} · <RelativeTime capturedAt={item.capturedAt} />
                </span>
              </span>
              <button
                type="button"
                data-star={item.id}
                class={item.favorite ? 'icon-button star saved' : 'icon-button star'}
                aria-label={item.favorite ? '取消收藏' : '收藏'}
                aria-pressed={item.favorite}
                tabIndex={selected ? 0 : -1}
                disabled={busy}
                onClick={(event) => {
                  event.stopPropagation();
                  on.toggleFavorite(item, event.currentTarget);
                }}
              >
                <Icon name="star" filled={item.favorite} />
              </button>
              <span
                class={local ? 'device-marker local' : 'device-marker remote'}
                role="img"
                aria-label={local ? `本机设备 · ${platform}` : `来源设备 · ${item.device}`}
                title={local ? '本机设备' : item.device}
              >
                <span class="device-icon">
                  <Icon name={deviceTypeOf(item.device)} />
                  {local ? <span class="local-dot" /> : null}
                </span>
              </span>
            </div>
          </div>
        );
      })}
    </div>
  );
}
