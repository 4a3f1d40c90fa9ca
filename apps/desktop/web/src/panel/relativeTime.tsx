import { useEffect, useRef, useState } from 'preact/hooks';

const MINUTE_MS = 60_000;

/** "刚刚", "n 分钟前", "n 小时前" or "n 天前"; a capture time in the future reads "刚刚". */
export function formatRelativeTime(capturedAt: number, now: number): string {
  const minutes = Math.max(0, Math.floor((now - capturedAt) / MINUTE_MS));
  if (minutes < 1) return '刚刚';
  if (minutes < 60) return `${minutes} 分钟前`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)} 小时前`;
  return `${Math.floor(minutes / 1440)} 天前`;
}

type Listener = (now: number) => void;

const wholeSecond = (ms: number) => Math.floor(ms / 1000) * 1000;

/**
 * One clock for every row. It ticks once a second only while someone listens, the panel is shown
 * and the document is visible; any change of those restarts it with an immediate tick, so a panel
 * shown again never shows a stale time for a second.
 */
class TimeTicker {
  now = wholeSecond(Date.now());
  private readonly listeners = new Set<Listener>();
  private shown = true;
  private interval: ReturnType<typeof setInterval> | undefined;
  private readonly visibilityChanged = () => this.restart();

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    if (this.listeners.size === 1) {
      document.addEventListener('visibilitychange', this.visibilityChanged);
      this.restart();
    }
    return () => {
      if (!this.listeners.delete(listener) || this.listeners.size > 0) return;
      document.removeEventListener('visibilitychange', this.visibilityChanged);
      this.restart();
    };
  }

  /** The panel switches the ticker off while hidden and on again when shown. */
  setShown(shown: boolean): void {
    if (this.shown === shown) return;
    this.shown = shown;
    this.restart();
  }

  private restart(): void {
    clearInterval(this.interval);
    this.interval = undefined;
    if (this.listeners.size === 0 || !this.shown || document.visibilityState !== 'visible') return;
    this.tick();
    this.interval = setInterval(() => this.tick(), 1000);
  }

  private tick(): void {
    const now = wholeSecond(Date.now());
    if (now === this.now) return;
    this.now = now;
    for (const listener of [...this.listeners]) listener(now);
  }
}

export const timeTicker = new TimeTicker();

/**
 * The clock's time for a row captured at `capturedAt`: a tick renders the row again only when it
 * changes the row's text, so an open panel does not render all its rows every second for nothing.
 */
function useTickerNow(capturedAt: number): number {
  const [, setText] = useState('');
  const at = useRef(capturedAt);
  at.current = capturedAt;
  useEffect(() => {
    const follow = (now: number) => setText(formatRelativeTime(at.current, now));
    const unsubscribe = timeTicker.subscribe(follow);
    follow(timeTicker.now);
    return unsubscribe;
  }, []);
  return timeTicker.now;
}

export function RelativeTime({ capturedAt }: { capturedAt: number }) {
  const now = useTickerNow(capturedAt);
  const at = new Date(capturedAt);
  const valid = Number.isFinite(at.getTime());
  return (
    <time dateTime={valid ? at.toISOString() : undefined} title={valid ? at.toLocaleString('zh-CN') : undefined}>
      {formatRelativeTime(capturedAt, now)}
    </time>
  );
}
