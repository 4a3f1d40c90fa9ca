import type { ClipboardItem } from '../records';
import type { PanelActionRunner } from './useActionRunner';

/**
 * What the panel lends the views that open over it (pages, the item detail, the hover card): the
 * panel stays the only listener of the native events, and a view that changed something asks the
 * list to refresh instead of patching it.
 */
export interface PanelServices {
  notify(text: string): void;
  /** The one-action-at-a-time runner; a failure's text goes to the toast. */
  run: PanelActionRunner;
  /** A data-changing action runs. */
  actionBusy: boolean;
  /** Queries the list and the device counts again. */
  refresh(): void;
  readStatusAndSettings(): Promise<void>;
  readGroups(): void;
  selectRow(item: ClipboardItem | null | undefined, focus: boolean): void;
  hideHoverCard(immediate?: boolean): void;
}
