// Smart copy: what a history text most likely was copied for. A message carrying one verification
// code gives the code; a short line carrying one web link gives the link; anything else gives the
// trimmed text, whole: smart copy never silently drops part of a text it does not recognise.

const CODE_KEYWORDS =
  /验证码|校验码|动态码|一次性密码|verification\s*code|security\s*code|one[- ]time\s*(?:code|password)|\bOTP\b/giu;

// A digit not preceded by a letter or number, 3 to 7 more digits each optionally preceded by
// spaces, tabs, no-break spaces or hyphens, and nothing after it that would make the run longer.
const CODE = /(?<![\p{L}\p{N}])\d(?:[ \t\u00a0-]*\d){3,7}(?![\p{L}\p{N}])(?![ \t-]+\d)/gu;

// UTF-16 code units of the normalised text around a keyword in which a code counts.
const WINDOW_BEFORE = 40;
const WINDOW_AFTER = 100;

const LINK = /https?:\/\/[^\s<>"\u201c\u201d]*/giu;
const TRAILING_PUNCTUATION = /[.,，。;；!！?？、'\u2019]+$/u;
const BRACKETS: ReadonlyArray<readonly [string, string]> = [
  ['(', ')'],
  ['[', ']'],
  ['（', '）'],
  ['【', '】'],
];
const MAX_REST_LENGTH = 80;

/** The one verification code near a code keyword, digits only, or undefined when there are none or several. */
function verificationCode(text: string): string | undefined {
  const normalized = text.normalize('NFKC');
  const windows = [...normalized.matchAll(CODE_KEYWORDS)].map((keyword) => {
    const at = keyword.index ?? 0;
    return [at - WINDOW_BEFORE, at + keyword[0].length + WINDOW_AFTER] as const;
  });
  if (windows.length === 0) return undefined;
  // Codes are found in the whole text, so what lies just outside a window still counts as a
  // neighbour (a longer number cut by the window's edge is no code); a code counts when it lies
  // wholly inside a keyword's window. Codes and windows both come in the order of their starts, so
  // one pass keeps the farthest end of the windows begun so far.
  const codes = new Set<string>();
  let next = 0;
  let reach = -Infinity;
  for (const code of normalized.matchAll(CODE)) {
    const start = code.index ?? 0;
    while (next < windows.length && windows[next][0] <= start) reach = Math.max(reach, windows[next++][1]);
    if (start + code[0].length <= reach) codes.add(code[0].replace(/\D/g, ''));
    if (codes.size > 1) return undefined;
  }
  return codes.size === 1 ? [...codes][0] : undefined;
}

function count(text: string, char: string): number {
  let n = 0;
  for (const c of text) if (c === char) n++;
  return n;
}

/** The one web link of a short one-line text, serialised, or undefined. */
function singleLink(text: string): string | undefined {
  const matches = [...text.matchAll(LINK)];
  if (matches.length !== 1) return undefined;
  const match = matches[0];
  let link = match[0].replace(TRAILING_PUNCTUATION, '');
  for (const [open, close] of BRACKETS) {
    while (link.endsWith(close) && count(link, close) > count(link, open)) link = link.slice(0, -1);
  }
  const index = match.index ?? 0;
  const rest = (text.slice(0, index) + text.slice(index + match[0].length)).trim();
  if (rest.length > MAX_REST_LENGTH || rest.includes('\n')) return undefined;
  try {
    return new URL(link).href;
  } catch {
    return undefined;
  }
}

/** The text smart copy puts on the clipboard for a history text. */
export function extract_copy_text(text: string): string {
  const trimmed = text.trim();
  return verificationCode(trimmed) ?? singleLink(trimmed) ?? trimmed;
}
