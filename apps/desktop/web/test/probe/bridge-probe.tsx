// Bundled by the harness (esbuild) and evaluated in a blank page, to hold the bridge to its rules
// directly: each export runs one scenario and returns what it observed.
import { render } from 'preact';
import { Icon } from '../../src/bridge/Icon';
import { iconNodes } from '../../src/bridge/icons';
import { HistoryPanel } from '../../src/panel/HistoryPanel';
import { invoke, isDesktopShell, listenEvent, listenPayload, minimizeWindow, startDraggingWindow } from '../../src/bridge/shell';

const outcome = (promise: Promise<unknown>) =>
  promise.then(
    (value) => ({
      resolved: value instanceof ArrayBuffer ? { bytes: [...new Uint8Array(value)] } : (value ?? null),
    }),
    (reason: unknown) => ({
      rejected: reason instanceof Error ? { error: reason.message } : reason,
      type: reason instanceof Error ? 'Error' : typeof reason,
    }),
  );

export function shellFlag() {
  return isDesktopShell;
}

export async function outsideTheShell() {
  const calls: unknown[] = [];
  const unsubscribe = await listenEvent('history_changed', (event) => calls.push(event));
  return {
    query: await outcome(invoke('query_history', { query: { text: '', filter: 'all', device: null, limit: 60 } })),
    unsubscribeType: typeof unsubscribe,
    unsubscribeResult: unsubscribe() ?? null,
    handlerCalls: calls.length,
  };
}

export async function commands() {
  return {
    noArguments: await outcome(invoke('get_settings')),
    withArguments: await outcome(invoke('get_item', { id: 'a' })),
    failure: await outcome(invoke('delete_item', { id: 'b' })),
    binary: await outcome(invoke('get_image', { id: 'c', thumbnail: true })),
    refused: await outcome(invoke('plugin:window|close', { label: 'main' })),
    minimize: await outcome(minimizeWindow()),
    drag: await outcome(startDraggingWindow()),
  };
}

export async function events() {
  const w = window as unknown as { __standIn: { emit(event: string, payload?: unknown): void } };
  const whole: unknown[] = [];
  const payloads: unknown[] = [];
  const stopWhole = await listenEvent('history_changed', (event) => whole.push(event));
  const stopPayload = await listenPayload('ocr_changed', (payload) => payloads.push(payload));
  w.__standIn.emit('history_changed');
  w.__standIn.emit('ocr_changed', { id: 'x', title: '识别' });
  stopWhole();
  stopPayload();
  stopWhole();
  // Delivered after the unsubscribe, before the shell has handled the unlisten: dropped.
  w.__standIn.emit('history_changed');
  w.__standIn.emit('ocr_changed', { id: 'y', title: 'late' });
  return { whole, payloads };
}

export async function failedListen() {
  return outcome(listenEvent('groups_changed', () => {}));
}

export function channelIsFixed() {
  const w = window as unknown as Record<string, unknown>;
  const before = w.__QUORVEL_IPC__;
  try {
    w.__QUORVEL_IPC__ = {};
  } catch {
    // assignment to a read-only global throws in strict code only
  }
  return {
    same: w.__QUORVEL_IPC__ === before,
    frozen: Object.isFrozen(before),
    marker: w.__QUORVEL_SHELL__,
  };
}

/** Each icon as rendered: the svg's attributes and its shapes. */
export function icons(names: Array<{ name: string; filled?: boolean }>) {
  const host = document.createElement('div');
  document.body.append(host);
  return names.map(({ name, filled }) => {
    render(<Icon name={name} filled={filled} />, host);
    const svg = host.querySelector('svg')!;
    const attributes = Object.fromEntries([...svg.attributes].map((a) => [a.name, a.value]));
    const shapes = [...svg.children].map((child) => [
      child.tagName,
      Object.fromEntries([...child.attributes].map((a) => [a.name, a.value])),
    ]);
    return { name, attributes, shapes };
  });
}

export function iconTable() {
  return Object.fromEntries(
    Object.entries(iconNodes).map(([name, node]) => [
      name,
      node.map(([shape, attributes]) => [shape, Object.fromEntries(Object.entries(attributes).map(([k, v]) => [k, String(v)]))]),
    ]),
  );
}

const panelHost = document.createElement('div');

export function mountPanel() {
  document.body.append(panelHost);
  render(<HistoryPanel />, panelHost);
}

export function unmountPanel() {
  render(null, panelHost);
}
