import QRCode from 'qrcode';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, Icon } from '../bridge';
import { expiresAtOf, type PairingOutcome, type PairingSession, type PairingSide, type PairingState } from './PairingSession';

export interface PairingPanelProps {
  session: PairingSession;
  notify(text: string): void;
  /** Called once, when the pairing has ended well. */
  completed(): void;
  /** Asks the devices page for a fresh QR code. */
  renew(): void;
}

const POLL_MS = 500;
const CLOCK_MS = 1000;

/** The guards of one session's panel; a new session starts with new ones. */
interface PanelGuards {
  live: boolean;
  /** Number of the poll in flight, 0 for none. */
  running: number;
  counter: number;
  action: boolean;
  completed: boolean;
  lastNotified: string;
  expiryPolled: boolean;
}

function outcomeText(outcome: PairingOutcome, state: PairingState): string {
  if (outcome === 'noop') return '两台设备均已认证，无需重复操作';
  if (state.decision?.kind === 'temporary') return '已完成临时授权，有效期 24 小时';
  return '密钥认证成功';
}

/** Seconds the QR code is still valid for, never below zero. */
export const secondsLeft = (state: PairingState, now: number) =>
  Math.max(0, Math.ceil((expiresAtOf(state) - now) / 1000));

/**
 * One QR pairing: the code with its countdown, the choice of the side that supplies the account,
 * the confirmation, the poll every 500 ms (one at a time, none while the user's action runs) and
 * the outcome. When the panel goes or its session changes, the session is closed.
 */
export function PairingPanel({ session, notify, completed, renew }: PairingPanelProps) {
  const [qrImage, setQrImage] = useState<string | null>(null);
  const [shown, setShown] = useState<PairingState>(session.state);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const guards = useRef<PanelGuards | null>(null);
  const nextStep = useRef<HTMLDivElement>(null);
  // The handlers of the latest render, for the timers set once per session.
  const props = useRef({ notify, completed });
  props.current = { notify, completed };

  const poll = async () => {
    const g = guards.current;
    if (!g || !g.live || g.running !== 0 || g.action || g.completed) return;
    // One last poll after the expiry, so a pairing consumed at the last moment still completes.
    if (Date.now() >= session.expiresAt) {
      if (g.expiryPolled) return;
      g.expiryPolled = true;
    }
    const number = ++g.counter;
    g.running = number;
    try {
      const outcome = await session.tick();
      if (!g.live) return;
      setShown(session.state);
      setConfirming(session.confirming);
      setError('');
      g.lastNotified = '';
      if (outcome !== 'waiting' && !g.completed) {
        g.completed = true;
        props.current.notify(outcomeText(outcome, session.state));
        props.current.completed();
      }
    } catch (reason) {
      if (!g.live || Date.now() >= session.expiresAt) return;
      const text = errorText(reason);
      setError(text);
      if (text !== g.lastNotified) {
        g.lastNotified = text;
        props.current.notify(text);
      }
    } finally {
      if (g.running === number) g.running = 0;
    }
  };

  useEffect(() => {
    const g: PanelGuards = {
      live: true,
      running: 0,
      counter: 0,
      action: false,
      completed: false,
      lastNotified: '',
      expiryPolled: false,
    };
    guards.current = g;
    setShown(session.state);
    setConfirming(session.confirming);
    setError('');
    setBusy(false);
    setQrImage(null);
    setNow(Date.now());
    QRCode.toDataURL(session.qr(), { width: 216, margin: 2, errorCorrectionLevel: 'M' }).then(
      (url) => g.live && setQrImage(url),
      (reason) => g.live && setError(errorText(reason)),
    );
    session.activate().then(
      () => poll(),
      (reason) => {
        if (!g.live) return;
        const text = errorText(reason);
        setError(text);
        props.current.notify(text);
        poll();
      },
    );
    const pollTimer = setInterval(poll, POLL_MS);
    const clockTimer = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => {
      g.live = false;
      clearInterval(pollTimer);
      clearInterval(clockTimer);
      session.close().catch(() => undefined);
    };
  }, [session]);

  /** A user's action: polls wait for it, and the next one starts as soon as it ends. */
  const act = async (action: () => Promise<void>) => {
    const g = guards.current;
    if (!g || !g.live || g.action || g.completed) return;
    g.action = true;
    setBusy(true);
    try {
      await action();
      if (!g.live) return;
      setShown(session.state);
      setError('');
    } catch (reason) {
      if (!g.live) return;
      const text = errorText(reason);
      setError(text);
      props.current.notify(text);
    } finally {
      g.action = false;
      g.running = 0;
      if (g.live) {
        setBusy(false);
        setConfirming(session.confirming);
      }
    }
  };

  const select = (side: PairingSide) => act(() => session.select(side));
  const confirm = () => act(() => session.confirm());

  const seconds = secondsLeft(shown, now);
  const expired = seconds === 0;
  const decision = shown.decision;
  const kind = decision?.kind;
  const confirmed = Boolean(shown.confirmations?.desktop);
  const waitingForConfirmation = confirmed || confirming;
  // Once the phone has scanned, the code has done its part: it shrinks so that what the user does
  // next (choose the side, then confirm) is in view, and that takes the focus.
  const confirmable = Boolean(shown.phone) && (kind === 'temporary' || kind === 'permanent-key');
  const step = kind === 'choose-source' ? 'choose' : confirmable ? 'confirm' : null;

  useLayoutEffect(() => {
    const area = nextStep.current;
    if (step === null || area === null) return;
    area.scrollIntoView({ block: 'nearest' });
    area.querySelector<HTMLElement>('button:not(:disabled)')?.focus({ preventScroll: true });
  }, [step, session]);

  return (
    <div class="pairing-panel">
      <div class={step === null ? 'qr-frame' : 'qr-frame scanned'}>
        {qrImage !== null ? (
          <img class="qr-image" src={qrImage} width={216} height={216} alt="用已认证的 iPhone 扫描，或向 iPhone 授权" />
        ) : (
          <div class="qr-placeholder" aria-hidden="true">
            <span class="spinner" />
          </div>
        )}
        {expired ? (
          <div class="qr-expired">
            <button type="button" class="qr-refresh" aria-label="刷新二维码" title="刷新二维码" onClick={renew}>
              <Icon name="refresh-cw" />
            </button>
          </div>
        ) : null}
      </div>
      <p class="pairing-status" role="status">
        {expired ? '二维码已过期' : `请用 iPhone 扫码 · ${seconds} 秒后失效`}
      </p>
      <p class="pairing-help">至少一端已登录并完成密钥认证。扫码后需确认授权，恢复密钥不会明文传输。</p>
      {step === 'choose' ? (
        <div ref={nextStep} class="pairing-choice">
          <p>选择提供云端数据的设备：</p>
          <div class="pairing-choice-buttons">
            <button type="button" class="action-button" disabled={busy || expired} onClick={() => select('desktop')}>
              使用此电脑的账号
            </button>
            <button type="button" class="action-button" disabled={busy || expired} onClick={() => select('phone')}>
              使用 iPhone 的账号
            </button>
          </div>
        </div>
      ) : null}
      {step === 'confirm' ? (
        <div ref={nextStep} class="pairing-confirm">
          <p class="pairing-direction">
            {decision?.source === 'desktop' ? '由此电脑向 iPhone 授权' : '由 iPhone 向此电脑授权'}
            {' · '}
            {kind === 'temporary' ? '24 小时，到期断开云同步' : '同账号密钥认证'}
          </p>
          <button
            type="button"
            class="action-button primary full-width"
            disabled={busy || expired || waitingForConfirmation}
            onClick={confirm}
          >
            {waitingForConfirmation ? '已确认，正在连接…' : '确认授权与连接'}
          </button>
        </div>
      ) : null}
      <p class="pairing-error field-error" role="alert">
        {error}
      </p>
    </div>
  );
}
