import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { groupEditorFor } from '../detail/groupEditorSlot';
import { ItemDetailDialog } from '../detail/ItemDetailDialog';
import { ModalDialog } from '../dialog/ModalDialog';
import { motion } from '../motion';
import type { ClipboardItem } from '../records';
import { DeviceFilterMenu } from './DeviceFilterMenu';
import { FilterBar } from './FilterBar';
import { restoreFocus, useFocusKeeper } from './focusKeeper';
import { HistoryList } from './HistoryList';
import { type PreviewDraft } from '../preview/hoverCard';
import { HoverPreviewCard } from '../preview/HoverPreviewCard';
import { useHoverPreview, type HoverPreview } from '../preview/useHoverPreview';
import { ItemRows } from './ItemRows';
import { useMounted } from './mounted';
import { pageActions } from './pageActions';
import { pageAfterClose, type PageOrigins, type PanelPage } from './pages';
import { PanelPages } from './PanelPages';
import { PanelFooter } from './PanelFooter';
import { handlePanelKey } from './panelKeys';
import { usePanelEvents } from './panelEvents';
import { timeTicker } from './relativeTime';
import { rowActions, type DetailState, type PendingMotion } from './rowActions';
import { SearchBar } from './SearchBar';
import { rowsInPlaceOf, selectedItem } from './selection';
import { SettingsMenu } from './SettingsMenu';
import { Toast } from './Toast';
import { useActionRunner } from './useActionRunner';
import { useGroups } from './useGroups';
import { useHistoryList } from './useHistoryList';
import { usePanelStatus } from './usePanelStatus';
import { usePin } from './usePin';
import { usePressOutside } from './usePressOutside';
import { useToast } from './useToast';
import { useUndoRecord } from './useUndoRecord';
import { windowControls } from './windowControls';
import type { PanelServices } from './services';

export type { PanelPage } from './pages';

/**
 * The root view: owns the loaded page of history, the filters, the selection, the toast, the undo
 * record and the one-action-at-a-time runner, and is the only listener of the native change
 * events. Mounted once; hiding the window does not unmount it. Each concept lives in its own hook
 * or view; this file wires them together.
 */
export function HistoryPanel() {
  const mounted = useMounted();
  // The user's choice only (see selection.ts); none means the first loaded item.
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [searchText, setSearchText] = useState('');
  const [filter, setFilter] = useState('all');
  const [deviceFilter, setDeviceFilter] = useState<string | null>(null);
  const [detail, setDetail] = useState<DetailState | null>(null);
  const [activePage, setActivePage] = useState<PanelPage | null>(null);
  const [pageOrigins, setPageOrigins] = useState<PageOrigins>({});
  const [settingsMenuOpen, setSettingsMenuOpen] = useState(false);
  const [deviceMenuOpen, setDeviceMenuOpen] = useState(false);
  const [revealedRowId, setRevealedRowId] = useState<string | null>(null);
  // The hover card writes the draft; the detail it opens starts from it.
  const [previewDraft, setPreviewDraft] = useState<PreviewDraft | null>(null);
  const [dialogHost, setDialogHost] = useState<HTMLElement | null>(null);
  // Hidden to the tray: the pages stop reading what nobody sees.
  const [panelShown, setPanelShown] = useState(true);

  const searchInput = useRef<HTMLInputElement>(null);
  const listElement = useRef<HTMLElement>(null);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const rememberedFocus = useRef<Element | null>(null);
  const pendingMotion = useRef<PendingMotion>({});
  // A paste or copy from the panel: its next opening starts at the first item again.
  const startOver = useRef(false);
  const focusKeeper = useFocusKeeper(() => searchInput.current);
  const { toast, notify } = useToast();

  // Handlers registered once read the current values through this.
  const current = useRef({ filter, hover: null as HoverPreview | null, items: [] as ClipboardItem[] });

  const list = useHistoryList({
    searchText,
    filter,
    deviceFilter,
    mounted,
    focusKeeper,
    hideHoverCard: () => current.current.hover?.hide(),
    setSelectedId,
    notify,
  });
  const { items, setItems, nextCursor, loading, listError, refresh } = list;
  const hover = useHoverPreview({
    // Closed and not opened while anything covers the rows or the list is being read.
    suspended:
      detail !== null ||
      activePage !== null ||
      settingsMenuOpen ||
      deviceMenuOpen ||
      revealedRowId !== null ||
      loading,
    notify,
    // Each item the card shows starts its draft from its own text; closing drops it.
    shown: (item) => setPreviewDraft(item && item.kind !== 'image' ? { id: item.id, text: item.text } : null),
  });
  current.current = { filter, hover, items };
  const { status, settings, autostart, setAutostart, readStatusAndSettings } = usePanelStatus(
    mounted,
    list.setListError,
  );
  const { groups, readGroups, readGroupsThenRefresh, addGroup } = useGroups({
    mounted,
    currentFilter: () => current.current.filter,
    fallBackToAll: () => setFilter('all'),
    refresh,
    notify,
  });
  const { pendingUndo, setPendingUndo } = useUndoRecord();
  const { actionBusy, runPanelAction } = useActionRunner(notify, mounted);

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

  const loadOlder = (options: { focus?: boolean; selectFirst?: boolean } = {}) => list.loadOlder(options, selectRow);

  usePanelEvents({
    historyChanged: refresh,
    groupsChanged: readGroupsThenRefresh,
    statusChanged: readStatusAndSettings,
    cloudContentSkipped: () => notify('已跳过超过 5 MiB 自动接收上限的内容'),
    panelHidden: () => {
      timeTicker.setShown(false);
      setPanelShown(false);
      rememberedFocus.current = document.activeElement;
      setDeviceMenuOpen(false);
      hover.hide(true);
      setSettingsMenuOpen(false);
      setRevealedRowId(null);
    },
    panelShown: () => {
      timeTicker.setShown(true);
      setPanelShown(true);
      setDeviceMenuOpen(false);
      hover.hide(true);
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
    ocrChanged: list.recognised,
    listening: () => {
      refresh();
      readStatusAndSettings();
      readGroups();
    },
    failed: (reason) => list.setListError(errorText(reason)),
  });
  const { pinned, pinBusy, togglePin } = usePin(mounted, notify);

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
  usePressOutside(
    settingsMenuOpen,
    (target) => target.closest('.settings-menu') !== null || settingsButton.current?.contains(target) === true,
    () => setSettingsMenuOpen(false),
  );
  // A press outside every row (a row with its delete button) hides the revealed button.
  usePressOutside(
    revealedRowId !== null,
    (target) => target.closest('.swipe-wrap') !== null,
    () => setRevealedRowId(null),
  );

  const { minimize, hidePanel, startDrag, pointerInside } = windowControls({
    pinned,
    notify,
    hideHoverCard: () => hover.hide(),
  });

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
      if (!record.batch) focusKeeper.focusRowOnceRead(record.id, list.queryGeneration.current);
    },
  });

  const services: PanelServices = {
    notify,
    run: runPanelAction,
    actionBusy,
    refresh,
    readStatusAndSettings,
    readGroups,
    selectRow,
    hideHoverCard: (immediate) => hover.hide(immediate),
  };

  const pages = pageActions({
    run: runPanelAction,
    notify,
    refresh,
    readStatusAndSettings,
    readGroups,
    addGroup,
    autostart,
    setAutostart,
    setPendingUndo,
    pendingMotion: pendingMotion.current,
    closePage: () => setActivePage(null),
    reveal: setRevealedRowId,
    showGroup: (id) => {
      setSearchText('');
      setDeviceFilter(null);
      setFilter(id);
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
      loadOlder: (options) => loadOlder(options),
      activate: (item) => actions.activateItem(item, 'paste'),
      smartCopy: actions.smartCopyItem,
      openDetail: actions.openItemDetail,
      hidePanel,
    });

  const statusText =
    status === null ? '连接中…' : settings.paused ? '已暂停' : status.captureState === 'error' ? '记录异常' : '记录中';

  return (
    // Focusable itself: a press where nothing takes the focus (the list below its rows) leaves it
    // in the panel, where the keys are handled, not on the page body.
    <main
      class={pinned ? 'panel is-pinned' : 'panel'}
      tabIndex={-1}
      data-page={activePage ?? undefined}
      onPointerEnter={pointerInside(true)}
      onPointerLeave={pointerInside(false)}
      onKeyDown={onKeyDown}
    >
      <div class="drag-strip" title="按住此处拖动面板" aria-label="拖动面板" onMouseDown={startDrag}>
        <span class="grip" />
      </div>

      <SearchBar
        inputRef={searchInput}
        searchText={searchText}
        setSearchText={setSearchText}
        activeRowId={listError === null && selected !== null ? `item-${selected.id}` : undefined}
        pinned={pinned}
        pinBusy={pinBusy}
        togglePin={togglePin}
        minimize={minimize}
        hidePanel={hidePanel}
      />

      <FilterBar
        filter={filter}
        groups={groups}
        total={list.total}
        loadedCount={items.length}
        busy={actionBusy}
        chooseFilter={chooseFilter}
        createGroup={() => {
          hover.hide(true);
          setRevealedRowId(null);
          openPage('createGroup');
        }}
      />

      {status !== null && status.lastError !== null && status.lastError !== '' ? (
        <div class="warning" role="status">
          {status.lastError}
        </div>
      ) : null}

      <HistoryList
        listRef={listElement}
        busy={loading || list.loadingMore}
        deviceFilter={
          <DeviceFilterMenu
            devices={list.devices}
            value={deviceFilter}
            open={deviceMenuOpen}
            setOpen={setDeviceMenuOpen}
            changed={chooseDevice}
          />
        }
        listError={listError}
        retry={refresh}
        rows={
          items.length > 0 ? (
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
          ) : null
        }
        empty={{ loading, searchText, deviceFilter, filter, paused: settings.paused }}
        hasOlder={nextCursor !== null}
        olderDisabled={loading || list.loadingMore}
        loadingMore={list.loadingMore}
        loadOlder={() => loadOlder()}
      />

      <PanelFooter
        settingsButtonRef={settingsButton}
        statusText={statusText}
        paused={settings.paused}
        statusDisabled={status === null || actionBusy}
        detailsDisabled={selected === null || listBlocked || actionBusy}
        undoDisabled={pendingUndo === null || actionBusy}
        settingsMenuOpen={settingsMenuOpen}
        startDrag={startDrag}
        togglePause={togglePause}
        openDetails={() => selected && actions.openItemDetail(selected)}
        undo={actions.undoLast}
        toggleSettingsMenu={() => {
          hover.hide();
          setRevealedRowId(null);
          setSettingsMenuOpen((open) => !open);
        }}
      />

      <HoverPreviewCard
        preview={hover}
        draft={previewDraft}
        setDraft={setPreviewDraft}
        busy={actionBusy}
        localDevice={status?.device ?? null}
        platform={status?.platform ?? null}
        notify={notify}
        copy={(item, draft) => actions.activateItem(item, 'copy', draft)}
        openDetail={actions.openItemDetail}
      />

      {settingsMenuOpen ? (
        <SettingsMenu
          openDevices={openFromMenu('devices')}
          openSettings={openFromMenu('settings')}
          openClearHistory={() => openPage('clearHistory')}
        />
      ) : null}

      <PanelPages
        page={activePage}
        origins={pageOrigins}
        services={services}
        data={{ groups, settings, status, autostart, devices: list.devices, shown: panelShown }}
        actions={pages}
        manageGroups={() => setActivePage('manageGroups')}
        host={setDialogHost}
        close={() => setActivePage(pageAfterClose)}
      />

      {detail !== null ? (
        <ModalDialog
          key={`detail-${detail.item.id}`}
          title="内容详情"
          origin={detail.origin}
          host={setDialogHost}
          close={() => setDetail(null)}
        >
          <ItemDetailDialog
            item={detail.item}
            platform={status?.platform ?? 'Windows'}
            localDevice={status?.device ?? null}
            initialDraft={detail.initialDraft}
            busy={actionBusy}
            onDelete={() => actions.deleteItem(detail.item)}
            onCopy={(draft) => actions.activateItem(detail.item, 'copy', draft)}
            onPaste={(draft) =>
              detail.item.kind === 'image'
                ? actions.activateItem(detail.item, 'paste')
                : actions.activateItem(detail.item, 'paste_plain', draft)
            }
            notify={notify}
            groupEditor={groupEditorFor({ item: detail.item, groups, changed: refresh })}
          />
        </ModalDialog>
      ) : null}

      <Toast
        message={toast.message}
        counter={toast.counter}
        undoable={pendingUndo !== null}
        busy={actionBusy}
        undo={actions.undoLast}
        host={activePage !== null || detail !== null ? dialogHost : null}
      />
    </main>
  );
}
