import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Dispatch, MutableRef, StateUpdater } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { queryFirstPage } from '../historyQuery';
import type { ClipboardItem, DeviceCount, HistoryCursor, HistoryPage, OcrChanged } from '../records';
import type { FocusKeeper } from './focusKeeper';
import { choiceInPage } from './selection';

export const PAGE_SIZE = 60;
export const SEARCH_DELAY_MS = 120;
const OCR_REFRESH_DELAY_MS = 200;

export interface HistoryListInput {
  searchText: string;
  filter: string;
  deviceFilter: string | null;
  mounted: MutableRef<boolean>;
  focusKeeper: FocusKeeper;
  /** The list query closes the hover card. */
  hideHoverCard(): void;
  setSelectedId: Dispatch<StateUpdater<string | null>>;
  notify(text: string): void;
}

export interface LoadOlderOptions {
  focus?: boolean;
  selectFirst?: boolean;
}

/**
 * The loaded page of history and its query: the first page on every change of the search text,
 * the filters or the refresh tick, older pages on demand, and the device counts of each refresh.
 * `queryGeneration` identifies the current query; answers of a superseded one are dropped.
 */
export function useHistoryList(input: HistoryListInput) {
  const { searchText, filter, deviceFilter, mounted, focusKeeper, setSelectedId, notify } = input;
  const [items, setItems] = useState<ClipboardItem[]>([]);
  const [nextCursor, setNextCursor] = useState<HistoryCursor | null>(null);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [refreshTick, setRefreshTick] = useState(0);
  const [devices, setDevices] = useState<DeviceCount[]>([]);
  const queryGeneration = useRef(0);
  const loadingMoreGuard = useRef(false);
  const ocrRefreshTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef({ input, nextCursor, loading });
  latest.current = { input, nextCursor, loading };

  const refresh = () => setRefreshTick((tick) => tick + 1);

  // A typed search waits 120 ms so a burst of keys sends one query; the generation drops late
  // answers. A layout effect, so the wait counts from the key itself rather than from the next frame.
  useLayoutEffect(() => {
    const generation = ++queryGeneration.current;
    setLoading(true);
    latest.current.input.hideHoverCard();
    const timer = setTimeout(
      () => {
        // Asked again while still current when the group picker's read superseded it.
        queryFirstPage(
          { text: searchText, filter, device: deviceFilter, limit: PAGE_SIZE },
          () => generation === queryGeneration.current,
        ).then(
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

  useEffect(() => () => clearTimeout(ocrRefreshTimer.current), []);

  /**
   * "ocr_changed": the loaded item takes a recognised title as its text, and a search runs again
   * 200 ms after the last such event, since the recognised text may now match it.
   */
  const recognised = (payload: OcrChanged) => {
    if (payload.title !== '') {
      setItems((list) => list.map((item) => (item.id === payload.id ? { ...item, text: payload.title } : item)));
    }
    if (latest.current.input.searchText.trim() === '') return;
    clearTimeout(ocrRefreshTimer.current);
    ocrRefreshTimer.current = setTimeout(() => {
      if (latest.current.input.searchText.trim() !== '') refresh();
    }, OCR_REFRESH_DELAY_MS);
  };

  /**
   * Reads the next older page. Only items not loaded yet are appended; with `selectFirst` the first
   * new one is handed to `selectFirstNew` on the next frame, unless the list was queried anew
   * meanwhile.
   */
  const loadOlder = (
    { focus = false, selectFirst = false }: LoadOlderOptions = {},
    selectFirstNew?: (item: ClipboardItem | undefined, focus: boolean) => void,
  ) => {
    const { input: now, nextCursor: before, loading: busy } = latest.current;
    if (before === null || busy || loadingMoreGuard.current) return;
    loadingMoreGuard.current = true;
    const generation = queryGeneration.current;
    setLoadingMore(true);
    invoke<HistoryPage>('query_history', {
      query: { text: now.searchText, filter: now.filter, device: now.deviceFilter, before, limit: PAGE_SIZE },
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
          if (selectFirst && selectFirstNew) {
            requestAnimationFrame(() => {
              if (generation === queryGeneration.current) selectFirstNew(firstNew, focus);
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

  return {
    items,
    setItems,
    nextCursor,
    total,
    loading,
    loadingMore,
    listError,
    setListError,
    devices,
    refresh,
    recognised,
    loadOlder,
    queryGeneration,
  };
}
