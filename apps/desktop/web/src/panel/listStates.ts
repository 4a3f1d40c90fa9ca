// The texts of the list's empty state, first matching condition wins.

export interface EmptyStateInput {
  loading: boolean;
  searchText: string;
  deviceFilter: string | null;
  filter: string;
  paused: boolean;
}

export const isGroupFilter = (filter: string): boolean => filter.startsWith('group-');

export function emptyHeading({ loading, searchText, deviceFilter, filter, paused }: EmptyStateInput): string {
  if (loading) return '正在读取历史…';
  if (searchText !== '' || deviceFilter !== null) return '没有找到相关内容';
  if (isGroupFilter(filter)) return '这个分组还没有内容';
  if (filter === 'saved') return '还没有收藏';
  if (filter === 'image') return '还没有图片记录';
  if (paused) return '记录已暂停';
  return '从一次复制开始';
}

export function emptyLine({ searchText, deviceFilter, filter }: EmptyStateInput): string {
  if (searchText !== '' || deviceFilter !== null) return '试试其他关键词或切换来源设备。';
  if (isGroupFilter(filter)) return '从「全部」打开记录详情即可加入内容。';
  if (filter === 'all') return '在任意应用复制文字或图片，这里会自动记录。';
  return '切换到「全部」查看剪贴板历史。';
}
