import { useEffect, useState } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { errorText, invoke } from '../bridge';

/** The panel pin: read once at mount, toggled by the pin button, one request at a time. */
export function usePin(mounted: MutableRef<boolean>, notify: (text: string) => void) {
  const [pinned, setPinned] = useState(false);
  const [pinBusy, setPinBusy] = useState(false);

  useEffect(() => {
    invoke<boolean>('get_panel_pinned').then(
      (value) => mounted.current && setPinned(value === true),
      (reason) => mounted.current && notify(errorText(reason)),
    );
  }, []);

  const togglePin = () => {
    setPinBusy(true);
    invoke<boolean>('set_panel_pinned', { enabled: !pinned })
      .then(
        (value) => {
          setPinned(value === true);
          notify(value === true ? '已保持显示' : '已恢复自动收起');
        },
        (reason) => notify(errorText(reason)),
      )
      .finally(() => setPinBusy(false));
  };

  return { pinned, pinBusy, togglePin };
}
