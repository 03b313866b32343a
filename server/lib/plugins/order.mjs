// Order keys of the page's outline: fractional keys in base 62 whose first character says how many characters
// the integer part has ("a0", "a1", …, "az", "b00"). A plugin's own block goes after its last sibling.
const DIGITS = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';

function integer_length(head) {
  if (head >= 'a' && head <= 'z') return head.charCodeAt(0) - 'a'.charCodeAt(0) + 2;
  if (head >= 'A' && head <= 'Z') return 'Z'.charCodeAt(0) - head.charCodeAt(0) + 2;
  return null;
}

function increment_integer(x) {
  const head = x[0];
  const digits = x.slice(1).split('');
  let carry = true;
  for (let i = digits.length - 1; carry && i >= 0; i -= 1) {
    const d = DIGITS.indexOf(digits[i]) + 1;
    if (d === DIGITS.length) {
      digits[i] = DIGITS[0];
    } else {
      digits[i] = DIGITS[d];
      carry = false;
    }
  }
  if (!carry) return head + digits.join('');
  if (head === 'Z') return `a${DIGITS[0]}`;
  if (head === 'z') return null;
  const next = String.fromCharCode(head.charCodeAt(0) + 1);
  if (next > 'a') digits.push(DIGITS[0]);
  else digits.pop();
  return next + digits.join('');
}

/** A key after `last` (null: the first key), or null when `last` is not such a key or none comes after it. */
export function key_after(last) {
  if (last === null) return 'a0';
  const length = integer_length(last[0]);
  if (length === null || last.length < length) return null;
  const integer = last.slice(0, length);
  if ([...integer.slice(1)].some((c) => !DIGITS.includes(c))) return null;
  return increment_integer(integer);
}
