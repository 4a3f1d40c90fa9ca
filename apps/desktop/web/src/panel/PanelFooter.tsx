import type { JSX, Ref } from 'preact';
import { PRODUCT_NAME } from '../app-info';
import { Icon } from '../bridge';

export interface PanelFooterProps {
  settingsButtonRef: Ref<HTMLButtonElement>;
  statusText: string;
  paused: boolean;
  statusDisabled: boolean;
  detailsDisabled: boolean;
  undoDisabled: boolean;
  settingsMenuOpen: boolean;
  startDrag(event: JSX.TargetedMouseEvent<HTMLElement>): void;
  togglePause(): void;
  openDetails(): void;
  undo(): void;
  toggleSettingsMenu(): void;
}

/** The brand (a drag area), the capture status, 详情, the undo of the last delete and the settings button. */
export function PanelFooter(props: PanelFooterProps) {
  return (
    <footer class="footer">
      <div class="brand" title="按住拖动面板" onMouseDown={props.startDrag}>
        <Icon name="clipboard" />
        <span>{PRODUCT_NAME}</span>
      </div>
      <button
        type="button"
        class={props.paused ? 'capture-status paused' : 'capture-status'}
        disabled={props.statusDisabled}
        onClick={props.togglePause}
      >
        <span class="dot" />
        {props.statusText}
      </button>
      <span class="divider" />
      <button type="button" class="details" disabled={props.detailsDisabled} onClick={props.openDetails}>
        详情 <kbd>space</kbd>
      </button>
      <button
        type="button"
        class="icon-button undo"
        aria-label="撤销上次删除"
        title="撤销上次删除"
        disabled={props.undoDisabled}
        onClick={props.undo}
      >
        <Icon name="undo-2" />
      </button>
      <button
        ref={props.settingsButtonRef}
        type="button"
        id="settings"
        class="icon-button"
        aria-label="设置"
        aria-expanded={props.settingsMenuOpen}
        onClick={props.toggleSettingsMenu}
      >
        <Icon name="settings" />
      </button>
    </footer>
  );
}
