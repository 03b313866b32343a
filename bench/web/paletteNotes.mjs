// The notes both palette benchmarks search: notes of 100 paragraphs each, every paragraph eight ordinary words
// drawn from WORDS by a fixed sequence, so that every run fills the same blocks.
export const WORDS = (
  'meeting garden budget travel lisbon recipe basil tomato invoice draft chapter lecture review project ' +
  'deadline client design sketch piano lesson running route harbour museum ticket account letter summary'
).split(' ');

/** Fills the notes server `server` (the browser tests' handle) with `blocks` blocks. */
export async function fillNotes(server, blocks) {
  let seed = 11;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor(seed / 65536) % n;
  };
  let made = 0;
  for (let note = 0; made < blocks; note++) {
    const noteId = `01PAL${String(note).padStart(21, '0')}`;
    const ops = [{ type: 'create', id: noteId, parent_id: null, order_key: 'a0', text: `Note ${note}`, entry_id: null }];
    for (let i = 0; i < 99 && made + ops.length < blocks; i++) {
      const text = Array.from({ length: 8 }, () => WORDS[rand(WORDS.length)]).join(' ');
      ops.push({ type: 'create', id: `${noteId}-${i}`, parent_id: noteId, order_key: `a${String(i).padStart(3, '0')}`, text, entry_id: null });
    }
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
    made += ops.length;
  }
}

/**
 * The benchmarks' SQLite peer of the palette's search, on the notes server's database `db`: for a word, the index's
 * first page of 50 (ranked, ties by the latest change, deleted blocks left out) and the count of its matches, as the
 * server answers a one-word query (the word as a prefix).
 */
export function searchPeer(db) {
  const page = db.prepare(
    `SELECT b.id FROM blocks_fts f JOIN blocks b ON b.rowid = f.rowid
     WHERE blocks_fts MATCH ? AND b.deleted_at IS NULL ORDER BY f.rank, b.updated_at DESC LIMIT 50`,
  );
  const count = db.prepare('SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH ?').pluck();
  return (word) => {
    const match = `"${word}"*`;
    return { ids: page.all(match), total: count.get(match) };
  };
}
