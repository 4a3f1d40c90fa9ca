import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import type { ClipboardItem } from '../records';
import { formatSizeLabel } from '../text/formatLabels';
import { pngBytesOf } from './imageBytes';

export const UNREADABLE = '图片暂时无法读取';
export const UNDRAWABLE = '图片无法显示';
/** An object URL outlives its view a moment, so a picture still drawing from it is not cut off. */
export const RELEASE_DELAY_MS = 1000;

export interface ImageViewProps {
  /** An image item, with its image info when the native side has it. */
  item: ClipboardItem;
  /** The small stored thumbnail instead of the full picture. */
  thumbnail: boolean;
}

type Loaded = { key: string; url: string } | { key: string; error: string };

/** The picture's height in the box: the box's base height, fitted to the picture's shape within 60 and it. */
export function imageHeightOf(item: ClipboardItem, thumbnail: boolean): number {
  const base = thumbnail ? 90 : 160;
  const info = item.image;
  if (!info || info.width <= 0 || info.height <= 0) return base;
  return Math.min(base, Math.max(60, Math.round((282 * info.height) / info.width)));
}

/**
 * An image item's PNG in a box of fixed height: a placeholder while it loads, the error with 重试
 * when it cannot be read or drawn. Each load has a key (item, fingerprint, size, retry); a result
 * of another key is never shown, and every object URL is released once its view or key is gone.
 */
export function ImageView({ item, thumbnail }: ImageViewProps) {
  const [retry, setRetry] = useState(0);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const key = [item.id, item.fingerprint, thumbnail, retry].join(':');
  const imageHeight = imageHeightOf(item, thumbnail);
  const boxHeight = imageHeight + (thumbnail ? 20 : 26);

  useEffect(() => {
    let current = true;
    let url: string | null = null;
    invoke<unknown>('get_image', { id: item.id, thumbnail }).then(
      (answer) => {
        if (!current) return;
        const bytes = pngBytesOf(answer);
        if (bytes === null) {
          setLoaded({ key, error: UNDRAWABLE });
          return;
        }
        url = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
        setLoaded({ key, url });
      },
      () => current && setLoaded({ key, error: UNREADABLE }),
    );
    return () => {
      current = false;
      const release = url;
      if (release !== null) setTimeout(() => URL.revokeObjectURL(release), RELEASE_DELAY_MS);
    };
  }, [key]);

  const shown = loaded !== null && loaded.key === key ? loaded : null;
  return (
    <div class="detail-content image-content" style={{ height: `${boxHeight}px`, minHeight: `${boxHeight}px` }}>
      {shown !== null && 'url' in shown ? (
        <img
          src={shown.url}
          alt={`剪贴板图片，${formatSizeLabel(item)}`}
          draggable={false}
          width={item.image?.width}
          height={item.image?.height}
          style={{ maxHeight: `${imageHeight}px` }}
          onError={() => setLoaded({ key, error: UNDRAWABLE })}
        />
      ) : (
        <div class="image-placeholder" role="status" style={{ height: `${imageHeight}px` }}>
          {shown === null ? (
            '正在读取图片…'
          ) : (
            <>
              <span>{shown.error}</span>
              <button type="button" onClick={() => setRetry((count) => count + 1)}>
                重试
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
