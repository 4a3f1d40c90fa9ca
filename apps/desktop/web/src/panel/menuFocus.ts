/**
 * Arrow keys move the focus among a menu's enabled items and wrap around; Home and End go to the
 * ends. Returns whether the key was one of these.
 */
export function moveFocusAmong(menu: HTMLElement, selector: string, key: string): boolean {
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(key)) return false;
  const items = [...menu.querySelectorAll<HTMLElement>(selector)].filter(
    (item) => !(item as HTMLButtonElement).disabled,
  );
  if (items.length === 0) return true;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next =
    key === 'Home'
      ? 0
      : key === 'End'
        ? items.length - 1
        : key === 'ArrowDown'
          ? (at + 1) % items.length
          : (at - 1 + items.length) % items.length;
  items[at === -1 && key === 'ArrowUp' ? items.length - 1 : next].focus();
  return true;
}
