import { afterEach, describe, expect, it } from 'vitest';
import { setApiHost } from '../api/client';
import { takeFirstState } from './firstState';

const HOST = { base: 'http://127.0.0.1:4100', token: 'a'.repeat(64) };
const answer = (status: number, body: unknown) => Promise.resolve(new Response(JSON.stringify(body), { status }));
const pageWith = (early: Window['__TOVRIN_FIRST_STATE__']) => ({ __TOVRIN_FIRST_STATE__: early }) as unknown as Window;

describe('the first state asked for before the app loaded', () => {
  afterEach(() => setApiHost(undefined));

  it.each([
    { what: 'the same server', early: HOST, taken: true },
    { what: 'another port', early: { ...HOST, base: 'http://127.0.0.1:4101' }, taken: false },
    { what: 'another token', early: { ...HOST, token: 'b'.repeat(64) }, taken: false },
  ])('is taken once when it was asked of $what', async ({ early, taken }) => {
    setApiHost(HOST);
    const page = pageWith({ ...early, answer: answer(200, { seq: 7, blocks: [] }) });
    const first = takeFirstState(page);
    if (taken) await expect(first).resolves.toEqual({ seq: 7, blocks: [] });
    else expect(first).toBeNull();
    // Never a second time: a later read asks the server for the state as it is then.
    expect(takeFirstState(page)).toBeNull();
  });

  it('fails with a failed answer, so that the first load asks again', async () => {
    setApiHost(HOST);
    await expect(takeFirstState(pageWith({ ...HOST, answer: answer(503, { error: 'starting' }) }))).rejects.toThrow('503');
    await expect(takeFirstState(pageWith({ ...HOST, answer: Promise.reject(new TypeError('Failed to fetch')) }))).rejects.toThrow();
  });

  it('is not there without a host or an early request', () => {
    expect(takeFirstState(pageWith({ ...HOST, answer: answer(200, {}) }))).toBeNull();
    setApiHost(HOST);
    expect(takeFirstState(pageWith(undefined))).toBeNull();
    expect(takeFirstState(undefined)).toBeNull();
  });
});
