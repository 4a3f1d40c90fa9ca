import type { ClipboardItem, HistoryCursor } from '../records';
import { isSmartCopyChord } from './ItemRows';

const FALLBACK_ROW_HEIGHT = 60;
const FALLBACK_LIST_HEIGHT = 240;
const NAVIGATION = new Set(['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End']);

/** What the panel's keyboard reads and does; built anew on every render. */
export interface PanelKeyContext {
  items: ClipboardItem[];
  selected: ClipboardItem | null;
  searchInput: HTMLInputElement | null;
  searchText: string;
  loading: boolean;
  listError: string | null;
  nextCursor: HistoryCursor | null;
  /** The item detail or a page is open: those handle their own keys. */
  overlayOpen: boolean;
  settingsMenuOpen: boolean;
  deviceMenuOpen: boolean;
  hoverCardOpen: boolean;
  revealedRowId: string | null;
  closeMenus(): void;
  closeDeviceMenu(): void;
  closeSettingsMenu(): void;
  hideHoverCard(): void;
  reveal(id: string | null): void;
  selectRow(item: ClipboardItem, focus: boolean): void;
  loadOlder(options: { focus: boolean; selectFirst: boolean }): void;
  activate(item: ClipboardItem): void;
  smartCopy(item: ClipboardItem): void;
  openDetail(item: ClipboardItem): void;
  hidePanel(): void;
}

function ignoredTarget(target: HTMLElement): boolean {
  return (
    target instanceof HTMLTextAreaElement ||
    target instanceof HTMLButtonElement ||
    target instanceof HTMLSelectElement ||
    target.isContentEditable
  );
}

/** Index of the row a navigation key goes to, or 'older' when it asks for the next page. */
function navigationTarget(key: string, index: number, count: number, step: number, hasOlder: boolean): number | 'older' {
  const last = count - 1;
  if ((key === 'ArrowDown' || key === 'PageDown') && index === last && hasOlder) return 'older';
  switch (key) {
    case 'Home':
      return 0;
    case 'End':
      return last;
    case 'PageDown':
      return Math.min(last, index + step);
    case 'PageUp':
      return Math.max(0, index - step);
    case 'ArrowDown':
      return (index + 1) % count;
    default:
      return (index - 1 + count) % count;
  }
}

/** Rows that fit in the list, less one, so a page step keeps one row in sight. */
function pageStep(): number {
  const list = document.querySelector<HTMLElement>('.panel .list');
  const row = list?.querySelector<HTMLElement>('.row');
  const rowHeight = row?.offsetHeight || FALLBACK_ROW_HEIGHT;
  const listHeight = list?.clientHeight ?? FALLBACK_LIST_HEIGHT;
  return Math.max(1, Math.floor(listHeight / rowHeight) - 1);
}

/**
 * The panel's keyboard, rule by rule, the first that applies wins. Keys typed while an input
 * method composes a character belong to the input method and are never acted on.
 */
export function handlePanelKey(event: KeyboardEvent, p: PanelKeyContext): void {
  if (event.isComposing || event.keyCode === 229) return;
  const target = event.target as HTMLElement;
  const fromSearch = target === p.searchInput;
  const fromRow = target.classList.contains('row') && target.id.startsWith('item-');
  const { selected } = p;

  if (event.ctrlKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === 'f' && !p.overlayOpen) {
    event.preventDefault();
    p.closeMenus();
    p.hideHoverCard();
    p.searchInput?.focus();
    p.searchInput?.select();
    return;
  }

  if (
    event.key === 'Enter' &&
    isSmartCopyChord(event) &&
    !event.repeat &&
    !p.overlayOpen &&
    !p.settingsMenuOpen &&
    !p.deviceMenuOpen &&
    selected !== null &&
    (fromSearch || fromRow)
  ) {
    event.preventDefault();
    p.smartCopy(selected);
    return;
  }

  if (event.ctrlKey || event.altKey || event.metaKey || p.overlayOpen) return;

  if (event.key === 'Escape') {
    event.preventDefault();
    if (p.deviceMenuOpen) {
      p.closeDeviceMenu();
      document.getElementById('deviceFilter')?.focus();
    } else if (p.hoverCardOpen) {
      p.hideHoverCard();
    } else if (p.settingsMenuOpen) {
      p.closeSettingsMenu();
      document.getElementById('settings')?.focus();
    } else if (p.revealedRowId !== null) {
      const id = p.revealedRowId;
      p.reveal(null);
      document.getElementById(`item-${id}`)?.focus();
    } else {
      p.hidePanel();
    }
    return;
  }

  if (ignoredTarget(target) || p.settingsMenuOpen || p.deviceMenuOpen) return;

  if (NAVIGATION.has(event.key) && !(fromSearch && (event.key === 'Home' || event.key === 'End'))) {
    p.hideHoverCard();
    event.preventDefault();
    if (p.loading || p.listError !== null || p.items.length === 0) return;
    const index = selected === null ? 0 : Math.max(0, p.items.indexOf(selected));
    const to = navigationTarget(event.key, index, p.items.length, pageStep(), p.nextCursor !== null);
    if (to === 'older') p.loadOlder({ focus: !fromSearch, selectFirst: true });
    else p.selectRow(p.items[to], !fromSearch);
    return;
  }

  if (event.key === 'Enter') {
    if (selected === null || p.loading || p.listError !== null) return;
    event.preventDefault();
    p.activate(selected);
    return;
  }

  if (event.key === ' ') {
    if (selected === null || !(fromRow || (fromSearch && p.searchText === ''))) return;
    event.preventDefault();
    p.openDetail(selected);
    return;
  }

  if (event.key === 'Delete') {
    if (selected === null || fromSearch) return;
    event.preventDefault();
    const { id } = selected;
    p.reveal(id);
    requestAnimationFrame(() => document.getElementById(`delete-${id}`)?.focus());
  }
}
