// Whether a text is a web link the native side will open: the same limits as "open_web_link", the
// browser's own URL parser, and only http and https links with a host.

const MAX_LINK_LENGTH = 16_384;
// C0 controls and DEL: a line feed or tab anywhere, even at the ends, means the text is no link.
const CONTROL = /[\u0000-\u001f\u007f]/u;

/** The link's serialization (lower-case scheme and host, a root path added), or undefined. */
export function checkWebLink(text: string): string | undefined {
  if (text.length > MAX_LINK_LENGTH || CONTROL.test(text)) return undefined;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return undefined;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') return undefined;
  return url.href;
}
