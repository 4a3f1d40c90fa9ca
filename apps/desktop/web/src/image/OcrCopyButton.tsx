import type { ClipboardItem } from '../records';
import { useImageOcr } from './useImageOcr';

export interface OcrCopyButtonProps {
  item: ClipboardItem;
  notify(text: string): void;
  /** The button's look: the hover card's small one unless given. */
  class?: string;
  /** Disabled besides while recognising or copying (the detail's panel action running). */
  disabled?: boolean;
}

/** The button that copies the text recognised in an image, not the image itself. */
export function OcrCopyButton({ item, notify, class: look = 'ocr-copy', disabled = false }: OcrCopyButtonProps) {
  const ocr = useImageOcr(item, notify);
  const waiting = ocr.busy || ocr.copying;
  const title = ocr.busy ? '正在离线识别图片文字' : (ocr.error ?? '复制图片中的文字，原图保留');
  return (
    <button
      type="button"
      class={look}
      disabled={waiting || disabled}
      aria-busy={waiting}
      title={title}
      onClick={() => ocr.copy()}
    >
      {ocr.busy ? '识别中…' : '复制文字'}
    </button>
  );
}
