export {
  errorText,
  invoke,
  isDesktopShell,
  listenEvent,
  listenPayload,
  minimizeWindow,
  SHELL_MISSING_TEXT,
  startDraggingWindow,
} from './shell';
export type { ShellEvent, Unsubscribe } from './shell';
export { Icon } from './Icon';
export type { IconProps } from './Icon';
