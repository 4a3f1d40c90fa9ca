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
