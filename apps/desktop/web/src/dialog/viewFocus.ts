/** What the focus can go to in a view: enabled controls and elements in the tab order by an index of 0. */
const CONTROLS =
  'button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex="0"]';

const reachable = (element: HTMLElement) => element.getClientRects().length > 0 && element.closest('[inert]') === null;

/** The controls of `root` that the user can reach (displayed, not inert), in document order. */
export function controlsIn(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(reachable);
}

/** The first of them, or null. */
export const firstControlIn = (root: ParentNode): HTMLElement | null => controlsIn(root)[0] ?? null;
