import { useRef, useState } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import type { Group } from '../records';
import { isGroupFilter } from './listStates';

export interface GroupsInput {
  mounted: MutableRef<boolean>;
  /** The active filter, read when the answer comes. */
  currentFilter(): string;
  fallBackToAll(): void;
  refresh(): void;
  notify(text: string): void;
}

/**
 * The groups of the filter tabs. A filter naming a group that is gone falls back to 全部. When a
 * list refresh waits for the groups (`refreshAfterRead`), it runs with that answer, in the same
 * render as the fallback, so the list is never queried with a group the native side no longer
 * knows (it refuses such a query).
 */
export function useGroups({ mounted, currentFilter, fallBackToAll, refresh, notify }: GroupsInput) {
  const [groups, setGroups] = useState<Group[]>([]);
  const generation = useRef(0);
  const refreshWaiting = useRef(false);

  /** Resolves when the answer has been taken in, also after a failure; it never rejects. */
  const readGroups = (): Promise<void> => {
    const mine = ++generation.current;
    const isCurrent = () => mounted.current && mine === generation.current;
    const refreshIfWaiting = () => {
      if (!refreshWaiting.current) return;
      refreshWaiting.current = false;
      refresh();
    };
    return invoke<Group[]>('list_groups').then(
      (list) => {
        if (!isCurrent()) return;
        setGroups(list);
        const active = currentFilter();
        if (isGroupFilter(active) && !list.some((group) => group.id === active)) fallBackToAll();
        refreshIfWaiting();
      },
      (reason) => {
        if (!isCurrent()) return;
        notify(errorText(reason));
        refreshIfWaiting();
      },
    );
  };

  /** "groups_changed": a newer read of the groups, should one start meanwhile, takes the refresh over. */
  const readGroupsThenRefresh = () => {
    refreshWaiting.current = true;
    readGroups();
  };

  /** A group the panel has just been told of, until the next read brings it. */
  const addGroup = (group: Group) =>
    setGroups((list) => (list.some((other) => other.id === group.id) ? list : [...list, group]));

  return { groups, readGroups, readGroupsThenRefresh, addGroup };
}
