// Saved views: a gathered page kept with the paragraphs it holds, in their order.
import { StoreArea, new_id, parse_json } from './common.mjs';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS saved_views (
  id TEXT PRIMARY KEY,
  intent TEXT NOT NULL,
  type TEXT NOT NULL,
  spec TEXT NOT NULL,
  page TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
`;

function public_view(row) {
  return {
    id: row.id,
    intent: row.intent,
    type: row.type,
    spec: parse_json(row.spec),
    page: parse_json(row.page),
    created_at: row.created_at,
  };
}

export class SavedViews extends StoreArea {
  constructor(store) {
    super(store, SCHEMA, (db) => ({
      views: db.prepare('SELECT id, intent, type, spec, page, created_at FROM saved_views ORDER BY created_at, id'),
      view: db.prepare('SELECT id, intent, type, spec, page, created_at FROM saved_views WHERE id = ?'),
      insert_view: db.prepare(
        'INSERT INTO saved_views (id, intent, type, spec, page, created_at) VALUES (@id, @intent, @type, @spec, @page, @created_at)',
      ),
      set_view_page: db.prepare('UPDATE saved_views SET page = ? WHERE id = ?'),
      delete_view: db.prepare('DELETE FROM saved_views WHERE id = ?'),
    }));
  }

  saved_views() {
    return this.q.views.all().map(public_view);
  }

  saved_view(id) {
    const row = this.q.view.get(id);
    return row ? public_view(row) : null;
  }

  add_saved_view({ intent, type, spec, page }) {
    const row = { id: new_id('v_'), intent, type, spec: JSON.stringify(spec), page: JSON.stringify(page), created_at: this.store.now() };
    this.q.insert_view.run(row);
    return public_view(row);
  }

  set_saved_view_page(id, page) {
    return this.q.set_view_page.run(JSON.stringify(page), id).changes === 1;
  }

  delete_saved_view(id) {
    return this.q.delete_view.run(id).changes === 1;
  }
}
