// The provider key field: a password field that sends the trimmed key with Enter or its button, then clears.
import { useId, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { errorText } from '../shared/settings/places';
import { Button } from '../shared/ui/controls';
import { keyPlaceholder, type AiKeys, type Provider } from './aiLogic';

export interface KeyFormProps {
  provider: Provider;
  placeholder?: string;
  action?: string;
  label?: string;
  onSaved: (keys: AiKeys) => void;
}

export function KeyForm({ provider, placeholder, action = 'Save', label, onSaved }: KeyFormProps) {
  const id = useId();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const blank = text.trim() === '';
  const save = async () => {
    if (blank || busy) return;
    setBusy(true);
    setError(null);
    try {
      const keys = (await endpoints.putAiKeys({ name: provider, key: text.trim() })) as AiKeys;
      setText('');
      onSaved(keys);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="st-row st-field-row ai-key-form" data-ui-row="">
      <span className="st-text">
        <label className="st-lab" htmlFor={id}>
          {label ?? keyPlaceholder(provider)}
        </label>
        {error ? (
          <span className="st-meta st-error" role="alert">
            {error}
          </span>
        ) : null}
      </span>
      <span className="st-right">
        <input
          id={id}
          className="st-input st-mono"
          type="password"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          value={text}
          placeholder={placeholder ?? keyPlaceholder(provider)}
          disabled={busy}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void save();
            }
          }}
        />
        <Button variant="primary" disabled={blank || busy} onClick={() => void save()}>
          {busy ? 'Checking…' : action}
        </Button>
      </span>
    </div>
  );
}
