// Smart copy: what a history text most likely was copied for. A message carrying one verification
// code gives the code; a short line carrying one web link gives the link; anything else gives the
// trimmed text.

const CODE_KEYWORDS =
  /验证码|校验码|动态码|一次性密码|verification\s*code|security\s*code|one[- ]time\s*(?:code|password)|\bOTP\b/giu;

// A digit not preceded by a letter or number, 3 to 7 more digits each optionally preceded by
// spaces, tabs, no-break spaces or hyphens, and nothing after it that would make the run longer.
const CODE = /(?<![\p{L}\p{N}])\d(?:[ \t\u00a0-]*\d){3,7}(?![\p{L}\p{N}])(?![ \t-]+\d)/gu;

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
  const codes = new Set<string>();
  for (const keyword of normalized.matchAll(CODE_KEYWORDS)) {
    const start = Math.max(0, (keyword.index ?? 0) - WINDOW_BEFORE);
    const end = Math.min(normalized.length, (keyword.index ?? 0) + keyword[0].length + WINDOW_AFTER);
    // Matched over the window's own text, so the window's edges bound what a code may touch.
    for (const code of normalized.slice(start, end).matchAll(CODE)) codes.add(code[0].replace(/\D/g, ''));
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
