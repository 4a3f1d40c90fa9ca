import type { ComponentChildren } from 'preact';
import type { ClipboardItem, Group } from '../records';

export interface GroupEditorSlotProps {
  /** The item the detail shows. */
  item: ClipboardItem;
  /** The panel's groups, in its order. */
  groups: Group[];
  /** After the item's groups changed: the list is read again. */
  changed(): void;
}

/**
 * What the item detail shows below its facts for filing the item into groups: the membership
 * editor once it exists and while at least one group exists. Nothing yet.
 */
export function groupEditorFor(_slot: GroupEditorSlotProps): ComponentChildren {
  return null;
}
