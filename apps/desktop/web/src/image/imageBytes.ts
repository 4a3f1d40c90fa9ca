/**
 * "get_image" answers with the PNG bytes as a binary buffer; a bridge that speaks only JSON sends
 * them as an array of byte values. Anything else is no picture.
 */
export function pngBytesOf(answer: unknown): ArrayBuffer | null {
  if (answer instanceof ArrayBuffer) return answer;
  if (ArrayBuffer.isView(answer)) {
    const view = answer as ArrayBufferView;
    return new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice().buffer;
  }
  if (Array.isArray(answer) && answer.every((byte) => Number.isInteger(byte) && byte >= 0 && byte <= 255)) {
    return new Uint8Array(answer as number[]).buffer;
  }
  return null;
}
