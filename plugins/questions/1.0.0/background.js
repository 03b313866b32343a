"use strict";
// "Open questions" 1.0.0 as its bundler emits it (CommonJS, default export): every paragraph of yours that ends
// with a question mark is marked as an open question, and the mark goes when the question mark does.
Object.defineProperty(exports, "__esModule", { value: true });

const ASKS = /\?\s*$/;

const plugin = {
  id: "tovrin.questions",
  name: "Open questions",
  version: "1.0.0",
  description: "Marks the paragraphs where you ask a question, so none gets lost.",
  namespace: "questions",
  attributes: [
    { ident: "questions/open", valueType: "bool", cardinality: "one", owner: "tovrin.questions", label: "Question", display: "{label}" },
  ],
  computations: [
    {
      id: "questions.mark",
      version: 1,
      label: "Marks questions",
      on: ["block.created", "block.updated"],
      reads: ["block.text"],
      writes: ["questions/open"],
      load(ctx, key) {
        const block = ctx.host.block(key);
        if (!block || !ctx.host.isUserOrigin(block.author)) return null;
        return block.text;
      },
      run(ctx, items) {
        for (const { key, input } of items) {
          const open = ASKS.test(String(input));
          ctx.write(key, () => ctx.host.setValue(key, "questions/open", open ? true : null));
        }
      },
    },
  ],
};

exports.default = plugin;
