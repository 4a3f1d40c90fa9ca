import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { useMounted } from '../panel/mounted';
import { titleOf } from '../panel/ItemRows';
import type { Group } from '../records';
import { GROUP_NAME_INPUT_UNITS, groupNameError, normaliseGroupName } from './groupName';
import { usePickerRecords } from './usePickerRecords';

export interface CreateGroupDialogProps {
  /** The current groups, whose names the new one may not take. */
  groups: readonly Group[];
  /** The group the native side made. */
  created(group: Group): void;
}

/**
 * The body of "创建分组": a name, checked here only for early feedback (the native side decides),
 * and records of the history to file into the group at once, sent in the order they were ticked.
 */
export function CreateGroupDialog({ groups, created }: CreateGroupDialogProps) {
  const mounted = useMounted();
  const [name, setName] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [nameError, setNameError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const submitGuard = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const picker = usePickerRecords();

  // After the dialog has put the focus on its close button.
  useEffect(() => input.current?.focus({ preventScroll: true }), []);

  const toggle = (id: string, checked: boolean) =>
    setPicked((ids) => (checked ? (ids.includes(id) ? ids : [...ids, id]) : ids.filter((other) => other !== id)));

  const submit = async (event: Event) => {
    event.preventDefault();
    if (submitGuard.current) return;
    const normalised = normaliseGroupName(name);
    const refusal = groupNameError(normalised, groups);
    if (refusal !== null) {
      setNameError(refusal);
      input.current?.focus();
      return;
    }
    submitGuard.current = true;
    setSubmitting(true);
    setNameError(null);
    try {
      const group = await invoke<Group>('create_group', { name: normalised, itemIds: picked });
      if (mounted.current) created(group);
    } catch (reason) {
      if (mounted.current) setNameError(errorText(reason));
    } finally {
      submitGuard.current = false;
      if (mounted.current) setSubmitting(false);
    }
  };

  const { records, cursor, loading, loadError } = picker;
  return (
    <form class="group-form" onSubmit={submit}>
      <label class="field-label" for="groupName">
        分组名称
      </label>
      <input
        ref={input}
        id="groupName"
        class="text-field"
        maxLength={GROUP_NAME_INPUT_UNITS}
        placeholder="例如：工作、灵感、稍后阅读"
        autocomplete="off"
        aria-describedby="groupError"
        aria-invalid={nameError !== null}
        disabled={submitting}
        value={name}
        onInput={(event) => {
          setName(event.currentTarget.value);
          setNameError(null);
        }}
      />
      <p id="groupError" class="field-error" role="alert">
        {nameError}
      </p>

      <h2 class="picker-heading">
        添加现有记录 <small>可选</small>
      </h2>
      <ul class="record-picker">
        {records.map((record) => (
          <li key={record.id}>
            <label class="picker-line">
              <input
                type="checkbox"
                checked={picked.includes(record.id)}
                disabled={submitting}
                onChange={(event) => toggle(record.id, event.currentTarget.checked)}
              />
              <span class="picker-text">
                <span class="picker-title">{titleOf(record.text)}</span>
                <small class="picker-meta">
                  {record.source} · {record.device}
                </small>
              </span>
            </label>
          </li>
        ))}
      </ul>
      {loading ? (
        <p class="picker-note" role="status">
          正在读取记录…
        </p>
      ) : null}
      {loadError !== null ? (
        <div class="picker-error">
          <span>{loadError}</span>
          <button type="button" class="action-button" onClick={picker.retry}>
            重试
          </button>
        </div>
      ) : cursor !== null ? (
        <button type="button" class="action-button picker-more" disabled={loading || submitting} onClick={picker.loadOlder}>
          加载更早记录
        </button>
      ) : null}
      {records.length === 0 && !loading && loadError === null ? (
        <p class="picker-note">还没有记录，可以先创建空分组。</p>
      ) : null}

      <p class="form-note">也可以先创建空分组，之后从记录详情中加入内容。</p>
      <button type="submit" class="action-button primary full-width">
        {submitting ? '正在创建…' : '创建分组'}
      </button>
    </form>
  );
}
