import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import ts from 'typescript';
import { describe, expect, test } from 'vitest';
import contract from './contract/contract.ts?raw';
import { agentGuide, folderPath } from './agentGuide';

describe('agent guide', () => {
  test('paths keep the folder own separator without doubling it', () => {
    expect(folderPath('C:\\Users\\me\\plugins\\', '<your-plugin>', 'background.ts')).toBe('C:\\Users\\me\\plugins\\<your-plugin>\\background.ts');
    expect(folderPath('/home/me/plugins//', 'a', 'b.ts')).toBe('/home/me/plugins/a/b.ts');
    const guide = agentGuide('C:\\Users\\me\\plugins\\');
    expect(guide).toContain('C:\\Users\\me\\plugins\\<your-plugin>\\tovrin-plugin.ts');
    expect(guide).not.toContain('plugins\\\\');
  });

  test('has its sections in order, the example importing the saved contract, and ends with a line break', () => {
    const guide = agentGuide('/home/me/plugins');
    const sections = [...guide.matchAll(/^## (.+)$/gm)].map((m) => m[1]);
    expect(sections).toEqual([
      'How Tovrin works',
      'Where it goes',
      'Rules Tovrin enforces',
      'Trying it',
      'The contract (tovrin-plugin.ts)',
      'A working example (background.ts)',
      'What the person wants',
    ]);
    expect(guide).toContain('from "./tovrin-plugin";');
    expect(guide).not.toContain('"./contract"');
    expect(guide.endsWith('.>\n')).toBe(true);
  });

  test('sends people to the places the app has: declared types in the developer settings', () => {
    const trying = /## Trying it\n([\s\S]*?)\n## /.exec(agentGuide('/x'))![1]!;
    expect(trying).toContain('Declared types appear under "Settings › Developer › Types" (with developer tools on).');
    expect(trying).not.toContain('"Declared types"');
  });

  test('the contract and the example, saved as the guide says, type-check with nothing else', () => {
    const guide = agentGuide('/x');
    const example = /## A working example \(background\.ts\)\n\n```ts\n([\s\S]*?)\n```/.exec(guide)![1]!;
    const dir = mkdtempSync(join(tmpdir(), 'tovrin-contract-'));
    writeFileSync(join(dir, 'tovrin-plugin.ts'), contract);
    writeFileSync(join(dir, 'background.ts'), example);
    const program = ts.createProgram([join(dir, 'background.ts')], {
      strict: true,
      noEmit: true,
      target: ts.ScriptTarget.ES2022,
      module: ts.ModuleKind.ESNext,
      moduleResolution: ts.ModuleResolutionKind.Bundler,
      types: [],
      lib: ['lib.es2022.d.ts'],
    });
    const problems = ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
    expect(problems).toEqual([]);
    expect(program.getSourceFiles().map((f) => f.fileName).filter((f) => f.startsWith(dir)).length).toBe(2);
    // The compiler takes seconds on a loaded machine.
  }, 60_000);
});
