// A device's kind, guessed from its name, as the icon that stands for it.

const KINDS: ReadonlyArray<readonly [icon: string, words: readonly string[]]> = [
  ['smartphone', ['iphone', 'ios', 'android', 'pixel', 'phone', '手机']],
  ['tablet', ['ipad', 'tablet', '平板']],
  ['laptop', ['macbook', 'laptop', 'notebook', 'thinkpad', 'chromebook', '笔记本']],
];

/** "smartphone", "tablet", "laptop" or "monitor": the first kind whose word the name holds, in any case. */
export function deviceTypeOf(name: string): string {
  const lower = name.toLowerCase();
  for (const [icon, words] of KINDS) {
    if (words.some((word) => lower.includes(word))) return icon;
  }
  return 'monitor';
}

const SYSTEMS: ReadonlyArray<readonly [label: string, words: readonly string[]]> = [
  ['macOS', ['macbook', 'imac', 'mac mini', 'mac studio', 'mac pro']],
  ['iPadOS', ['ipad']],
  ['iOS', ['iphone']],
  ['Android', ['android', 'pixel']],
];

/**
 * The operating system a device runs, as far as its name tells: this device's own platform when
 * the name is this device's, else a guess from the name in any case, else "系统信息未知".
 */
export function systemLabelOf(name: string, localName: string | null, localPlatform: string | null): string {
  if (localName !== null && name === localName && localPlatform) return localPlatform;
  const lower = name.toLowerCase();
  for (const [label, words] of SYSTEMS) {
    if (words.some((word) => lower.includes(word))) return label;
  }
  return '系统信息未知';
}
