import type { ComponentChildren } from 'preact';
import { GroupMembershipEditor } from '../groups/GroupMembershipEditor';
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
 * editor, one per item, while at least one group exists; nothing without groups.
 */
export function groupEditorFor({ item, groups, changed }: GroupEditorSlotProps): ComponentChildren {
  return groups.length > 0 ? (
    <GroupMembershipEditor key={item.id} id={item.id} groups={groups} changed={changed} />
  ) : null;
}
