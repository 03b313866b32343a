// Every area of the API, one module each. A new area is one file here and one entry in this list.
import account from './account.mjs';
import ai from './ai.mjs';
import auth from './auth.mjs';
import compute from './compute.mjs';
import conversations from './conversations.mjs';
import developer from './developer.mjs';
import events from './events.mjs';
import facts from './facts.mjs';
import files from './files.mjs';
import info from './info.mjs';
import keys from './keys.mjs';
import network from './network.mjs';
import notes from './notes.mjs';
import other_device from './other_device.mjs';
import plugins from './plugins.mjs';
import search from './search.mjs';
import spaces from './spaces.mjs';
import spans from './spans.mjs';
import store from './store.mjs';
import sync from './sync.mjs';
import system from './system.mjs';
import testing from './testing.mjs';
import views from './views.mjs';

export const AREAS = [notes, search, system, spans, facts, files, events, views, plugins, store, conversations, spaces, developer, compute, sync, ai, network, keys, info, account, auth, testing, other_device];
