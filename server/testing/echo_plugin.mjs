// A plugin that keeps one paragraph of its own under each of the person's paragraphs, for the tests of a plugin's
// page (the server's and the page's); it may run in Tovrin Compute.
import fs from 'node:fs';
import path from 'node:path';

export const ECHO = `"use strict";
exports.default = {
  id: "you.echo", name: "Echo", version: "1.0.0",
  asks: { read: { all: true }, net: [], cloud: { why: "Echo while this computer sleeps" } },
  computations: [{
    id: "echo.it", version: 1, on: ["block.created", "block.updated"], blocks: ["under"],
    load(ctx, key) { const b = ctx.host.block(key); return b && ctx.host.isUserOrigin(b.author) ? b.text : null; },
    run(ctx, items) {
      for (const { key, input } of items) ctx.write(key, () => ctx.host.writeOwnBlock({ slot: "echo", under: key, text: "echo: " + input }));
    },
  }],
};`;

/** Puts Echo into the plugins folder of the server's data folder `data`. */
export function write_echo_plugin(data) {
  const folder = path.join(data, 'plugins', 'echo');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'background.js'), ECHO);
}
