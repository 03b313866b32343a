import { LoaderCircle } from 'lucide-react';

export function Spinner({ size = 14 }: { size?: number }) {
  return <LoaderCircle className="ui-spinner" size={size} aria-hidden="true" />;
}
