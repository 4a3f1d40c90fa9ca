// The operating system of a roster entry, as one short label from what that device reported.

const WINDOWS_SERVER = /Windows Server(?: \d{4})?/;
// A whole word: "10" of a version such as 10.0.22631 (which Windows 11 reports too) is none.
const WINDOWS = /Windows\s+(?:11|10|8\.1|8|7)(?!\w|\.\d)/;
const VERSION = /\d+(?:\.\d+){0,2}/;

function familyOf(platform: string): string | null {
  const lower = platform.toLowerCase();
  if (lower.includes('ipad')) return 'iPadOS';
  if (lower.includes('ios') || lower.includes('iphone')) return 'iOS';
  if (lower.includes('macos') || lower.includes('mac os') || lower.includes('os x')) return 'macOS';
  return null;
}

/**
 * "Windows 11", "Windows Server 2022", "iOS 17.5.1", "macOS 14.5" and the like; otherwise the
 * version text, else the platform, else "未知系统".
 */
export function formatSystemLabel(platform: string | null | undefined, systemVersion: string | null | undefined): string {
  const name = (platform ?? '').trim();
  const version = (systemVersion ?? '').trim();
  const joined = `${name} ${version}`;
  if (joined.toLowerCase().includes('windows')) {
    if (joined.toLowerCase().includes('server')) return version.match(WINDOWS_SERVER)?.[0] ?? 'Windows Server';
    return joined.match(WINDOWS)?.[0] ?? 'Windows';
  }
  const family = familyOf(name);
  if (family !== null) {
    const number = (version !== '' ? version : name).match(VERSION)?.[0];
    return number ? `${family} ${number}` : family;
  }
  return version || name || '未知系统';
}
