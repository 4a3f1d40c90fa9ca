// A stand-in of the desktop shell's side of the command channel, installed into the page before
// shell/ipc.js, as the shell's own message handler would be. It records every call, answers from a
// table (values, binary answers in the shell's base64 envelope, failures, each after an optional delay on the page's clock; an
// entry's `cases` answer calls whose arguments hold the case's `match`, the first that fits),
// admits the same shell commands as the program and emits events to the registered handlers. Like
// the native side, it refuses a "query_history" whose group filter names no group of the current
// "list_groups" answer. An entry `{bound: true}` is answered by the test itself, in Node, through the
// page's binding `__standInBound(command, args)` (see showPanel's `bound`), which resolves with
// {value} or {error}: the cloud's pairing service and the phone play their part there.

/** Runs inside the page (serialised by Playwright); `answers` maps a command to its answer. */
export function installStandIn(answers) {
  const granted = new Set([
    'plugin:event|emit',
    'plugin:event|emit_to',
    'plugin:event|listen',
    'plugin:event|unlisten',
    'plugin:window|minimize',
    'plugin:window|start_dragging',
  ]);
  const table = new Map(Object.entries(answers));
  const calls = [];
  const listeners = new Map();
  let nextEventId = 1;
  const reply = (envelope) => JSON.stringify(envelope);
  const wait = (ms) => (ms ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve());
  const fits = (value, pattern) =>
    pattern === null || typeof pattern !== 'object'
      ? Object.is(value, pattern)
      : value !== null &&
        typeof value === 'object' &&
        Object.entries(pattern).every(([key, part]) => fits(value[key], part));
  const unknownGroup = (filter) =>
    typeof filter === 'string' &&
    filter.startsWith('group-') &&
    !(table.get('list_groups')?.value ?? []).some((group) => group.id === filter);
  const answerFor = (command, args) => {
    const entry = table.get(command);
    return entry?.cases?.find((candidate) => fits(args, candidate.match)) ?? entry;
  };

  async function receive(message) {
    const { command, args } = JSON.parse(message);
    calls.push({ command, args, text: JSON.stringify(args) });
    const answer = answerFor(command, args);
    await wait(answer?.delayMs);
    if (command === 'query_history' && unknownGroup(args?.query?.filter)) return reply({ error: '查询失败，请重试' });
    if (answer && 'error' in answer) return reply({ error: answer.error });
    if (command.startsWith('plugin:')) {
      if (!granted.has(command)) return reply({ error: `${command} not allowed` });
      if (command === 'plugin:event|listen') {
        const id = nextEventId++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return reply({ ok: id });
      }
      if (command === 'plugin:event|unlisten') listeners.delete(args.eventId);
      return reply({ ok: null });
    }
    if (!answer) return reply({ error: `command ${command} not found` });
    if (answer.bound) {
      const outcome = await window.__standInBound(command, args);
      return reply('error' in outcome ? { error: outcome.error } : { ok: outcome.value ?? null });
    }
    // As the shell sends a binary answer: base64 text in its envelope.
    if ('bytes' in answer) {
      let binary = '';
      for (let at = 0; at < answer.bytes.length; at += 8192) {
        binary += String.fromCharCode(...answer.bytes.slice(at, at + 8192));
      }
      return reply({ bytes: btoa(binary) });
    }
    // A reply text as it stands, for replies the shell should never send.
    if ('raw' in answer) return answer.raw;
    return reply({ ok: answer.value });
  }

  Object.defineProperty(window, 'webkit', {
    value: { messageHandlers: { quorvel: { postMessage: (message) => receive(message) } } },
  });
  window.__standIn = {
    calls,
    answer(command, answer) {
      table.set(command, answer);
    },
    listeners: () => [...listeners.entries()].map(([id, listener]) => ({ id, ...listener })),
    emit(event, payload = null) {
      for (const [id, listener] of listeners) {
        if (listener.event === event) window.__QUORVEL_IPC__.deliver(listener.handler, { event, id, payload });
      }
    },
  };
}

/** Answers of a working program with an empty history. */
export function healthyAnswers() {
  return {
    query_history: { value: { items: [], nextCursor: null, total: 0 } },
    list_devices: { value: [] },
    list_groups: { value: [] },
    get_runtime_status: {
      value: {
        paused: false,
        device: '这台电脑',
        platform: 'Linux',
        captureState: 'recording',
        lastError: null,
        shortcut: 'Ctrl+Shift+V',
        storageProtection: '系统密钥环',
      },
    },
    get_settings: {
      value: { autoReceiveClipboard: false, paused: false, excludedApps: [], shortcut: 'Ctrl+Shift+V', retentionDays: 30 },
    },
    get_autostart: { value: false },
    get_shortcut_options: { value: ['Ctrl+Shift+V', 'Ctrl+Alt+V', 'Alt+Shift+V', 'Ctrl+Shift+Space'] },
    get_panel_pinned: { value: false },
    set_panel_pointer_inside: { value: null },
  };
}
