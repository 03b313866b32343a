// Shared places: notes that several plugins read and write, so that one can hand work to another.
import { useState } from 'react';
import { getSharedPlaces, postSharedPlaces } from '../api/endpoints';
import { errorMessage } from '../store/model/api';
import type { AppStore } from '../store/appStore';
import { useTickData } from '../data/useTickData';
import { Button } from '../shared/ui/controls';
import { LearnMore, SettingsGroup, SettingsRow, SettingsSwitchRow } from '../shared/settings';

interface Place {
  place: string;
  label: string;
  members: string[];
}
interface Candidate {
  plugin: string;
  name: string;
  sendsOut: boolean;
  readsAll: boolean;
}
interface PlacesAnswer {
  places: Place[];
  candidates: Candidate[];
}

interface Editing {
  place: string | null;
  existing: boolean;
  members: string[];
}

export function SharedPlaces({ store }: { store: AppStore }) {
  const { data, reload } = useTickData(store, async () => (await getSharedPlaces()) as PlacesAnswer, []);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  if (!data) return null;
  const places = data.places ?? [];
  const candidates = data.candidates ?? [];
  if (candidates.length < 2 && places.length === 0) return null;
  const nameOf = (id: string) => candidates.find((c) => c.plugin === id)?.name ?? id;

  const save = async (plugins: string[]) => {
    if (!editing?.place) return;
    setWarning(null);
    try {
      await postSharedPlaces({ place: editing.place, plugins });
    } catch (e) {
      setWarning(errorMessage(e));
      return;
    }
    store.toast(plugins.length > 0 ? 'Shared place saved' : 'No longer shared', 'success');
    setEditing(null);
    reload();
  };

  const taken = new Set(places.map((p) => p.place));
  const notes = store
    .children(null)
    .filter((b) => !b.made_by && b.text.trim() !== '' && !taken.has(b.id))
    .map((b) => ({ id: b.id, label: b.text.split('\n')[0]! }));
  return (
    <SettingsGroup title="Shared places" foot={warning ?? undefined} warn={warning !== null}>
      {places.map((p) => (
        <SettingsRow key={p.place} label={p.label} meta={p.members.map(nameOf).join(', ')}>
          <Button onClick={() => store.go({ name: 'block', id: p.place })}>Open</Button>
          <Button onClick={() => setEditing({ place: p.place, existing: true, members: p.members })}>Change</Button>
        </SettingsRow>
      ))}
      {editing ? (
        <>
          {editing.existing ? (
            <SettingsRow label="Note" value={places.find((p) => p.place === editing.place)?.label ?? ''} />
          ) : (
            <label className="st-row st-field-row">
              <span className="st-lab">Note</span>
              <select
                value={editing.place ?? ''}
                onChange={(e) => setEditing({ ...editing, place: e.target.value || null })}
              >
                <option value="">Choose a note</option>
                {notes.map((n) => (
                  <option key={n.id} value={n.id}>
                    {n.label}
                  </option>
                ))}
              </select>
            </label>
          )}
          {candidates.map((c) => (
            <SettingsSwitchRow
              key={c.plugin}
              label={c.name}
              meta={[c.sendsOut ? 'Sends data out' : null, c.readsAll ? 'Reads every note' : null].filter(Boolean).join(' · ') || undefined}
              on={editing.members.includes(c.plugin)}
              onChange={(on) =>
                setEditing({ ...editing, members: on ? [...editing.members, c.plugin] : editing.members.filter((m) => m !== c.plugin) })
              }
            />
          ))}
          <SettingsRow label="">
            <Button onClick={() => setEditing(null)}>Cancel</Button>
            {editing.existing ? (
              <Button variant="danger" onClick={() => void save([])}>
                Stop sharing
              </Button>
            ) : null}
            <Button
              variant="primary"
              disabled={!editing.place || (!editing.existing && editing.members.length < 2)}
              onClick={() => void save(editing.members)}
            >
              Save
            </Button>
          </SettingsRow>
        </>
      ) : (
        <SettingsRow label="Share a note with plugins" accent onClick={() => setEditing({ place: null, existing: false, members: [] })} />
      )}
      <LearnMore label="Learn about shared places">
        <p>A note several plugins read and write, so one can hand work to another: a clipper files links in Inbox, and a digest picks them up.</p>
        <p>A plugin that can send data out can't share a place with one that reads every note.</p>
      </LearnMore>
    </SettingsGroup>
  );
}
