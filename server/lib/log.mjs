// Every log line begins "[server] " and holds no line break, so nothing logged can
// pass for a ready or broker line on standard output.
export function log_line(text) {
  const flat = String(text)
    .replace(/\r?\n/g, ' | ')
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u001f\u007f\u2028\u2029]/g, ' ');
  return `[server] ${flat}`;
}
