// The agent guide: the prompt a person pastes into a coding agent, written for their actual plugins folder. It
// carries the plugin contract and the sample plugin.
import contract from './contract/contract.ts?raw';
import sample from './contract/background.ts?raw';

export const DEVELOPER_GUIDE_URL = 'https://tovrin.app/docs/plugins';
export const AGENT_DOCS_URL = 'https://tovrin.app/docs/mcp';

export const AGENT_COMMANDS = [
  { id: 'claude', label: 'Claude Code', command: 'claude mcp add --scope user tovrin -- tovrin-mcp' },
  { id: 'codex', label: 'Codex', command: 'codex mcp add tovrin -- tovrin-mcp' },
  { id: 'other', label: 'Other', command: 'tovrin-mcp' },
] as const;

export type AgentId = (typeof AGENT_COMMANDS)[number]['id'];

/** A path inside the plugins folder, with the folder's own separator and no doubled one. */
export function folderPath(folder: string, ...parts: string[]): string {
  const sep = folder.includes('\\') ? '\\' : '/';
  const base = folder.replace(/[\\/]+$/, '');
  return [base, ...parts].join(sep);
}

export function agentGuide(folder: string): string {
  const file = (name: string) => folderPath(folder, '<your-plugin>', name);
  const example = sample.replace('"./contract"', '"./tovrin-plugin"').trim();
  return `You are writing a plugin for Tovrin, a local-first notes app that runs on the person's own computer beside their notes.

## How Tovrin works

The person writes plain notes and never files them. Plugins read the notes and record facts (typed attributes) beside them; they never rewrite the person's words. A plugin may keep blocks of its own, which Tovrin marks as the plugin's. Declared types say which notes are instances and where each field comes from, and Tovrin shows them as a table, a board and a calendar without any UI code.

## Where it goes

- One folder per plugin: ${file('background.ts')} default-exports the plugin.
- Save the contract below as ${file('tovrin-plugin.ts')} and import from it with type-only imports.
- Tovrin bundles background.ts (and what it imports, packages included) with esbuild and runs it in its plugin sandbox, QuickJS in WebAssembly, in a process of its own. There is no server-side runtime library: no file-system module, no process object, no fetch of its own.
- The plugin states what it needs in \`asks\`, which the person approves before it runs, and it gets nothing more.
- A plugin cannot both read every note and send data out: one that sends reads only the notes the person picks (\`read: { picked: "the question" }\`).
- The network is \`ctx.net.fetch\`, to the hosts in \`asks.net\` and the computation's \`net\` only, with named secrets filled in by Tovrin. Only a computation of kind "effect" may send (POST), and after a run reads a response it cannot send again that run.
- Structured model answers take a JSON Schema object (\`ctx.host.z\` is not in the sandbox).
- Notes are reached only through \`ctx.host\` (reading) and \`ctx.host\` inside \`ctx.write\` (writing); nothing else of Tovrin is imported.

## Rules Tovrin enforces

- Names live in the plugin's namespace: attributes "<namespace>/<name>", types "<namespace>/<Name>". Use core attributes (core/status, core/due) where they fit and list them in \`writes\`.
- The namespace is the plugin's own (not "core", not another plugin's), and each declared attribute names the plugin's id as \`owner\`.
- Settings, cursors and caches go in \`ctx.host.store\`; \`ctx.host.ownBlockIds()\` lists the plugin's blocks, including ones the person edited.
- A computation writes only what its \`writes\` lists, and only inside \`ctx.write\`.
- A plugin reacts only to the person's words (\`ctx.host.isUserOrigin(block.author)\`) and hears other plugins' blocks only through \`onPluginBlocks\` (e.g. "fact.asserted:tasks/task").
- A fact that stops being true is cleared (set to null).
- Model calls go through \`ctx.ai\`; check \`ctx.ai.available()\` and behave sensibly without AI.

## Trying it

- After adding the folder, open Plugins (at the foot of the sidebar), then "Build a plugin", and click "Look for new plugins".
- The plugin shows under "Plugins › In this space", in "On this computer", until it is approved, with load errors there too.
- To turn it on in a space, open the space, then "Plugins › In this space", its page and its switch. The first time, Tovrin shows what it asks for, in words, to approve.
- Its page shows what it did, what it adds, what it may do, where it runs and, under "For developers", what it contributes (with its declared types) and its outbound log.
- Restart Tovrin after editing a plugin that is already loaded.
- Facts show beside the person's words in the note's right margin, naming the plugin.
- Declared types appear under "Settings › Developer › Types" (with developer tools on).
- Custom UI (file viewers, view renderers) is not yet open to plugins in this folder.

## The contract (tovrin-plugin.ts)

\`\`\`ts
${contract.trim()}
\`\`\`

## A working example (background.ts)

\`\`\`ts
${example}
\`\`\`

## What the person wants

<Describe the plugin here: what it should notice in your notes, what it should record, and how you want to see it.>
`;
}
