// A benchmark in small, for the timing check's own test: `node waits.mjs CASE --check` times one region of the kind
// CASE names (see check.test.mjs).
import { setTimeout as sleep } from 'node:timers/promises';
import { until } from '../../server/testing/server.mjs';
import { timed } from '../lib/timing.mjs';

const work = () => {
  let sum = 0;
  for (let i = 0; i < 100_000; i += 1) sum += i;
  return sum;
};

const cases = {
  // Sound: plain work on both sides, a pause between the samples, a timer started (not waited for) inside.
  sound: async () => {
    await timed('project: work', work);
    await sleep(5);
    await timed('peer: work', async () => {
      setTimeout(() => {}, 30).unref();
      work();
    });
  },
  'sleep in the peer': async () => {
    await timed('project: work', work);
    await timed('peer: work', async () => {
      work();
      await new Promise((resolve) => setTimeout(resolve, 5));
    });
  },
  'promised sleep deep in a call': async () => {
    const settle = async () => {
      await Promise.resolve();
      await sleep(2);
    };
    await timed('project: work', async () => {
      work();
      await settle();
    });
    await timed('peer: work', work);
  },
  'wait for the event loop': async () => {
    await timed('project: work', work);
    await timed('peer: work', () => new Promise((resolve) => setImmediate(resolve)));
  },
  'blocking wait': async () => {
    await timed('project: work', () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 2));
    await timed('peer: work', work);
  },
  'polling helper': async () => {
    let polls = 0;
    await timed('project: work', () => until(() => (polls += 1) > 2, 5_000, 'three polls'));
    await timed('peer: work', work);
  },
  'no peer timed': async () => {
    await timed('project: work', work);
  },
};

await cases[process.argv[2]]();
