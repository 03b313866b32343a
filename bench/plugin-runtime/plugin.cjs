"use strict";
// The plugin that the plugin-runtime benchmark runs on every runtime.
exports.default = {
  id: "bench.runtime",
  name: "Runtime benchmark",
  version: "1.0.0",
  computations: [
    { id: "trivial", version: 1, load: () => null, run() {} },
    {
      id: "two-host-calls",
      version: 1,
      load: () => null,
      run(ctx) {
        ctx.host.children("root");
        ctx.host.isUserOrigin("user");
      },
    },
    {
      id: "cpu",
      version: 1,
      load: () => null,
      run(ctx, items) {
        const rounds = items.length > 0 ? Number(items[0].input) : 1000000;
        let h = 0x811c9dc5;
        const primes = [];
        for (let i = 0; i < rounds; i++) {
          h = Math.imul(h ^ (i & 0xff), 0x01000193) >>> 0;
          if (i < 20000 && primes.every((p) => i % p !== 0) && i > 1) primes.push(i);
        }
        if (h === 0 && primes.length === 0) throw new Error("unreachable");
      },
    },
  ],
};
