import { useEffect, useRef } from 'preact/hooks';

/**
 * True while the component is mounted; answers that arrive later are dropped by checking it. It is
 * declared before the component's other effects, so it is set again before they run on a remount.
 */
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
