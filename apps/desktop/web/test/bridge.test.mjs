// The bridge's rules, checked directly: the bridge bundled on its own and run in a blank page, with
// the shell's channel and the stand-in installed or not.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { build } from 'esbuild';
import { launchBrowser, openPage, settle } from './harness/browser.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const PROBE_URL = 'http://probe.invalid/';
let browser;
let probeSource;

before(async () => {
  const bundle = await build({
    entryPoints: [new URL('./probe/bridge-probe.tsx', import.meta.url).pathname],
    bundle: true,
    write: false,
    format: 'iife',
    globalName: 'probe',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    target: 'es2020',
    define: { __APP_VERSION__: '"0.0.0"' },
    // The brand mark is drawn by the page's build; the probe needs only its address.
    plugins: [
      {
        name: 'brand-icon-stub',
        setup(stub) {
          stub.onResolve({ filter: /^virtual:brand-icon$/ }, () => ({ path: 'brand-icon', namespace: 'stub' }));
          stub.onLoad({ filter: /.*/, namespace: 'stub' }, () => ({ contents: 'export default "/brand-icon.png";' }));
        },
      },
    ],
    logLevel: 'silent',
  });
  probeSource = `${bundle.outputFiles[0].text}\nwindow.probe = probe;`;
  browser = await launchBrowser();
});
after(() => browser?.close());

async function probePage(answers) {
  const opened = await openPage(browser, { answers });
  await opened.page.route(PROBE_URL, (route) =>
    route.fulfill({ contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>probe</title>' }),
  );
  await opened.page.goto(PROBE_URL);
  await opened.page.evaluate(probeSource);
  // Runs one probe function while the page's clock moves, so delayed answers arrive.
  const run = async (name, ...args) => {
    const result = opened.page.evaluate(([fn, list]) => window.probe[fn](...list), [name, args]).then(
      (value) => ({ value }),
      (error) => ({ error }),
    );
    await settle(opened.page, 400);
    const { value, error } = await result;
    if (error) throw error;
    return value;
  };
  const calls = () => opened.page.evaluate(() => window.__standIn.calls);
  return { ...opened, run, calls };
}

describe('outside the shell', () => {
  test('commands reject with the start-the-app text and subscriptions stay silent', async () => {
    const { context, run } = await probePage();
    assert.equal(await run('shellFlag'), false);
    assert.deepEqual(await run('outsideTheShell'), {
      query: { rejected: { error: '请启动桌面应用以使用系统剪贴板。' }, type: 'Error' },
      unsubscribeType: 'function',
      unsubscribeResult: null,
      handlerCalls: 0,
    });
    await context.close();
  });
});

describe('inside the shell', () => {
  test('commands go out with their argument object and answers come back unchanged', async () => {
    const answers = {
      ...healthyAnswers(),
      get_item: { value: { id: 'a' }, delayMs: 150 },
      delete_item: { error: '删除失败，请重试' },
      get_image: { bytes: [0x89, 0x50, 0x4e, 0x47] },
    };
    const { context, run, calls } = await probePage(answers);
    assert.equal(await run('shellFlag'), true);
    const outcomes = await run('commands');
    assert.deepEqual(outcomes, {
      noArguments: { resolved: answers.get_settings.value },
      withArguments: { resolved: { id: 'a' } },
      failure: { rejected: '删除失败，请重试', type: 'string' },
      binary: { resolved: { bytes: [0x89, 0x50, 0x4e, 0x47] } },
      refused: { rejected: 'plugin:window|close not allowed', type: 'string' },
      minimize: { resolved: null },
      drag: { resolved: null },
    });
    const sent = (await calls()).map(({ command, text }) => [command, text]);
    assert.deepEqual(sent, [
      ['get_settings', '{}'],
      ['get_item', '{"id":"a"}'],
      ['delete_item', '{"id":"b"}'],
      ['get_image', '{"id":"c","thumbnail":true}'],
      ['plugin:window|close', '{"label":"main"}'],
      ['plugin:window|minimize', '{"label":"main"}'],
      ['plugin:window|start_dragging', '{"label":"main"}'],
    ]);
    await context.close();
  });

  test('a binary answer travels as base64 and arrives as an ArrayBuffer; a malformed reply is refused', async () => {
    const bytes = Array.from({ length: 70_000 }, (_, i) => (i * 7) % 256);
    const cases = [
      // [the stand-in's answer, what the page gets]
      [{ bytes }, { resolved: { buffer: true, length: bytes.length, same: true } }],
      [{ bytes: [] }, { resolved: { buffer: true, length: 0, same: true } }],
      [{ raw: '{"bytes":"not base64!"}' }, { rejected: 'invalid reply from the shell' }],
      [{ raw: '{"bytes":7}' }, { rejected: 'invalid reply from the shell' }],
      [{ raw: 'not json' }, { rejected: 'invalid reply from the shell' }],
    ];
    for (const [reply, expected] of cases) {
      const { context, page } = await probePage({ ...healthyAnswers(), get_image: reply });
      const outcome = await page.evaluate(
        (want) =>
          window.__QUORVEL_IPC__.invoke('get_image', { id: 'c', thumbnail: true }).then(
            (value) => ({
              resolved: {
                buffer: value instanceof ArrayBuffer,
                length: value.byteLength,
                same: new Uint8Array(value).every((byte, i) => byte === want[i]),
              },
            }),
            (reason) => ({ rejected: reason }),
          ),
        reply.bytes ?? [],
      );
      assert.deepEqual(outcome, expected, JSON.stringify(reply).slice(0, 60));
      await context.close();
    }
  });

  test('events reach their handlers until unsubscribed, and the shell is told in that order', async () => {
    const answers = { ...healthyAnswers(), 'plugin:event|unlisten': { delayMs: 200 } };
    const { context, run, calls } = await probePage(answers);
    const { whole, payloads } = await run('events');
    assert.deepEqual(whole, [{ event: 'history_changed', id: 1, payload: null }]);
    assert.deepEqual(payloads, [{ id: 'x', title: '识别' }]);
    const sent = (await calls()).map(({ command, args }) => [command, args]);
    assert.deepEqual(sent, [
      ['plugin:event|listen', { event: 'history_changed', target: { kind: 'Any' }, handler: 1 }],
      ['plugin:event|listen', { event: 'ocr_changed', target: { kind: 'Any' }, handler: 2 }],
      ['plugin:event|unlisten', { event: 'history_changed', eventId: 1 }],
      ['plugin:event|unlisten', { event: 'ocr_changed', eventId: 2 }],
    ]);
    await context.close();
  });

  test('a refused subscription rejects with the shell text', async () => {
    const answers = { ...healthyAnswers(), 'plugin:event|listen': { error: 'plugin:event|listen not allowed' } };
    const { context, run } = await probePage(answers);
    assert.deepEqual(await run('failedListen'), { rejected: 'plugin:event|listen not allowed', type: 'string' });
    await context.close();
  });

  test('the injected channel cannot be replaced', async () => {
    const { context, run } = await probePage(healthyAnswers());
    assert.deepEqual(await run('channelIsFixed'), { same: true, frozen: true, marker: true });
    await context.close();
  });
});

describe('HistoryPanel', () => {
  test('unmounting ends every subscription, also those whose registration answers later', async () => {
    const answers = { ...healthyAnswers(), 'plugin:event|listen': { delayMs: 300 } };
    const { context, page, calls } = await probePage(answers);
    await page.evaluate(() => window.probe.mountPanel());
    await settle(page, 120);
    const listens = (await calls()).filter((c) => c.command === 'plugin:event|listen');
    assert.equal(listens.length, 9);
    assert.deepEqual(await page.evaluate(() => window.__standIn.listeners().length), 0, 'no answer yet');
    await page.evaluate(() => window.probe.unmountPanel());
    await settle(page, 400);
    const unlistens = (await calls()).filter((c) => c.command === 'plugin:event|unlisten');
    assert.deepEqual(unlistens.map((c) => c.args.event).sort(), listens.map((c) => c.args.event).sort());
    assert.deepEqual(await page.evaluate(() => window.__standIn.listeners()), []);
    await context.close();
  });
});

describe('Icon', () => {
  test('aliases, the fallback and the common drawing attributes', async () => {
    const { context, run } = await probePage();
    const table = await run('iconTable');
    assert.equal(Object.keys(table).length, 22);
    const rendered = await run('icons', [
      { name: 'settings' },
      { name: 'trash' },
      { name: 'text' },
      { name: 'no-such-icon' },
      { name: 'star', filled: true },
      { name: 'pin' },
    ]);
    const expected = { settings: 'settings-2', trash: 'trash-2', text: 'file-text', 'no-such-icon': 'file-text' };
    for (const icon of rendered) {
      assert.deepEqual(icon.shapes, table[expected[icon.name] ?? icon.name], icon.name);
      assert.deepEqual(
        icon.attributes,
        {
          'aria-hidden': 'true',
          width: '20',
          height: '20',
          viewBox: '0 0 24 24',
          fill: icon.name === 'star' ? 'currentColor' : 'none',
          stroke: 'currentColor',
          'stroke-width': '1.6',
          'stroke-linecap': 'round',
          'stroke-linejoin': 'round',
        },
        icon.name,
      );
    }
    await context.close();
  });
});
