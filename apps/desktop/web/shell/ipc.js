// The page's end of the command channel. The desktop shell injects this script at document start,
// in the main frame only, before any script of the page runs; the page's bundle finds it as
// `__QUORVEL_IPC__` (with the marker `__QUORVEL_SHELL__`). apps/desktop/web/README.md describes
// the wire. The object is frozen and the globals are read-only, so later scripts cannot swap the
// channel or read what it was sent.
(() => {
  'use strict';
  const handlers = globalThis.webkit && globalThis.webkit.messageHandlers;
  const channel = handlers && handlers.quorvel;
  if (!channel || typeof channel.postMessage !== 'function') return;
  const post = channel.postMessage.bind(channel);
  const decodeBase64 = globalThis.atob.bind(globalThis);
  // A binary answer arrives as base64 text (the channel carries strings intact); the page gets it
  // back as an ArrayBuffer.
  const bufferOf = (text) => {
    const binary = decodeBase64(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  };
  const textOf = (reason) =>
    reason !== null && typeof reason === 'object' && typeof reason.message === 'string'
      ? reason.message
      : String(reason);

  // Event handlers by id; the shell delivers each event to the id given when it was listened to.
  const callbacks = new Map();
  let nextCallback = 1;

  const ipc = Object.freeze({
    // Resolves with the command's JSON answer (an ArrayBuffer for a binary answer) and rejects
    // with the failure's text.
    invoke(command, args) {
      let message;
      try {
        message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(textOf(error));
      }
      return Promise.resolve()
        .then(() => post(message))
        .then(
          (reply) => {
            if (reply instanceof ArrayBuffer) return reply;
            let envelope;
            try {
              envelope = JSON.parse(reply);
            } catch {
              throw 'invalid reply from the shell';
            }
            if (envelope !== null && typeof envelope === 'object') {
              if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
              if (typeof envelope.bytes === 'string') {
                try {
                  return bufferOf(envelope.bytes);
                } catch {
                  throw 'invalid reply from the shell';
                }
              }
              if (typeof envelope.error === 'string') throw envelope.error;
            }
            throw 'invalid reply from the shell';
          },
          (reason) => {
            throw textOf(reason);
          },
        );
    },
    register(handler) {
      const id = nextCallback++;
      callbacks.set(id, handler);
      return id;
    },
    unregister(id) {
      callbacks.delete(id);
    },
    // Called by the shell with one event {event, id, payload}; an unknown id is an event whose
    // handler was already removed, and is dropped.
    deliver(id, event) {
      const handler = callbacks.get(id);
      if (handler) handler(event);
    },
  });

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(globalThis, '__QUORVEL_IPC__', { ...fixed, value: ipc });
  Object.defineProperty(globalThis, '__QUORVEL_SHELL__', { ...fixed, value: true });
})();
