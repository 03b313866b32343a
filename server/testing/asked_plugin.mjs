// A plugin that takes questions, for the tests of mentions and the inbox (the server's and the page's).
import fs from 'node:fs';
import path from 'node:path';

// Answers a mention under the paragraph with the question it was asked; a question with "tag" also tags it.
export const ASKED = `"use strict";
exports.default = {
  id: "you.asked", name: "Asked", version: "1.0.0",
  attributes: [{ ident: "you.asked/seen", valueType: "bool", cardinality: "one", owner: "you.asked", label: "Seen" }],
  computations: [{
    id: "asked.answer", version: 1, on: [], blocks: ["under"], writes: ["you.asked/seen"],
    load(ctx, key) {
      const to = ctx.host.addressedTo(key);
      if (!to) return null;
      const mine = ctx.host.store.keys("asks/").map((k) => ctx.host.store.get(k)).filter((a) => a && a.block === key);
      return { by: to.by, question: mine.length ? mine[mine.length - 1].text : "" };
    },
    run(ctx, items) {
      for (const { key, input } of items) {
        if (input.question === "fail") throw new Error("cannot answer that");
        ctx.write(key, () => {
          ctx.host.writeOwnBlock({ slot: "answer", under: key, text: "answer to " + input.question + " (" + input.by + ")" });
          if (input.question.includes("tag")) ctx.host.setValue(key, "you.asked/seen", true);
        });
      }
    },
  }],
};`;
export const ASKED_MANIFEST = JSON.stringify({ id: 'you.asked', name: 'Asked', contributes: { mention: { run: 'asked.answer' } } });

/** Puts the plugin in the plugins folder of a server's data folder. */
export function write_asked_plugin(data) {
  const folder = path.join(data, 'plugins', 'asked');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'background.js'), ASKED);
  fs.writeFileSync(path.join(folder, 'tovrin.json'), ASKED_MANIFEST);
}
