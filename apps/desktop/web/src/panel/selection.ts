import type { ClipboardItem } from '../records';

// The selected row. Only the user's own moves choose one: the arrow and page keys, Home and End, a
// pointer or the focus on a row, the first new item of an older page those keys read. Without a
// choice the selected row is the first loaded one, so it follows new copies, refreshes and
// searches, and Enter pastes what the user sees on top.

/** The chosen item while it is loaded, else the first loaded item, else none. */
export function selectedItem(items: readonly ClipboardItem[], chosenId: string | null): ClipboardItem | null {
  const chosen = chosenId === null ? undefined : items.find((item) => item.id === chosenId);
  return chosen ?? items[0] ?? null;
}

/** A new page of the list keeps the user's choice while it holds that item; else there is none. */
export function choiceInPage(chosenId: string | null, items: readonly ClipboardItem[]): string | null {
  return chosenId !== null && items.some((item) => item.id === chosenId) ? chosenId : null;
}

/**
 * The rows that may take a removed row's place, best first: the ones below it, nearest first (the
 * next one moves up into its place), then the ones above it, nearest first.
 */
export function rowsInPlaceOf(items: readonly ClipboardItem[], id: string): string[] {
  const at = items.findIndex((item) => item.id === id);
  if (at < 0) return [];
  return [...items.slice(at + 1), ...items.slice(0, at).reverse()].map((item) => item.id);
}
