import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke, isDesktopShell, listenEvent, type Unsubscribe } from '../bridge';
import type { MutableRef } from 'preact/hooks';
import type { CloudStatus } from '../records';

/**
 * The cloud status of this device: read when the page opens (a failure goes to `failed`) and again
 * on "cloud_status_changed" (failures ignored). Outside the shell nothing is read.
 */
export function useCloudStatus(mounted: MutableRef<boolean>, failed: (text: string) => void) {
  const [status, setStatus] = useState<CloudStatus | null>(null);

  const readStatus = async (): Promise<void> => {
    const answer = await invoke<CloudStatus>('cloud_status');
    if (mounted.current && answer !== null && typeof answer === 'object') setStatus(answer);
  };

  useEffect(() => {
    if (!isDesktopShell) return;
    readStatus().catch((reason) => mounted.current && failed(errorText(reason)));
    let unlisten: Unsubscribe | null = null;
    let gone = false;
    listenEvent('cloud_status_changed', () => {
      readStatus().catch(() => undefined);
    }).then(
      (stop) => (gone ? stop() : (unlisten = stop)),
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return { status, readStatus };
}
