import type { ClipboardItem } from '../records';
import { useImageOcr } from './useImageOcr';

export interface OcrCopyButtonProps {
  item: ClipboardItem;
  notify(text: string): void;
}

/** The hover card's button that copies the text recognised in an image, not the image itself. */
export function OcrCopyButton({ item, notify }: OcrCopyButtonProps) {
  const ocr = useImageOcr(item, notify);
  const waiting = ocr.busy || ocr.copying;
  const title = ocr.busy ? '正在离线识别图片文字' : (ocr.error ?? '复制图片中的文字，原图保留');
  return (
    <button type="button" class="ocr-copy" disabled={waiting} aria-busy={waiting} title={title} onClick={() => ocr.copy()}>
      {ocr.busy ? '识别中…' : '复制文字'}
    </button>
  );
}
