// Loading, error and empty states around a block of content.
import type { ReactNode } from 'react';
import { Button } from '../ui/controls';
import { failureText } from './AsyncButton';
import { Spinner } from './Spinner';

export interface FeedbackProps {
  /** True, or the loading text. */
  loading?: boolean | string;
  error?: unknown;
  empty?: { title: ReactNode; detail?: ReactNode } | null | false;
  retry?: () => void;
  children?: ReactNode;
}

export function Feedback({ loading, error, empty, retry, children }: FeedbackProps) {
  if (error !== undefined && error !== null && error !== false) {
    return (
      <div className="ui-feedback error" role="alert">
        <p>{failureText(error)}</p>
        {retry ? <Button onClick={retry}>Try again</Button> : null}
      </div>
    );
  }
  if (loading) {
    return (
      <div className="ui-feedback muted" role="status">
        <Spinner />
        <span>{typeof loading === 'string' ? loading : 'Loading…'}</span>
      </div>
    );
  }
  if (empty) {
    return (
      <div className="ui-feedback empty">
        <p className="ui-feedback-title">{empty.title}</p>
        {empty.detail != null ? <p className="ui-feedback-detail">{empty.detail}</p> : null}
        {children}
      </div>
    );
  }
  return <>{children}</>;
}
