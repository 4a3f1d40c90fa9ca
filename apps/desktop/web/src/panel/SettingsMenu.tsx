import type { JSX } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { APP_VERSION } from '../app-info';
import { Icon } from '../bridge';
import { motion } from '../motion';
import { moveFocusAmong } from './menuFocus';

export interface SettingsMenuProps {
  /** Called with the clicked item, the open morph's origin. */
  openDevices: (item: HTMLElement) => void;
  openSettings: (item: HTMLElement) => void;
  openClearHistory: () => void;
}

/** The footer's settings menu; its arrow keys stay inside it. */
export function SettingsMenu({ openDevices, openSettings, openClearHistory }: SettingsMenuProps) {
  const menu = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    motion.enter(menu.current, 'menu');
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, []);

  const onKeyDown = (event: JSX.TargetedKeyboardEvent<HTMLDivElement>) => {
    if (moveFocusAmong(event.currentTarget, '[role="menuitem"]', event.key)) {
      event.preventDefault();
      event.stopPropagation();
    }
  };

  return (
    <div ref={menu} class="settings-menu" role="menu" aria-label="设置菜单" onKeyDown={onKeyDown}>
      <button type="button" role="menuitem" onClick={(event) => openDevices(event.currentTarget)}>
        <Icon name="monitor" />
        查看已连接设备
      </button>
      <button type="button" role="menuitem" onClick={(event) => openSettings(event.currentTarget)}>
        <Icon name="settings" />
        设置
      </button>
      <hr />
      <button type="button" role="menuitem" onClick={openClearHistory}>
        <Icon name="trash" />
        清理普通历史
      </button>
      <div class="menu-foot">当前版本 v{APP_VERSION}</div>
    </div>
  );
}
