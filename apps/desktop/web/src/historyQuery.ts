import { errorText, invoke } from './bridge';
import type { HistoryPage } from './records';

/**
 * What "query_history" answers for a first-page query when a newer first-page query came before it
 * was done: the native side runs only the newest one, so a typed search frees the store at once.
 */
const QUERY_SUPERSEDED_TEXT = '查询已被更新的搜索取代';

/** How many times a superseded first page is asked again before its answer is shown. */
const SUPERSEDED_RETRIES = 3;

/** A query for the first page: without a cursor, which is what the native side numbers. */
export interface FirstPageQuery {
  text: string;
  filter: string;
  device?: string | null;
  limit: number;
  before?: never;
}

/** The first-page reads on their way, of either reader. */
const pending = new Set<Promise<unknown>>();

/**
 * Reads a first page of history. The panel's list and the group picker both send first-page
 * queries, and the native side numbers them as one; so a superseded answer while this read is
 * still the caller's current one (`current()`) means the other reader's query took its place, not
 * a newer one of the caller's. The same query is then asked again once the reads on their way have
 * answered: asked at once, it would supersede the other reader's read in turn, which would ask
 * again and supersede this one. Up to three times; any other failure, or a superseded one after
 * that, rejects as it came.
 */
export function queryFirstPage(query: FirstPageQuery, current: () => boolean): Promise<HistoryPage> {
  const ask = (retries: number): Promise<HistoryPage> => {
    const read = invoke<HistoryPage>('query_history', { query });
    pending.add(read);
    const settled = () => pending.delete(read);
    read.then(settled, settled);
    return read.catch(async (reason: unknown) => {
      if (retries === 0 || errorText(reason) !== QUERY_SUPERSEDED_TEXT || !current()) throw reason;
      await Promise.allSettled([...pending]);
      if (!current()) throw reason;
      return ask(retries - 1);
    });
  };
  return ask(SUPERSEDED_RETRIES);
}
