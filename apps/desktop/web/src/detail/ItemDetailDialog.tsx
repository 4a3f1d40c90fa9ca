import { useState } from 'preact/hooks';
import { ImageView } from '../image/ImageView';
import type { ClipboardItem } from '../records';
import { formatKindLabel } from '../text/formatLabels';

export interface ItemDetailDialogProps {
  /** The item as "get_item" answered it. */
  item: ClipboardItem;
  /** The hover card's temporary text of this item, or null. */
  initialDraft: string | null;
}

/**
 * The body of the "内容详情" dialog: the item's kind and favourite state, then its whole content,
 * a text as an editable temporary draft (starting from the hover card's) or the picture. The draft
 * never changes the stored item. The panel mounts one per item id, so each starts afresh.
 */
export function ItemDetailDialog({ item, initialDraft }: ItemDetailDialogProps) {
  const [draft, setDraft] = useState(initialDraft ?? item.text);
  const image = item.kind === 'image';
  return (
    <>
      <div class="detail-caption">
        <span>{formatKindLabel(item)}</span>
        <span>{item.favorite ? '已收藏' : '未收藏'}</span>
      </div>
      {image ? (
        <ImageView item={item} thumbnail={false} />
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
    </>
  );
}
