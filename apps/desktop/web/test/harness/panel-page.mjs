// The built panel opened inside the stand-in of the shell, on the browser and server a test file
// shares, and the records a scripted history is made of.
import { after, before } from 'node:test';
import { launchBrowser, openPage, settle, START_TIME } from './browser.mjs';
import { startServer } from './server.mjs';

/**
 * Opens the page at `origin` with the stand-in answering `answers`, and lets it settle. Options:
 * `scale` (the device pixel ratio), `query` (the page URL's query, such as "?motion=reduce"),
 * `block` (paths whose requests fail, as a missing file would) and `media` (emulated media
 * features such as reduced motion, set before the page loads) and `bound` (an async function of
 * command and arguments that answers the stand-in's `{bound: true}` entries with {value} or {error}).
 */
export async function showPanel(browser, origin, answers, { query = '', block = [], media, bound, ...options } = {}) {
  const opened = await openPage(browser, { answers, ...options });
  if (bound) {
    await opened.page.exposeFunction('__standInBound', async (command, args) => {
      try {
        return await bound(command, args);
      } catch (reason) {
        return { error: `stand-in: ${reason?.message ?? reason}` };
      }
    });
  }
  if (media) await opened.page.emulateMedia(media);
  for (const path of block) await opened.page.route(`${origin}${path}`, (route) => route.abort());
  const response = await opened.page.goto(`${origin}/${query}`);
  await settle(opened.page, 400);
  const page = opened.page;
  const calls = (command) =>
    page.evaluate((name) => window.__standIn.calls.filter((call) => name === undefined || call.command === name), command);
  const answer = (command, value) => page.evaluate(([name, entry]) => window.__standIn.answer(name, entry), [command, value]);
  const emit = (event, payload = null) => page.evaluate(([name, data]) => window.__standIn.emit(name, data), [event, payload]);
  return { ...opened, response, calls, answer, emit };
}

/**
 * One browser and one loopback server for the tests of a file, started before the first and ended
 * after the last; returns `showPanel` on them.
 */
export function panelHarness() {
  let browser;
  let server;
  before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (answers, options) => showPanel(browser, server.origin, answers, options);
}

const MINUTE = 60_000;

/** A text item of this device, captured a minute before the test's start. */
export function item(id, text, extra = {}) {
  return {
    id,
    text,
    kind: 'text',
    source: 'Code',
    sourceId: 'code',
    device: '这台电脑',
    capturedAt: START_TIME.getTime() - MINUTE,
    createdAt: START_TIME.getTime() - MINUTE,
    favorite: false,
    fingerprint: id.padEnd(64, '0'),
    image: null,
    richFormats: null,
    ocr: null,
    ...extra,
  };
}

export const pageOf = (items, nextCursor = null, total = items.length) => ({ value: { items, nextCursor, total } });
