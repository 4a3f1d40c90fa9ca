import type { ClipboardItem } from '../records';

/** What kind of content an item holds, as the hover card and the detail name it. */
export function formatKindLabel(item: Pick<ClipboardItem, 'kind' | 'richFormats'>): string {
  if (item.kind === 'image') return 'PNG 图片';
  const formats = item.richFormats ?? [];
  const html = formats.includes('HTML Format');
  const rtf = formats.includes('Rich Text Format');
  if (html && rtf) return '富文本 / HTML · RTF';
  if (html) return '富文本 / HTML';
  if (rtf) return '富文本 / RTF';
  if (item.kind === 'link') return '链接 / 纯文本';
  return '纯文本';
}

/** An image's size in pixels, else the text's length in Unicode code points. */
export function formatSizeLabel(item: Pick<ClipboardItem, 'image' | 'text'>): string {
  if (item.image) return `${item.image.width} × ${item.image.height} px`;
  return `${Array.from(item.text).length} 个字符`;
}
