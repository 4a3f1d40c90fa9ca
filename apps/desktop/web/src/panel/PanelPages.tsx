import { DevicesPage } from '../devices/DevicesPage';
import { ModalDialog } from '../dialog/ModalDialog';
import { CreateGroupDialog } from '../groups/CreateGroupDialog';
import { GroupManagerPage } from '../groups/GroupManagerPage';
import type { DeviceCount, Group, RuntimeStatus, Settings } from '../records';
import { ClearHistoryDialog } from '../settings/ClearHistoryDialog';
import { SettingsPage } from '../settings/SettingsPage';
import type { PageActions } from './pageActions';
import { PAGE_FRAMES, type PageOrigins, type PanelPage } from './pages';
import type { PanelServices } from './services';

/** The panel's state that the pages show. */
export interface PageData {
  groups: Group[];
  settings: Settings;
  status: RuntimeStatus | null;
  autostart: boolean | null;
  /** The history's device counts. */
  devices: DeviceCount[];
  /** The panel is shown, not hidden away. */
  shown: boolean;
}

export interface PanelPagesProps {
  page: PanelPage | null;
  origins: PageOrigins;
  services: PanelServices;
  data: PageData;
  actions: PageActions;
  /** Switches the settings dialog to the group manager. */
  manageGroups(): void;
  /** Told the open dialog, so the toast can be placed inside it. */
  host(element: HTMLElement | null): void;
  close(): void;
}

/**
 * The open page, in its dialog. Pages with the same frame (the settings and the group manager)
 * share one mounted dialog, so switching between them keeps it and moves the focus to its close
 * button; the settings page stays mounted, hidden, under the group manager, so its unsaved edits
 * survive the visit.
 */
export function PanelPages({ page, origins, services, data, actions, manageGroups, host, close }: PanelPagesProps) {
  if (page === null) return null;
  const frame = PAGE_FRAMES[page];
  const { settings } = data;
  // A change of the stored values makes a new page, whose fields start from them.
  const storedKey = JSON.stringify([settings.shortcut, settings.retentionDays, settings.excludedApps]);
  return (
    <ModalDialog
      key={frame.frame}
      title={frame.title}
      closeLabel={frame.closeLabel}
      origin={origins.open}
      closeOrigin={origins.close}
      immediate={page === 'clearHistory'}
      compact={frame.compact}
      host={host}
      close={close}
    >
      {page === 'createGroup' ? <CreateGroupDialog groups={data.groups} created={actions.created} /> : null}
      {page === 'clearHistory' ? (
        <ClearHistoryDialog busy={services.actionBusy} cancel={close} confirm={actions.clearHistory} />
      ) : null}
      {frame.frame === 'settings' ? (
        <div class="sub-page" hidden={page !== 'settings'}>
          <SettingsPage
            key={storedKey}
            settings={settings}
            status={data.status}
            saved={actions.saved}
            notify={services.notify}
            manageGroups={manageGroups}
            autostart={data.autostart}
            autostartDisabled={data.autostart === null || services.actionBusy}
            toggleAutostart={actions.toggleAutostart}
          />
        </div>
      ) : null}
      {page === 'devices' ? (
        <DevicesPage
          devices={data.devices}
          settings={settings}
          platform={data.status?.platform ?? null}
          saved={services.readStatusAndSettings}
          notify={services.notify}
          shown={data.shown}
        />
      ) : null}
      {page === 'manageGroups' ? <GroupManagerPage groups={data.groups} changed={actions.groupsChanged} /> : null}
    </ModalDialog>
  );
}
