import { useRef, useState } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { errorText } from '../bridge';

export type PanelActionRunner = (action: () => Promise<void>) => Promise<void>;

/**
 * Runs one data-changing action at a time: the flag is taken before the first await, so a second
 * action started meanwhile is dropped, not queued. A failure's text goes to the toast.
 */
export function useActionRunner(notify: (text: string) => void, mounted: MutableRef<boolean>) {
  const [actionBusy, setActionBusy] = useState(false);
  const guard = useRef(false);

  const runPanelAction: PanelActionRunner = async (action) => {
    if (guard.current) return;
    guard.current = true;
    setActionBusy(true);
    try {
      await action();
    } catch (reason) {
      if (mounted.current) notify(errorText(reason));
    } finally {
      guard.current = false;
      if (mounted.current) setActionBusy(false);
    }
  };

  return { actionBusy, runPanelAction };
}
