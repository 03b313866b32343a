// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { lazyPart } from './lazyPart';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Rendered inside an awaited act, so that a part that suspends is drawn again when its script arrives.
const roots: Root[] = [];
async function render(node: ReactNode): Promise<{ container: HTMLElement }> {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  roots.push(root);
  await act(async () => root.render(node));
  return { container };
}

afterEach(() => {
  for (const root of roots.splice(0)) act(() => root.unmount());
  document.body.innerHTML = '';
});

function Page({ name }: { name: string }) {
  return <p className="page">{name}</p>;
}

/** A loader whose script arrives (or fails) when the test says so. */
function controlled() {
  const calls: { resolve: (c: typeof Page) => void; reject: (e: Error) => void }[] = [];
  const load = vi.fn(() => new Promise<typeof Page>((resolve, reject) => calls.push({ resolve, reject })));
  return { load, calls };
}

const flush = () => act(async () => {});
const text = (r: { container: HTMLElement }) => r.container.textContent;

describe('a part loaded on first use', () => {
  it('once fetched ahead, draws in the very render that first asks for it', async () => {
    const Part = lazyPart(() => Promise.resolve(Page));
    await Part.preload();
    // What opens a page with a key can then focus the page's field right after that render.
    let seen: string | null | undefined;
    await render(
      <>
        <Part name="Search" />
        <Probe onCommit={(el) => (seen = el.parentElement?.textContent)} />
      </>,
    );
    expect(seen).toBe('Search');
  });

  it('draws nothing while its script is on its way, then the part with its props; a second use draws at once', async () => {
    const { load, calls } = controlled();
    const Part = lazyPart(load);
    const first = await render(<Part name="Settings" />);
    expect(text(first)).toBe('');
    await act(async () => calls[0].resolve(Page));
    expect(text(first)).toBe('Settings');
    // Drawn in the very render that asks for it: what opens a page can focus its field right after.
    let seen: string | null | undefined;
    const second = await render(
      <>
        <Part name="History" />
        <Probe onCommit={(el) => (seen = el.parentElement?.textContent)} />
      </>,
    );
    expect(seen).toBe('History');
    expect(text(second)).toBe('History');
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('says so when its script fails, asks again only when the person does, then draws', async () => {
    const { load, calls } = controlled();
    const Part = lazyPart(load);
    const shown = await render(<Part name="Plugins" />);
    await act(async () => calls[0].reject(new Error('load failed')));
    await flush();
    expect(shown.container.querySelector('[role="alert"]')?.textContent).toContain("This part of Tovrin couldn't load.");
    expect(load).toHaveBeenCalledTimes(1);
    const again = [...shown.container.querySelectorAll('button')].find((b) => b.textContent === 'Try again')!;
    await act(async () => again.click());
    expect(load).toHaveBeenCalledTimes(2);
    await act(async () => calls[1].resolve(Page));
    expect(text(shown)).toBe('Plugins');
  });
});

/** Reports, while its render is committed, the element it drew (its siblings drawn in the same commit beside it). */
function Probe({ onCommit }: { onCommit: (el: HTMLElement) => void }) {
  return <span ref={(el) => void (el && onCommit(el))} />;
}
