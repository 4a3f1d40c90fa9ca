import { useLayoutEffect } from 'preact/hooks';
import { ItemFacts } from '../detail/ItemFacts';
import { ImageView } from '../image/ImageView';
import { OcrCopyButton } from '../image/OcrCopyButton';
import { motion, placePreview } from '../motion';
import type { ClipboardItem } from '../records';
import { formatSizeLabel } from '../text/formatLabels';
import type { PreviewDraft } from './hoverCard';
import type { HoverPreview } from './useHoverPreview';

export interface HoverPreviewCardProps {
  preview: HoverPreview;
  /** The temporary text of the shown item. */
  draft: PreviewDraft | null;
  setDraft(draft: PreviewDraft): void;
  busy: boolean;
  /** The runtime status's device name and platform, once known. */
  localDevice: string | null;
  platform: string | null;
  notify(text: string): void;
  copy(item: ClipboardItem, draft: string | null): void;
  openDetail(item: ClipboardItem): void;
}

const timeOfDay = (at: number) =>
  new Date(at).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });

/**
 * The hover card of the shown item: its content (an editable temporary text, or the thumbnail),
 * where and when it was copied, its format, and its copy buttons. The temporary text only travels
 * with the card's copy and into the detail; the stored item never changes.
 */
export function HoverPreviewCard(props: HoverPreviewCardProps) {
  const { preview, draft, busy } = props;
  const { item } = preview;

  // Placed beside its row, then the quick entrance from it, each time the card shows an item.
  useLayoutEffect(() => {
    const card = preview.cardRef.current;
    const anchor = preview.shownAnchor;
    if (!item || !card || !anchor) return;
    placePreview(card, anchor);
    motion.enter(card, 'quick', anchor);
  }, [item]);

  if (!item) return null;
  const image = item.kind === 'image';
  const text = !image && draft !== null && draft.id === item.id ? draft.text : item.text;

  return (
    <aside
      ref={preview.cardRef}
      class="hover-card"
      aria-label="悬浮预览"
      onPointerEnter={(event) => preview.enterCard(event)}
      onPointerLeave={(event) => preview.leaveCard(event)}
    >
      <div class="preview-head">
        <span>{image ? '图片预览' : '内容预览'}</span>
        <button type="button" class="preview-expand" onClick={() => props.openDetail(item)}>
          展开详情
        </button>
      </div>

      {image ? (
        <ImageView item={item} thumbnail />
      ) : (
        <>
          <textarea
            class="preview-text"
            aria-label="临时编辑本次复制内容"
            spellcheck={false}
            value={text}
            onInput={(event) => props.setDraft({ id: item.id, text: event.currentTarget.value })}
          />
          <p class="content-hint">可临时编辑 · 不修改历史记录</p>
        </>
      )}

      <ItemFacts
        item={item}
        localDevice={props.localDevice}
        platform={props.platform}
        time={timeOfDay(item.capturedAt)}
        size={formatSizeLabel(image ? item : { image: item.image, text })}
      />

      <div class="preview-foot">
        <span class="saved-state">{item.favorite ? '已收藏' : '未收藏'}</span>
        <button type="button" disabled={busy} onClick={() => props.copy(item, image ? null : text)}>
          {image ? '复制图片' : '复制内容'}
        </button>
        {image ? <OcrCopyButton key={item.id} item={item} notify={props.notify} /> : null}
      </div>
    </aside>
  );
}
