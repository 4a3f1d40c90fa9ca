import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { APP_VERSION, PRODUCT_NAME } from '../app-info';
import { errorText, Icon, invoke, minimizeWindow, startDraggingWindow, type Unsubscribe } from '../bridge';
import type { ClipboardItem, DeviceCount, Group, HistoryPage, OcrChanged, RuntimeStatus, Settings } from '../records';
import { ItemRows } from './ItemRows';
import { emptyHeading, emptyLine, isGroupFilter } from './listStates';
import { listenPanelEvents } from './panelEvents';

const PAGE_SIZE = 60;
const SEARCH_DELAY_MS = 120;
const OCR_REFRESH_DELAY_MS = 200;
const TOAST_MS = 2400;

const SETTINGS_BEFORE_FIRST_READ: Settings = {
  autoReceiveClipboard: false,
  paused: false,
  excludedApps: [],
  shortcut: 'Ctrl+Shift+V',
  retentionDays: 30,
};

const FIXED_TABS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'all', label: '全部' },
  { value: 'saved', label: '收藏' },
  { value: 'image', label: '图片' },
  { value: 'link', label: '链接' },
];

export type PanelPage = 'createGroup' | 'clearHistory' | 'settings' | 'manageGroups' | 'devices';

/**
 * The root view: owns the loaded page of history, the filters, the toast and the one-action-at-a-time
 * runner, and is the only listener of the native change events. Mounted once; hiding the window does
 * not unmount it.
 */
export function HistoryPanel() {
  const [items, setItems] = useState<ClipboardItem[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [nextCursor, setNextCursor] = useState<string | null>(null);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [searchText, setSearchText] = useState('');
  const [filter, setFilter] = useState('all');
  const [deviceFilter] = useState<string | null>(null);
  const [refreshTick, setRefreshTick] = useState(0);
  const [groups, setGroups] = useState<Group[]>([]);
  const [, setDevices] = useState<DeviceCount[]>([]);
  const [settings, setSettings] = useState<Settings>(SETTINGS_BEFORE_FIRST_READ);
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [, setAutostart] = useState<boolean | null>(null);
  const [pinned, setPinned] = useState(false);
  const [pinBusy, setPinBusy] = useState(false);
  const [toast, setToast] = useState({ message: '', counter: 0 });
  const [actionBusy, setActionBusy] = useState(false);
  const [activePage, setActivePage] = useState<PanelPage | null>(null);
  const [settingsMenuOpen, setSettingsMenuOpen] = useState(false);

  const queryGeneration = useRef(0);
  const groupsGeneration = useRef(0);
  const loadingMoreGuard = useRef(false);
  const actionGuard = useRef(false);
  const mounted = useRef(true);
  const searchInput = useRef<HTMLInputElement>(null);
  const rememberedFocus = useRef<Element | null>(null);
  const ocrRefreshTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Event handlers registered once read the current values through this.
  const current = useRef({ searchText, filter, deviceFilter, nextCursor, loading });
  current.current = { searchText, filter, deviceFilter, nextCursor, loading };

  const refresh = () => setRefreshTick((tick) => tick + 1);
  const notify = (text: string) => setToast((toast) => ({ message: text, counter: toast.counter + 1 }));

  const readStatusAndSettings = () => {
    Promise.all([invoke<RuntimeStatus>('get_runtime_status'), invoke<Settings>('get_settings')]).then(
      ([nextStatus, nextSettings]) => {
        if (!mounted.current) return;
        setStatus(nextStatus);
        setSettings(nextSettings);
        invoke<boolean>('get_autostart').then(
          (enabled) => mounted.current && setAutostart(enabled === true),
          () => mounted.current && setAutostart(null),
        );
      },
      (reason) => mounted.current && setListError(errorText(reason)),
    );
  };

  const readGroups = () => {
    const generation = ++groupsGeneration.current;
    invoke<Group[]>('list_groups').then(
      (list) => {
        if (!mounted.current || generation !== groupsGeneration.current) return;
        setGroups(list);
        const active = current.current.filter;
        if (isGroupFilter(active) && !list.some((group) => group.id === active)) setFilter('all');
      },
      (reason) => mounted.current && notify(errorText(reason)),
    );
  };

  /** Runs one data-changing action at a time; a second one while the first runs is dropped. */
  const runPanelAction = async (action: () => Promise<void>) => {
    if (actionGuard.current) return;
    actionGuard.current = true;
    setActionBusy(true);
    try {
      await action();
    } catch (reason) {
      if (mounted.current) notify(errorText(reason));
    } finally {
      actionGuard.current = false;
      if (mounted.current) setActionBusy(false);
    }
  };

  // Mount: the native change events, the pin state. Unmounting ends every subscription, also one
  // whose registration answers later.
  useEffect(() => {
    mounted.current = true;
    let gone = false;
    let subscriptions: Unsubscribe[] = [];
    listenPanelEvents(
      {
        historyChanged: refresh,
        groupsChanged: () => {
          readGroups();
          refresh();
        },
        statusChanged: readStatusAndSettings,
        cloudContentSkipped: () => notify('已跳过超过 5 MiB 自动接收上限的内容'),
        panelHidden: () => {
          rememberedFocus.current = document.activeElement;
          setSettingsMenuOpen(false);
        },
        panelShown: () => {
          refresh();
          readStatusAndSettings();
          readGroups();
          requestAnimationFrame(() => restoreFocus(rememberedFocus.current, searchInput.current));
        },
        ocrChanged: (payload: OcrChanged) => {
          if (payload.title !== '') {
            setItems((list) =>
              list.map((item) => (item.id === payload.id ? { ...item, text: payload.title } : item)),
            );
          }
          if (current.current.searchText.trim() !== '') {
            clearTimeout(ocrRefreshTimer.current);
            ocrRefreshTimer.current = setTimeout(() => {
              if (current.current.searchText.trim() !== '') refresh();
            }, OCR_REFRESH_DELAY_MS);
          }
        },
      },
      () => gone,
    ).then(({ registered, failure }) => {
      subscriptions = registered;
      if (gone) return;
      if (failure) {
        setListError(errorText(failure.reason));
        return;
      }
      refresh();
      readStatusAndSettings();
      readGroups();
    });
    invoke<boolean>('get_panel_pinned').then(
      (value) => mounted.current && setPinned(value === true),
      (reason) => mounted.current && notify(errorText(reason)),
    );
    return () => {
      gone = true;
      mounted.current = false;
      clearTimeout(ocrRefreshTimer.current);
      for (const unsubscribe of subscriptions) unsubscribe();
    };
  }, []);

  // The list query, on every change of the search text, the filters or the refresh tick. A typed
  // search waits 120 ms so a burst of keys sends one query; the generation drops late answers.
  useEffect(() => {
    const generation = ++queryGeneration.current;
    setLoading(true);
    const timer = setTimeout(
      () => {
        invoke<HistoryPage>('query_history', {
          query: { text: searchText, filter, device: deviceFilter, limit: PAGE_SIZE },
        }).then(
          (page) => {
            if (generation !== queryGeneration.current) return;
            setItems(page.items);
            setNextCursor(page.nextCursor);
            setTotal(page.total);
            setListError(null);
            setSelectedId((id) => (id !== null && page.items.some((item) => item.id === id) ? id : (page.items[0]?.id ?? null)));
            setLoading(false);
          },
          (reason) => {
            if (generation !== queryGeneration.current) return;
            setListError(errorText(reason));
            setLoading(false);
          },
        );
      },
      searchText !== '' ? SEARCH_DELAY_MS : 0,
    );
    return () => {
      clearTimeout(timer);
      queryGeneration.current++;
    };
  }, [searchText, filter, deviceFilter, refreshTick]);

  // Device counts, on every refresh.
  useEffect(() => {
    let stale = false;
    invoke<DeviceCount[]>('list_devices').then(
      (list) => !stale && setDevices(list),
      (reason) => !stale && notify(errorText(reason)),
    );
    return () => {
      stale = true;
    };
  }, [refreshTick]);

  // The toast clears itself 2,400 ms after its last change.
  useEffect(() => {
    if (toast.message === '') return;
    const timer = setTimeout(() => setToast((toast) => ({ ...toast, message: '' })), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast.message, toast.counter]);

  const loadOlder = () => {
    const { nextCursor: before, loading: busy, searchText: text, filter: active, deviceFilter: device } = current.current;
    if (before === null || busy || loadingMoreGuard.current) return;
    loadingMoreGuard.current = true;
    const generation = queryGeneration.current;
    setLoadingMore(true);
    invoke<HistoryPage>('query_history', {
      query: { text, filter: active, device, before, limit: PAGE_SIZE },
    })
      .then(
        (page) => {
          if (generation !== queryGeneration.current) return;
          setItems((list) => {
            const loaded = new Set(list.map((item) => item.id));
            return [...list, ...page.items.filter((item) => !loaded.has(item.id))];
          });
          setNextCursor(page.nextCursor);
          setTotal(page.total);
        },
        (reason) => mounted.current && notify(errorText(reason)),
      )
      .finally(() => {
        loadingMoreGuard.current = false;
        if (mounted.current) setLoadingMore(false);
      });
  };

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

  const minimize = () => {
    minimizeWindow().catch((reason) => notify(`无法最小化：${errorText(reason)}`));
  };

  const hidePanel = () => {
    invoke('hide_panel').catch((reason) => notify(errorText(reason)));
  };

  const startDrag = (event: JSX.TargetedMouseEvent<HTMLElement>) => {
    if (event.button !== 0 || event.detail > 1 || pinned) return;
    event.preventDefault();
    startDraggingWindow().catch((reason) => notify(`无法拖动窗口：${errorText(reason)}`));
  };

  const pointerInside = (inside: boolean) => (event: JSX.TargetedPointerEvent<HTMLElement>) => {
    if (event.pointerType === 'touch') return;
    invoke('set_panel_pointer_inside', { inside }).catch((reason) => notify(errorText(reason)));
  };

  const togglePause = () =>
    runPanelAction(async () => {
      await invoke('update_settings', { settings: { ...settings, paused: !settings.paused } });
      readStatusAndSettings();
    });

  const chooseFilter = (value: string) => setFilter(value);

  const openPage = (page: PanelPage) => {
    setSettingsMenuOpen(false);
    setActivePage(page);
  };

  const tabs = [...FIXED_TABS, ...groups.map((group) => ({ value: group.id, label: group.name }))];
  const statusText =
    status === null ? '连接中…' : settings.paused ? '已暂停' : status.captureState === 'error' ? '记录异常' : '记录中';
  const emptyInput = { loading, searchText, deviceFilter, filter, paused: settings.paused };

  return (
    <main
      class={pinned ? 'panel is-pinned' : 'panel'}
      data-page={activePage ?? undefined}
      onPointerEnter={pointerInside(true)}
      onPointerLeave={pointerInside(false)}
    >
      <div class="drag-strip" title="按住此处拖动面板" aria-label="拖动面板" onMouseDown={startDrag}>
        <span class="grip" />
      </div>

      <header class="search-bar">
        <span class="search-icon">
          <Icon name="search" />
        </span>
        <input
          ref={searchInput}
          class="search-input"
          type="text"
          aria-label="搜索剪贴板内容、应用或设备"
          placeholder="搜索剪贴板…"
          autoFocus
          value={searchText}
          onInput={(event) => setSearchText(event.currentTarget.value)}
        />
        <button
          type="button"
          class={pinned ? 'icon-button pin active' : 'icon-button pin'}
          aria-label="保持显示"
          aria-pressed={pinned}
          title={pinned ? '取消保持显示，恢复自动收起' : '固定在右下角并保持显示'}
          disabled={pinBusy}
          onClick={togglePin}
        >
          <Icon name="pin" />
        </button>
        <button
          type="button"
          class="icon-button minimize"
          aria-label="最小化到托盘"
          title="最小化到托盘，可通过托盘图标或快捷键恢复"
          onClick={minimize}
        >
          <Icon name="minus" />
        </button>
        <button
          type="button"
          class="icon-button close"
          aria-label="关闭面板"
          title="关闭面板（Esc），继续在托盘运行"
          onClick={hidePanel}
        >
          <Icon name="x" />
        </button>
      </header>

      <nav class="filter-bar" aria-label="历史筛选">
        <div class="tabs">
          {tabs.map((tab) => (
            <button
              type="button"
              key={tab.value}
              class={tab.value === filter ? 'tab active' : 'tab'}
              aria-pressed={tab.value === filter}
              title={tab.label}
              onClick={() => chooseFilter(tab.value)}
            >
              {tab.label}
            </button>
          ))}
        </div>
        <span class="count" title={`已加载 ${items.length} 条`}>
          {total} 条
        </span>
        <button
          type="button"
          class="add-group"
          title="创建分组"
          aria-label="创建分组"
          disabled={actionBusy}
          onClick={() => openPage('createGroup')}
        >
          <Icon name="plus" />
        </button>
      </nav>

      {status !== null && status.lastError !== '' ? (
        <div class="warning" role="status">
          {status.lastError}
        </div>
      ) : null}

      <section class="list" aria-label="剪贴板历史" aria-busy={loading || loadingMore}>
        <div class="list-header">
          <span>最近复制</span>
        </div>
        {listError !== null ? (
          <div class="list-error" role="alert">
            <strong>暂时无法读取历史</strong>
            <p>{listError}</p>
            <button type="button" onClick={refresh}>
              重试
            </button>
          </div>
        ) : items.length > 0 ? (
          <ItemRows items={items} selectedId={selectedId} />
        ) : (
          <div class="empty">
            <Icon name="clipboard" />
            <h2>{emptyHeading(emptyInput)}</h2>
            <p>{emptyLine(emptyInput)}</p>
          </div>
        )}
        {nextCursor !== null && listError === null ? (
          <button type="button" class="load-older" disabled={loading || loadingMore} onClick={loadOlder}>
            {loadingMore ? '正在读取…' : '加载更早记录'}
          </button>
        ) : null}
      </section>

      <footer class="footer">
        <div class="brand" title="按住拖动面板" onMouseDown={startDrag}>
          <Icon name="clipboard" />
          <span>{PRODUCT_NAME}</span>
        </div>
        <button
          type="button"
          class={settings.paused ? 'capture-status paused' : 'capture-status'}
          disabled={status === null || actionBusy}
          onClick={togglePause}
        >
          <span class="dot" />
          {statusText}
        </button>
        <span class="divider" />
        <button type="button" class="details" disabled>
          详情 <kbd>space</kbd>
        </button>
        <button type="button" class="icon-button undo" aria-label="撤销上次删除" title="撤销上次删除" disabled>
          <Icon name="undo-2" />
        </button>
        <button
          type="button"
          id="settings"
          class="icon-button"
          aria-label="设置"
          aria-expanded={settingsMenuOpen}
          onClick={() => setSettingsMenuOpen((open) => !open)}
        >
          <Icon name="settings" />
        </button>
      </footer>

      {settingsMenuOpen ? (
        <div class="settings-menu" role="menu" aria-label="设置菜单">
          <button type="button" role="menuitem" onClick={() => openPage('devices')}>
            <Icon name="monitor" />
            查看已连接设备
          </button>
          <button type="button" role="menuitem" onClick={() => openPage('settings')}>
            <Icon name="settings" />
            设置
          </button>
          <hr />
          <button type="button" role="menuitem" onClick={() => openPage('clearHistory')}>
            <Icon name="trash" />
            清理普通历史
          </button>
          <div class="menu-foot">当前版本 v{APP_VERSION}</div>
        </div>
      ) : null}

      {toast.message !== '' ? (
        <div class="toast" role="status" aria-live="polite">
          <span class="toast-mark">
            <Icon name="check" />
          </span>
          <span class="toast-text">{toast.message}</span>
        </div>
      ) : null}
    </main>
  );
}

/** After the panel is shown again: the element that had the focus, if it can still take it. */
function restoreFocus(remembered: Element | null, fallback: HTMLElement | null) {
  if (
    remembered instanceof HTMLElement &&
    remembered.isConnected &&
    remembered.getClientRects().length > 0 &&
    remembered.closest('[inert]') === null
  ) {
    remembered.focus({ preventScroll: true });
    return;
  }
  fallback?.focus({ preventScroll: true });
}
