// /api/developer/bridge: the coding-agent bridge of the developer settings, a switch that lets a local agent's MCP
// program reach this server's plugin tools, and the connection settings the page copies for it.
//
// The bridge is off at every start and lives in memory only. Switching it on makes a token for this session from
// the platform's secure random source; switching it off forgets the token, so an agent configured with it is shut
// out. While off the token is null. Switching on while already on keeps the token, so a connection already copied
// keeps working. The token is answered to the page (which holds the app token) and to no one else: it is never
// logged, stored or accepted in place of the app token, so an agent holding it reaches none of the person's notes
// or keys through the notes API.
import crypto from 'node:crypto';
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';

/** The local MCP program an agent starts to reach the bridge, as the agents' connect commands name it. */
const BRIDGE_COMMAND = 'tovrin-mcp';

class DeveloperBridge {
  #token = null;

  get on() {
    return this.#token !== null;
  }

  /** Switches the bridge; a fresh token on each switch from off to on, none while off. */
  switch(on) {
    if (!on) this.#token = null;
    else if (this.#token === null) this.#token = crypto.randomBytes(32).toString('hex');
  }

  /** The state as the page reads it; `url` is this server's own loopback address. */
  state(port) {
    return {
      on: this.on,
      command: BRIDGE_COMMAND,
      args: [],
      url: `http://127.0.0.1:${port}`,
      token: this.#token,
    };
  }
}

export default function developer_routes(router) {
  const bridge = new DeveloperBridge();
  // The address the request came in on is the one an agent on this computer reaches the server at.
  const answer = (req) => bridge.state(req.socket.localPort);

  router.add('GET', '/api/developer/bridge', ({ req }) => answer(req));
  router.add('PUT', '/api/developer/bridge', async ({ req }) => {
    const body = await read_json(req);
    if (typeof body.on !== 'boolean') throw new InputError('on must be true or false');
    bridge.switch(body.on);
    return answer(req);
  });
}
