import type { JSX } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from '../bridge';
import { deviceTypeOf } from '../devices/deviceType';
import type { DeviceCount } from '../records';
import { moveFocusAmong } from './menuFocus';

export interface DeviceFilterMenuProps {
  devices: DeviceCount[];
  value: string | null;
  open: boolean;
  setOpen: (open: boolean) => void;
  changed: (value: string | null) => void;
}

interface Option {
  value: string | null;
  name: string;
  count: number;
  isLocal: boolean;
}

/** The list's source-device filter: a trigger and its menu of radio items, all keys kept to itself. */
export function DeviceFilterMenu({ devices, value, open, setOpen, changed }: DeviceFilterMenuProps) {
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  const options: Option[] = [
    { value: null, name: '全部设备', count: devices.reduce((sum, device) => sum + device.count, 0), isLocal: false },
    ...devices.map((device) => ({ value: device.name, name: device.name, count: device.count, isLocal: device.isLocal })),
  ];

  // On opening, the checked option takes the focus (else the first).
  useLayoutEffect(() => {
    if (!open || !menu.current) return;
    const items = [...menu.current.querySelectorAll<HTMLElement>('[role="menuitemradio"]')];
    (items.find((item) => item.getAttribute('aria-checked') === 'true') ?? items[0])?.focus();
  }, [open]);

  // A press outside the component closes it.
  useLayoutEffect(() => {
    if (!open) return;
    const pressed = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', pressed, true);
    return () => document.removeEventListener('pointerdown', pressed, true);
  }, [open]);

  const closeToTrigger = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  const onTriggerKey = (event: JSX.TargetedKeyboardEvent<HTMLButtonElement>) => {
    if (event.key === 'ArrowDown' && !open) {
      event.preventDefault();
      event.stopPropagation();
      setOpen(true);
    }
  };

  const onMenuKey = (event: JSX.TargetedKeyboardEvent<HTMLDivElement>) => {
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      closeToTrigger();
    } else if (event.key === 'Tab') {
      // The browser then moves the focus on from the trigger, as if Tab had been pressed there.
      setOpen(false);
      trigger.current?.focus();
    } else if (moveFocusAmong(event.currentTarget, '[role="menuitemradio"]', event.key)) {
      event.preventDefault();
    }
  };

  const iconOf = (option: Option) => (option.value === null ? 'monitor' : deviceTypeOf(option.value));

  return (
    <div class="device-filter" ref={root}>
      <button
        ref={trigger}
        type="button"
        id="deviceFilter"
        class={open ? 'device-trigger active' : 'device-trigger'}
        aria-label="来源设备筛选"
        aria-haspopup="menu"
        aria-expanded={open}
        title={value ?? '全部设备'}
        onClick={() => setOpen(!open)}
        onKeyDown={onTriggerKey}
      >
        <Icon name={value === null ? 'monitor' : deviceTypeOf(value)} />
        <span class="device-name">{value ?? '全部设备'}</span>
        <span class="chevron" aria-hidden="true">
          ⌄
        </span>
      </button>
      {open ? (
        <div ref={menu} class="device-menu" role="menu" aria-label="来源设备" onKeyDown={onMenuKey}>
          {options.map((option) => (
            <button
              type="button"
              key={option.value ?? ''}
              role="menuitemradio"
              aria-checked={option.value === value}
              class={option.value === value ? 'device-option active' : 'device-option'}
              onClick={() => {
                changed(option.value);
                closeToTrigger();
              }}
            >
              <Icon name={iconOf(option)} />
              <span class="device-name">{option.name}</span>
              {option.isLocal ? <span class="local-badge">本机</span> : null}
              <span class="device-count">{option.count}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
