import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import type { ClipboardItem, OcrText } from '../records';

export const NO_TEXT_FOUND = '未识别到文字，可尝试切换识别语言或使用更清晰的图片';

// Recognitions in flight, page-wide, by item, language and force: the card and the detail of one
// image send one request between them. An entry leaves when its request settles.
const inFlight = new Map<string, Promise<OcrText>>();

function recognition(id: string, force: boolean): Promise<OcrText> {
  // The native side picks the language; the page offers no choice.
  const language = null;
  const key = JSON.stringify([id, language, force]);
  let pending = inFlight.get(key);
  if (!pending) {
    pending = invoke<OcrText>('recognize_image', { id, language, force });
    inFlight.set(key, pending);
    const leave = () => inFlight.delete(key);
    pending.then(leave, leave);
  }
  return pending;
}

export interface ImageOcrState {
  result: OcrText | null;
  text: string;
  busy: boolean;
  error: string | null;
  copying: boolean;
  recognize(force?: boolean): Promise<OcrText>;
  copy(): Promise<void>;
}

/**
 * The text recognised in one image item: asked for when the view mounts (a failure is only
 * noted), and copied on request: the text this view already has, else a new recognition (forced
 * unless one of this view succeeded). A blank text never reaches the clipboard.
 */
export function useImageOcr(item: ClipboardItem, notify: (text: string) => void): ImageOcrState {
  const [result, setResult] = useState<OcrText | null>(item.ocr ?? null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  const requests = useRef(0);
  const mounted = useRef(true);
  const recognisedHere = useRef(false);
  const copyGuard = useRef(false);
  const latest = useRef({ result, busy });
  latest.current = { result, busy };

  const recognize = async (force = false): Promise<OcrText> => {
    const mine = ++requests.current;
    const current = () => mounted.current && mine === requests.current;
    setBusy(true);
    setError(null);
    try {
      const answer = await recognition(item.id, force);
      if (current()) {
        setResult(answer);
        recognisedHere.current = true;
      }
      return answer;
    } catch (reason) {
      if (current()) setError(errorText(reason));
      throw reason;
    } finally {
      if (current()) setBusy(false);
    }
  };

  useEffect(() => {
    mounted.current = true;
    recognize(false).catch(() => {});
    return () => {
      mounted.current = false;
    };
  }, [item.id]);

  const copy = async () => {
    if (copyGuard.current) return;
    copyGuard.current = true;
    setCopying(true);
    try {
      const { result: known, busy: running } = latest.current;
      const text =
        known !== null && !running && recognisedHere.current
          ? known.text
          : (await recognize(!recognisedHere.current)).text;
      if (typeof text !== 'string' || text.trim() === '') throw new Error(NO_TEXT_FOUND);
      await invoke('copy_ocr_text', { id: item.id, text });
      notify('已复制文字');
    } catch (reason) {
      if (mounted.current) notify(errorText(reason));
    } finally {
      copyGuard.current = false;
      if (mounted.current) setCopying(false);
    }
  };

  return { result, text: result?.text ?? '', busy, error, copying, recognize, copy };
}
