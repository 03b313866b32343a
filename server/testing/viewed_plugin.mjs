// A plugin that declares two views, for the tests of plugin views (the server's and the page's): "Marked" lists the
// paragraphs it marked with a "#word" (grouped by the word), and "Find" takes a word in its input and answers the
// request with the paragraphs that hold it.
import fs from 'node:fs';
import path from 'node:path';

export const VIEWED = `"use strict";
const MARK = /#([a-z]+)/;
exports.default = {
  id: "you.marks", name: "Marks", version: "1.0.0",
  attributes: [
    { ident: "you.marks/mark", valueType: "text", cardinality: "one", owner: "you.marks", label: "Mark" },
    { ident: "you.marks/answer", valueType: "json", cardinality: "many", owner: "you.marks", label: "Answer" },
  ],
  computations: [
    {
      id: "marks.detect", version: 1, on: ["block.created", "block.updated"], reads: ["block.text"], writes: ["you.marks/mark"],
      load(ctx, key) {
        const block = ctx.host.block(key);
        return block && ctx.host.isUserOrigin(block.author) ? block.text : null;
      },
      run(ctx, items) {
        for (const { key, input } of items) {
          const m = MARK.exec(input);
          ctx.write(key, () => ctx.host.setValue(key, "you.marks/mark", m ? m[1] : null));
        }
      },
    },
    {
      id: "marks.find", version: 1, kind: "interactive", on: [], reads: ["block.text"], writes: ["you.marks/answer"],
      load(ctx, key) {
        const text = ctx.host.store.get("asks/" + key);
        return typeof text === "string" ? text : null;
      },
      run(ctx, items) {
        for (const { key, input } of items) {
          if (input === "fail") throw new Error("cannot find that");
          const word = input.toLowerCase();
          const found = [];
          for (const id of ctx.host.blockIds()) {
            const block = ctx.host.block(id);
            if (!block || !ctx.host.isUserOrigin(block.author)) continue;
            const at = block.text.toLowerCase().indexOf(word);
            if (at >= 0) found.push({ id, at });
          }
          // Each paragraph keeps its answers to other requests.
          ctx.write(key, () => {
            for (const { id, at } of found) {
              const kept = ctx.host.facts(id, "you.marks/answer").map((f) => f.value).filter((v) => v && v.for !== key);
              const answer = { for: key, score: 1 / (1 + at), reason: "says " + input + " at " + at };
              ctx.host.setValues(id, "you.marks/answer", [...kept, answer].map((value) => ({ value })));
            }
          });
        }
      },
    },
  ],
};`;

export const VIEWED_MANIFEST = JSON.stringify({
  id: 'you.marks',
  name: 'Marks',
  contributes: {
    views: [
      { id: 'marked', label: 'Marked', icon: 'bookmark', shows: { fact: 'you.marks/mark' }, layout: 'list', group: 'you.marks/mark', empty: 'Nothing marked yet' },
      {
        id: 'find',
        label: 'Find',
        icon: 'search',
        shows: { fact: 'you.marks/answer' },
        layout: 'cards',
        input: { label: 'Find in your notes', placeholder: 'A word', run: 'marks.find' },
      },
    ],
  },
});

/** Puts the plugin in the plugins folder of a server's data folder. */
export function write_viewed_plugin(data) {
  const folder = path.join(data, 'plugins', 'marks');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'background.js'), VIEWED);
  fs.writeFileSync(path.join(folder, 'tovrin.json'), VIEWED_MANIFEST);
}
