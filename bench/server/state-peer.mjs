// The peer of GET /api/state in the server benchmarks: what the server sends, selected on a read-only connection of
// the server's file in one read transaction and made JSON (the live blocks, the files and attachments, and the link
// spans of live blocks with their candidates), then read back as the page reads the answer.
export function state_peer(db) {
  const q = {
    seq: db.prepare("SELECT value FROM meta WHERE key = 'seq'").pluck(),
    blocks: db.prepare('SELECT * FROM blocks WHERE deleted_at IS NULL'),
    files: db.prepare('SELECT * FROM files'),
    attachments: db.prepare(
      `SELECT a.block_id, a.asset_id FROM attachments a JOIN blocks b ON b.id = a.block_id
       WHERE b.deleted_at IS NULL ORDER BY a.block_id, a.position`,
    ),
    spans: db.prepare(
      `SELECT s.* FROM spans s JOIN blocks b ON b.id = s.block_id
       WHERE b.deleted_at IS NULL AND s.status <> 'rejected' ORDER BY s.block_id, s.start`,
    ),
  };
  return db.transaction(() => {
    const spans = q.spans.all();
    for (const span of spans) {
      span.candidates = JSON.parse(span.candidates);
      span.decided = span.decided === 1;
    }
    const state = {
      seq: Number(q.seq.get() ?? 0),
      blocks: q.blocks.all(),
      files: q.files.all(),
      attachments: q.attachments.all(),
      derived: { spans },
    };
    return JSON.parse(JSON.stringify(state));
  });
}
