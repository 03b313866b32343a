// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '../shared/ui/testRender';
import { RecoveryKitSheet } from './kit';
import { longDate } from './texts';

describe('the printed recovery kit', () => {
  afterEach(cleanup);
  const made = Date.UTC(2026, 11, 16, 12);
  it.each([
    ['with an e-mail', 'ada@example.com', `For ada@example.com · Made ${longDate(made)}`],
    ['without one', null, `Made ${longDate(made)}`],
  ])('names whom it is for and when it was made, %s', (_, email, meta) => {
    render(<RecoveryKitSheet words={Array.from({ length: 24 }, () => 'zoo')} email={email} made={made} />);
    expect(document.querySelector('.kit-meta')?.textContent).toBe(meta);
  });
});
