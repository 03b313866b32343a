import { afterEach, describe, expect, it } from 'vitest';
import { afterFirstPaint, firstPaintDone, holdUntilFirstPaint } from './firstPaint';

afterEach(() => firstPaintDone());

describe('work held for the first screen', () => {
  it('runs at once when nothing holds it, and after the paint, in the order asked, when the start holds it', () => {
    const ran: string[] = [];
    afterFirstPaint(() => ran.push('unheld'));
    holdUntilFirstPaint();
    afterFirstPaint(() => ran.push('polling'));
    const cancel = afterFirstPaint(() => ran.push('cancelled'));
    afterFirstPaint(() => ran.push('listing'));
    cancel();
    expect(ran).toEqual(['unheld']);
    firstPaintDone();
    expect(ran).toEqual(['unheld', 'polling', 'listing']);
    // Once painted, later work (a page opened afterwards) is not held, and runs once.
    afterFirstPaint(() => ran.push('later'));
    firstPaintDone();
    expect(ran).toEqual(['unheld', 'polling', 'listing', 'later']);
  });
});
