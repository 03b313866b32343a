// A piece of the app loaded on first use: drawn as nothing (or a stand-in) until its script has arrived, and fetched
// ahead of that by `prefetchLazyParts` once the first screen has its notes.
import { Component, Suspense, use, type ComponentType, type ReactNode } from 'react';
import { Button } from './controls';

type Loader<P> = () => Promise<ComponentType<P>>;

const loaders: (() => Promise<void>)[] = [];

/** A part whose script did not arrive says so where it would be, and can be asked for again. */
class PartBoundary extends Component<{ children: ReactNode; onRetry: () => void }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="lazy-part-failed" role="alert">
        This part of Tovrin couldn't load.{' '}
        <Button
          variant="ghost"
          onClick={() => {
            this.props.onRetry();
            this.setState({ failed: false });
          }}
        >
          Try again
        </Button>
      </div>
    );
  }
}

/**
 * A component loaded on first use, drawn as nothing (or as `Waiting`, given the same props) until its script has
 * arrived. Once the script is in, the part draws at once, in the same render that asks for it (a key that opens a page
 * can focus what it drew).
 */
export function lazyPart<P extends object>(
  load: Loader<P>,
  Waiting?: ComponentType<P>,
): ComponentType<P> & { preload: () => Promise<void> } {
  let loaded: ComponentType<P> | null = null;
  // The load in progress or done; a failed one stays until the person asks again, so that a render does not ask anew.
  let started: Promise<ComponentType<P>> | null = null;
  let failed = false;
  const fetchOnce = () => {
    if (!started) {
      failed = false;
      started = load().then((component) => (loaded = component));
      started.catch(() => {
        failed = true;
      });
    }
    return started;
  };
  const retry = () => {
    if (failed) started = null;
  };
  const preload = () => fetchOnce().then(
    () => undefined,
    () => undefined,
  );
  loaders.push(preload);
  function Loaded(props: P) {
    const Part = loaded ?? use(fetchOnce());
    return <Part {...props} />;
  }
  function LazyPart(props: P) {
    return (
      <PartBoundary onRetry={retry}>
        <Suspense fallback={Waiting ? <Waiting {...props} /> : null}>
          <Loaded {...props} />
        </Suspense>
      </PartBoundary>
    );
  }
  return Object.assign(LazyPart, { preload });
}

/** Fetches every part's script, one after the other, without drawing any (a failure shows when the part is drawn). */
export async function prefetchLazyParts(): Promise<void> {
  for (const load of loaders) await load();
}
