#!/usr/bin/env node
// Stands in the plugin runner's place between the notes server and the real runner ($TOVRIN_BENCH_RUNNER): passes
// every frame through unchanged and appends one JSON line per frame to $TOVRIN_BENCH_FRAMES (the time in ms since
// the epoch with fractions, the direction "to" or "from" the runner, and the frame's type, id, fn or call).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { FrameReader } from '../../server/lib/plugins/runner.mjs';

const now = () => performance.timeOrigin + performance.now();
const out = fs.openSync(process.env.TOVRIN_BENCH_FRAMES, 'a');
const child = spawn(process.env.TOVRIN_BENCH_RUNNER, process.argv.slice(2), { stdio: ['pipe', 'pipe', 'inherit'] });

function relay(from, to, dir) {
  const reader = new FrameReader();
  from.on('data', (chunk) => {
    const t = now();
    to.write(chunk);
    let frames = [];
    try {
      frames = reader.push(chunk);
    } catch {
      // Not frames: passed on all the same.
    }
    const lines = frames.map((f) => JSON.stringify({ t, dir, type: f?.type, id: f?.id, fn: f?.fn, call: f?.call, error: f?.error?.kind, message: f?.type === "log" ? String(f.message).slice(0, 16) : undefined }));
    if (lines.length > 0) fs.writeSync(out, `${lines.join('\n')}\n`);
  });
}
relay(process.stdin, child.stdin, 'to');
relay(child.stdout, process.stdout, 'from');
process.stdin.on('end', () => child.stdin.end());
child.stdin.on('error', () => {});
child.on('close', (code, signal) => process.exit(signal ? 1 : (code ?? 1)));
