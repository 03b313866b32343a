// One function per endpoint of the notes server. Ids and names in paths go through `seg`, which keeps the page's own
// ids unchanged and stops any id from changing the path. Every function is async, so a refused id is a rejection.
import { ApiError, apiRequest, del, get, patch, post, put, rawFileUrl, saveFileContent, seg, uploadFile } from './client';
import type { Block, BlockChanges, BlockOp, DerivedData, StateSnapshot } from './types';

export { rawFileUrl, saveFileContent, uploadFile };

type Body = Record<string, unknown>;
const q = encodeURIComponent;

// Notes
export const getState = async () => get<StateSnapshot>('/api/state');
export const getBlocksSince = async (seq: number) => get<BlockChanges>(`/api/blocks/since/${seg(seq)}`);
export const postOps = async (ops: BlockOp[], space?: string) =>
  post<{ created?: { id: string; session_id: string | null; created_at: number }[]; seqs?: Record<string, number>; kept?: string[] }>(
    '/api/ops',
    space === undefined ? { ops } : { ops, space },
  );
export const getDerived = async () => get<DerivedData>('/api/derived');
export const decideSpan = async (spanId: string, body: Body) => post(`/api/spans/${seg(spanId)}/decide`, body);
export const postFact = async (body: Body) => post('/api/facts', body);
export const getBlockFacts = async (blockId: string) => get(`/api/blocks/${seg(blockId)}/facts`);
export const getBlockHistory = async (blockId: string) => get(`/api/blocks/${seg(blockId)}/history`);
export const restoreBlock = async (blockId: string, hlc: unknown) =>
  post<{ block?: Block }>(`/api/blocks/${seg(blockId)}/restore`, { hlc });
export const undeleteBlock = async (blockId: string) =>
  post<{ blocks?: Block[] }>(`/api/blocks/${seg(blockId)}/undelete`, {});
export const makeBlockMine = async (blockId: string) => post(`/api/blocks/${seg(blockId)}/mine`, {});
export const getChanges = async () => get('/api/changes');
export const runQuery = async (text: string) => get(`/api/query?q=${q(text)}`);

// Files
export const getFile = async (fileId: string) => get(`/api/files/${seg(fileId)}`);
export const extractFile = async (fileId: string) => post(`/api/files/${seg(fileId)}/extract`, {});
export const attachFileToBlock = async (blockId: string, assetId: string) =>
  post(`/api/blocks/${seg(blockId)}/files`, { asset_id: assetId });
export const detachFileFromBlock = async (blockId: string, assetId: string) =>
  del(`/api/blocks/${seg(blockId)}/files/${seg(assetId)}`);

// Views
export const runView = async (body: { spec?: unknown; viewId?: string }) => post('/api/view/run', body);
export const viewOp = async (body: Body) => post('/api/view/op', body);
export const getViews = async () => get('/api/views');
export const getViewTypes = async () => get('/api/view-types');
/** The view spec of a gathered page. */
export const pageSpec = (intent: string, conceptId: string | null) => ({
  type: 'core.page',
  title: intent,
  settings: { intent, conceptId },
});

// Schema and developer
export const getTypes = async () => get('/api/types');
export const getSystemAttributes = async () => get('/api/system/attributes');
export const getComputations = async () => get('/api/computations');
export const runComputation = async (id: string, body: Body = {}) => post(`/api/computations/${seg(id)}/run`, body);
export const askComputationAgain = async (id: string, body: Body = {}) =>
  post(`/api/computations/${seg(id)}/ask-again`, body);
export const computationCache = async (id: string, body: Body = {}) => post(`/api/computations/${seg(id)}/cache`, body);
export const getUsage = async (days: number) => get(`/api/system/usage?days=${q(String(days))}`);
export const getSystemEvents = async (params: Record<string, string | number | null | undefined>) => {
  const parts: string[] = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === '') continue;
    parts.push(`${q(key)}=${q(String(value))}`);
  }
  return get(`/api/system/events?${parts.join('&')}`);
};
export const getMigrations = async (owner?: string) =>
  get(`/api/system/migrations${owner ? `?owner=${q(owner)}` : ''}`);
export const getDeveloperMode = async () => get('/api/developer-mode');
export const putDeveloperMode = async (body: Body) => put('/api/developer-mode', body);
export const getDeveloperBridge = async () => get('/api/developer/bridge');
export const putDeveloperBridge = async (body: Body) => put('/api/developer/bridge', body);

// Items
export const getEntity = async (id: string) => get(`/api/entities/${seg(id)}`);
export const searchEntities = async (text: string) => get(`/api/entities/search?q=${q(text)}`);
export const listEntities = async (kind: string) => get(`/api/entities?kind=${q(kind)}`);
export const mergeEntity = async (id: string, body: Body) => post(`/api/entities/${seg(id)}/merge`, body);

// Spaces and sync
export const getSpaces = async () => get('/api/spaces');
export const createSpace = async (body: Body) => post('/api/spaces', body);
export const updateSpace = async (id: string, body: Body) => patch(`/api/spaces/${seg(id)}`, body);
export const deleteSpace = async (id: string) => del(`/api/spaces/${seg(id)}`);
export const openSpace = async (id: string) => post(`/api/spaces/${seg(id)}/open`, {});
export const syncSpace = async (id: string) => post(`/api/spaces/${seg(id)}/sync`, {});
export const getSync = async () => get('/api/sync');
export const getCloudSpaces = async () => get('/api/cloud/spaces');
export const joinCloudSpace = async (id: string, body: Body = {}) => post(`/api/cloud/spaces/${seg(id)}/join`, body);
export const getSpaceAi = async (id: string) => get(`/api/spaces/${seg(id)}/ai`);
export const putSpaceAi = async (id: string, body: Body) => put(`/api/spaces/${seg(id)}/ai`, body);
export const previewSpaceAi = async (id: string, body: Body) => post(`/api/spaces/${seg(id)}/ai/preview`, body);
export const putSpaceAiPlugin = async (id: string, plugin: string, body: Body) =>
  put(`/api/spaces/${seg(id)}/ai/plugins/${seg(plugin)}`, body);
export const getSpaceEffects = async (id: string) => get(`/api/spaces/${seg(id)}/effects`);
export const postSpaceEffect = async (id: string, effect: string, body: Body = {}) =>
  post(`/api/spaces/${seg(id)}/effects/${seg(effect)}`, body);
export const getWelcome = async () => get('/api/welcome');
export const postWelcome = async (body: Body) => post('/api/welcome', body);

// Account and devices
export const getAccount = async () => get('/api/account');
export const accountSignIn = async () => post<{ cancelled?: unknown }>('/api/account/signin', {});
export const accountSignOut = async () => post('/api/account/signout', {});
export const accountDelete = async (body: Body = {}) => post('/api/account/delete', body);
export const accountCheck = async (body: Body = {}) => post('/api/account/check', body);
export const getSignInUrl = async () => get<{ url: string }>('/auth/signin-url');
export const getSyncAccount = async () => get('/api/sync/account');
export const syncAccountSetup = async (body: Body = {}) => post('/api/sync/account/setup', body);
export const syncAccountSetupConfirm = async (body: Body = {}) => post('/api/sync/account/setup/confirm', body);
export const syncAccountJoin = async (body: Body = {}) => post('/api/sync/account/join', body);
export const syncAccountJoinCancel = async () => post('/api/sync/account/join/cancel', {});
export const syncAccountRecover = async (body: Body = {}) => post('/api/sync/account/recover', body);
export const syncRecoveryCode = async (body: Body = {}) => post('/api/sync/account/recovery-code', body);
export const syncRecoveryCodeCheck = async (body: Body = {}) => post('/api/sync/account/recovery-code/check', body);
export const cancelRecoveryChange = async (id: string, body: Body = {}) =>
  post(`/api/sync/account/recovery-change/${seg(id)}/cancel`, body);
export const syncAccountLeave = async (body: Body = {}) => post('/api/sync/account/leave', body);
export const renameDevice = async (id: string, body: Body) => post(`/api/sync/devices/${seg(id)}/rename`, body);
export const revokeDevice = async (id: string, body: Body = {}) => post(`/api/sync/devices/${seg(id)}/revoke`, body);
export const approveDeviceRequest = async (id: string, body: Body = {}) =>
  post(`/api/sync/devices/requests/${seg(id)}/approve`, body);
export const denyDeviceRequest = async (id: string, body: Body = {}) =>
  post(`/api/sync/devices/requests/${seg(id)}/deny`, body);

// AI
export const getAiSettings = async () => get('/api/ai/settings');
export const putAiSettings = async (body: Body) => put('/api/ai/settings', body);
export const getAiKeys = async () => get('/api/ai/keys');
export const putAiKeys = async (body: Body) => put('/api/ai/keys', body);
export const keepAiKeys = async (body: Body = {}) => post('/api/ai/keys/keep', body);
export const putLocalAiKeys = async (body: Body) => put('/api/ai/keys/local', body);
export const detectLocalAi = async () => post('/api/ai/local/detect', {});
export const getLocalModels = async () => get('/api/ai/local/models');
export const deleteLocalModels = async (body?: Body) => del('/api/ai/local/models', body);
export const installLocalModel = async (body: Body) => post('/api/ai/local/models/install', body);
export const startLocalModel = async (body: Body = {}) => post('/api/ai/local/models/start', body);
export const stopLocalModel = async (body: Body = {}) => post('/api/ai/local/models/stop', body);

// Cloud compute
export const getCompute = async () => get('/api/compute');
export const approveComputeRequest = async (id: string, body: Body = {}) =>
  post(`/api/compute/requests/${seg(id)}/approve`, body);
export const denyComputeRequest = async (id: string, body: Body = {}) => post(`/api/compute/requests/${seg(id)}/deny`, body);
export const revokeComputeGrant = async (id: string) => post(`/api/compute/grants/${seg(id)}/revoke`, {});
export const cancelComputeJob = async (id: string) => post(`/api/compute/jobs/${seg(id)}/cancel`, {});
export const retryComputeJob = async (id: string) => post(`/api/compute/jobs/${seg(id)}/retry`, {});
export const getComputeDiagnostics = async (id: string) => get(`/api/compute/jobs/${seg(id)}/diagnostics`);
export const putComputeApproval = async (space: string, body: Body) => put(`/api/compute/approvals/${seg(space)}`, body);
export const deleteComputeApproval = async (space: string, body: { expected: string }) =>
  del(`/api/compute/approvals/${seg(space)}`, body);
export const getJobRunLogs = async (job: string) => get(`/api/plugin-logs?device=${q(`x_${job}`)}`);
export const getComputeTrust = async (limit = 200) => get(`/api/compute/trust?limit=${q(String(limit))}`);
export const getComputePhone = async () => get('/api/compute/phone');
export const putComputePhone = async (body: Body) => put('/api/compute/phone', body);

// Plugins
export const getPlugins = async () => get('/api/plugins');
export const putPlugin = async (id: string, body: Body) => put(`/api/plugins/${seg(id)}`, body);
export const rerunPlugin = async (id: string, body: Body = {}) => post(`/api/plugins/${seg(id)}/rerun`, body);
export const putPluginCloud = async (id: string, body: Body) => put(`/api/plugins/${seg(id)}/cloud`, body);
export const reloadPlugins = async () => post('/api/plugins/reload', {});
export const getPluginLogs = async (id: string) => get(`/api/plugins/${seg(id)}/logs`);
export const getDevicePluginLogs = async (deviceId: string) => get(`/api/plugin-logs?device=${q(`x_${deviceId}`)}`);
export const getPluginErrors = async (id: string) => get(`/api/plugins/${seg(id)}/errors`);
export const clearPluginStore = async (id: string) => post(`/api/plugins/${seg(id)}/store/clear`, {});
export const getPluginInstall = async (id: string) => get(`/api/plugins/${seg(id)}/install`);
export const grantPlugin = async (id: string, body: Body) => post(`/api/plugins/${seg(id)}/grant`, body);
export const revokePluginGrant = async (id: string) => del(`/api/plugins/${seg(id)}/grant`);
export const mentionPlugin = async (id: string, body: Body) => post(`/api/plugins/${seg(id)}/mention`, body);
export const runPluginAction = async (id: string, action: string, body: Body = {}) =>
  post(`/api/plugins/${seg(id)}/actions/${seg(action)}`, body);
export const askPluginView = async (id: string, view: string, body: Body) =>
  post(`/api/plugins/${seg(id)}/views/${seg(view)}/ask`, body);
export const deletePluginAsk = async (id: string, ask: string) => del(`/api/plugins/${seg(id)}/asks/${seg(ask)}`);
export const getPluginActivity = async (id: string) => get(`/api/plugins/${seg(id)}/activity`);
export const getSharedPlaces = async () => get('/api/shared-places');
export const postSharedPlaces = async (body: Body) => post('/api/shared-places', body);

// Plugin store
export interface StoreListing {
  state: string;
  error: string | null;
  serial: unknown;
  plugins: unknown[];
}
export async function getStoreListing(fresh = false): Promise<StoreListing> {
  try {
    return await get<StoreListing>(`/api/store${fresh ? '?fresh=1' : ''}`);
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) {
      return { state: 'unavailable', error: "The store isn't available", serial: null, plugins: [] };
    }
    throw e;
  }
}
export const getStorePlugin = async (id: string) => get(`/api/store/${seg(id)}`);
export const deleteStorePlugin = async (id: string) => del(`/api/store/${seg(id)}`);
export const installStorePlugin = async (id: string, body: Body = {}) => post(`/api/store/${seg(id)}/install`, body);
export const getStoreSheet = async (id: string) => get(`/api/store/${seg(id)}/sheet`);
export const grantStorePlugin = async (id: string, body: Body) => post(`/api/store/${seg(id)}/grant`, body);

// Replies and mentions
export const getConversations = async () => get('/api/conversations');
export const postConversationPreferences = async (body: Body) => post('/api/conversations/preferences', body);

// Privacy and storage
export const getInfo = async () => get('/api/info');
export const getNetwork = async () => get('/api/network');
export const blockNetwork = async (body: Body) => post('/api/network/block', body);
export const pauseNetwork = async (body: Body) => post('/api/network/pause', body);
export const getActivity = async () => get('/api/activity');
export const getKeys = async () => get('/api/keys');
export const postKey = async (body: Body) => post('/api/keys', body);
export const putKey = async (id: string, body: Body) => put(`/api/keys/${seg(id)}`, body);
export const deleteKey = async (id: string) => del(`/api/keys/${seg(id)}`);
export const putKeysSync = async (body: Body) => put('/api/keys/sync', body);
export const confirmKeysSyncOff = async (body: Body = {}) => post('/api/keys/sync/confirm-off', body);
export const keysSyncNotice = async (body: Body = {}) => post('/api/keys/sync/notice', body);
export const putKeyLocal = async (id: string, body: Body) => put(`/api/keys/${seg(id)}/local`, body);
export const keepKey = async (id: string, body: Body = {}) => post(`/api/keys/${seg(id)}/keep`, body);

// Phone host only
export const getNativeNotifications = async () => get('/native/notifications');
export const postNativeNotifications = async () => apiRequest('/native/notifications', { method: 'POST' });
export const postNativeLocalNotification = async (body: Body) => post('/native/notifications/local', body);
export const showNativeNotification = async (body: Body) => post('/native/notifications/show', body);
export const postNativeNotificationSettings = async (body: Body = {}) => post('/native/notifications/settings', body);
