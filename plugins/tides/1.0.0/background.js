"use strict";
// "Tide times" 1.0.0 as its bundler emits it (CommonJS, default export). It is built for a newer host API than
// this Tovrin has (its tovrin.json says which), so the store can't install it here.
Object.defineProperty(exports, "__esModule", { value: true });

exports.default = {
  id: "tovrin.tides",
  name: "Tide times",
  version: "1.0.0",
  description: "Adds the day's high and low tides to notes that name a harbour.",
  namespace: "tides",
  attributes: [{ ident: "tides/harbour", valueType: "text", cardinality: "one", owner: "tovrin.tides", label: "Harbour", display: "{value}" }],
  computations: [
    {
      id: "tides.harbour",
      version: 1,
      on: ["block.created", "block.updated"],
      reads: ["block.text"],
      writes: ["tides/harbour"],
      load: (ctx, key) => ctx.host.block(key)?.text ?? null,
      run(ctx, items) {
        for (const { key, input } of items) {
          const m = /\bharbour of (\p{Lu}\p{L}+)/u.exec(String(input));
          ctx.write(key, () => ctx.host.setValue(key, "tides/harbour", m ? m[1] : null));
        }
      },
    },
  ],
};
