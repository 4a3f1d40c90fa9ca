// One pairing kept ready while the devices page is open, so that the QR code shows without waiting
// for two key generations, the context and the service's first round trip.

/** What the cache needs of a session. */
export interface CachedSession {
  readonly expiresAt: number;
  close(): Promise<void>;
}

interface Entry<S> {
  promise: Promise<S>;
  session: S | null;
  failed: boolean;
}

/** A prepared session with this much validity left or less is replaced. */
export const RENEW_BEFORE_EXPIRY_MS = 90_000;

export class PairingSessionCache<S extends CachedSession> {
  private entry: Entry<S> | null = null;

  constructor(
    private readonly factory: () => Promise<S>,
    private readonly clock: () => number = Date.now,
  ) {}

  /** Starts a session unless one is ready or on its way. */
  prepare(): void {
    if (this.entry) return;
    const entry: Entry<S> = { promise: this.factory(), session: null, failed: false };
    entry.promise.then(
      (session) => {
        entry.session = session;
      },
      () => {
        entry.failed = true;
      },
    );
    this.entry = entry;
  }

  /** Hands over the prepared session (ready or still on its way) and leaves the cache empty. */
  take(): Promise<S> {
    if (this.entry && this.stale(this.entry)) this.drop();
    this.prepare();
    const entry = this.entry as Entry<S>;
    this.entry = null;
    return entry.promise;
  }

  /** A failed session is dropped (the next prepare makes a new one); one about to expire is replaced. */
  refresh(): void {
    if (!this.entry) return;
    if (this.entry.failed) {
      this.entry = null;
      return;
    }
    if (this.stale(this.entry)) {
      this.drop();
      this.prepare();
    }
  }

  /** Drops the entry; its session is closed once it exists. */
  clear(): void {
    this.drop();
  }

  private stale(entry: Entry<S>): boolean {
    return entry.failed || (entry.session !== null && entry.session.expiresAt - this.clock() <= RENEW_BEFORE_EXPIRY_MS);
  }

  private drop(): void {
    const entry = this.entry;
    this.entry = null;
    entry?.promise.then(
      (session) => session.close().catch(() => undefined),
      () => undefined,
    );
  }
}
