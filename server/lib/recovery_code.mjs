// Recovery codes and join words: 24 words of the BIP-39 English list whose last word carries a checksum, made from
// the platform's secure random source. A code is only ever kept as a salted hash of its entropy; the words are
// never logged.
import crypto from 'node:crypto';
import { generateMnemonic, mnemonicToEntropy, validateMnemonic } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';

export const CODE_WORDS = 24;
export const JOIN_WORDS = 5;
const WORDS = new Set(wordlist);

// A verdict on a typed code that is not a code at all: the page shows its message under the entry.
export class CodeProblem extends Error {
  constructor(problem, message) {
    super(message);
    this.problem = problem;
  }
}

/** 24 new words (256 bits of entropy and an 8-bit checksum). */
export function make_code() {
  return generateMnemonic(wordlist, 256).split(' ');
}

/** Five words drawn independently from the list, for a device's join request. */
export function make_join_words() {
  return Array.from({ length: JOIN_WORDS }, () => wordlist[crypto.randomInt(wordlist.length)]);
}

/** The words of a typed code: lower case, split on white space, commas and semicolons, list numbers dropped. */
export function split_words(text) {
  return String(text)
    .toLowerCase()
    .split(/[\s,;]+/)
    .map((piece) => piece.replace(/^\d+[.)]?/, ''))
    .filter((piece) => piece !== '');
}

/** The 32 bytes of entropy of a typed code, or a `CodeProblem` saying what is wrong with it. */
export function read_code(text) {
  if (typeof text !== 'string') throw new CodeProblem('count', 'Type the 24 words of your recovery code.');
  const words = split_words(text);
  if (words.length !== CODE_WORDS) {
    throw new CodeProblem('count', `A recovery code has 24 words; that has ${words.length}.`);
  }
  const unknown = words.find((w) => !WORDS.has(w));
  if (unknown !== undefined) throw new CodeProblem('word', `“${unknown}” isn't a recovery code word.`);
  const phrase = words.join(' ');
  if (!validateMnemonic(phrase, wordlist)) {
    throw new CodeProblem('checksum', "Those words don't make a recovery code: one of them is mistyped or out of order.");
  }
  return Buffer.from(mnemonicToEntropy(phrase, wordlist));
}

/** A fresh salted hash of a code's entropy, as kept: "<salt hex>:<hmac hex>". */
export function hash_code(entropy) {
  const salt = crypto.randomBytes(16);
  return `${salt.toString('hex')}:${crypto.createHmac('sha256', salt).update(entropy).digest('hex')}`;
}

/** Whether a code's entropy matches a kept hash; compared in constant time. */
export function code_matches(entropy, kept) {
  const [salt, mac] = String(kept).split(':');
  if (!salt || !mac) return false;
  const want = Buffer.from(mac, 'hex');
  const got = crypto.createHmac('sha256', Buffer.from(salt, 'hex')).update(entropy).digest();
  return want.length === got.length && crypto.timingSafeEqual(want, got);
}

export function is_list_word(word) {
  return WORDS.has(word);
}
