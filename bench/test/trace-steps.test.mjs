// Reading a page's start from chromium's trace: where the time went from the state's answer to the painted line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { answerSteps } from '../web/traceSteps.mjs';

const T0 = 1_000_000; // the navigation's start, in the trace's microseconds
const main = { pid: 1, tid: 7 };
/** A complete event on the page's thread, `at` and `dur` in ms after the navigation's start. */
const x = (name, at, dur, cpu = dur, extra = {}) => ({ ...main, ph: 'X', name, ts: T0 + at * 1000, dur: dur * 1000, tdur: cpu * 1000, ...extra });

test("the steps from the state's answer to the line: nested events once, a task cut by the line for its part, the gaps apart", () => {
  const events = [
    { pid: 1, tid: 7, ph: 'R', name: 'navigationStart', ts: T0, args: { data: { documentLoaderURL: 'http://127.0.0.1:1/' } } },
    x('ParseHTML', 5, 10, 10, { args: { beginData: { url: 'http://127.0.0.1:1/#/b/n' } } }),
    { pid: 1, tid: 9, ph: 'I', name: 'ResourceSendRequest', ts: T0 + 12_000, args: { data: { requestId: 'r1', url: 'http://127.0.0.1:2/api/state' } } },
    // A task before the answer, not counted.
    x('RunTask', 20, 30),
    x('Layout', 25, 10),
    // The task that takes the answer in: the body read, then the painter's script, which forces a layout.
    x('RunTask', 100, 40, 20),
    { ...main, ph: 'I', name: 'ResourceFinish', ts: T0 + 101_000, args: { data: { requestId: 'r1', finishTime: (T0 + 80_000) / 1e6 } } },
    x('RunMicrotasks', 102, 30, 15),
    x('FunctionCall', 104, 10, 5),
    x('Layout', 120, 8, 4),
    // 10 ms with no task, then the frame: style, layout with a font looked up, paint.
    x('RunTask', 150, 30, 20),
    x('UpdateLayoutTree', 151, 4, 2),
    x('Layout', 156, 12, 6),
    x('FontCache::GetFontPlatformData', 158, 9, 1),
    x('Paint', 170, 5, 5),
    // The task in which the line's time was taken runs on past it: its first half counts.
    x('RunTask', 190, 20, 10),
    x('FunctionCall', 190, 20, 10),
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trace-steps-'));
  const file = path.join(dir, 'start.json');
  fs.writeFileSync(file, JSON.stringify({ traceEvents: events }));
  try {
    const a = answerSteps(file, 200);
    assert.equal(a.answered, 80);
    assert.equal(a.taken, 101);
    const rows = Object.fromEntries(a.steps.map((s) => [s.step.trim(), [s.wall, s.cpu]]));
    assert.deepEqual(rows, {
      scripts: [40, 20],
      style: [4, 2],
      layout: [20, 10],
      'of which fonts looked up': [9, 1],
      'paint and commit': [5, 5],
      "all the page thread's tasks": [80, 45],
      'no task on the thread': [20, 0],
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
