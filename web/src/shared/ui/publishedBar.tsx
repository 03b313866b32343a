// The bar a page publishes for the page bar (its title, back and actions): the page below the frame writes it, the
// frame's page bar reads it.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

export interface BarBack {
  label: string;
  onClick: () => void;
}

/** What a settings page publishes for the bar. */
export interface PublishedBar {
  title?: ReactNode;
  back?: BarBack | null;
  actions?: ReactNode;
}

interface PublishedBarStore {
  bar: PublishedBar | null;
  publish: (bar: PublishedBar | null) => void;
}

const PublishedBarContext = createContext<PublishedBarStore>({ bar: null, publish: () => {} });

/** Holds the bar a page publishes; wrap the bar and the content in it. */
export function PublishedBarProvider({ children }: { children: ReactNode }) {
  const [bar, publish] = useState<PublishedBar | null>(null);
  return <PublishedBarContext.Provider value={{ bar, publish }}>{children}</PublishedBarContext.Provider>;
}

/** Publishes the page's bar while the calling page is shown. */
export function usePublishBar(bar: PublishedBar | null): void {
  const { publish } = useContext(PublishedBarContext);
  useEffect(() => {
    publish(bar);
    return () => publish(null);
  }, [bar, publish]);
}

export function usePublishedBar(): PublishedBar | null {
  return useContext(PublishedBarContext).bar;
}
