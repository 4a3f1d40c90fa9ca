import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, isDesktopShell } from '../bridge';
import { firstControlIn } from '../dialog/viewFocus';
import { useMounted } from '../panel/mounted';
import { CLOUD_ENVIRONMENT, isDevelopmentEnvironment } from '../pairing/constants';
import { PairingPanel } from '../pairing/PairingPanel';
import { PairingSession } from '../pairing/PairingSession';
import { PairingSessionCache } from '../pairing/PairingSessionCache';
import type { CloudStatus, ConnectedDevice, DeviceCount, Settings } from '../records';
import { ConnectFlow, KeyFlow, LoginFlow } from './cloudFlows';
import { AccountHeader, Roster, Welcome } from './DeviceRoster';
import { formatDateTime, formatTimeOfDay } from './deviceTime';
import { deviceTypeOf } from './deviceType';
import { useCloudStatus } from './useCloudStatus';
import { useDeviceRoster } from './useDeviceRoster';

export type CloudFlow = 'login' | 'connect' | 'pair' | 'key';

const FLOW_TITLES: Record<CloudFlow, string> = {
  login: '登录 / 注册',
  connect: '连接本机',
  pair: '扫码连接',
  key: '恢复密钥',
};

const RESEND_SECONDS = 60;
/**
 * The status's state while a pairing screen holds sync back, when no sync service is named, and when
 * the named one cannot be used (its reason is the status's last error).
 */
const PAIRING_HOLD_STATE = '扫码配对中，同步已暂停';
const NO_SERVICE_STATE = '未设置同步服务';
const UNUSABLE_SERVICE_STATE = '同步服务不可用';
const CACHE_REFRESH_MS = 15_000;

export interface DevicesPageProps {
  /** The history's device counts; they name this device until the roster does. */
  devices: DeviceCount[];
  settings: Settings;
  /** This device's platform, from the runtime status. */
  platform: string | null;
  /** The panel reads its status and settings again. */
  saved(): Promise<void>;
  notify(text: string): void;
  /** The panel is shown (not hidden to the tray). */
  shown: boolean;
}

/**
 * The sync line under the switch: an upload or receive under way, the last success, or the plain
 * note. While sync is on but the service cannot be reached, the last success is no recent sync.
 */
function syncDetail(status: CloudStatus, connected: boolean): string {
  const state = typeof status.state === 'string' ? status.state : '';
  if (state.startsWith('正在上传') || state === '正在接收内容' || state === PAIRING_HOLD_STATE) return state;
  const lastSuccess = typeof status.lastSuccess === 'number' ? formatTimeOfDay(status.lastSuccess) : null;
  if (status.enabled && !connected) {
    return lastSuccess === null ? '未连接同步服务' : `未连接同步服务 · 上次同步 ${lastSuccess}`;
  }
  if (lastSuccess !== null) return `最近同步 · ${lastSuccess}`;
  return '在同账号设备间同步复制内容';
}

function isCloudConnected(status: CloudStatus | null, listError: string | null | undefined): boolean {
  if (!status?.enabled || listError) return false;
  if (typeof status.connected === 'boolean') return status.connected;
  return !status.lastError && typeof status.lastSuccess === 'number';
}

/**
 * The page "已连接设备": signing in by e-mail code, connecting this device with a recovery key or
 * by QR code, the sync and automatic-receive switches, the account's roster, the tools and the
 * pairing of a phone. Every action is one cloud command, one at a time.
 */
export function DevicesPage({ devices, settings, platform, saved, notify, shown }: DevicesPageProps) {
  const mounted = useMounted();
  const [flow, setFlow] = useState<CloudFlow | null>(null);
  const [session, setSession] = useState<PairingSession | null>(null);
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [keyInput, setKeyInput] = useState('');
  const [shownKey, setShownKey] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState('');
  const [consent, setConsent] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const pairGeneration = useRef(0);
  const cache = useRef<PairingSessionCache<PairingSession> | null>(null);
  cache.current ??= new PairingSessionCache(() => PairingSession.create());
  const pageElement = useRef<HTMLDivElement>(null);
  const firstFlow = useRef(true);
  /** A new view waits to give the focus to its first control. */
  const viewFocus = useRef<{ heading: HTMLElement | null } | null>(null);

  const { status, readStatus } = useCloudStatus(mounted, setError);
  const { deviceList } = useDeviceRoster({
    mounted,
    shown,
    notify,
    failed: setError,
    recovered: (text) => setError((shownError) => (shownError === text ? '' : shownError)),
  });

  const temporary = typeof status?.temporaryExpiresAt === 'number';
  // Without a usable service nothing can be signed in to, downloaded or paired with: the page says
  // how to name one, or why the named one cannot be used.
  const unusableService = status?.state === UNUSABLE_SERVICE_STATE;
  const noService = status?.state === NO_SERVICE_STATE || unusableService;
  const accountKey =
    status === null ? null : [status.email ?? '', status.keyReady, status.temporaryExpiresAt ?? ''].join(':');

  // A pairing kept ready while the account can pair; a change of account, key or grant starts over.
  useEffect(() => {
    if (accountKey === null) return;
    cache.current?.clear();
    if (!temporary && !noService) cache.current?.prepare();
  }, [accountKey, noService]);
  useEffect(() => {
    if (accountKey === null || temporary || noService || !shown) return;
    const timer = setInterval(() => cache.current?.refresh(), CACHE_REFRESH_MS);
    return () => clearInterval(timer);
  }, [accountKey === null, temporary, noService, shown]);
  useEffect(
    () => () => {
      pairGeneration.current += 1;
      cache.current?.clear();
    },
    [],
  );

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((left) => Math.max(0, left - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  // The control that opened or left a view goes away with it, and the focus with it, where no key
  // reaches the dialog: each new view gives the focus to its first field or control.
  useLayoutEffect(() => {
    if (firstFlow.current) {
      firstFlow.current = false;
      return;
    }
    viewFocus.current = { heading: null };
  }, [flow]);
  useLayoutEffect(() => {
    const pending = viewFocus.current;
    const root = pageElement.current;
    if (pending === null || root === null) return;
    const active = document.activeElement;
    const free = active === null || active === document.body || active === pending.heading || !root.contains(active);
    // While an action runs its answer may still change the view (a sign-in's status): the view's
    // heading holds the focus until it ends.
    const scope = root.querySelector('.cloud-form') ?? root.querySelector('.cloud-flow') ?? root;
    const control = busy ? null : firstControlIn(scope);
    if (control !== null) {
      viewFocus.current = null;
      if (free) control.focus();
      return;
    }
    const heading = root.querySelector<HTMLElement>('h2[tabindex="-1"]');
    if (free && heading !== null && active !== heading) {
      heading.focus();
      pending.heading = heading;
    }
    if (!busy) viewFocus.current = null;
  });

  const fail = (reason: unknown) => {
    const text = errorText(reason);
    setError(text);
    notify(text);
  };

  /** One action at a time; afterwards the status is read again. */
  const run = async (action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    try {
      await action();
    } catch (reason) {
      if (mounted.current) fail(reason);
    }
    await readStatus().catch(() => undefined);
    busyRef.current = false;
    if (mounted.current) setBusy(false);
  };

  const openQr = async () => {
    if (busyRef.current) return;
    const generation = ++pairGeneration.current;
    busyRef.current = true;
    setBusy(true);
    setError('');
    setSession(null);
    setFlow('pair');
    const current = () => mounted.current && pairGeneration.current === generation;
    try {
      const taken = await (cache.current as PairingSessionCache<PairingSession>).take();
      if (!current()) {
        taken.close().catch(() => undefined);
        return;
      }
      setSession(taken);
    } catch (reason) {
      if (current()) fail(reason);
    } finally {
      if (current()) {
        busyRef.current = false;
        setBusy(false);
      }
    }
  };

  const back = () => {
    pairGeneration.current += 1;
    busyRef.current = false;
    setBusy(false);
    setFlow(null);
    setSession(null);
    setKeyInput('');
    setShownKey('');
    setError('');
    if (!temporary && !noService) cache.current?.prepare();
  };

  const pairingCompleted = () => {
    setSession(null);
    setFlow(null);
    readStatus().catch(() => undefined);
    cache.current?.prepare();
  };

  const sendCode = () =>
    run(async () => {
      await invoke('cloud_send_code', { email: email.trim() });
      setCountdown(RESEND_SECONDS);
      notify('验证码已发送，请查看邮箱');
    });

  const login = () =>
    run(async () => {
      await invoke('cloud_login', { email: email.trim(), code });
      if (!mounted.current) return;
      setCode('');
      setFlow(null);
      notify('登录成功，可以开启云同步');
    });

  const enable = () =>
    run(async () => {
      const created = await invoke<string | null>('cloud_enable', { recoveryKey: keyInput === '' ? null : keyInput });
      if (!mounted.current) return;
      setKeyInput('');
      if (typeof created === 'string' && created !== '') {
        setShownKey(created);
        setFlow('key');
      } else {
        setFlow(null);
      }
      notify('本机已连接云同步');
    });

  const toggleSync = () => {
    if (status?.enabled) {
      run(async () => {
        await invoke('cloud_disable', { logout: false });
        notify('云同步已关闭');
      });
    } else if (temporary) {
      run(async () => {
        await invoke('cloud_enable', { recoveryKey: null });
        notify('临时云同步已恢复');
      });
    } else {
      setConsent(false);
      setError('');
      setFlow('connect');
    }
  };

  const toggleAutoReceive = () =>
    run(async () => {
      const stored = await invoke<Settings>('get_settings');
      await invoke('update_settings', { settings: { ...stored, autoReceiveClipboard: !stored.autoReceiveClipboard } });
      await saved();
      notify(stored.autoReceiveClipboard ? '已关闭自动接收' : '已开启自动接收');
    });

  const showKey = () =>
    run(async () => {
      const key = await invoke<string>('cloud_recovery_key');
      if (!mounted.current) return;
      setShownKey(String(key));
      setFlow('key');
      notify('恢复密钥已显示，请妥善保存');
    });

  const copyKey = () =>
    run(async () => {
      await invoke('cloud_copy_recovery_key');
      notify('密钥已复制，请保存到密码管理器');
    });

  const downloadHistory = () =>
    run(async () => {
      await invoke('cloud_download_history');
      notify('开始下载云端历史，不会改动系统剪贴板');
    });

  const syncNow = () =>
    run(async () => {
      await invoke('cloud_sync_now');
      notify('已请求立即同步');
    });

  const signOut = () =>
    run(async () => {
      await invoke('cloud_disable', { logout: true });
      if (!mounted.current) return;
      setShownKey('');
      setKeyInput('');
      setConsent(false);
      setFlow(null);
      notify('已退出账号');
    });

  const signedIn = typeof status?.email === 'string' && status.email !== '';
  const localName = deviceList?.local?.name || devices.find((device) => device.isLocal)?.name || platform || '';
  const localType = deviceList?.local?.deviceType || deviceTypeOf(localName);
  const rows: ConnectedDevice[] = signedIn ? deviceList?.devices ?? [] : deviceList ? [deviceList.local] : [];
  const cloudConnected = isCloudConnected(status, deviceList?.error);
  // Where a text names the platform whose data counts first, this build names its own.
  const platformName = platform || 'Windows';
  // An unusable service's reason is in its notice already.
  const errorLine = error || (unusableService ? '' : status?.lastError) || '';

  return (
    <div ref={pageElement} class="devices-page">
      <p class="cloud-error field-error" role="alert">
        {errorLine}
      </p>
      {status !== null && signedIn ? <AccountHeader status={status} connected={cloudConnected} /> : null}

      {noService && !unusableService && flow === null ? (
        <section class="cloud-service-missing" role="note" aria-labelledby="serviceMissingTitle">
          <h2 id="serviceMissingTitle">未设置同步服务</h2>
          <p>云同步需要一个同步服务。这个版本没有内置同步服务，也不会向任何地址发出请求。</p>
          <p>
            同步服务可以自行部署，见项目说明中的自行部署指南（services/sync/README.md）。部署后，在启动本程序前设置环境变量
            QUORVEL_SYNC_AUTH_URL 和 QUORVEL_SYNC_REST_URL 指向该服务（服务使用自有证书时，再用 QUORVEL_SYNC_CA
            指向它的 CA 证书文件）；也可以在构建时用 QUORVEL_CLOUD_AUTH_URL 和 QUORVEL_CLOUD_REST_URL 设置。
          </p>
        </section>
      ) : null}
      {unusableService && flow === null ? (
        <section class="cloud-service-missing" role="note" aria-labelledby="serviceUnusableTitle">
          <h2 id="serviceUnusableTitle">同步服务不可用</h2>
          {status?.lastError ? <p class="service-reason">{status.lastError}</p> : null}
          <p>
            证书文件不能使用时，本程序不会改用系统证书连接，云同步已停止。请确认 QUORVEL_SYNC_CA
            指向的文件存在并含有 PEM 格式的 CA 证书，然后重新启动本程序。
          </p>
        </section>
      ) : null}

      {!signedIn && !noService && flow === null ? (
        <Welcome
          localType={localType}
          disabled={!isDesktopShell || busy || status === null}
          login={() => {
            setError('');
            setFlow('login');
          }}
        />
      ) : null}

      {flow !== null ? (
        <section class="cloud-flow" aria-labelledby="cloudFlowTitle">
          <div class="flow-head">
            <h2 id="cloudFlowTitle" tabIndex={-1}>
              {FLOW_TITLES[flow]}
            </h2>
            <button type="button" class="action-button" disabled={busy && flow !== 'pair'} onClick={back}>
              返回设备
            </button>
          </div>
          {flow === 'pair' ? (
            session !== null ? (
              <PairingPanel session={session} notify={notify} completed={pairingCompleted} renew={openQr} />
            ) : (
              <div class="qr-waiting">
                <div class="qr-placeholder" role="status">
                  {busy ? (
                    <>
                      <span class="spinner" aria-hidden="true" />
                      <span>正在生成二维码…</span>
                    </>
                  ) : (
                    <span>二维码暂未生成</span>
                  )}
                </div>
                {busy ? null : (
                  <button type="button" class="action-button" onClick={openQr}>
                    重新生成二维码
                  </button>
                )}
              </div>
            )
          ) : null}
          {flow === 'login' ? (
            <LoginFlow
              email={email}
              code={code}
              setEmail={setEmail}
              setCode={setCode}
              shell={isDesktopShell}
              busy={busy}
              countdown={countdown}
              sendCode={sendCode}
              login={login}
              openQr={openQr}
            />
          ) : null}
          {flow === 'connect' ? (
            <ConnectFlow
              keyReady={status?.keyReady === true}
              keyInput={keyInput}
              setKeyInput={setKeyInput}
              consent={consent}
              setConsent={setConsent}
              platformName={platformName}
              busy={busy}
              enable={enable}
              openQr={openQr}
            />
          ) : null}
          {flow === 'key' ? <KeyFlow shownKey={shownKey} busy={busy} copy={copyKey} /> : null}
        </section>
      ) : null}

      {flow === null ? (
        <>
          {status !== null && signedIn ? (
            <section class="cloud-switches" aria-label="云同步开关">
              <div class="settings-line">
                <div class="switch-text">
                  <span id="cloudSyncLabel">云同步</span>
                  <small>{syncDetail(status, cloudConnected)}</small>
                </div>
                <button
                  type="button"
                  class="switch"
                  role="switch"
                  aria-checked={status.enabled}
                  aria-labelledby="cloudSyncLabel"
                  disabled={busy}
                  onClick={toggleSync}
                >
                  <span class="switch-knob" />
                </button>
              </div>
              <div class="settings-line">
                <div class="switch-text">
                  <span id="autoReceiveLabel">自动接收</span>
                  <small>将其他设备的新内容写入系统剪贴板</small>
                </div>
                <button
                  type="button"
                  class="switch"
                  role="switch"
                  aria-checked={settings.autoReceiveClipboard}
                  aria-labelledby="autoReceiveLabel"
                  disabled={busy || !status.enabled}
                  onClick={toggleAutoReceive}
                >
                  <span class="switch-knob" />
                </button>
              </div>
            </section>
          ) : null}

          <section class="device-summary" aria-label="你的设备">
            <h2 tabIndex={-1}>你的设备</h2>
            <span>
              {rows.length} 台{signedIn ? '云端连接设备' : '本机设备'}
            </span>
          </section>
          <Roster
            rows={rows}
            localId={deviceList?.local?.id ?? null}
            status={status}
            cloudConnected={cloudConnected}
            now={Date.now()}
          />
          {signedIn && rows.length === 0 ? (
            <p class="page-note roster-note">
              {status?.enabled ? '正在读取云端设备名册…' : '开启云同步后，本机会加入设备名册。'}
            </p>
          ) : null}
          {deviceList?.error ? (
            <p class="roster-error" role="alert">
              设备名册暂未更新：{deviceList.error}
            </p>
          ) : null}

          {status !== null && signedIn ? (
            <div class="cloud-tools">
              {status.enabled && !noService ? (
                <button
                  type="button"
                  class="action-button"
                  disabled={busy || status.historyDownloading}
                  onClick={downloadHistory}
                >
                  {status.historyDownloading ? '正在下载历史…' : '下载历史内容'}
                </button>
              ) : null}
              {status.enabled ? (
                <button type="button" class="action-button" disabled={busy} onClick={syncNow}>
                  立即同步
                </button>
              ) : null}
              {status.keyReady ? (
                <button type="button" class="action-button" disabled={busy} onClick={showKey}>
                  恢复密钥
                </button>
              ) : null}
              {temporary || noService ? null : (
                <button type="button" class="action-button" disabled={busy} onClick={openQr}>
                  扫码连接
                </button>
              )}
              <button type="button" class="action-button logout" disabled={busy} onClick={signOut}>
                退出账号
              </button>
            </div>
          ) : null}

          {status !== null && temporary ? (
            <p class="page-note">{`临时授权至 ${formatDateTime(status.temporaryExpiresAt as number)}，到期断开云同步。`}</p>
          ) : null}
          {status?.historyDownloading ? (
            <p class="page-note" role="status">
              正在下载历史内容，完成后保留在本机；系统剪贴板不会被旧记录覆盖。
            </p>
          ) : null}
          {status?.historyError ? (
            <p class="roster-error" role="alert">{`历史下载暂未完成：${status.historyError}，正在重试。`}</p>
          ) : null}

          <details class="sync-notes">
            {/* In the dialog's tab order, which counts explicit indexes of 0 among its controls. */}
            <summary tabIndex={0}>同步说明</summary>
            <p>{`文字、链接、富文本和原图在本机加密后传输。收藏和分组同步到同账号设备；首次以 ${platformName} 为准。单条删除在 10 秒撤销期结束后同步，自动过期也同步；清理普通历史只影响本机，收藏及有效分组内记录会保留。旧历史不会自动覆盖系统剪贴板。`}</p>
            <p>
              设备列表独立读取当前账号的云端名册，新设备加入会自动更新。正常退出会移除设备，异常断线约 90 秒后移除。
              {isDevelopmentEnvironment(CLOUD_ENVIRONMENT) ? '当前连接开发环境。' : null}
            </p>
          </details>
        </>
      ) : null}
    </div>
  );
}
