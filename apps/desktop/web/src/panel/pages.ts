import type { MotionRecord } from '../motion';

/** The pages that open over the panel, one at a time, each in a `ModalDialog`. */
export type PanelPage = 'createGroup' | 'clearHistory' | 'settings' | 'manageGroups' | 'devices';

export interface PageFrame {
  title: string;
  closeLabel?: string;
  compact?: boolean;
  /** Pages with the same frame share one mounted dialog. */
  frame: string;
}

/** The frame each page opens in; the settings and the group manager share one dialog. */
export const PAGE_FRAMES: Record<PanelPage, PageFrame> = {
  createGroup: { title: '创建分组', frame: 'createGroup' },
  clearHistory: { title: '清理普通历史', compact: true, frame: 'clearHistory' },
  settings: { title: '设置', frame: 'settings' },
  manageGroups: { title: '管理分组', closeLabel: '返回设置', frame: 'settings' },
  devices: { title: '已连接设备', frame: 'devices' },
};

/** Where a page's dialog morphs from when it opens and into when it closes. */
export interface PageOrigins {
  open?: MotionRecord;
  close?: MotionRecord;
}

/** Closing a page: the group manager goes back to the settings, every other page to the panel. */
export const pageAfterClose = (page: PanelPage | null): PanelPage | null => (page === 'manageGroups' ? 'settings' : null);
