import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { useMounted } from '../panel/mounted';
import type { Group } from '../records';
import { GROUP_NAME_INPUT_UNITS } from './groupName';

export interface GroupManagerPageProps {
  groups: readonly Group[];
  /** The panel reads the groups again, then the list. */
  changed(): Promise<void>;
}

/**
 * The sub-page "管理分组" of the settings: renames and deletes groups, one change at a time. A
 * rename sends the name as typed; the native side normalises and checks it, and its refusal stays
 * on the page with the form still open.
 */
export function GroupManagerPage({ groups, changed }: GroupManagerPageProps) {
  const mounted = useMounted();
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyGuard = useRef(false);

  const run = async (step: () => Promise<unknown>) => {
    if (busyGuard.current) return;
    busyGuard.current = true;
    setBusy(true);
    setError(null);
    try {
      await step();
      await changed();
      if (!mounted.current) return;
      setEditing(null);
      setConfirming(null);
    } catch (reason) {
      if (mounted.current) setError(errorText(reason));
    } finally {
      busyGuard.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <div class="group-manager">
      <p class="page-note">分组用于整理记录。删除分组会移除分类关系，记录仍保留在「全部」中。</p>
      {groups.length === 0 ? <p class="page-note">还没有分组，关闭后点击筛选栏「＋」创建。</p> : null}
      <ul class="group-list">
        {groups.map((group) => (
          <li key={group.id} class="group-entry">
            {editing?.id === group.id ? (
              <RenameForm
                text={editing.text}
                busy={busy}
                edit={(text) => setEditing({ id: group.id, text })}
                save={() => run(() => invoke('rename_group', { id: group.id, name: editing.text }))}
                cancel={() => {
                  setEditing(null);
                  setError(null);
                }}
              />
            ) : (
              <div class="group-line">
                <span class="group-name" title={group.name}>
                  {group.name}
                </span>
                <button
                  type="button"
                  class="action-button"
                  disabled={busy}
                  onClick={() => {
                    setEditing({ id: group.id, text: group.name });
                    setConfirming(null);
                    setError(null);
                  }}
                >
                  重命名
                </button>
                <button
                  type="button"
                  class="action-button danger-text"
                  disabled={busy}
                  onClick={() => {
                    setConfirming(group.id);
                    setError(null);
                  }}
                >
                  删除
                </button>
              </div>
            )}
            {confirming === group.id ? (
              <div class="group-confirm">
                <p>删除「{group.name}」分组？其中的记录不会被删除。</p>
                <div class="group-confirm-actions">
                  <button
                    type="button"
                    class="action-button danger"
                    disabled={busy}
                    onClick={() => run(() => invoke('delete_group', { id: group.id }))}
                  >
                    确认删除分组
                  </button>
                  <button type="button" class="action-button" disabled={busy} onClick={() => setConfirming(null)}>
                    取消
                  </button>
                </div>
              </div>
            ) : null}
          </li>
        ))}
      </ul>
      <p class="field-error" role="alert">
        {error}
      </p>
    </div>
  );
}

interface RenameFormProps {
  text: string;
  busy: boolean;
  edit(text: string): void;
  save(): void;
  cancel(): void;
}

function RenameForm({ text, busy, edit, save, cancel }: RenameFormProps) {
  const input = useRef<HTMLInputElement>(null);
  // At once, and back after a refused save, which disabled the input while it ran.
  useEffect(() => {
    if (!busy) input.current?.focus();
  }, [busy]);
  return (
    <form
      class="rename-form"
      onSubmit={(event) => {
        event.preventDefault();
        save();
      }}
    >
      <label class="field-label" for="renameGroup">
        分组名称
      </label>
      <div class="rename-row">
        <input
          ref={input}
          id="renameGroup"
          class="text-field"
          maxLength={GROUP_NAME_INPUT_UNITS}
          autocomplete="off"
          disabled={busy}
          value={text}
          onInput={(event) => edit(event.currentTarget.value)}
        />
        <button type="submit" class="action-button primary" disabled={busy}>
          保存
        </button>
        <button type="button" class="action-button" disabled={busy} onClick={cancel}>
          取消
        </button>
      </div>
    </form>
  );
}
