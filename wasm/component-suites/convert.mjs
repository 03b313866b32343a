// Converts component test scripts (.wast) into one JSON file of commands each, with every component written
// as a binary beside it. Component text is turned into binary with jco's parser; `binary` forms are decoded
// here; `quote` forms are parsed as text. A component that jco cannot read is recorded with jco's message.
//
//   node convert.mjs <jco package dir> <suite root> <out dir>
//
// Output: <out dir>/<relative path with / as .>.json holding {file, features, commands}; components as
// <same stem>.<n>.wasm. Values in invocations are kept as parsed S-expressions: a list is an array, an atom
// a string, a string literal {"s": text} (or {"hex": bytes} when it is not UTF-8).
import { readFileSync, writeFileSync, mkdirSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { pathToFileURL } from "node:url";

const [jcoDir, root, outDir] = process.argv.slice(2);
if (!jcoDir || !root || !outDir) {
  console.error("usage: node convert.mjs <jco package dir> <suite root> <out dir>");
  process.exit(2);
}
const { parse } = await import(pathToFileURL(join(jcoDir, "dist", "api.js")).href);

// ---- S-expressions with source positions ----
function tokenize(src) {
  const out = [];
  let i = 0;
  const n = src.length;
  while (i < n) {
    const c = src[i];
    if (c === ";" && src[i + 1] === ";") {
      while (i < n && src[i] !== "\n") i++;
    } else if (c === "(" && src[i + 1] === ";") {
      let depth = 0;
      do {
        if (src[i] === "(" && src[i + 1] === ";") { depth++; i += 2; }
        else if (src[i] === ";" && src[i + 1] === ")") { depth--; i += 2; }
        else i++;
      } while (depth > 0 && i < n);
    } else if (c === "(" || c === ")") {
      out.push({ t: c, start: i, end: i + 1 });
      i++;
    } else if (c === '"') {
      const start = i++;
      while (i < n && src[i] !== '"') i += src[i] === "\\" ? 2 : 1;
      i++;
      out.push({ t: "str", start, end: i, raw: src.slice(start + 1, i - 1) });
    } else if (/\s/.test(c)) {
      i++;
    } else {
      const start = i;
      while (i < n && !/[\s()";]/.test(src[i])) i++;
      out.push({ t: "atom", start, end: i, v: src.slice(start, i) });
    }
  }
  return out;
}

function parseAll(src) {
  const toks = tokenize(src);
  let k = 0;
  function node() {
    const tok = toks[k++];
    if (tok.t === "(") {
      const items = [];
      while (k < toks.length && toks[k].t !== ")") items.push(node());
      const close = toks[k++];
      return { list: items, start: tok.start, end: close ? close.end : src.length };
    }
    if (tok.t === ")") throw new Error("unbalanced ) at " + tok.start);
    return tok;
  }
  const forms = [];
  while (k < toks.length) forms.push(node());
  return forms;
}

// The bytes of a string literal.
function strBytes(raw) {
  const out = [];
  for (let i = 0; i < raw.length; ) {
    const c = raw[i];
    if (c !== "\\") {
      const cp = raw.codePointAt(i);
      out.push(...Buffer.from(String.fromCodePoint(cp), "utf8"));
      i += cp > 0xffff ? 2 : 1;
      continue;
    }
    const d = raw[i + 1];
    const simple = { n: 10, t: 9, r: 13, "\\": 92, "'": 39, '"': 34 };
    if (d in simple) { out.push(simple[d]); i += 2; }
    else if (d === "u") {
      const close = raw.indexOf("}", i);
      const cp = parseInt(raw.slice(i + 3, close), 16);
      out.push(...Buffer.from(String.fromCodePoint(cp), "utf8"));
      i = close + 1;
    } else { out.push(parseInt(raw.slice(i + 1, i + 3), 16)); i += 3; }
  }
  return Buffer.from(out);
}

function valueJson(node) {
  if (node.list) return node.list.map(valueJson);
  if (node.t === "str") {
    const b = strBytes(node.raw);
    const text = b.toString("utf8");
    return Buffer.from(text, "utf8").equals(b) ? { s: text } : { hex: b.toString("hex") };
  }
  return node.v;
}

const head = (node) => (node && node.list && node.list[0] && node.list[0].t === "atom" ? node.list[0].v : null);

// ---- components ----
let outStem = "";
let counter = 0;

// Converts one `(component …)` form: returns {name, definition, file} or {name, definition, error}.
async function component(src, node) {
  const items = node.list;
  let at = 1;
  let name = null;
  let definition = false;
  if (items[at] && items[at].t === "atom" && items[at].v === "definition") { definition = true; at++; }
  if (items[at] && items[at].t === "atom" && items[at].v.startsWith("$")) { name = items[at].v; at++; }
  const mode = items[at] && items[at].t === "atom" ? items[at].v : null;
  let bytes;
  try {
    if (mode === "binary") {
      bytes = Buffer.concat(items.slice(at + 1).map((s) => strBytes(s.raw)));
    } else if (mode === "quote") {
      const text = items.slice(at + 1).map((s) => strBytes(s.raw).toString("utf8")).join(" ");
      bytes = await parse("(component " + text + ")");
    } else {
      // The form's own text without the script-level `definition` keyword.
      let text = src.slice(node.start, node.end);
      if (definition) {
        const d = items[1];
        text = src.slice(node.start, d.start) + src.slice(d.end, node.end);
      }
      bytes = await parse(text);
    }
  } catch (e) {
    const msg = String(e && e.message ? e.message : e).replace(/\s+/g, " ");
    const m = msg.match(/kind: (?:Custom|Lex|Parse)\("?(.*?)"?\)/) || msg.match(/^(.{0,200})/);
    return { name, definition, error: m ? m[1].slice(0, 200) : msg.slice(0, 200) };
  }
  const file = `${outStem}.${counter++}.wasm`;
  writeFileSync(join(outDir, file), bytes);
  return { name, definition, file };
}

function invoke(node) {
  const items = node.list;
  let at = 1;
  let instance = null;
  if (items[at].t === "atom") instance = items[at++].v;
  const func = strBytes(items[at++].raw).toString("utf8");
  return { instance, func, args: items.slice(at).map(valueJson) };
}

function lineOf(src, pos) {
  let line = 1;
  for (let i = 0; i < pos; i++) if (src.charCodeAt(i) === 10) line++;
  return line;
}

async function convert(path) {
  const src = readFileSync(path, "utf8");
  const rel = relative(root, path);
  outStem = rel.replace(/\//g, ".").replace(/\.wast$/, "");
  counter = 0;
  const run = src.match(/^;; RUN[^\n]*/m);
  const features = run ? [...run[0].matchAll(/-f ([\w,-]+)/g)].flatMap((m) => m[1].split(",")) : [];
  const commands = [];
  for (const form of parseAll(src)) {
    const h = head(form);
    const line = lineOf(src, form.start);
    if (h === "component") {
      const items = form.list;
      if (items[1] && items[1].t === "atom" && items[1].v === "instance") {
        commands.push({ type: "instance", line, name: items[2].v, of: items[3].v });
      } else {
        commands.push({ type: "component", line, ...(await component(src, form)) });
      }
    } else if (h === "assert_invalid" || h === "assert_malformed" || h === "assert_unlinkable") {
      const inner = form.list[1];
      const text = form.list[2] ? strBytes(form.list[2].raw).toString("utf8") : "";
      if (head(inner) !== "component") {
        commands.push({ type: "skip", line, reason: `${h} of a ${head(inner)}` });
        continue;
      }
      commands.push({ type: h, line, text, ...(await component(src, inner)) });
    } else if (h === "assert_return") {
      commands.push({ type: h, line, ...invoke(form.list[1]), expected: form.list.slice(2).map(valueJson) });
    } else if (h === "assert_trap") {
      const inner = form.list[1];
      const text = strBytes(form.list[2].raw).toString("utf8");
      if (head(inner) === "invoke") commands.push({ type: h, line, text, ...invoke(inner) });
      else commands.push({ type: "assert_trap_component", line, text, ...(await component(src, inner)) });
    } else if (h === "invoke") {
      commands.push({ type: "invoke", line, ...invoke(form) });
    } else {
      commands.push({ type: "skip", line, reason: `unknown command ${h}` });
    }
  }
  writeFileSync(join(outDir, outStem + ".json"), JSON.stringify({ file: rel, features, commands }, null, 1));
}

function walk(dir) {
  return readdirSync(dir).sort().flatMap((e) => {
    const p = join(dir, e);
    return statSync(p).isDirectory() ? walk(p) : p.endsWith(".wast") ? [p] : [];
  });
}

mkdirSync(outDir, { recursive: true });
const files = walk(root);
for (const f of files) await convert(f);
console.log(`converted ${files.length} scripts from ${root}`);
