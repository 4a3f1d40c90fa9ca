// The records the page exchanges with the native side, as their JSON reads.

export type ItemKind = 'text' | 'link' | 'image';

export interface ImageInfo {
  width: number;
  height: number;
  byteLength: number;
}

export interface OcrText {
  engineVersion: number;
  text: string;
  language: string;
  recognizedAt: number;
}

export interface ClipboardItem {
  id: string;
  text: string;
  kind: ItemKind;
  source: string;
  sourceId: string;
  device: string;
  capturedAt: number;
  createdAt: number;
  favorite: boolean;
  fingerprint: string;
  image: ImageInfo | null;
  richFormats: string[] | null;
  ocr: OcrText | null;
}

/** Where the next page starts: captured time, then item id; handed back as it came. */
export type HistoryCursor = [number, string];

export interface HistoryPage {
  items: ClipboardItem[];
  nextCursor: HistoryCursor | null;
  total: number;
}

export interface Group {
  id: string;
  name: string;
  createdAt: number;
}

/** What "clear_history" answers: the undo token, how many items it cleared, until when it can be undone. */
export interface ClearUndoToken {
  token: string;
  count: number;
  expiresAt: number;
}

export interface DeviceCount {
  name: string;
  count: number;
  isLocal: boolean;
}

export interface Settings {
  autoReceiveClipboard: boolean;
  paused: boolean;
  excludedApps: string[];
  shortcut: string;
  retentionDays: number;
}

export interface RuntimeStatus {
  paused: boolean;
  device: string;
  platform: string;
  captureState: 'starting' | 'recording' | 'error';
  /** null when there is no error to show */
  lastError: string | null;
  shortcut: string;
  storageProtection: string;
}

export interface OcrChanged {
  id: string;
  title: string;
}

/** What "cloud_status" answers: the account, sync and history-download state of this device. */
export interface CloudStatus {
  email: string | null;
  enabled: boolean;
  keyReady: boolean;
  state: string;
  lastError: string | null;
  /** Milliseconds since the Unix epoch. */
  lastSuccess: number | null;
  connected?: boolean | null;
  historyDownloading: boolean;
  historyError: string | null;
  temporaryExpiresAt: number | null;
}

/** One device of the account's roster; names and texts come from that device. */
export interface ConnectedDevice {
  id: string;
  name: string;
  platform: string;
  deviceType: string;
  systemVersion: string;
  isLocal: boolean;
  /** The service's time text, RFC 3339. */
  lastSeen: string | null;
  temporaryExpiresAt: number | null;
}

/** What "cloud_devices" answers: the cached roster, this device, the last refresh's failure. */
export interface CloudDeviceList {
  devices: ConnectedDevice[];
  local: ConnectedDevice;
  error: string | null;
}
