import { invoke } from '../bridge';
import { motion } from '../motion';
import type { ClearUndoToken, Group } from '../records';
import type { PendingMotion, PendingUndo } from './rowActions';
import type { PanelActionRunner } from './useActionRunner';

/** What the pages' actions read and change of the panel; built anew on every render. */
export interface PageActionContext {
  run: PanelActionRunner;
  notify(text: string): void;
  refresh(): void;
  readStatusAndSettings(): Promise<void>;
  readGroups(): Promise<void>;
  addGroup(group: Group): void;
  autostart: boolean | null;
  setAutostart(enabled: boolean | null): void;
  setPendingUndo(record: PendingUndo | null): void;
  pendingMotion: PendingMotion;
  closePage(): void;
  reveal(id: string | null): void;
  /** Shows the whole of one group: no search text, every device, the group's tab. */
  showGroup(id: string): void;
}

/** The panel's side of the group and settings pages and of the clear-history confirm. */
export function pageActions(c: PageActionContext) {
  /** The dialog made a group: the panel shows it at once, before "groups_changed" comes. */
  const created = (group: Group) => {
    c.addGroup(group);
    c.closePage();
    c.showGroup(group.id);
    c.reveal(null);
    c.notify(`已创建「${group.name}」分组`);
    requestAnimationFrame(() =>
      document.querySelector('.filter-bar .tab.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' }),
    );
  };

  /** A rename or delete of the group manager was stored. */
  const groupsChanged = async () => {
    await c.readGroups();
    c.refresh();
  };

  const saved = async () => {
    await c.readStatusAndSettings();
    c.notify('设置已保存');
  };

  const toggleAutostart = () => {
    const wanted = c.autostart !== true;
    return c.run(async () => {
      const enabled = (await invoke<boolean>('set_autostart', { enabled: wanted })) === true;
      c.setAutostart(enabled);
      c.notify(enabled ? '已开启开机启动' : '已关闭开机启动');
    });
  };

  /** Through the runner: a refusal stays in the toast and leaves the confirm open. */
  const clearHistory = () =>
    c.run(async () => {
      const cleared = await invoke<ClearUndoToken>('clear_history');
      c.pendingMotion.snapshot = motion.capture('delete');
      c.closePage();
      c.reveal(null);
      c.refresh();
      if (cleared.count !== 0) {
        c.setPendingUndo({ id: cleared.token, until: cleared.expiresAt, batch: true });
        c.notify(`已清理 ${cleared.count} 条记录，10 秒内可撤销`);
      } else {
        c.notify('没有需要清理的普通记录');
      }
    });

  return { created, groupsChanged, saved, toggleAutostart, clearHistory };
}

export type PageActions = ReturnType<typeof pageActions>;
