import { useEffect, useRef, useState } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { errorText, invoke, isDesktopShell, listenEvent, type Unsubscribe } from '../bridge';
import type { CloudDeviceList, ConnectedDevice } from '../records';

export const DEVICE_POLL_MS = 2000;

export interface DeviceRosterOptions {
  mounted: MutableRef<boolean>;
  /** The panel is shown; while it is hidden nobody sees the roster, so it is not read. */
  shown: boolean;
  notify(text: string): void;
  /** A failed read; `text` goes to the page's error line. */
  failed(text: string): void;
  /** A read succeeded after `failed` was told `text`. */
  recovered(text: string): void;
}

const isLocalOf = (list: CloudDeviceList) => (device: ConnectedDevice) =>
  device.isLocal === true || device.id === list.local?.id;

/**
 * The account's roster from "cloud_devices": read now, every 2 s while the panel is shown, and on
 * "connected_devices_changed"; one read at a time. After the first answer, a device of another
 * answer that is new and not this one is announced with its name.
 */
export function useDeviceRoster({ mounted, shown, notify, failed, recovered }: DeviceRosterOptions) {
  const [deviceList, setDeviceList] = useState<CloudDeviceList | null>(null);
  const reading = useRef(false);
  const knownIds = useRef<Set<string> | null>(null);
  const failure = useRef<string | null>(null);
  const handlers = useRef({ notify, failed, recovered });
  handlers.current = { notify, failed, recovered };

  const read = async () => {
    if (!isDesktopShell || reading.current) return;
    reading.current = true;
    try {
      const list = await invoke<CloudDeviceList>('cloud_devices');
      if (!mounted.current) return;
      const devices = Array.isArray(list?.devices) ? list.devices : [];
      const local = isLocalOf(list);
      if (knownIds.current !== null) {
        for (const device of devices) {
          if (!local(device) && !knownIds.current.has(device.id)) handlers.current.notify(`${device.name} 已连接`);
        }
      }
      knownIds.current = new Set(devices.map((device) => device.id));
      setDeviceList({ ...list, devices });
      if (failure.current !== null) {
        handlers.current.recovered(failure.current);
        failure.current = null;
      }
    } catch (reason) {
      if (!mounted.current) return;
      failure.current = errorText(reason);
      handlers.current.failed(failure.current);
    } finally {
      reading.current = false;
    }
  };

  useEffect(() => {
    if (!isDesktopShell) return;
    let unlisten: Unsubscribe | null = null;
    let gone = false;
    listenEvent('connected_devices_changed', () => {
      read();
    }).then(
      (stop) => (gone ? stop() : (unlisten = stop)),
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // Shown again: the roster is read at once, then every 2 s until the panel hides.
  useEffect(() => {
    if (!isDesktopShell || !shown) return;
    read();
    const timer = setInterval(read, DEVICE_POLL_MS);
    return () => clearInterval(timer);
  }, [shown]);

  return { deviceList, readDevices: read };
}
