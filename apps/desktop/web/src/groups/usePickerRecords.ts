import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { queryFirstPage } from '../historyQuery';
import { useMounted } from '../panel/mounted';
import type { ClipboardItem, HistoryCursor, HistoryPage } from '../records';

const PAGE_SIZE = 100;
export const LOAD_FAILED = '暂时无法读取记录，可以重试或先创建空分组。';

/**
 * The records offered for filing into a new group: the whole history, newest first, read page by
 * page on request. One read at a time; a later page adds only records not shown yet.
 */
export function usePickerRecords() {
  const mounted = useMounted();
  const [records, setRecords] = useState<ClipboardItem[]>([]);
  const [cursor, setCursor] = useState<HistoryCursor | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const reading = useRef(false);
  const load = (before: HistoryCursor | null) => {
    if (reading.current) return;
    reading.current = true;
    setLoading(true);
    setLoadError(null);
    // A first page is asked again while the picker is open when the list's query superseded it;
    // one read at a time, so a read still waiting is the picker's current one.
    const read = before === null
      ? queryFirstPage({ text: '', filter: 'all', limit: PAGE_SIZE }, () => mounted.current)
      : invoke<HistoryPage>('query_history', { query: { text: '', filter: 'all', before, limit: PAGE_SIZE } });
    read.then(
      (page) => {
        reading.current = false;
        if (!mounted.current) return;
        if (before === null) {
          setRecords(page.items);
        } else {
          setRecords((known) => {
            const ids = new Set(known.map((record) => record.id));
            return [...known, ...page.items.filter((record) => !ids.has(record.id))];
          });
        }
        setCursor(page.nextCursor ?? null);
        setLoading(false);
      },
      () => {
        reading.current = false;
        if (!mounted.current) return;
        setLoadError(LOAD_FAILED);
        setLoading(false);
      },
    );
  };

  useEffect(() => load(null), []);

  return {
    records,
    cursor,
    loading,
    loadError,
    loadOlder: () => cursor !== null && load(cursor),
    /** After a failure: the page that failed, which is the next one when some are shown. */
    retry: () => load(records.length > 0 && cursor !== null ? cursor : null),
  };
}
