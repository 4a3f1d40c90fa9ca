/**
 * The excluded programs typed one per line (or separated by commas, ASCII or full-width): each
 * trimmed and lower-cased, empty ones dropped, each name once, in the order first typed.
 */
export function parseExcludedApps(text: string): string[] {
  const names = text
    .split(/[\n,，]/)
    .map((part) => part.trim().toLowerCase())
    .filter((part) => part !== '');
  return [...new Set(names)];
}

/** The stored list as the text area shows it. */
export const excludedAppsText = (apps: readonly string[]): string => apps.join('\n');
