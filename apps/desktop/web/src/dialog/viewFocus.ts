/** What a view's focus can go to: enabled controls and elements in the tab order by an index of 0. */
const CONTROLS =
  'input:not(:disabled), textarea:not(:disabled), select:not(:disabled), button:not(:disabled), [tabindex="0"]';

const canTakeFocus = (element: HTMLElement) =>
  element.getClientRects().length > 0 && element.closest('[inert]') === null;

/** The first control of `root` that the user could reach, in document order, or null. */
export function firstControlIn(root: ParentNode): HTMLElement | null {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].find(canTakeFocus) ?? null;
}
