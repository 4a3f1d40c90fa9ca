import { invoke } from '../bridge';
import { motion, type MotionRecord } from '../motion';
import type { ClipboardItem, OcrText } from '../records';
import { extract_copy_text } from '../text/extractCopyText';
import type { HoverCardHandle, PreviewDraft } from '../preview/hoverCard';

export const UNDO_WINDOW_MS = 10_000;

/** The one delete or clear that can still be undone: an item id, or a clear's token (batch). */
export interface PendingUndo {
  id: string;
  until: number;
  batch?: boolean;
}

/** The item the detail dialog shows, with where it morphs from and the hover card's draft. */
export interface DetailState {
  item: ClipboardItem;
  origin: MotionRecord;
  initialDraft: string | null;
}

export type ActivateAction = 'copy' | 'paste' | 'paste_plain' | 'copy_text';

/** Animations waiting for the list to re-render after an action changed it. */
export interface PendingMotion {
  snapshot?: MotionRecord;
  star?: { id: string; saved: boolean; source: MotionRecord };
}

/** What the row actions read and change of the panel; built anew on every render. */
export interface RowActionContext {
  listBlocked: boolean;
  filter: string;
  pendingUndo: PendingUndo | null;
  previewDraft: PreviewDraft | null;
  hover: HoverCardHandle;
  pendingMotion: PendingMotion;
  run(step: () => Promise<void>): Promise<void>;
  notify(text: string): void;
  refresh(): void;
  updateItems(change: (items: ClipboardItem[]) => ClipboardItem[]): void;
  setPendingUndo(record: PendingUndo | null): void;
  setDetail(detail: DetailState | null): void;
  reveal(id: string | null): void;
  closeSettingsMenu(): void;
  /** The item went to the clipboard (copied, or pasted or offered for pasting). */
  activated(): void;
  /** The item was deleted and left the loaded items. */
  removed(id: string): void;
  /** The delete or clear was undone; the list is being read again. */
  restored(record: PendingUndo): void;
}

const NOTHING_TO_COPY = '未识别到可复制的文字，系统剪贴板未更改';

/** The panel operations on one item. Each goes through the panel's one-at-a-time runner. */
export function rowActions(c: RowActionContext) {
  const activateItem = (item: ClipboardItem, action: ActivateAction, draft?: string | null) => {
    if (c.listBlocked) return;
    c.hover.hide();
    return c.run(async () => {
      const message = await invoke<string>('activate_item', { id: item.id, action, draft: draft ?? null });
      c.activated();
      c.notify(String(message));
    });
  };

  const smartCopyItem = (item: ClipboardItem) => {
    if (c.listBlocked) return;
    c.hover.hide();
    return c.run(async () => {
      let text: string;
      if (item.kind === 'image') {
        c.notify('正在提取图片文字…');
        const ocr = await invoke<OcrText>('recognize_image', { id: item.id, language: null, force: false });
        text = typeof ocr?.text === 'string' ? ocr.text : '';
      } else {
        text = extract_copy_text(item.text);
      }
      if (text.trim() === '') throw new Error(NOTHING_TO_COPY);
      await invoke('activate_item', { id: item.id, action: 'copy_text', draft: text });
      c.activated();
      c.notify(item.kind === 'image' ? '已复制图片文字' : text === item.text.trim() ? '已复制文字' : '已智能提取并复制');
    });
  };

  const openItemDetail = (item: ClipboardItem) => {
    const initialDraft = c.previewDraft !== null && c.previewDraft.id === item.id ? c.previewDraft.text : null;
    const from = c.hover.shownId !== null ? c.hover.card : document.getElementById(`item-${item.id}`);
    const origin = motion.origin(from);
    c.closeSettingsMenu();
    c.hover.hide(true);
    return c.run(async () => {
      c.reveal(null);
      const full = await invoke<ClipboardItem>('get_item', { id: item.id });
      c.setDetail({ item: full, origin, initialDraft });
    });
  };

  const deleteItem = (item: ClipboardItem) =>
    c.run(async () => {
      await invoke('delete_item', { id: item.id });
      c.pendingMotion.snapshot = motion.capture('delete');
      c.removed(item.id);
      c.updateItems((items) => items.filter((other) => other.id !== item.id));
      c.setPendingUndo({ id: item.id, until: Date.now() + UNDO_WINDOW_MS });
      c.setDetail(null);
      c.reveal(null);
      c.hover.hide();
      c.notify('已删除，可在 10 秒内撤销');
      c.refresh();
    });

  const undoLast = () => {
    const record = c.pendingUndo;
    if (record === null) return;
    c.closeSettingsMenu();
    return c.run(async () => {
      if (record.batch) await invoke('undo_clear_history', { token: record.id });
      else await invoke('undo_delete', { id: record.id });
      c.pendingMotion.snapshot = motion.capture('undo');
      c.setPendingUndo(null);
      c.notify('已恢复记录');
      c.restored(record);
      c.refresh();
    });
  };

  const toggleFavorite = (item: ClipboardItem, star: HTMLButtonElement) => {
    const source = motion.starSource(star);
    const saved = !item.favorite;
    return c.run(async () => {
      await invoke('set_favorite', { id: item.id, value: saved });
      c.notify(saved ? '已收藏' : '已取消收藏');
      c.pendingMotion.snapshot = motion.capture('favorite');
      c.pendingMotion.star = { id: item.id, saved, source };
      c.updateItems((items) =>
        c.filter === 'saved'
          ? items.filter((other) => other.id !== item.id)
          : items.map((other) => (other.id === item.id ? { ...other, favorite: saved } : other)),
      );
    });
  };

  return { activateItem, smartCopyItem, openItemDetail, deleteItem, undoLast, toggleFavorite };
}
