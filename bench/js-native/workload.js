// The JavaScript CPU benchmark: CoreMark-class work written in plain, everyday JavaScript (no typed arrays,
// no engine-specific tricks), run the same way by every runtime the js-native benchmark compares.
// `jsBench(rounds)` returns a 32-bit checksum of everything it computed; it depends on nothing but `rounds`.
//
// Each round does five kinds of work:
//   records: objects built, sorted through a comparator, filtered, mapped and folded;
//   text: a line of text built from pieces, then scanned character by character by a small tokenizer;
//   closures: counters and composed functions made and called;
//   machine: a stack-machine interpreter (a switch over opcodes) running a small program;
//   lookups: a Map and plain objects used as dictionaries, and method calls through a class.

function mix(h, v) {
  return Math.imul(h ^ (v | 0), 0x01000193) >>> 0;
}

function mixString(h, s) {
  for (let i = 0; i < s.length; i++) h = mix(h, s.charCodeAt(i));
  return h;
}

// A deterministic generator (xorshift32), so that every runtime sees the same data.
function makeRandom(seed) {
  let x = seed >>> 0 || 1;
  return function next(limit) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x % limit;
  };
}

const NAMES = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta', 'iota', 'kappa'];

function records(random, h) {
  const list = [];
  for (let i = 0; i < 120; i++) {
    list.push({ id: i, name: NAMES[random(NAMES.length)], weight: random(1000), tags: [random(7), random(7)] });
  }
  list.sort((a, b) => a.weight - b.weight || (a.name < b.name ? -1 : a.name > b.name ? 1 : a.id - b.id));
  const heavy = list.filter((r) => r.weight > 300).map((r) => ({ key: r.name + ':' + r.id, score: r.weight * 3 + r.tags[0] }));
  const total = heavy.reduce((sum, r) => sum + r.score, 0);
  h = mix(h, total);
  h = mix(h, heavy.length);
  for (let i = 0; i < list.length; i += 17) h = mix(h, list[i].id);
  return mixString(h, heavy[heavy.length >> 1].key);
}

function text(random, h) {
  const parts = [];
  for (let i = 0; i < 40; i++) {
    const n = random(100000);
    parts.push(i % 3 === 0 ? `${NAMES[n % NAMES.length]}=${n}` : String(n), i % 5 === 0 ? '; ' : ', ');
  }
  const line = parts.join('');
  // A tokenizer: numbers, words and punctuation, as a state machine over the characters.
  let state = 0;
  let value = 0;
  let words = 0;
  let numbers = 0;
  let sum = 0;
  for (let i = 0; i <= line.length; i++) {
    const c = i < line.length ? line.charCodeAt(i) : 32;
    const digit = c >= 48 && c <= 57;
    const letter = (c >= 97 && c <= 122) || (c >= 65 && c <= 90);
    if (state === 1 && !digit) {
      numbers++;
      sum = (sum + value) | 0;
      state = 0;
    } else if (state === 2 && !letter) {
      words++;
      state = 0;
    }
    if (state === 0) {
      if (digit) {
        state = 1;
        value = 0;
      } else if (letter) state = 2;
    }
    if (state === 1) value = value * 10 + (c - 48);
  }
  const fields = line.split(/[;,] /);
  const upper = fields[fields.length >> 1].toUpperCase();
  h = mix(h, words);
  h = mix(h, numbers);
  h = mix(h, sum);
  h = mix(h, fields.length);
  return mixString(h, upper + line.slice(7, 19) + line.indexOf('=', 20));
}

function closures(random, h) {
  const counters = [];
  for (let i = 0; i < 16; i++) {
    let count = i;
    counters.push({ bump: (by) => (count += by), read: () => count });
  }
  const compose = (f, g) => (x) => g(f(x));
  let f = (x) => x + 1;
  for (let i = 0; i < 8; i++) {
    const k = random(9) + 1;
    f = compose(f, (x) => (x * k) % 100003);
  }
  for (let i = 0; i < 200; i++) counters[i & 15].bump(f(i));
  for (const c of counters) h = mix(h, c.read());
  return h;
}

// Opcodes of the stack machine.
const PUSH = 0, ADD = 1, SUB = 2, MUL = 3, DUP = 4, SWAP = 5, JNZ = 6, LOAD = 7, STORE = 8, MOD = 9, HALT = 10;

// sum = 0; for (i = n; i != 0; i--) sum = (sum * 31 + i) % 65521
function program(n) {
  return [PUSH, 0, STORE, 0, PUSH, n, STORE, 1,
    LOAD, 0, PUSH, 31, MUL, LOAD, 1, ADD, PUSH, 65521, MOD, STORE, 0,
    LOAD, 1, PUSH, 1, SUB, DUP, STORE, 1, JNZ, 8,
    LOAD, 0, HALT];
}

function machine(random, h) {
  const code = program(150 + random(100));
  const stack = [];
  const vars = [0, 0];
  let pc = 0;
  let steps = 0;
  for (;;) {
    steps++;
    const op = code[pc++];
    switch (op) {
      case PUSH: stack.push(code[pc++]); break;
      case ADD: { const b = stack.pop(); stack.push(stack.pop() + b); break; }
      case SUB: { const b = stack.pop(); stack.push(stack.pop() - b); break; }
      case MUL: { const b = stack.pop(); stack.push(stack.pop() * b); break; }
      case MOD: { const b = stack.pop(); stack.push(stack.pop() % b); break; }
      case DUP: stack.push(stack[stack.length - 1]); break;
      case SWAP: { const b = stack.pop(); const a = stack.pop(); stack.push(b, a); break; }
      case JNZ: { const target = code[pc++]; if (stack.pop() !== 0) pc = target; break; }
      case LOAD: stack.push(vars[code[pc++]]); break;
      case STORE: vars[code[pc++]] = stack.pop(); break;
      case HALT: return mix(mix(h, stack.pop()), steps);
      default: throw new Error('bad opcode ' + op);
    }
  }
}

class Account {
  constructor(name, balance) {
    this.name = name;
    this.balance = balance;
    this.history = 0;
  }
  deposit(amount) {
    this.balance += amount;
    this.history++;
    return this;
  }
  get label() {
    return this.name + '#' + this.history;
  }
}

function lookups(random, h) {
  const byName = new Map();
  const counts = {};
  for (let i = 0; i < 150; i++) {
    const name = NAMES[random(NAMES.length)] + (i & 7);
    let account = byName.get(name);
    if (account === undefined) {
      account = new Account(name, 0);
      byName.set(name, account);
    }
    account.deposit(random(500));
    counts[name] = (counts[name] || 0) + 1;
  }
  const keys = Object.keys(counts).sort();
  for (const k of keys) h = mix(h, counts[k] + byName.get(k).balance);
  return mixString(h, byName.get(keys[0]).label);
}

function jsBench(rounds) {
  const random = makeRandom(0x2545f491);
  let h = 0x811c9dc5;
  for (let r = 0; r < rounds; r++) {
    h = records(random, h);
    h = text(random, h);
    h = closures(random, h);
    h = machine(random, h);
    h = lookups(random, h);
  }
  return h >>> 0;
}
