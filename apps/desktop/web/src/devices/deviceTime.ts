// The cloud views' times, in the user's own time zone.

/** Local date and time, such as "2026/03/02 17:05". */
export const formatDateTime = (ms: number): string =>
  new Date(ms).toLocaleString('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });

/** Local time of day, such as "17:05". */
export const formatTimeOfDay = (ms: number): string =>
  new Date(ms).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

/** A roster time as the service wrote it (RFC 3339); a text that is no time is shown as it came. */
export function formatServiceTime(text: string): string {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? text : formatDateTime(ms);
}
