import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { PRODUCT_NAME } from '../app-info';
import { errorText, Icon, invoke, minimizeWindow, startDraggingWindow, type Unsubscribe } from '../bridge';
import { ModalDialog } from '../dialog/ModalDialog';
import { motion, type MotionRecord } from '../motion';
import type { ClipboardItem, DeviceCount, Group, HistoryCursor, HistoryPage, OcrChanged, RuntimeStatus, Settings } from '../records';
import { DeviceFilterMenu } from './DeviceFilterMenu';
import { fallbackFocus, useFocusKeeper } from './focusKeeper';
import { closedHoverCard, type HoverCardHandle, type PreviewDraft } from './hoverCard';
import { ItemRows } from './ItemRows';
import { emptyHeading, emptyLine, isGroupFilter } from './listStates';
import { handlePanelKey } from './panelKeys';
import { listenPanelEvents } from './panelEvents';
import { timeTicker } from './relativeTime';
import { rowActions, type DetailState, type PendingMotion, type PendingUndo } from './rowActions';
import { choiceInPage, rowsInPlaceOf, selectedItem } from './selection';
import { SettingsMenu } from './SettingsMenu';
import { Toast } from './Toast';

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

/** The frame each page opens in; the settings and the group manager share one dialog. */
const PAGE_FRAMES: Record<PanelPage, { title: string; closeLabel?: string; compact?: boolean; frame: string }> = {
  createGroup: { title: '创建分组', frame: 'createGroup' },
  clearHistory: { title: '清理普通历史', compact: true, frame: 'clearHistory' },
  settings: { title: '设置', frame: 'settings' },
  manageGroups: { title: '管理分组', closeLabel: '返回设置', frame: 'settings' },
  devices: { title: '已连接设备', frame: 'devices' },
};

interface PageOrigins {
  open?: MotionRecord;
  close?: MotionRecord;
}

/**
 * The root view: owns the loaded page of history, the filters, the selection, the toast, the undo
 * record and the one-action-at-a-time runner, and is the only listener of the native change
 * events. Mounted once; hiding the window does not unmount it.
 */
export function HistoryPanel() {
  const [items, setItems] = useState<ClipboardItem[]>([]);
  // The user's choice only (see selection.ts); none means the first loaded item.
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [nextCursor, setNextCursor] = useState<HistoryCursor | null>(null);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [searchText, setSearchText] = useState('');
  const [filter, setFilter] = useState('all');
  const [deviceFilter, setDeviceFilter] = useState<string | null>(null);
  const [refreshTick, setRefreshTick] = useState(0);
  const [groups, setGroups] = useState<Group[]>([]);
  const [devices, setDevices] = useState<DeviceCount[]>([]);
  const [settings, setSettings] = useState<Settings>(SETTINGS_BEFORE_FIRST_READ);
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [, setAutostart] = useState<boolean | null>(null);
  const [pinned, setPinned] = useState(false);
  const [pinBusy, setPinBusy] = useState(false);
  const [toast, setToast] = useState({ message: '', counter: 0 });
  const [pendingUndo, setPendingUndo] = useState<PendingUndo | null>(null);
  const [actionBusy, setActionBusy] = useState(false);
  const [detail, setDetail] = useState<DetailState | null>(null);
  const [activePage, setActivePage] = useState<PanelPage | null>(null);
  const [pageOrigins, setPageOrigins] = useState<PageOrigins>({});
  const [settingsMenuOpen, setSettingsMenuOpen] = useState(false);
  const [deviceMenuOpen, setDeviceMenuOpen] = useState(false);
  const [revealedRowId, setRevealedRowId] = useState<string | null>(null);
  // The hover card writes the draft; the detail it opens starts from it.
  const [previewDraft] = useState<PreviewDraft | null>(null);
  const [dialogHost, setDialogHost] = useState<HTMLElement | null>(null);

  // The hover card is reached through this handle; until it exists, a card that never opens.
  const hover: HoverCardHandle = closedHoverCard;

  const queryGeneration = useRef(0);
  const groupsGeneration = useRef(0);
  const refreshAfterGroups = useRef(false);
  const statusGeneration = useRef(0);
  const loadingMoreGuard = useRef(false);
  const actionGuard = useRef(false);
  const mounted = useRef(true);
  const searchInput = useRef<HTMLInputElement>(null);
  const listElement = useRef<HTMLElement>(null);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const rememberedFocus = useRef<Element | null>(null);
  const ocrRefreshTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pendingMotion = useRef<PendingMotion>({});
  // A paste or copy from the panel: its next opening starts at the first item again.
  const startOver = useRef(false);
  const focusKeeper = useFocusKeeper(() => searchInput.current);

  // Handlers registered once read the current values through this.
  const current = useRef({ items, searchText, filter, deviceFilter, nextCursor, loading, hover });
  current.current = { items, searchText, filter, deviceFilter, nextCursor, loading, hover };

  const refresh = () => setRefreshTick((tick) => tick + 1);
  const notify = (text: string) => setToast((toast) => ({ message: text, counter: toast.counter + 1 }));

  /** Re-reads status and settings, then autostart; every answer of a superseded read is dropped. */
  const readStatusAndSettings = () => {
    const generation = ++statusGeneration.current;
    const isCurrent = () => mounted.current && generation === statusGeneration.current;
    Promise.all([invoke<RuntimeStatus>('get_runtime_status'), invoke<Settings>('get_settings')]).then(
      ([nextStatus, nextSettings]) => {
        if (!isCurrent()) return;
        setStatus(nextStatus);
        setSettings(nextSettings);
        invoke<boolean>('get_autostart').then(
          (enabled) => isCurrent() && setAutostart(enabled === true),
          () => isCurrent() && setAutostart(null),
        );
      },
      (reason) => isCurrent() && setListError(errorText(reason)),
    );
  };

  /**
   * Reads the groups; a filter naming a group that is gone falls back to 全部. When a list refresh
   * waits for the groups, it runs with that answer, in the same render as the fallback, so the list
   * is never queried with a group the native side no longer knows (it refuses such a query).
   */
  const readGroups = () => {
    const generation = ++groupsGeneration.current;
    const isCurrent = () => mounted.current && generation === groupsGeneration.current;
    const refreshIfWaiting = () => {
      if (!refreshAfterGroups.current) return;
      refreshAfterGroups.current = false;
      refresh();
    };
    invoke<Group[]>('list_groups').then(
      (list) => {
        if (!isCurrent()) return;
        setGroups(list);
        const active = current.current.filter;
        if (isGroupFilter(active) && !list.some((group) => group.id === active)) setFilter('all');
        refreshIfWaiting();
      },
      (reason) => {
        if (!isCurrent()) return;
        notify(errorText(reason));
        refreshIfWaiting();
      },
    );
  };

  /**
   * Runs one data-changing action at a time: the flag is taken before the first await, so a second
   * action started meanwhile is dropped, not queued. A failure's text goes to the toast.
   */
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

  /** The user's own move to a row. */
  const choose = (id: string) => {
    setSelectedId(id);
    startOver.current = false;
  };

  /** Selects a row and brings it into view; with `focus`, the row takes the focus too. */
  const selectRow = (item: ClipboardItem | null | undefined, focus: boolean) => {
    if (!item) return;
    choose(item.id);
    setRevealedRowId(null);
    const row = document.getElementById(`item-${item.id}`);
    row?.scrollIntoView({ block: 'nearest' });
    if (focus) row?.focus({ preventScroll: true });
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
          // A newer read of the groups, should one start meanwhile, takes the refresh over.
          refreshAfterGroups.current = true;
          readGroups();
        },
        statusChanged: readStatusAndSettings,
        cloudContentSkipped: () => notify('已跳过超过 5 MiB 自动接收上限的内容'),
        panelHidden: () => {
          timeTicker.setShown(false);
          rememberedFocus.current = document.activeElement;
          setDeviceMenuOpen(false);
          current.current.hover.hide(true);
          setSettingsMenuOpen(false);
          setRevealedRowId(null);
        },
        panelShown: () => {
          timeTicker.setShown(true);
          setDeviceMenuOpen(false);
          current.current.hover.hide(true);
          setRevealedRowId(null);
          refresh();
          readStatusAndSettings();
          readGroups();
          // After a paste or copy the panel opens on the first item with the focus in the search
          // box; otherwise (hidden by Escape, a click elsewhere) the focus goes back where it was.
          const fresh = startOver.current;
          startOver.current = false;
          if (fresh) {
            setSelectedId(null);
            listElement.current?.scrollTo({ top: 0 });
          }
          const remembered = fresh ? null : rememberedFocus.current;
          requestAnimationFrame(() => restoreFocus(remembered, searchInput.current));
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
  // A layout effect, so the wait counts from the key itself rather than from the next frame.
  useLayoutEffect(() => {
    const generation = ++queryGeneration.current;
    setLoading(true);
    current.current.hover.hide();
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
            const restored = focusKeeper.listRead(generation, page.items);
            setSelectedId((id) => restored ?? choiceInPage(id, page.items));
            setLoading(false);
          },
          (reason) => {
            if (generation !== queryGeneration.current) return;
            focusKeeper.listRead(generation, null);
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

  // Device counts, on every refresh; an answer after the next refresh started is dropped.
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

  // The undo window: the record goes at its deadline; a newer one replaces it and its timer.
  useEffect(() => {
    if (pendingUndo === null) return;
    const timer = setTimeout(() => setPendingUndo(null), Math.max(0, pendingUndo.until - Date.now()));
    return () => clearTimeout(timer);
  }, [pendingUndo]);

  // Whatever a render removed or disabled, the focus does not stay on the page body.
  useLayoutEffect(() => focusKeeper.afterRender(items));

  // After an action changed the list: the rows slide to their new places and the star flies.
  useLayoutEffect(() => {
    const pending = pendingMotion.current;
    const { snapshot, star } = pending;
    if (snapshot === undefined && star === undefined) return;
    // Cleared in place: an action still running holds this same record.
    pending.snapshot = undefined;
    pending.star = undefined;
    motion.layout(snapshot);
    if (star) motion.favorite(document.querySelector(`[data-star="${CSS.escape(star.id)}"]`), star.saved, star.source);
  }, [items]);

  // A press outside the settings menu and its button closes the menu.
  useLayoutEffect(() => {
    if (!settingsMenuOpen) return;
    const pressed = (event: PointerEvent) => {
      const target = event.target as Element;
      if (target.closest('.settings-menu') === null && !settingsButton.current?.contains(target)) {
        setSettingsMenuOpen(false);
      }
    };
    document.addEventListener('pointerdown', pressed, true);
    return () => document.removeEventListener('pointerdown', pressed, true);
  }, [settingsMenuOpen]);

  // A press outside every row (a row with its delete button) hides the revealed button.
  useLayoutEffect(() => {
    if (revealedRowId === null) return;
    const pressed = (event: PointerEvent) => {
      if ((event.target as Element).closest('.swipe-wrap') === null) setRevealedRowId(null);
    };
    document.addEventListener('pointerdown', pressed, true);
    return () => document.removeEventListener('pointerdown', pressed, true);
  }, [revealedRowId]);

  /**
   * Reads the next older page. Only items not loaded yet are appended; with `selectFirst` the first
   * new one is selected on the next frame (and focused with `focus`), unless the list was queried
   * anew meanwhile.
   */
  const loadOlder = ({ focus = false, selectFirst = false } = {}) => {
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
          let firstNew: ClipboardItem | undefined;
          setItems((list) => {
            const loaded = new Set(list.map((item) => item.id));
            const added = page.items.filter((item) => !loaded.has(item.id));
            firstNew = added[0];
            return [...list, ...added];
          });
          setNextCursor(page.nextCursor);
          setTotal(page.total);
          if (selectFirst) {
            requestAnimationFrame(() => {
              if (generation === queryGeneration.current) selectRow(firstNew, focus);
            });
          }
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
    hover.hide();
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

  const selected = selectedItem(items, selectedId);
  const listBlocked = loading || listError !== null;

  const actions = rowActions({
    listBlocked,
    filter,
    pendingUndo,
    previewDraft,
    hover,
    pendingMotion: pendingMotion.current,
    run: runPanelAction,
    notify,
    refresh,
    updateItems: setItems,
    setPendingUndo,
    setDetail,
    reveal: setRevealedRowId,
    closeSettingsMenu: () => setSettingsMenuOpen(false),
    activated: () => {
      startOver.current = true;
    },
    removed: (id) => {
      // A deleted selected row hands the selection to the row that takes its place.
      const inPlace = rowsInPlaceOf(current.current.items, id)[0] ?? null;
      setSelectedId((chosen) => (chosen === id ? inPlace : chosen));
    },
    restored: (record) => {
      if (!record.batch) focusKeeper.focusRowOnceRead(record.id, queryGeneration.current);
    },
  });

  const chooseFilter = (value: string) => {
    setFilter(value);
    setRevealedRowId(null);
  };

  const chooseDevice = (value: string | null) => {
    hover.hide();
    setRevealedRowId(null);
    setDeviceFilter(value);
  };

  const openPage = (page: PanelPage, origins: PageOrigins = {}) => {
    setSettingsMenuOpen(false);
    setPageOrigins(origins);
    setActivePage(page);
  };

  const openFromMenu = (page: PanelPage) => (item: HTMLElement) =>
    openPage(page, { open: motion.origin(item), close: motion.origin(settingsButton.current) });

  const closePage = () => setActivePage((page) => (page === 'manageGroups' ? 'settings' : null));

  const onKeyDown = (event: KeyboardEvent) =>
    handlePanelKey(event, {
      items,
      selected,
      searchInput: searchInput.current,
      searchText,
      loading,
      listError,
      nextCursor,
      // A key from inside a dialog is the dialog's, also when it has just closed the dialog.
      overlayOpen: detail !== null || activePage !== null || (event.target as Element).closest('dialog') !== null,
      settingsMenuOpen,
      deviceMenuOpen,
      hoverCardOpen: hover.shownId !== null,
      revealedRowId,
      closeMenus: () => {
        setSettingsMenuOpen(false);
        setDeviceMenuOpen(false);
      },
      closeDeviceMenu: () => setDeviceMenuOpen(false),
      closeSettingsMenu: () => setSettingsMenuOpen(false),
      hideHoverCard: () => hover.hide(),
      reveal: setRevealedRowId,
      selectRow,
      loadOlder,
      activate: (item) => actions.activateItem(item, 'paste'),
      smartCopy: actions.smartCopyItem,
      openDetail: actions.openItemDetail,
      hidePanel,
    });

  const tabs = [...FIXED_TABS, ...groups.map((group) => ({ value: group.id, label: group.name }))];
  const statusText =
    status === null ? '连接中…' : settings.paused ? '已暂停' : status.captureState === 'error' ? '记录异常' : '记录中';
  const emptyInput = { loading, searchText, deviceFilter, filter, paused: settings.paused };
  const page = activePage === null ? null : PAGE_FRAMES[activePage];

  return (
    <main
      class={pinned ? 'panel is-pinned' : 'panel'}
      data-page={activePage ?? undefined}
      onPointerEnter={pointerInside(true)}
      onPointerLeave={pointerInside(false)}
      onKeyDown={onKeyDown}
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
          aria-activedescendant={listError === null && selected !== null ? `item-${selected.id}` : undefined}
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
          onClick={() => {
            hover.hide(true);
            setRevealedRowId(null);
            openPage('createGroup');
          }}
        >
          <Icon name="plus" />
        </button>
      </nav>

      {status !== null && status.lastError !== null && status.lastError !== '' ? (
        <div class="warning" role="status">
          {status.lastError}
        </div>
      ) : null}

      <section ref={listElement} class="list" aria-label="剪贴板历史" aria-busy={loading || loadingMore}>
        <div class="list-header">
          <span>最近复制</span>
          <DeviceFilterMenu
            devices={devices}
            value={deviceFilter}
            open={deviceMenuOpen}
            setOpen={setDeviceMenuOpen}
            changed={chooseDevice}
          />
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
          <ItemRows
            items={items}
            selectedId={selected?.id ?? null}
            revealedRowId={revealedRowId}
            busy={actionBusy}
            localDevice={status?.device ?? null}
            platform={status?.platform ?? 'Windows'}
            hover={hover}
            on={{
              select: (item) => choose(item.id),
              reveal: setRevealedRowId,
              activate: (item) => actions.activateItem(item, 'paste'),
              smartCopy: actions.smartCopyItem,
              remove: actions.deleteItem,
              toggleFavorite: actions.toggleFavorite,
            }}
          />
        ) : (
          <div class="empty">
            <Icon name="clipboard" />
            <h2>{emptyHeading(emptyInput)}</h2>
            <p>{emptyLine(emptyInput)}</p>
          </div>
        )}
        {nextCursor !== null && listError === null ? (
          <button type="button" class="load-older" disabled={loading || loadingMore} onClick={() => loadOlder()}>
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
        <button
          type="button"
          class="details"
          disabled={selected === null || listBlocked || actionBusy}
          onClick={() => selected && actions.openItemDetail(selected)}
        >
          详情 <kbd>space</kbd>
        </button>
        <button
          type="button"
          class="icon-button undo"
          aria-label="撤销上次删除"
          title="撤销上次删除"
          disabled={pendingUndo === null || actionBusy}
          onClick={actions.undoLast}
        >
          <Icon name="undo-2" />
        </button>
        <button
          ref={settingsButton}
          type="button"
          id="settings"
          class="icon-button"
          aria-label="设置"
          aria-expanded={settingsMenuOpen}
          onClick={() => {
            hover.hide();
            setRevealedRowId(null);
            setSettingsMenuOpen((open) => !open);
          }}
        >
          <Icon name="settings" />
        </button>
      </footer>

      {settingsMenuOpen ? (
        <SettingsMenu
          openDevices={openFromMenu('devices')}
          openSettings={openFromMenu('settings')}
          openClearHistory={() => openPage('clearHistory')}
        />
      ) : null}

      {page !== null ? (
        <ModalDialog
          key={page.frame}
          title={page.title}
          closeLabel={page.closeLabel}
          origin={pageOrigins.open}
          closeOrigin={pageOrigins.close}
          immediate={activePage === 'clearHistory'}
          compact={page.compact}
          host={setDialogHost}
          close={closePage}
        />
      ) : null}

      {detail !== null ? (
        <ModalDialog
          key={`detail-${detail.item.id}`}
          title="内容详情"
          origin={detail.origin}
          host={setDialogHost}
          close={() => setDetail(null)}
        />
      ) : null}

      <Toast
        message={toast.message}
        counter={toast.counter}
        undoable={pendingUndo !== null}
        busy={actionBusy}
        undo={actions.undoLast}
        host={page !== null || detail !== null ? dialogHost : null}
      />
    </main>
  );
}

/**
 * After the panel is shown again: the element that had the focus, if it can still take it, else
 * the first enabled button of a dialog open in the panel, else the search box.
 */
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
  fallbackFocus(fallback)?.focus({ preventScroll: true });
}
