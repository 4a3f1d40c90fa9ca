export interface ClearHistoryDialogProps {
  /** A panel action runs. */
  busy: boolean;
  cancel(): void;
  /** Clears through the panel's runner; the panel closes the dialog when it is done. */
  confirm(): void;
}

/** The body of the compact confirm "清理普通历史". */
export function ClearHistoryDialog({ busy, cancel, confirm }: ClearHistoryDialogProps) {
  return (
    <div class="clear-confirm">
      <p>清理全部未收藏的历史记录，收藏和分组内记录会保留。操作后 10 秒内可从提示中撤销。</p>
      <p>此操作会清理所有来源和分组中的普通记录，不受当前筛选影响。</p>
      <div class="modal-actions">
        <button type="button" class="action-button" disabled={busy} onClick={cancel}>
          取消
        </button>
        <button type="button" class="action-button danger" disabled={busy} onClick={confirm}>
          确认清理
        </button>
      </div>
    </div>
  );
}
