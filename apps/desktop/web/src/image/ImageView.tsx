import type { JSX } from 'preact';
import type { ClipboardItem } from '../records';
import { imageAltOf, ImagePlaceholder } from './ImagePlaceholder';
import { useImageLoad } from './useImageLoad';
import { ZoomedImage } from './ZoomedImage';

export interface ImageViewProps {
  /** An image item, with its image info when the native side has it. */
  item: ClipboardItem;
  /** The small stored thumbnail instead of the full picture. */
  thumbnail: boolean;
  /** In the viewer only: the zoom, 1 (fitted) to 8, and its setter for the wheel. */
  zoom?: number;
  onZoom?: (zoom: number) => void;
  /** In the detail only: opens the viewer. */
  onOpen?: () => void;
}

/** The picture's height in the box: the box's base height, fitted to the picture's shape within 60 and it. */
export function imageHeightOf(item: ClipboardItem, thumbnail: boolean): number {
  const base = thumbnail ? 90 : 160;
  const info = item.image;
  if (!info || info.width <= 0 || info.height <= 0) return base;
  return Math.min(base, Math.max(60, Math.round((282 * info.height) / info.width)));
}

/**
 * An image item's PNG: in a box of fixed height (the hover card, the detail, where a double-click,
 * Enter or Space opens the viewer), or zoomed in the viewer. A placeholder shows while it loads, the
 * error with 重试 when it cannot be read or drawn.
 */
export function ImageView(props: ImageViewProps) {
  if (props.zoom !== undefined) return <ZoomedImage item={props.item} zoom={props.zoom} onZoom={props.onZoom} />;
  return <BoxedImage {...props} />;
}

function BoxedImage({ item, thumbnail, onOpen }: ImageViewProps) {
  const load = useImageLoad(item, thumbnail);
  const imageHeight = imageHeightOf(item, thumbnail);
  const boxHeight = imageHeight + (thumbnail ? 20 : 26);
  const { shown } = load;

  const opener: JSX.HTMLAttributes<HTMLDivElement> = onOpen
    ? {
        role: 'button',
        tabIndex: 0,
        'aria-label': '双击图片放大查看，或按 Enter 打开',
        title: '双击图片放大查看',
        onDblClick: (event) => {
          // A double-click on 重试 only retries.
          if ((event.target as Element).closest('button')) return;
          event.preventDefault();
          onOpen();
        },
        onKeyDown: (event) => {
          if (event.target !== event.currentTarget || (event.key !== 'Enter' && event.key !== ' ')) return;
          event.preventDefault();
          event.stopPropagation();
          onOpen();
        },
      }
    : {};

  return (
    <div
      class={onOpen ? 'detail-content image-content image-zoomable' : 'detail-content image-content'}
      style={{ height: `${boxHeight}px`, minHeight: `${boxHeight}px` }}
      {...opener}
    >
      {shown !== null && 'url' in shown ? (
        <img
          src={shown.url}
          alt={imageAltOf(item)}
          draggable={false}
          width={item.image?.width}
          height={item.image?.height}
          style={{ maxHeight: `${imageHeight}px` }}
          onError={load.undrawable}
        />
      ) : (
        <ImagePlaceholder shown={shown} retry={load.retry} height={imageHeight} />
      )}
    </div>
  );
}
