import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import type { ClipboardItem } from '../records';
import { pngBytesOf } from './imageBytes';

export const UNREADABLE = '图片暂时无法读取';
export const UNDRAWABLE = '图片无法显示';
/** An object URL outlives its view a moment, so a picture still drawing from it is not cut off. */
export const RELEASE_DELAY_MS = 1000;

export type ImageLoad = { url: string } | { error: string } | null;

export interface ImageLoadState {
  /** The picture's object URL, the error to show, or null while it loads. */
  shown: ImageLoad;
  /** The picture could not be drawn from its bytes. */
  undrawable(): void;
  /** Loads again, under a new key. */
  retry(): void;
}

type Loaded = { key: string; url: string } | { key: string; error: string };

/**
 * An image item's PNG as an object URL. Each load has a key (item, fingerprint, size, retry); a
 * result of another key is never shown, and the URL of a load is released a moment after its key
 * or its view is gone.
 */
export function useImageLoad(item: ClipboardItem, thumbnail: boolean): ImageLoadState {
  const [retries, setRetries] = useState(0);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const key = [item.id, item.fingerprint, thumbnail, retries].join(':');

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

  const mine = loaded !== null && loaded.key === key ? loaded : null;
  return {
    shown: mine === null ? null : 'url' in mine ? { url: mine.url } : { error: mine.error },
    undrawable: () => setLoaded({ key, error: UNDRAWABLE }),
    retry: () => setRetries((count) => count + 1),
  };
}
