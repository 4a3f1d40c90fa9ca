import { useRef, useState } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import type { RuntimeStatus, Settings } from '../records';

const SETTINGS_BEFORE_FIRST_READ: Settings = {
  autoReceiveClipboard: false,
  paused: false,
  excludedApps: [],
  shortcut: 'Ctrl+Shift+V',
  retentionDays: 30,
};

/**
 * The runtime status, the settings and the start-at-login flag. `readStatusAndSettings` reads the
 * first two together, then the flag; every answer of a superseded read is dropped. A failure of
 * the first two is the list's error (`failed`).
 */
export function usePanelStatus(mounted: MutableRef<boolean>, failed: (text: string) => void) {
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [settings, setSettings] = useState<Settings>(SETTINGS_BEFORE_FIRST_READ);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const generation = useRef(0);

  /** Resolves when the read is done, also when it failed; it never rejects. */
  const readStatusAndSettings = (): Promise<void> => {
    const mine = ++generation.current;
    const isCurrent = () => mounted.current && mine === generation.current;
    return Promise.all([invoke<RuntimeStatus>('get_runtime_status'), invoke<Settings>('get_settings')]).then(
      ([nextStatus, nextSettings]) => {
        if (!isCurrent()) return;
        setStatus(nextStatus);
        setSettings(nextSettings);
        invoke<boolean>('get_autostart').then(
          (enabled) => isCurrent() && setAutostart(enabled === true),
          () => isCurrent() && setAutostart(null),
        );
      },
      (reason) => {
        if (isCurrent()) failed(errorText(reason));
      },
    );
  };

  return { status, settings, autostart, setAutostart, readStatusAndSettings };
}
