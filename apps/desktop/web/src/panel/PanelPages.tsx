import { ModalDialog } from '../dialog/ModalDialog';
import { PAGE_FRAMES, type PageOrigins, type PanelPage } from './pages';
import type { PanelServices } from './services';

export interface PanelPagesProps {
  page: PanelPage | null;
  origins: PageOrigins;
  services: PanelServices;
  /** Told the open dialog, so the toast can be placed inside it. */
  host(element: HTMLElement | null): void;
  close(): void;
}

/**
 * The open page, in its dialog. Pages with the same frame (the settings and the group manager)
 * share one mounted dialog, so switching between them keeps it and moves the focus to its close
 * button. Each page's view goes into the dialog's body.
 */
export function PanelPages({ page, origins, host, close }: PanelPagesProps) {
  if (page === null) return null;
  const frame = PAGE_FRAMES[page];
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
    />
  );
}
