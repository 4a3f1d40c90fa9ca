import type { ClipboardItem } from '../records';

export interface ItemRowsProps {
  items: ClipboardItem[];
  selectedId: string | null;
}

/** The loaded items in list order; every text is rendered as text. */
export function ItemRows({ items, selectedId }: ItemRowsProps) {
  const selected = selectedId ?? items[0]?.id;
  return (
    <div class="rows">
      {items.map((item) => (
        <div
          key={item.id}
          id={`item-${item.id}`}
          class={item.id === selected ? 'item-row selected' : 'item-row'}
          tabIndex={item.id === selected ? 0 : -1}
        >
          <span class="item-title">{item.text}</span>
          <span class="item-meta">
            {item.source} · {item.device}
          </span>
        </div>
      ))}
    </div>
  );
}
