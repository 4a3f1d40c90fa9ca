import type { ClipboardItem } from '../records';

/** The panel's side of the hover card: what the rows and the panel's actions call. */
export interface HoverCardHandle {
  /** Id of the item the card shows, or null while it is closed. */
  readonly shownId: string | null;
  /** The card's element while it is shown. */
  readonly card: HTMLElement | null;
  hide(immediate?: boolean): void;
  enter(item: ClipboardItem, event: PointerEvent): void;
  leave(): void;
}

/** The temporary text the card lets the user edit; it travels into the detail it opens. */
export interface PreviewDraft {
  id: string;
  text: string;
}
