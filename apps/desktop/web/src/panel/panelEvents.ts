import { useEffect, useRef } from 'preact/hooks';
import { listenEvent, listenPayload, type Unsubscribe } from '../bridge';
import type { OcrChanged } from '../records';

/** What the panel does on each native change event. */
export interface PanelEventHandlers {
  historyChanged(): void;
  groupsChanged(): void;
  statusChanged(): void;
  cloudContentSkipped(): void;
  panelHidden(): void;
  panelShown(): void;
  ocrChanged(payload: OcrChanged): void;
}

/**
 * Registers the panel's listeners, all at once, and resolves when every registration has answered:
 * with the subscriptions that succeeded and the first failure, if any. `isStale` is asked then: once
 * the panel is gone, every subscription is ended at once (also one that completes after the unmount)
 * and nothing is kept.
 */
export async function listenPanelEvents(
  on: PanelEventHandlers,
  isStale: () => boolean,
): Promise<{ registered: Unsubscribe[]; failure?: { reason: unknown } }> {
  const pending: Promise<Unsubscribe>[] = [
    listenEvent('history_changed', () => on.historyChanged()),
    listenEvent('groups_changed', () => on.groupsChanged()),
    listenEvent('settings_changed', () => on.statusChanged()),
    listenEvent('capture_status_changed', () => on.statusChanged()),
    listenEvent('cloud_content_skipped', () => on.cloudContentSkipped()),
    listenEvent('panel_hidden', () => on.panelHidden()),
    listenEvent('panel_shown', () => on.panelShown()),
    listenPayload<OcrChanged>('ocr_changed', (payload) => on.ocrChanged(payload)),
  ];
  const settled = await Promise.allSettled(pending);
  const registered: Unsubscribe[] = [];
  let failure: { reason: unknown } | undefined;
  for (const result of settled) {
    if (result.status === 'fulfilled') registered.push(result.value);
    else failure ??= { reason: result.reason };
  }
  if (isStale()) {
    for (const unsubscribe of registered) unsubscribe();
    return { registered: [], failure };
  }
  return { registered, failure };
}

export interface PanelSubscription extends PanelEventHandlers {
  /** Every listener is registered. */
  listening(): void;
  /** A registration failed with this reason. */
  failed(reason: unknown): void;
}

/**
 * The panel's subscription to the native change events, made once at mount; each event reaches
 * the handlers of the latest render. Unmounting ends every subscription, also one whose
 * registration answers later.
 */
export function usePanelEvents(handlers: PanelSubscription) {
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    let gone = false;
    let subscriptions: Unsubscribe[] = [];
    const on: PanelEventHandlers = {
      historyChanged: () => latest.current.historyChanged(),
      groupsChanged: () => latest.current.groupsChanged(),
      statusChanged: () => latest.current.statusChanged(),
      cloudContentSkipped: () => latest.current.cloudContentSkipped(),
      panelHidden: () => latest.current.panelHidden(),
      panelShown: () => latest.current.panelShown(),
      ocrChanged: (payload) => latest.current.ocrChanged(payload),
    };
    listenPanelEvents(on, () => gone).then(({ registered, failure }) => {
      subscriptions = registered;
      if (gone) return;
      if (failure) latest.current.failed(failure.reason);
      else latest.current.listening();
    });
    return () => {
      gone = true;
      for (const unsubscribe of subscriptions) unsubscribe();
    };
  }, []);
}
