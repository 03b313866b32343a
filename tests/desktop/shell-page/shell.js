// The page of the shell test program: it makes the calls a test asks for through the shell's command bridge,
// the way the notes app's page does, and reports the answers, the location hash and the window's focus to the
// test's control server (the "notes server" of HostInfo).
const base = window.__TOVRIN__.base;
const post = (path, body) =>
  fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
const report = (what) => post('/event', { what, hash: location.hash, focused: document.hasFocus() });

window.addEventListener('hashchange', () => report('hashchange'));
window.addEventListener('focus', () => report('focus'));

(async () => {
  await report('loaded');
  for (;;) {
    let call;
    try {
      call = await (await fetch(base + '/next')).json();
    } catch {
      return;  // the test has gone
    }
    if (!call) continue;
    let answer;
    try {
      answer = { ok: await window.__TOVRIN_SHELL__.invoke(call.name, call.args) };
    } catch (e) {
      answer = { err: String(e) };
    }
    await post('/answer', { id: call.id, ...answer });
  }
})();
