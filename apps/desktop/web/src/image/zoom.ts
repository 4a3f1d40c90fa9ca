// The image viewer's zoom: a factor from 1 (the picture fitted to the viewport) to 8.

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
/** What a button or key press adds or takes away. */
export const ZOOM_STEP = 0.25;
/** Room around the picture inside the viewport, on each side. */
export const CANVAS_PADDING = 12;

export const clampZoom = (zoom: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));

/** One step from the zoom, kept to whole percent. */
export const steppedZoom = (zoom: number, step: number) => clampZoom(Math.round((zoom + step) * 100) / 100);

/** A wheel turn as pixels: lines count 16, pages the viewport's height. */
export function wheelPixels(event: Pick<WheelEvent, 'deltaY' | 'deltaMode'>, pageHeight: number): number {
  if (event.deltaMode === 1) return event.deltaY * 16;
  if (event.deltaMode === 2) return event.deltaY * pageHeight;
  return event.deltaY;
}

/** The zoom after a wheel turn of so many pixels (downward zooms out). */
export const wheelZoom = (zoom: number, pixels: number) => clampZoom(zoom * Math.exp(-0.002 * pixels));

/** The scale that fits the picture into the viewport less its padding, never enlarging it. */
export function fitRatio(viewWidth: number, viewHeight: number, imageWidth: number, imageHeight: number): number {
  const room = (length: number) => Math.max(1, length - 2 * CANVAS_PADDING);
  return Math.min(room(viewWidth) / imageWidth, room(viewHeight) / imageHeight, 1);
}
