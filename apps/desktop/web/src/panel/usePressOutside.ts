import { useLayoutEffect } from 'preact/hooks';

/**
 * While `active`, a pointer press whose target `inside` does not claim calls `outside`. Seen in the
 * capture phase, so a press that a child stops still counts.
 */
export function usePressOutside(active: boolean, inside: (target: Element) => boolean, outside: () => void) {
  useLayoutEffect(() => {
    if (!active) return;
    const pressed = (event: PointerEvent) => {
      if (!inside(event.target as Element)) outside();
    };
    document.addEventListener('pointerdown', pressed, true);
    return () => document.removeEventListener('pointerdown', pressed, true);
  }, [active]);
}
