// The date formats the page spells times in, named once: lib/format.ts builds its formatters from them, and the
// record of how the person's locale spells them (datePatterns.ts) is keyed by the same options.

/** The calendar day as numbers (compared, not shown). */
export const DAY_NUMBERS: Intl.DateTimeFormatOptions = { year: 'numeric', month: '2-digit', day: '2-digit' };
export const CLOCK: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
export const SHORT_DATE: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
export const SHORT_DATE_AND_YEAR: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', year: 'numeric' };
export const SHORT_DATE_AND_CLOCK: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' };
export const FULL_TIME: Intl.DateTimeFormatOptions = { dateStyle: 'medium', timeStyle: 'short' };
