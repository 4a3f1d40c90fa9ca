import type { ClipboardItem } from '../records';
import { formatSizeLabel } from '../text/formatLabels';

export interface ImagePlaceholderProps {
  /** Null while the picture loads, else the error to show. */
  shown: { error: string } | null;
  retry(): void;
  height?: number;
}

/** Where the picture goes while it loads, or the reason it is missing with 重试. */
export function ImagePlaceholder({ shown, retry, height }: ImagePlaceholderProps) {
  return (
    <div class="image-placeholder" role="status" style={height === undefined ? undefined : { height: `${height}px` }}>
      {shown === null ? (
        '正在读取图片…'
      ) : (
        <>
          <span>{shown.error}</span>
          <button type="button" onClick={retry}>
            重试
          </button>
        </>
      )}
    </div>
  );
}


/** The picture's alternative text: what it is and its size. */
export const imageAltOf = (item: ClipboardItem) => `剪贴板图片，${formatSizeLabel(item)}`;
