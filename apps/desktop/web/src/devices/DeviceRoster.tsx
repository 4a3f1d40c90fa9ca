import { Icon } from '../bridge';
import { brandIconUrl } from '../brand';
import type { CloudStatus, ConnectedDevice } from '../records';
import { formatDateTime, formatServiceTime } from './deviceTime';
import { deviceTypeOf } from './deviceType';
import { formatSystemLabel } from './systemLabel';

/** A device seen this recently while the cloud is connected counts as online. */
export const ONLINE_WITHIN_MS = 90_000;

const DEVICE_ICONS = new Set(['smartphone', 'tablet', 'laptop', 'monitor']);

/** The icon a device reported, when it is a device icon; else the one its name suggests. */
export const deviceIconOf = (device: Pick<ConnectedDevice, 'deviceType' | 'name'>) =>
  DEVICE_ICONS.has(device.deviceType) ? device.deviceType : deviceTypeOf(String(device.name ?? ''));

export function isOnline(device: ConnectedDevice, cloudConnected: boolean, now: number): boolean {
  if (!cloudConnected || !device.lastSeen) return false;
  const seen = Date.parse(device.lastSeen);
  return !Number.isNaN(seen) && now - seen < ONLINE_WITHIN_MS;
}

/**
 * The signed-in account at the head of the page: not a landmark of its own (a labelled section of
 * icons and lines read as an empty region), but the e-mail as the page's heading with its states.
 */
export function AccountHeader({ status, connected }: { status: CloudStatus; connected: boolean }) {
  const temporary = status.temporaryExpiresAt !== null && status.temporaryExpiresAt !== undefined;
  return (
    <div class="cloud-account">
      <span class="account-icon" aria-hidden="true">
        <Icon name="user-round" />
      </span>
      <div class="account-text">
        <div class="account-email">
          <h2 class="account-address">{status.email}</h2>
          {temporary ? <span class="temporary-badge">临时</span> : null}
        </div>
        <div class="account-sync">
          <Icon name="cloud" />
          <span>{temporary ? '临时云同步已连接' : status.enabled ? '云同步已开启' : '云同步未开启'}</span>
        </div>
      </div>
      <span class={connected ? 'state-badge online' : 'state-badge offline'}>{connected ? '已连接' : '未连接'}</span>
    </div>
  );
}

export interface WelcomeProps {
  localType: string;
  disabled: boolean;
  login(): void;
}

export function Welcome({ localType, disabled, login }: WelcomeProps) {
  return (
    <section class="cloud-welcome">
      <div class="welcome-tiles" aria-hidden="true">
        <span class="welcome-tile">
          <img src={brandIconUrl} alt="" width={28} height={28} />
        </span>
        <span class="welcome-arrow">↔</span>
        <span class="welcome-tile">
          <Icon name={localType} />
        </span>
      </div>
      <h2>让剪贴板，连接你的设备</h2>
      <p>复制的文字和图片，在另一台设备继续使用。</p>
      <button type="button" class="action-button primary full-width" disabled={disabled} onClick={login}>
        登录 / 注册
      </button>
      <p class="welcome-foot">端到端加密 · 仅在你的账号内同步</p>
    </section>
  );
}

export interface RosterProps {
  rows: ConnectedDevice[];
  localId: string | null;
  status: CloudStatus | null;
  cloudConnected: boolean;
  now: number;
}

/** One row per device; every name and text that another device reported is shown as text. */
export function Roster({ rows, localId, status, cloudConnected, now }: RosterProps) {
  return (
    <ul class="device-roster" aria-label="设备名册">
      {rows.map((device) => {
        const local = device.isLocal === true || device.id === localId;
        const temporaryUntil = device.temporaryExpiresAt ?? (local ? status?.temporaryExpiresAt : null) ?? null;
        const online = isOnline(device, cloudConnected, now);
        return (
          <li key={device.id} class={local ? 'device-row local' : 'device-row remote'}>
            <span class="device-tile">
              <Icon name={deviceIconOf(device)} />
            </span>
            <div class="device-text">
              <span class="device-name">{device.name}</span>
              <span class="device-system">{formatSystemLabel(device.platform, device.systemVersion)}</span>
              {local ? null : (
                <span class="device-seen">
                  {device.lastSeen ? `最近连接 · ${formatServiceTime(device.lastSeen)}` : '已连接云同步'}
                </span>
              )}
            </div>
            <div class="device-badges">
              {local ? <span class="local-badge">本机</span> : null}
              {temporaryUntil !== null ? (
                <span class="temporary-badge" title={`临时授权至 ${formatDateTime(temporaryUntil)}`}>
                  临时
                </span>
              ) : null}
              <span class={online ? 'state-badge online' : 'state-badge offline'}>{online ? '已连接' : '未连接'}</span>
            </div>
          </li>
        );
      })}
    </ul>
  );
}
