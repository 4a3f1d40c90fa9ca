// Time from navigation to the first list drawn: the built page inside a stand-in of the shell that
// answers a first page of 60 items at once, in Debian's Chromium on the real clock. "Drawn" is the
// first animation frame after the first row is in the document. Run by hand after a web build:
//   node bench/web_first_list.mjs [DIST_DIR] [RUNS]
// It prints the median, the fastest and the slowest run; the machine's load counts.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../apps/desktop/web/test/harness/browser.mjs';
import { startServer } from '../apps/desktop/web/test/harness/server.mjs';
import { healthyAnswers, installStandIn } from '../apps/desktop/web/test/harness/stand-in.mjs';
import { buildEmbeddedTable } from '../apps/desktop/web/tools/embedded-table.mjs';

const web = new URL('../apps/desktop/web/', import.meta.url);
const distDir = process.argv[2] ?? fileURLToPath(new URL('../dist', web));
const runs = Number(process.argv[3] ?? 15);
const bridgeScript = readFileSync(fileURLToPath(new URL('shell/ipc.js', web)), 'utf8');

function firstPage() {
  const items = [];
  for (let i = 0; i < 60; i++) {
    items.push({
      id: `item-${i}`,
      text: `剪贴板记录 ${i}：会议纪要、链接和代码片段 https://example.com/${i}`,
      kind: i % 7 === 3 ? 'link' : 'text',
      source: 'Code',
      sourceId: 'code',
      device: i % 3 === 0 ? 'ThinkPad X1' : '这台电脑',
      capturedAt: Date.now() - i * 60_000,
      createdAt: Date.now() - i * 60_000,
      favorite: i % 5 === 0,
      fingerprint: String(i).padStart(64, '0'),
      image: null,
      richFormats: null,
      ocr: null,
    });
  }
  return { value: { items, nextCursor: [0, 'item-59'], total: 600 } };
}

// Runs in the page before its scripts: notes the frame after the first row appears.
function watchFirstRow() {
  new MutationObserver((_, observer) => {
    if (!document.querySelector('.row')) return;
    observer.disconnect();
    requestAnimationFrame(() => {
      window.__firstListDrawn = performance.now();
    });
  }).observe(document, { childList: true, subtree: true });
}

const browser = await launchBrowser();
const server = await startServer(buildEmbeddedTable(distDir));
const answers = { ...healthyAnswers(), query_history: firstPage() };
const times = [];
try {
  for (let run = 0; run < runs; run++) {
    const context = await browser.newContext({ viewport: { width: 420, height: 460 }, locale: 'zh-CN' });
    const page = await context.newPage();
    await page.addInitScript(installStandIn, answers);
    await page.addInitScript({ content: bridgeScript });
    await page.addInitScript(watchFirstRow);
    await page.goto(`${server.origin}/`);
    await page.waitForFunction(() => window.__firstListDrawn !== undefined, null, { timeout: 30_000 });
    times.push(await page.evaluate(() => window.__firstListDrawn));
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
times.sort((a, b) => a - b);
const ms = (value) => `${value.toFixed(1)} ms`;
console.log(
  `first list drawn, ${runs} runs: median ${ms(times[Math.floor(times.length / 2)])}, fastest ${ms(times[0])}, slowest ${ms(times.at(-1))}`,
);
