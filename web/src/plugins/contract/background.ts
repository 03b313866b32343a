// A note like Read "<a title>" by <an author> becomes a Book. The Book type makes the list a table, a board (by
// status) and more with no UI code; the plugin's page lists it under For developers › Declared types. This is the
// example in the coding-agent prompt on the Plugins page.
import type { BackgroundPlugin } from "./contract";

// "read" or "reading", a quoted title (straight or curly quotes), and optionally "by" and the author's capitalised name.
const MENTION = /\b[Rr]ead(?:ing)?\b[^"“]*["“]([^"”]+)["”](?:\s+by\s+((?:\p{Lu}[\p{L}'.-]*\s?)+))?/u;

const plugin: BackgroundPlugin = {
  id: "you.reading",
  name: "Reading list",
  version: "1.0.0",
  description: "Turns notes about books you mean to read into a reading list.",
  namespace: "reading",
  attributes: [
    { ident: "reading/title", valueType: "text", cardinality: "one", owner: "you.reading", label: "Title", display: "{value}" },
    { ident: "reading/author", valueType: "text", cardinality: "one", owner: "you.reading", label: "Author" },
  ],
  types: [
    {
      id: "reading/Book",
      label: "Book",
      from: "block",
      where: { fact: "reading/title" },
      title: "title",
      fields: {
        title: { fact: "reading/title" },
        author: { fact: "reading/author" },
        // The same status the task board moves, so the board works here too.
        status: { fact: "core/status", default: "todo" },
        note: { structure: "note" },
      },
    },
  ],
  computations: [
    {
      id: "reading.detect",
      version: 1,
      on: ["block.created", "block.updated"],
      reads: ["block.text"],
      writes: ["reading/title", "reading/author"],
      load(ctx, key) {
        const block = ctx.host.block(key);
        if (!block || !ctx.host.isUserOrigin(block.author)) return null;
        return block.text;
      },
      run(ctx, items: { key: string; input: string }[]) {
        for (const { key, input } of items) {
          const m = MENTION.exec(input);
          ctx.write(key, () => {
            if (!m) {
              // A note that stops mentioning a book stops being one.
              ctx.host.setValue(key, "reading/title", null);
              ctx.host.setValue(key, "reading/author", null);
              return;
            }
            const anchor = { start: m.index, end: m.index + m[0].length, quote: m[0] };
            ctx.host.setValue(key, "reading/title", m[1]!.trim(), { anchor });
            ctx.host.setValue(key, "reading/author", m[2] ? m[2].trim() : null);
          });
        }
      },
    },
  ],
};

export default plugin;
