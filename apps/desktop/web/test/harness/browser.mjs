// Debian's Chromium headless shell, driven by playwright-core, with the page's clock under the
// test's control and the shell's channel (or none) installed before any page script. The shell is
// Chromium's engine without the desktop browser around it: the same pages and pictures, and a new
// page starts in about a third of the time and processor time, which most of the harness's time is.
import { mkdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installStandIn } from './stand-in.mjs';

const bridgeScript = readFileSync(fileURLToPath(new URL('../../shell/ipc.js', import.meta.url)), 'utf8');

const INSTALLED_AT = new Date('2026-03-02T08:59:00Z');
/** The page's time when a test starts: the clock is installed a minute earlier and paused here. */
export const START_TIME = new Date('2026-03-02T09:00:00Z');

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QUORVEL_CHROMIUM ?? '/usr/bin/chromium-headless-shell',
    headless: true,
    // Playwright gives every launch a fresh profile folder of its own.
    chromiumSandbox: false,
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/**
 * A fresh page of the panel's size. With `answers` the stand-in and the shell's bridge script are
 * installed, as the shell would; without, the page sees a plain browser. The clock is paused: no
 * timer of the page fires until the test runs the clock. `clockAt` moves the page's time elsewhere
 * (a test against a real service needs the service's time).
 */
export async function openPage(browser, { answers, scale = 1, clockAt = START_TIME } = {}) {
  const context = await browser.newContext({
    viewport: { width: 420, height: 460 },
    deviceScaleFactor: scale,
    locale: 'zh-CN',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // Time flows between install and pause, so the pause lies well ahead of the installed time.
  await page.clock.install({ time: new Date(clockAt.getTime() - (START_TIME - INSTALLED_AT)) });
  await page.clock.pauseAt(clockAt);
  if (answers) {
    await page.addInitScript(installStandIn, answers);
    await page.addInitScript({ content: bridgeScript });
  }
  return { context, page, errors };
}

/**
 * Runs the page's clock in steps of 40 ms for `ms` (at least one step), so that answers, renders
 * and effects (which wait for an animation frame) all come through.
 */
export async function settle(page, ms = 200) {
  for (let elapsed = 0; elapsed < ms; elapsed += 40) await page.clock.runFor(40);
}

export function screenshotDir() {
  const dir =
    process.env.QUORVEL_SCREENSHOT_DIR ?? fileURLToPath(new URL('../../../../../build/web-harness', import.meta.url));
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * Runs the page's clock in 40 ms steps until `check` (an async function) gives a truthy value,
 * which it returns; fails with `what` after `limitMs` of real time. For outcomes that also wait on
 * real work (WebCrypto, answers from Node), which a loaded machine makes slow.
 */
export async function settleUntil(page, check, what, { limitMs = 30_000 } = {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting: ${what}`);
    await page.clock.runFor(40);
  }
}
