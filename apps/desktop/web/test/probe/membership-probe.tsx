// Bundled by the harness and evaluated in a blank page: the membership editor alone, as the item
// detail holds it, with the number of times it told the panel of a change.
import { render } from 'preact';
import { GroupMembershipEditor } from '../../src/groups/GroupMembershipEditor';
import type { Group } from '../../src/records';

let changes = 0;
let groups: Group[] = [];
const root = () => document.getElementById('root') ?? document.body.appendChild(Object.assign(document.createElement('div'), { id: 'root' }));

/** Shows the editor of item `id` (a new item id keeps the mounted editor, as a changed prop). */
export function show(id: string, shownGroups?: Group[]) {
  if (shownGroups) groups = shownGroups;
  render(<GroupMembershipEditor id={id} groups={groups} changed={() => changes++} />, root());
}

export const changed = () => changes;
