import { useEffect, useState } from 'preact/hooks';

export const TOAST_MS = 2400;

export interface ToastState {
  message: string;
  /** Counts every notice, so the same text twice restarts the timer. */
  counter: number;
}

/** The panel's toast: `notify` shows a text, which clears itself 2,400 ms after its last change. */
export function useToast() {
  const [toast, setToast] = useState<ToastState>({ message: '', counter: 0 });
  const notify = (text: string) => setToast((last) => ({ message: text, counter: last.counter + 1 }));

  useEffect(() => {
    if (toast.message === '') return;
    const timer = setTimeout(() => setToast((last) => ({ ...last, message: '' })), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast.message, toast.counter]);

  return { toast, notify };
}
