// The page's only ways to reach the native side: named commands and change events. Every view goes
// through these functions; apps/desktop/web/README.md describes the channel underneath.

/** What the shell injects at document start (shell/ipc.js). */
interface ShellChannel {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  register(handler: (event: ShellEvent<unknown>) => void): number;
  unregister(id: number): void;
}

/** One delivered event: its name, the id of the subscription and its payload. */
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unsubscribe = () => void;

const shellGlobals = globalThis as { __QUORVEL_SHELL__?: unknown; __QUORVEL_IPC__?: ShellChannel };
const channel: ShellChannel | undefined =
  shellGlobals.__QUORVEL_SHELL__ === true ? shellGlobals.__QUORVEL_IPC__ : undefined;

/** Fixed when the bundle is evaluated: true only inside the desktop shell. */
export const isDesktopShell: boolean = channel !== undefined;

export const SHELL_MISSING_TEXT = '请启动桌面应用以使用系统剪贴板。';

/** The label of the one window the page lives in. */
const WINDOW_LABEL = 'main';

/**
 * Invokes a command. In the shell it resolves with the command's answer and rejects with the
 * command's error text (a string), passed on unchanged. Outside the shell it rejects at once with an
 * error carrying SHELL_MISSING_TEXT.
 */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!channel) return Promise.reject(new Error(SHELL_MISSING_TEXT));
  return channel.invoke(command, args) as Promise<T>;
}

/**
 * Subscribes to an event of that name from any source; resolves with the function that ends the
 * subscription. That function removes the local handler first, so no event reaches the handler
 * after it returns, and then tells the shell. Outside the shell the handler is never called.
 */
export async function listenEvent<T = unknown>(
  name: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<Unsubscribe> {
  if (!channel) return () => {};
  const shell = channel;
  const handlerId = shell.register(handler as (event: ShellEvent<unknown>) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event: name,
      target: { kind: 'Any' },
      handler: handlerId,
    });
  } catch (error) {
    shell.unregister(handlerId);
    throw error;
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    shell.unregister(handlerId);
    // The handler is gone already; a failed unlisten only leaves the shell sending to nobody.
    invoke('plugin:event|unlisten', { event: name, eventId }).catch(() => {});
  };
}

/** Like listenEvent, but the handler receives only the payload. */
export function listenPayload<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return listenEvent<T>(name, (event) => handler(event.payload));
}

export function minimizeWindow(): Promise<void> {
  return invoke<void>('plugin:window|minimize', { label: WINDOW_LABEL });
}

export function startDraggingWindow(): Promise<void> {
  return invoke<void>('plugin:window|start_dragging', { label: WINDOW_LABEL });
}

/** The text a view shows for a rejection: an error's message, else the value's text form. */
export function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}
