// A clipboard copy that clears itself: a copied recovery code must not stay on the clipboard.

interface Held {
  text: string;
  expires: number;
}

let held: Held | null = null;
let listening = false;

async function clearIfStale(now = Date.now()): Promise<void> {
  const h = held;
  if (!h || now < h.expires) return;
  try {
    const clip = navigator.clipboard;
    let mayRead = false;
    try {
      const status = await navigator.permissions?.query({ name: 'clipboard-read' as PermissionName });
      mayRead = status?.state === 'granted';
    } catch {
      mayRead = false;
    }
    if (mayRead && (await clip.readText()) !== h.text) {
      // Something else was copied since: leave it.
    } else {
      await clip.writeText('');
    }
  } catch {
    // Clearing is best effort.
  } finally {
    if (held === h) held = null;
  }
}

/** Writes the text to the clipboard and clears it after `ms` (+50 ms), and on focus after that. */
export async function copyThenClear(text: string, ms = 60_000): Promise<void> {
  await navigator.clipboard.writeText(text);
  held = { text, expires: Date.now() + ms };
  setTimeout(() => void clearIfStale(), ms + 50);
  if (!listening && typeof window !== 'undefined') {
    listening = true;
    window.addEventListener('focus', () => void clearIfStale());
  }
}
