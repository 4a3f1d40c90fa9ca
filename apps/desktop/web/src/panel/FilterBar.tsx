import { Icon } from '../bridge';
import type { Group } from '../records';

const FIXED_TABS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'all', label: '全部' },
  { value: 'saved', label: '收藏' },
  { value: 'image', label: '图片' },
  { value: 'link', label: '链接' },
];

export interface FilterBarProps {
  filter: string;
  groups: Group[];
  total: number;
  loadedCount: number;
  busy: boolean;
  chooseFilter(value: string): void;
  createGroup(): void;
}

/** The filter tabs (the fixed four, then one per group), the item count and the "+" of a new group. */
export function FilterBar({ filter, groups, total, loadedCount, busy, chooseFilter, createGroup }: FilterBarProps) {
  const tabs = [...FIXED_TABS, ...groups.map((group) => ({ value: group.id, label: group.name }))];
  return (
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
      <span class="count" title={`已加载 ${loadedCount} 条`}>
        {total} 条
      </span>
      <button type="button" class="add-group" title="创建分组" aria-label="创建分组" disabled={busy} onClick={createGroup}>
        <Icon name="plus" />
      </button>
    </nav>
  );
}
