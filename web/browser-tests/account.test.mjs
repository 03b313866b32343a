// Account and devices in headless chromium against two real stand-in notes servers that share one account cloud,
// each playing one device of the same person, with a recording stand-in for the desktop shell's commands (presence
// confirmation answering "verified", "unavailable", "cancelled" or an error; sign-in links; notifications).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { validateMnemonic } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';
import { eventually, launchBrowser, openApp, policyViolations, recordingShell, serveDist, startNotesServer } from './harness.mjs';

const run = promisify(execFile);
const EMAIL = 'ada@example.com';

let site;
let chrome;
let dir;
const devices = {};

/** A device: its notes server, a browser context with a recording shell, and what the page said and asked. */
async function startDevice(name) {
  const server = await startNotesServer({
    testMode: true,
    env: { K3LTO_CLOUD_DB: join(dir, 'cloud.db'), K3LTO_DEVICE_NAME: name },
  });
  const shell = {
    presence: 'verified',
    opened: [],
    notifications: null,
  };
  const answer = async (command, args) => {
    if (command === 'confirm_presence') {
      if (shell.presence instanceof Error) throw shell.presence;
      if (shell.presence === 'cancelled') throw new Error('cancelled');
      return shell.presence;
    }
    if (command === 'open_external') {
      shell.opened.push(args.url);
      return null;
    }
    throw new Error(`Command ${command} not found`);
  };
  let calls;
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/settings/devices`, { base: server.base, token: server.token }, async (c) => {
    ({ calls } = await recordingShell(c, answer));
  });
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  const urls = [];
  page.on('request', (r) => urls.push(r.url()));
  await page.setViewportSize({ width: 1280, height: 820 });
  return { name, server, shell, calls, context, page, errors, consoleLines, urls };
}

/** The person signs in through the stand-in provider; the desktop would post the link's code and state. */
async function signInLink(url, email = EMAIL) {
  const provider = new URL(url);
  provider.searchParams.set('email', email);
  const res = await fetch(provider, { redirect: 'manual' });
  const link = new URL(res.headers.get('location'));
  return { code: link.searchParams.get('code'), state: link.searchParams.get('state') };
}

async function completeSignIn(server, url, email) {
  await server.api('/auth/complete', { method: 'POST', body: JSON.stringify(await signInLink(url, email)) });
}

async function signInDirectly(server, email = EMAIL) {
  const { url } = await server.api('/auth/signin-url');
  await completeSignIn(server, url, email);
}

const presenceReasons = (device) => device.calls.filter((c) => c.name === 'confirm_presence').map((c) => c.args.reason);
const account = (device) => device.server.api('/api/sync/account');

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'tovrin-account-'));
  site = await serveDist();
  chrome = await launchBrowser();
});
after(async () => {
  for (const d of Object.values(devices)) {
    await d.context.close();
    await d.server.stop();
    await d.server.remove();
  }
  await chrome?.close();
  await site?.close();
  await rm(dir, { recursive: true, force: true });
});

describe('two devices of one account', () => {
  let code;

  it('sets up the first device: sign in, 24 words, a one-page PDF of them, and a check that names a wrong word', async () => {
    const desk = (devices.desk = await startDevice('Desk'));
    const { page, shell } = desk;
    await page.getByRole('button', { name: /Sign in/ }).click();
    const flow = page.getByRole('dialog', { name: 'Set up this device' });
    await flow.getByRole('button', { name: 'Sign in' }).click();
    await eventually(() => assert.equal(shell.opened.length, 1));
    await completeSignIn(desk.server, shell.opened[0], EMAIL);

    await flow.getByRole('button', { name: 'Make recovery code' }).click();
    const grid = flow.getByRole('list', { name: 'Your recovery code' });
    await grid.waitFor();
    code = await grid.locator('.rc-w').allInnerTexts();
    assert.equal(code.length, 24);
    assert.deepEqual(presenceReasons(desk), ['Make your recovery code']);

    const [download] = await Promise.all([page.waitForEvent('download'), flow.getByRole('button', { name: 'Save PDF' }).click()]);
    assert.equal(download.suggestedFilename(), 'Tovrin recovery code.pdf');
    const pdf = join(dir, 'kit.pdf');
    await download.saveAs(pdf);
    const info = (await run('pdfinfo', [pdf])).stdout;
    assert.match(info, /^Pages:\s+1$/m);
    const text = (await run('pdftotext', ['-layout', pdf, '-'])).stdout;
    let at = 0;
    for (const word of code) {
      const found = text.indexOf(` ${word}`, at);
      assert.ok(found >= 0, `"${word}" is on the page after the words before it`);
      at = found + word.length;
    }
    assert.match(text, new RegExp(`For ${EMAIL.replace('.', '\\.')}`));
    await run('pdftoppm', ['-r', '40', '-png', pdf, join(dir, 'kit')]);
    assert.deepEqual((await readdir(dir)).filter((f) => f.startsWith('kit-') && f.endsWith('.png')).length, 1);

    await flow.getByRole('button', { name: 'I saved it' }).click();
    const labels = await flow.locator('.rc-field-wrap label').allInnerTexts();
    const positions = labels.map((l) => Number(l.replace('Word ', '')) - 1);
    assert.equal(new Set(positions).size, 3);
    const wrong = code[positions[0]] === 'zoo' ? 'zone' : 'zoo';
    await flow.getByLabel(labels[0], { exact: true }).fill(wrong);
    for (let i = 1; i < 3; i++) await flow.getByLabel(labels[i], { exact: true }).fill(code[positions[i]]);
    await flow.getByRole('button', { name: 'Confirm' }).click();
    await flow.getByText(`That isn't word ${positions[0] + 1}`).waitFor();
    assert.equal((await account(desk)).state, 'setup', 'nothing was sent');
    await flow.getByLabel(labels[0], { exact: true }).fill(code[positions[0]]);
    await flow.getByRole('button', { name: 'Confirm' }).click();
    await flow.getByText('Account ready').first().waitFor();
    await flow.waitFor({ state: 'detached' });
    assert.equal((await account(desk)).state, 'enrolled');
  });

  it('lets a second device join with its five words once the first approves, and both list both', async () => {
    const { desk } = devices;
    const laptop = (devices.laptop = await startDevice('Laptop'));
    await signInDirectly(laptop.server);
    await laptop.page.reload();
    await laptop.page.getByRole('button', { name: 'Set up this device' }).click();
    const asking = laptop.page.getByRole('dialog', { name: 'Set up this device' });
    await asking.getByRole('heading', { name: 'Approve on another device' }).waitFor();
    // The words come with the request, a moment after the heading.
    const five = asking.getByRole('list', { name: 'The five words' }).locator('li');
    await five.nth(4).waitFor({ timeout: 20000 });
    const words = await five.allInnerTexts();
    assert.equal(words.length, 5);
    assert.ok(words.every((w) => w.trim() !== ''), words.join(' '));
    await asking.getByRole('img', { name: "QR code of this request, for a phone's camera" }).waitFor();

    await desk.page.getByRole('button', { name: 'Add a device' }).click();
    const adding = desk.page.getByRole('dialog', { name: 'Add a device' });
    await adding.getByRole('heading', { name: 'Approve Laptop' }).waitFor({ timeout: 60_000 });
    await adding.getByLabel('Word 1').fill(`${words.join(' ')} `);
    assert.equal(await adding.getByLabel('Word 5').inputValue(), words[4]);
    await adding.getByRole('button', { name: 'Approve' }).click();
    await adding.getByText('Laptop is added').waitFor();
    assert.ok(presenceReasons(desk).includes('Approve Laptop'));

    await asking.waitFor({ state: 'detached', timeout: 60_000 });
    for (const d of [desk, laptop]) {
      const listed = (await account(d)).devices.filter((x) => !x.revoked).map((x) => x.name).sort();
      assert.deepEqual(listed, ['Desk', 'Laptop']);
      const holders = d.page.locator('#holders');
      await holders.getByText('Desk', { exact: true }).waitFor();
      await holders.getByText('Laptop', { exact: true }).waitFor();
    }
  });

  it('keeps a mistyped recovery code and shows the problem, and a later replacement shows its cancellable card', async () => {
    const { desk, laptop } = devices;
    const { page } = desk;
    await page.getByRole('button', { name: /Use recovery code/ }).click();
    const recover = page.getByRole('dialog', { name: 'Use recovery code' });
    // The last word mistyped as another list word that breaks the checksum.
    const last = wordlist.find((w) => !validateMnemonic([...code.slice(0, 23), w].join(' '), wordlist));
    const typed = [...code.slice(0, 23), last].join(' ');
    await recover.getByLabel('Recovery code').fill(typed);
    await recover.getByRole('button', { name: 'Use code' }).click();
    await recover.getByRole('button', { name: 'Remove other devices' }).click();
    await recover.getByRole('alert').filter({ hasText: "Those words don't make a recovery code: one of them is mistyped or out of order." }).waitFor();
    assert.equal(await recover.getByLabel('Recovery code').inputValue(), typed);
    assert.equal((await account(desk)).devices.filter((d) => !d.revoked).length, 2, 'nothing was removed');
    await recover.getByRole('button', { name: 'Close' }).click();
    await recover.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Replace' }).click();
    const replace = page.getByRole('dialog', { name: 'Replace recovery code' });
    await replace.getByText("I don't have it").click();
    await replace.getByRole('button', { name: 'Make new code' }).click();
    const grid = replace.getByRole('list', { name: 'Your recovery code' });
    await grid.waitFor();
    const fresh = await grid.locator('.rc-w').allInnerTexts();
    assert.match(await replace.locator('.flow-line').first().innerText(), /^Your old code works until /);
    await replace.getByRole('button', { name: 'I saved it' }).click();
    for (const label of await replace.locator('.rc-field-wrap label').allInnerTexts()) {
      await replace.getByLabel(label, { exact: true }).fill(fresh[Number(label.replace('Word ', '')) - 1]);
    }
    await replace.getByRole('button', { name: 'Confirm' }).click();
    await replace.getByText('New code works now').waitFor();
    await replace.waitFor({ state: 'detached' });
    assert.ok(presenceReasons(desk).includes('Make a new recovery code'));

    const [change] = (await account(desk)).pendingRecoveryChanges;
    assert.equal(change.dueAt - change.requestedAt, 72 * 3_600_000);
    await page.getByText('Your recovery code is being replaced').waitFor();
    await laptop.page.getByText(/A request to replace your recovery code can take effect after/).waitFor({ timeout: 60_000 });
    await page.getByRole('button', { name: 'Cancel the request' }).click();
    await page.getByText('Cancelled. Your current recovery code stays.').waitFor();
    assert.deepEqual((await account(desk)).pendingRecoveryChanges, []);
    await page.getByText('Request cancelled').waitFor();
    await page.getByRole('button', { name: 'Done' }).click();
  });

  it('renames a device, and removes it only once presence is confirmed: cancelled stops, an error shows, unavailable goes on', async () => {
    const { desk, laptop } = devices;
    const { page, shell } = desk;
    const row = page.locator('#holders').getByRole('button', { name: /Laptop/ });
    await row.click();
    const field = page.getByLabel('Device name').last();
    await field.fill('   ');
    assert.equal(await page.getByRole('button', { name: 'Rename' }).last().isDisabled(), true);
    await field.fill('Old laptop');
    await page.getByRole('button', { name: 'Rename' }).last().click();
    await eventually(async () => assert.ok((await account(desk)).devices.some((d) => d.name === 'Old laptop')));

    await page.getByRole('button', { name: 'Remove…' }).click();
    const remove = page.getByRole('button', { name: 'Remove Old laptop' });
    const before = presenceReasons(desk).length;
    shell.presence = 'cancelled';
    await remove.click();
    await eventually(() => assert.equal(presenceReasons(desk).length, before + 1));
    assert.equal(presenceReasons(desk).at(-1), 'Revoke Old laptop');
    await eventually(async () => assert.equal(await remove.isEnabled(), true));
    assert.equal(await page.getByRole('group', { name: 'Remove Old laptop' }).getByRole('alert').count(), 0, 'cancelling is silent');
    assert.equal((await account(laptop)).state, 'enrolled');

    shell.presence = new Error('Windows Hello is busy. Try again in a moment.');
    await remove.click();
    await page.getByText('Windows Hello is busy. Try again in a moment.').waitFor();
    assert.equal((await account(laptop)).state, 'enrolled');

    shell.presence = 'unavailable';
    await remove.click();
    await eventually(async () => assert.equal((await account(laptop)).state, 'revoked'));
    const holder = (await account(desk)).holders.find((h) => h.name === 'Old laptop');
    assert.equal(holder.revokeReason, 'lost');
    shell.presence = 'verified';
  });

  it('leaves the account this device belonged to when the person signs in to another one', async () => {
    const { desk } = devices;
    await signInDirectly(desk.server, 'grace@example.com');
    await desk.page.reload();
    await desk.page.getByText('This device still belongs to the account you used before.').waitFor();
    await desk.page.getByRole('button', { name: 'Leave old account…' }).click();
    await desk.page.getByRole('button', { name: 'Leave old account', exact: true }).click();
    await desk.page.getByRole('button', { name: 'Set up this device' }).waitFor();
    assert.equal((await account(desk)).state, 'new');
  });

  it('never puts a recovery word, code or key in a request address, the console or the server log', async () => {
    const phrase = (words) => [...words.keys()].slice(1).map((i) => `${words[i - 1]} ${words[i]}`);
    const secrets = phrase(code);
    for (const d of Object.values(devices)) {
      const log = d.server.output();
      for (const pair of secrets) {
        assert.ok(!log.includes(pair), `${d.name}'s server log holds "${pair}"`);
        assert.ok(!d.consoleLines.some((l) => l.includes(pair)), `${d.name}'s console holds "${pair}"`);
      }
      // Requests to the notes server carry only route words and ids in their addresses.
      const vocabulary = /^(api|sync|account|devices|requests|approve|deny|rename|revoke|setup|confirm|join|cancel|recover|recovery|code|check|change|leave|auth|signin|url|complete|cloud|spaces|events|state|views|conversations|plugins|ai|settings|keys|info|derived|blocks|since|ops|t|store|signout|delete|compute|welcome)$/;
      for (const url of d.urls.filter((u) => u.startsWith(d.server.base))) {
        const u = new URL(url);
        for (const token of `${u.pathname} ${[...u.searchParams.keys()].join(' ')}`.split(/[^a-z0-9]+/i).filter(Boolean)) {
          assert.ok(vocabulary.test(token) || /^[0-9a-f]+$/i.test(token) || /^\d+$/.test(token), `${url} carries "${token}"`);
        }
        for (const [key, value] of u.searchParams) if (key !== 't') assert.fail(`${url} carries a query value for ${key}: ${value}`);
      }
      assert.deepEqual(await policyViolations(d.page), []);
      assert.deepEqual(d.errors, []);
    }
  });
});

describe('notification settings', () => {
  it('shows the shell\'s status, enables notifications and sends a test', async () => {
    const server = await startNotesServer();
    const shell = {
      status: {
        permission: 'default',
        enabled: false,
        delivery: 'toast',
        settingsLabel: 'Notification settings',
        canOpenSettings: true,
        detail: 'Shown by your desktop while Tovrin runs.',
      },
    };
    let calls;
    const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/settings/notifications`, { base: server.base, token: server.token }, async (c) => {
      ({ calls } = await recordingShell(c, async (name) => {
        if (name === 'notification_status') return shell.status;
        if (name === 'enable_notifications') {
          shell.status = { ...shell.status, enabled: true, permission: 'granted' };
          return shell.status;
        }
        if (name === 'show_notification' || name === 'open_notification_settings') return null;
        throw new Error(`Command ${name} not found`);
      }));
    });
    try {
      const tag = page.locator('.st-row', { hasText: 'Cloud job alerts' }).locator('.st-tag');
      await eventually(async () => assert.equal(await tag.innerText(), 'Off'));
      await page.getByRole('button', { name: 'Notification settings' }).waitFor();
      await page.getByRole('button', { name: 'Enable notifications' }).click();
      await eventually(async () => assert.equal(await tag.innerText(), 'On'));
      assert.ok(calls.some((c) => c.name === 'enable_notifications'));
      await page.getByRole('button', { name: 'Send test notification' }).click();
      await page.getByText('Test notification sent').waitFor();
      assert.deepEqual(calls.filter((c) => c.name === 'show_notification').map((c) => c.args), [{ kind: 'test' }]);
      await page.getByRole('button', { name: 'Learn about notifications' }).click();
      await page.getByText('Shown by your desktop while Tovrin runs.').waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await server.stop();
      await server.remove();
    }
  });
});
