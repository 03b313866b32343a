// The Account section: the signed-in person, the connection check, signing out and deleting the account.
import { useCallback, useEffect, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { appStore } from '../store/appStore';
import { DangerRow, SettingsGroup, SettingsPage, SettingsRow, SettingsTag } from '../shared/settings';
import { MenuItem } from '../shared/ui/Popup';
import type { AccountSummary } from './types';
import { useStartedDeviceSetup } from './deviceSetupStore';
import { ErrorRow, LoadingRows, MoreMenu, SetUpDevicePrompt, SignInPrompt } from './prompts';
import { errorMessage } from './recoveryFlows';
import type { Account } from './types';

export const NOT_CONFIGURED_HINT = 'Set K3LTO_WORKOS_CLIENT_ID in .env';

export function personName(user: NonNullable<Account['user']>): string {
  const name = [user.firstName, user.lastName].filter((p) => typeof p === 'string' && p !== '').join(' ');
  return name || user.email;
}

export function avatarLetter(user: NonNullable<Account['user']>): string {
  const name = [user.firstName, user.lastName].filter(Boolean).join(' ');
  return name ? name.charAt(0).toUpperCase() : '?';
}

// The account as the settings home and the AI overview show it; read once per page life and on each account page.
let summary: AccountSummary | null = null;
const summaryListeners = new Set<() => void>();
function setSummary(account: Account) {
  summary = {
    signedIn: account.signedIn && !account.expired,
    name: account.user ? personName(account.user) : null,
    email: account.user?.email ?? null,
    picture: account.user?.profilePictureUrl ?? null,
  };
  for (const fn of [...summaryListeners]) fn();
}

export function useAccountSummary(): AccountSummary | null {
  const [, setTick] = useState(0);
  useEffect(() => {
    const fn = () => setTick((t) => t + 1);
    summaryListeners.add(fn);
    if (summary === null) void endpoints.getAccount().then((a) => setSummary(a as Account), () => undefined);
    return () => void summaryListeners.delete(fn);
  }, []);
  return summary;
}

export function AccountPage() {
  const store = useStartedDeviceSetup();
  const [account, setAccount] = useState<Account | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [foot, setFoot] = useState<{ text: string; warn: boolean } | null>(null);
  const load = useCallback(async () => {
    setLoadError(null);
    try {
      const next = (await endpoints.getAccount()) as Account;
      setAccount(next);
      setSummary(next);
    } catch (e) {
      setLoadError(errorMessage(e));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const act = async (run: () => Promise<void>) => {
    setFoot(null);
    try {
      await run();
    } catch (e) {
      setFoot({ text: errorMessage(e), warn: true });
      await load();
    }
  };

  let content;
  if (loadError && !account) {
    content = (
      <SettingsGroup>
        <ErrorRow error={loadError} retry={() => void load()} />
      </SettingsGroup>
    );
  } else if (!account) {
    content = <LoadingRows rows={2} />;
  } else if (!account.signedIn || account.expired || !account.user) {
    content = account.configured ? (
      <SignInPrompt why={account.expired ? 'Your session ended' : undefined} intent={{ kind: 'account' }} />
    ) : (
      <SettingsGroup>
        <SettingsRow label="Sign in" meta="Not set up in this build" title={NOT_CONFIGURED_HINT}>
          <SettingsTag>Not set up</SettingsTag>
        </SettingsRow>
        <p className="st-foot">{NOT_CONFIGURED_HINT}</p>
      </SettingsGroup>
    );
  } else {
    const user = account.user;
    content = (
      <>
        {store.status && store.status.state !== 'enrolled' ? <SetUpDevicePrompt /> : null}
        <SettingsGroup foot={foot?.text} warn={foot?.warn}>
          <SettingsRow
            label={personName(user)}
            meta={user.email}
            leading={
              user.profilePictureUrl ? (
                <img className="dv-avatar" src={user.profilePictureUrl} alt="" />
              ) : (
                <span className="dv-avatar" aria-hidden="true">
                  {avatarLetter(user)}
                </span>
              )
            }
          >
            <MoreMenu label="Account actions">
              {(close) => (
                <>
                  <MenuItem
                    onClick={() => {
                      close();
                      const text = `Tovrin account ${user.id} (${user.email})`;
                      void navigator.clipboard.writeText(text).then(
                        () => appStore.toast('Copied your account id and email', 'success'),
                        () => appStore.toast(`Couldn't copy. Your account id is ${user.id}`, 'error'),
                      );
                    }}
                  >
                    Copy support ID
                  </MenuItem>
                  <MenuItem
                    onClick={() => {
                      close();
                      void act(async () => {
                        const reply = (await endpoints.accountCheck()) as { relayTokenExpiresAt: number };
                        const until = new Date(reply.relayTokenExpiresAt).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
                        setFoot({ text: `Connected · sync token good until ${until}`, warn: false });
                      });
                    }}
                  >
                    Check connection
                  </MenuItem>
                </>
              )}
            </MoreMenu>
          </SettingsRow>
          <SettingsRow
            label="Sign out"
            accent
            onClick={() =>
              void act(async () => {
                const reply = (await endpoints.accountSignOut()) as { logoutUrl?: string | null };
                if (reply.logoutUrl) window.location.assign(reply.logoutUrl);
                else {
                  await load();
                  await store.refresh();
                }
              })
            }
          />
        </SettingsGroup>
        <SettingsGroup>
          <DangerRow
            label="Delete account"
            confirm={{
              title: 'Delete your account?',
              line: 'Your synced spaces leave the cloud. This device keeps every space.',
              action: 'Delete account',
              run: () =>
                act(async () => {
                  await endpoints.accountDelete();
                  setFoot({ text: 'Your account is deleted. Your spaces are still here.', warn: false });
                  await load();
                  await store.refresh();
                }),
            }}
          />
        </SettingsGroup>
      </>
    );
  }
  return <SettingsPage title="Account">{content}</SettingsPage>;
}
