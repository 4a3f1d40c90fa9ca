import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { useMounted } from '../panel/mounted';
import type { Group } from '../records';

export interface GroupMembershipEditorProps {
  /** The item whose groups are edited. */
  id: string;
  /** The panel's groups, in its order. */
  groups: readonly Group[];
  /** A change was stored: the panel refreshes its list. */
  changed(): void;
}

const READ_FAILED = '无法读取分组，请重试';

/**
 * "加入分组" of the item detail: one box per group, ticked when the item is in it. Each tick stores
 * the item's whole new set of groups; a refusal puts the boxes back as stored. Shows nothing while
 * there are no groups. Mount one per item (a key of the item id).
 */
export function GroupMembershipEditor(props: GroupMembershipEditorProps) {
  return props.groups.length === 0 ? null : <Membership {...props} />;
}

function Membership({ id, groups, changed }: GroupMembershipEditorProps) {
  const mounted = useMounted();
  // The stored group ids; null until read.
  const [ids, setIds] = useState<string[] | null>(null);
  // The set being saved, shown meanwhile.
  const [pending, setPending] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [retry, setRetry] = useState(0);
  const saving = useRef(false);

  useEffect(() => {
    let current = true;
    setIds(null);
    setError(null);
    setReadFailed(false);
    invoke<string[]>('get_item_groups', { id }).then(
      (read) => {
        if (current) setIds(Array.isArray(read) ? read : []);
      },
      () => {
        if (!current) return;
        setError(READ_FAILED);
        setReadFailed(true);
      },
    );
    // An answer for another item, or after the editor went away, is dropped.
    return () => {
      current = false;
    };
  }, [id, retry]);

  const toggle = async (groupId: string, checked: boolean) => {
    if (ids === null || saving.current) return;
    const next = checked ? (ids.includes(groupId) ? ids : [...ids, groupId]) : ids.filter((other) => other !== groupId);
    saving.current = true;
    setPending(next);
    setError(null);
    try {
      await invoke('set_item_groups', { id, groupIds: next });
      if (!mounted.current) return;
      setIds(next);
      changed();
    } catch (reason) {
      if (mounted.current) setError(errorText(reason));
    } finally {
      saving.current = false;
      if (mounted.current) setPending(null);
    }
  };

  const shown = pending ?? ids ?? [];
  const busy = ids === null || pending !== null;
  return (
    <fieldset class="group-membership" aria-busy={busy}>
      <legend>加入分组</legend>
      {ids === null && !readFailed ? (
        <p class="membership-note" role="status">
          正在读取分组…
        </p>
      ) : null}
      <div class="membership-boxes">
        {groups.map((group) => (
          <label key={group.id} class="membership-box">
            <input
              type="checkbox"
              checked={shown.includes(group.id)}
              disabled={busy}
              onChange={(event) => void toggle(group.id, event.currentTarget.checked)}
            />
            <span>{group.name}</span>
          </label>
        ))}
      </div>
      <p class="field-error" role="alert">
        {error}
      </p>
      {readFailed ? (
        <button type="button" class="action-button" onClick={() => setRetry((count) => count + 1)}>
          重试
        </button>
      ) : null}
    </fieldset>
  );
}
