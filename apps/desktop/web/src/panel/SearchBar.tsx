import type { Ref } from 'preact';
import { Icon } from '../bridge';

export interface SearchBarProps {
  inputRef: Ref<HTMLInputElement>;
  searchText: string;
  setSearchText(text: string): void;
  /** The selected row's element id while the list shows rows, for the active descendant. */
  activeRowId: string | undefined;
  pinned: boolean;
  pinBusy: boolean;
  togglePin(): void;
  minimize(): void;
  hidePanel(): void;
}

/** The search box and the window's buttons: pin, minimize, close. */
export function SearchBar(props: SearchBarProps) {
  const { pinned } = props;
  return (
    <header class="search-bar">
      <span class="search-icon">
        <Icon name="search" />
      </span>
      <input
        ref={props.inputRef}
        class="search-input"
        type="text"
        aria-label="搜索剪贴板内容、应用或设备"
        placeholder="搜索剪贴板…"
        aria-activedescendant={props.activeRowId}
        autoFocus
        value={props.searchText}
        onInput={(event) => props.setSearchText(event.currentTarget.value)}
      />
      <button
        type="button"
        class={pinned ? 'icon-button pin active' : 'icon-button pin'}
        aria-label="保持显示"
        aria-pressed={pinned}
        title={pinned ? '取消保持显示，恢复自动收起' : '固定在右下角并保持显示'}
        disabled={props.pinBusy}
        onClick={props.togglePin}
      >
        <Icon name="pin" />
      </button>
      <button
        type="button"
        class="icon-button minimize"
        aria-label="最小化到托盘"
        title="最小化到托盘，可通过托盘图标或快捷键恢复"
        onClick={props.minimize}
      >
        <Icon name="minus" />
      </button>
      <button
        type="button"
        class="icon-button close"
        aria-label="关闭面板"
        title="关闭面板（Esc），继续在托盘运行"
        onClick={props.hidePanel}
      >
        <Icon name="x" />
      </button>
    </header>
  );
}
