import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { ImageView } from '../image/ImageView';
import { ImageViewer } from '../image/ImageViewer';
import { OcrCopyButton } from '../image/OcrCopyButton';
import type { ClipboardItem } from '../records';
import { checkWebLink } from '../text/checkWebLink';
import { formatKindLabel, formatSizeLabel } from '../text/formatLabels';
import { ItemFacts } from './ItemFacts';

export const INVALID_LINK = '链接无效，仅支持 http 或 https 网页';

export interface ItemDetailDialogProps {
  /** The item as "get_item" answered it. */
  item: ClipboardItem;
  /** The runtime status's platform and device name. */
  platform: string;
  localDevice: string | null;
  /** The hover card's temporary text of this item, or null. */
  initialDraft: string | null;
  /** A panel action runs: every button waits. */
  busy?: boolean;
  onDelete(): void;
  /** Called with the draft, or null for an image. */
  onCopy(draft: string | null): void;
  onPaste(draft: string | null): void;
  notify(text: string): void;
  /** What files the item into groups, or nothing. */
  groupEditor?: ComponentChildren;
}

const dateAndTime = (at: number) => new Date(at).toLocaleString('zh-CN', { hour12: false });

const utf8 = new TextEncoder();

/** The image's size and its stored bytes, or the draft's UTF-8 length. */
function contentSize(item: ClipboardItem, draft: string): string {
  if (item.kind !== 'image') return `${utf8.encode(draft).length} 字节 · UTF-8`;
  const bytes = item.image ? ` · ${(item.image.byteLength / 1024).toFixed(1)} KiB` : '';
  return `${formatSizeLabel(item)}${bytes}`;
}

/**
 * The body of the "内容详情" dialog: the item's whole content (a text as an editable temporary
 * draft, starting from the hover card's, or the picture, which opens the viewer), where and when
 * it was copied, its format and size, its groups, and its actions. The draft only travels with the
 * next copy or paste; it never changes the stored item. The panel mounts one per item id, so each
 * starts afresh.
 */
export function ItemDetailDialog(props: ItemDetailDialogProps) {
  const { item, busy = false, notify } = props;
  const [draft, setDraft] = useState(props.initialDraft ?? item.text);
  const [viewerOpen, setViewerOpen] = useState(false);
  const [opening, setOpening] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);
  const openingGuard = useRef(false);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const image = item.kind === 'image';
  const link = checkWebLink(draft);
  const linkItem = item.kind === 'link';

  const openLink = async () => {
    if (openingGuard.current) return;
    if (link === undefined) {
      notify(INVALID_LINK);
      return;
    }
    openingGuard.current = true;
    setOpening(true);
    try {
      await invoke('open_web_link', { url: link });
    } catch (reason) {
      notify(errorText(reason));
    } finally {
      openingGuard.current = false;
      if (mounted.current) setOpening(false);
    }
  };

  // The viewer covers the whole dialog, beside its header and body.
  const viewerHost = viewerOpen ? (root.current?.closest('dialog') ?? root.current) : null;

  return (
    <div ref={root} class="detail-view">
      <div class="detail-scroll">
        <div class="detail-caption">
          <span>{formatKindLabel(item)}</span>
          <span>{item.favorite ? '已收藏' : '未收藏'}</span>
        </div>
        {image ? (
          <ImageView item={item} thumbnail={false} onOpen={() => setViewerOpen(true)} />
        ) : (
          <>
            <textarea
              class="detail-content editable-content"
              aria-label="临时编辑本次复制内容"
              spellcheck={false}
              value={draft}
              onInput={(event) => setDraft(event.currentTarget.value)}
            />
            <p class="content-hint">仅用于本次复制或粘贴 · 关闭后丢弃修改</p>
          </>
        )}
        {linkItem && link === undefined ? (
          <p class="detail-status" role="status">
            {INVALID_LINK}
          </p>
        ) : null}

        <h2 class="detail-section">来源与内容信息</h2>
        <ItemFacts
          item={item}
          localDevice={props.localDevice}
          platform={props.platform}
          time={dateAndTime(item.capturedAt)}
          size={formatSizeLabel(image ? item : { image: item.image, text: draft })}
        />

        <h2 class="detail-section">{image ? '图片尺寸与大小' : '内容大小'}</h2>
        <p class="detail-size">{contentSize(item, draft)}</p>

        {props.groupEditor ?? null}
      </div>

      <div class="modal-actions">
        <button type="button" class="action-button danger" disabled={busy} onClick={props.onDelete}>
          删除
        </button>
        {linkItem && link !== undefined ? (
          <button type="button" class="action-button" disabled={busy || opening} onClick={openLink}>
            {opening ? '正在打开…' : '前往链接'}
          </button>
        ) : null}
        <button type="button" class="action-button" disabled={busy} onClick={() => props.onCopy(image ? null : draft)}>
          {image ? '复制图片' : '只复制'}
        </button>
        {image ? <OcrCopyButton item={item} notify={notify} class="action-button" disabled={busy} /> : null}
        <button
          type="button"
          class="action-button primary"
          disabled={busy}
          onClick={() => props.onPaste(image ? null : draft)}
        >
          {image ? '粘贴图片' : '粘贴纯文本'}
        </button>
      </div>

      {viewerHost ? createPortal(<ImageViewer item={item} close={() => setViewerOpen(false)} />, viewerHost) : null}
    </div>
  );
}
