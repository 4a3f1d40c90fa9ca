import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ClipboardItem } from '../records';
import { imageAltOf, ImagePlaceholder } from './ImagePlaceholder';
import { useImageLoad } from './useImageLoad';
import { CANVAS_PADDING, fitRatio, MIN_ZOOM, wheelPixels, wheelZoom } from './zoom';

export interface ZoomedImageProps {
  item: ClipboardItem;
  zoom: number;
  onZoom?: (zoom: number) => void;
}

interface Size {
  width: number;
  height: number;
}

/** A press of the primary button that drags the picture. */
interface Pan {
  pointer: number;
  x: number;
  y: number;
  left: number;
  top: number;
}

/** The point that stays put while the zoom changes: in the viewport, with the scroll offsets then. */
interface Anchor {
  x: number;
  y: number;
  left: number;
  top: number;
}

/** Where the picture lay after the last layout: its place in the scrolled content and its size. */
interface LaidOut {
  zoom: number;
  picture: { x: number; y: number; width: number } | null;
  left: number;
  top: number;
}

const sizeOf = (item: ClipboardItem): Size | null =>
  item.image && item.image.width > 0 && item.image.height > 0 ? { width: item.image.width, height: item.image.height } : null;

/**
 * The viewer's viewport: the full picture fitted to it (never enlarged) and drawn at the zoom on a
 * padded canvas. The wheel zooms around the pointer, a zoom from the buttons or keys around the
 * viewport's centre, and the picture is dragged to pan while zoomed in.
 */
export function ZoomedImage({ item, zoom, onZoom }: ZoomedImageProps) {
  const load = useImageLoad(item, false);
  const viewport = useRef<HTMLDivElement>(null);
  const picture = useRef<HTMLImageElement>(null);
  const [natural, setNatural] = useState<Size | null>(() => sizeOf(item));
  const [fitted, setFitted] = useState<Size>({ width: 1, height: 1 });
  const [panning, setPanning] = useState(false);
  const pan = useRef<Pan | null>(null);
  const anchor = useRef<Anchor | null>(null);
  const laidOut = useRef<LaidOut | null>(null);
  const { shown } = load;

  // Fitted again whenever the viewport changes size; 1 × 1 until the picture's size is known. The
  // viewport's outer size counts, so scroll bars coming with a zoom do not change the fit under it.
  useLayoutEffect(() => {
    const element = viewport.current;
    if (!element || natural === null) return;
    const fit = () => {
      const { width: outerWidth, height: outerHeight } = element.getBoundingClientRect();
      const ratio = fitRatio(outerWidth, outerHeight, natural.width, natural.height);
      setFitted((last) => {
        const width = natural.width * ratio;
        const height = natural.height * ratio;
        return last.width === width && last.height === height ? last : { width, height };
      });
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(element, { box: 'border-box' });
    return () => observer.disconnect();
  }, [natural]);

  /** The picture's place in the viewport's scrolled content, or null when it is not shown. */
  const placeOfPicture = () => {
    const element = viewport.current;
    const image = picture.current;
    if (!element || !image) return null;
    const outer = element.getBoundingClientRect();
    const inner = image.getBoundingClientRect();
    return {
      x: inner.left - outer.left - element.clientLeft + element.scrollLeft,
      y: inner.top - outer.top - element.clientTop + element.scrollTop,
      width: inner.width,
    };
  };

  // After a new zoom is laid out: back to the top left at 1, else the anchor's point of the picture
  // is put back under it.
  useLayoutEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const before = laidOut.current;
    const now = placeOfPicture();
    if (zoom === MIN_ZOOM) {
      element.scrollLeft = 0;
      element.scrollTop = 0;
    } else if (before !== null && before.zoom !== zoom && before.picture !== null && now !== null) {
      const point = anchor.current ?? {
        x: element.clientWidth / 2,
        y: element.clientHeight / 2,
        left: before.left,
        top: before.top,
      };
      const ratio = now.width / before.picture.width;
      element.scrollLeft = now.x + (point.left + point.x - before.picture.x) * ratio - point.x;
      element.scrollTop = now.y + (point.top + point.y - before.picture.y) * ratio - point.y;
    }
    anchor.current = null;
    laidOut.current = { zoom, picture: placeOfPicture(), left: element.scrollLeft, top: element.scrollTop };
  }, [zoom, fitted, shown]);

  const onWheel = (event: WheelEvent) => {
    event.preventDefault();
    const element = event.currentTarget as HTMLDivElement;
    const next = wheelZoom(zoom, wheelPixels(event, element.clientHeight));
    if (next === zoom) return;
    const box = element.getBoundingClientRect();
    anchor.current = {
      x: event.clientX - box.left - element.clientLeft,
      y: event.clientY - box.top - element.clientTop,
      left: element.scrollLeft,
      top: element.scrollTop,
    };
    onZoom?.(next);
  };

  const onPointerDown = (event: PointerEvent) => {
    if (zoom <= MIN_ZOOM || event.button !== 0 || pan.current !== null) return;
    const element = event.currentTarget as HTMLDivElement;
    event.preventDefault();
    element.setPointerCapture(event.pointerId);
    pan.current = { pointer: event.pointerId, x: event.clientX, y: event.clientY, left: element.scrollLeft, top: element.scrollTop };
    setPanning(true);
  };

  const onPointerMove = (event: PointerEvent) => {
    const started = pan.current;
    if (started === null || event.pointerId !== started.pointer) return;
    const element = event.currentTarget as HTMLDivElement;
    element.scrollLeft = started.left - (event.clientX - started.x);
    element.scrollTop = started.top - (event.clientY - started.y);
  };

  const endPan = (event: PointerEvent) => {
    const started = pan.current;
    if (started === null || event.pointerId !== started.pointer) return;
    pan.current = null;
    setPanning(false);
    const element = event.currentTarget as HTMLDivElement;
    if (element.hasPointerCapture(started.pointer)) element.releasePointerCapture(started.pointer);
  };

  // Scrolled by the user (a scroll bar, a pan): the next zoom starts from there.
  const onScroll = (event: Event) => {
    const element = event.currentTarget as HTMLDivElement;
    if (laidOut.current !== null) laidOut.current = { ...laidOut.current, left: element.scrollLeft, top: element.scrollTop };
  };

  const width = fitted.width * zoom;
  const height = fitted.height * zoom;
  const classes = ['viewer-viewport'];
  if (zoom > MIN_ZOOM) classes.push('can-pan');
  if (panning) classes.push('panning');

  return (
    <div
      ref={viewport}
      class={classes.join(' ')}
      onWheel={onWheel}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endPan}
      onPointerCancel={endPan}
      onLostPointerCapture={endPan}
      onScroll={onScroll}
    >
      {shown !== null && 'url' in shown ? (
        <div
          class="viewer-canvas"
          style={{ width: `${width + 2 * CANVAS_PADDING}px`, height: `${height + 2 * CANVAS_PADDING}px` }}
        >
          <img
            ref={picture}
            src={shown.url}
            alt={imageAltOf(item)}
            draggable={false}
            width={item.image?.width}
            height={item.image?.height}
            style={{ width: `${width}px`, height: `${height}px` }}
            onLoad={(event) => {
              const image = event.currentTarget;
              if (natural === null && image.naturalWidth > 0) {
                setNatural({ width: image.naturalWidth, height: image.naturalHeight });
              }
            }}
            onError={load.undrawable}
          />
        </div>
      ) : (
        <ImagePlaceholder shown={shown} retry={load.retry} />
      )}
    </div>
  );
}
