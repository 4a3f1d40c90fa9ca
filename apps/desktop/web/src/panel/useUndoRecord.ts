import { useEffect, useState } from 'preact/hooks';
import type { PendingUndo } from './rowActions';

/** The one delete or clear that can still be undone: the record goes at its deadline. */
export function useUndoRecord() {
  const [pendingUndo, setPendingUndo] = useState<PendingUndo | null>(null);

  // A newer record replaces the older one and its timer.
  useEffect(() => {
    if (pendingUndo === null) return;
    const timer = setTimeout(() => setPendingUndo(null), Math.max(0, pendingUndo.until - Date.now()));
    return () => clearTimeout(timer);
  }, [pendingUndo]);

  return { pendingUndo, setPendingUndo };
}
