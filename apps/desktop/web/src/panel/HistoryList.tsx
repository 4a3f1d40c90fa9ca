import type { ComponentChildren, Ref } from 'preact';
import { Icon } from '../bridge';
import { emptyHeading, emptyLine, type EmptyStateInput } from './listStates';

export interface HistoryListProps {
  listRef: Ref<HTMLElement>;
  busy: boolean;
  /** The header line's right side: the device filter. */
  deviceFilter: ComponentChildren;
  listError: string | null;
  retry(): void;
  /** The rows, or null when no item is loaded. */
  rows: ComponentChildren | null;
  empty: EmptyStateInput;
  hasOlder: boolean;
  olderDisabled: boolean;
  loadingMore: boolean;
  loadOlder(): void;
}

/** The list: its header, then the error state, the rows or the empty state, then 加载更早记录. */
export function HistoryList(props: HistoryListProps) {
  const { listError, rows } = props;
  return (
    <section ref={props.listRef} class="list" aria-label="剪贴板历史" aria-busy={props.busy}>
      <div class="list-header">
        <span>最近复制</span>
        {props.deviceFilter}
      </div>
      {listError !== null ? (
        <div class="list-error" role="alert">
          <strong>暂时无法读取历史</strong>
          <p>{listError}</p>
          <button type="button" onClick={props.retry}>
            重试
          </button>
        </div>
      ) : rows !== null ? (
        rows
      ) : (
        <div class="empty">
          <Icon name="clipboard" />
          <h2>{emptyHeading(props.empty)}</h2>
          <p>{emptyLine(props.empty)}</p>
        </div>
      )}
      {props.hasOlder && listError === null ? (
        <button type="button" class="load-older" disabled={props.olderDisabled} onClick={props.loadOlder}>
          {props.loadingMore ? '正在读取…' : '加载更早记录'}
        </button>
      ) : null}
    </section>
  );
}
