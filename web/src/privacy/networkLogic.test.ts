import { describe, expect, it } from 'vitest';
import { blockMoves, bytesText, refusalText, trafficText, type PluginHostRow } from './networkLogic';

const row = (blocked: PluginHostRow['blocked']): PluginHostRow => ({
  plugin: 'p',
  name: 'P',
  host: 'api.test',
  why: null,
  blocked,
  last30: { requests: 0, bytesOut: 0, refused: 0 },
});

describe('network texts', () => {
  it('byte counts', () => {
    const cases: [number, string][] = [
      [999, '999 B'],
      [1000, '1.0 KB'],
      [9876, '9.9 KB'],
      [12_345, '12 KB'],
      [999_499, '999 KB'],
      [1_250_000, '1.3 MB'],
    ];
    for (const [n, text] of cases) expect(bytesText(n)).toBe(text);
  });

  it('refusal texts, the cloud gate with its reason, no code and unknown codes', () => {
    expect(refusalText('blocked')).toBe('you blocked the host');
    expect(refusalText('gate:quota spent')).toBe("the cloud's gate refused it (quota spent)");
    expect(refusalText(null)).toBe('refused');
    expect(refusalText('new-code')).toBe('new-code');
  });

  it('traffic: here, in the cloud and refused', () => {
    expect(trafficText({ last30: { requests: 1, bytesOut: 12_345, refused: 0 } })).toBe('1 request, 12 KB sent');
    expect(trafficText({ last30: { requests: 0, bytesOut: 0, refused: 2 }, cloud30: { requests: 3, bytesOut: 999, refused: 1 } })).toBe(
      'Not reached from here, cloud 3, 999 B, 3 refused',
    );
  });

  it('moving a host unblocks where it is, then blocks at the new place', () => {
    expect(blockMoves(row({ where: 'space', plugin: 'p' }), 'device')).toEqual([
      { host: 'api.test', plugin: 'p', where: 'space', blocked: false },
      { host: 'api.test', plugin: 'p', where: 'device', blocked: true },
    ]);
    expect(blockMoves(row(null), 'space')).toEqual([{ host: 'api.test', plugin: 'p', where: 'space', blocked: true }]);
    expect(blockMoves(row({ where: 'device', plugin: 'p' }), 'allowed')).toEqual([{ host: 'api.test', plugin: 'p', where: 'device', blocked: false }]);
  });
});
