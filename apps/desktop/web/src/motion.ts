// The motion scripts (/motion/v3-motion.js and its companions) are classic scripts that may be
// absent; the page reads their global once, when the bundle is evaluated, and works without it.

export interface ClipMotion {
  [operation: string]: unknown;
}

export const clipMotion: ClipMotion | undefined = (() => {
  const value = (globalThis as { clipMotion?: unknown }).clipMotion;
  return value !== null && typeof value === 'object' ? (value as ClipMotion) : undefined;
})();
