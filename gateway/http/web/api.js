// The gateway's HTTP API and its event stream, as the page uses them.

export class ApiError extends Error {
  constructor(status, error, detail, body = null) {
    super(detail ? `${error}: ${detail}` : error);
    this.status = status;
    this.error = error;
    this.body = body;  // the whole answer, where it says more
  }
}

// One JSON request; answers the decoded body or throws an ApiError
// (status 0: the gateway could not be reached).
export async function request(method, path, token, body) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await fetch(path, {
      method, headers, cache: 'no-store',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, 'unreachable', 'the gateway cannot be reached');
  }
  const data = await res.json().catch(() => null);
  // Every 2xx is a success: 200 done, 202 queued.
  if (!res.ok) throw new ApiError(res.status, data?.error ?? res.statusText, data?.detail ?? '', data);
  return data ?? {};
}

// What the gateway takes, from its OpenAPI document (served without a
// token): the relay numbers of a card and the length of a pulse in ms.
export async function limits() {
  const { schemas } = (await request('GET', '/api/v1/openapi.json')).components;
  const range = (schema) => ({ min: schema.minimum, max: schema.maximum });
  return { relay: range(schemas.RelayNumber), pulseMs: range(schemas.PulseMs) };
}

// A browser cannot send Authorization on a WebSocket: the token goes as a
// subprotocol, in hex, so that it is a valid protocol name and stays out of
// the URL (and so out of logs and history).
function protocols(token) {
  if (!token) return ['orvane'];
  const hex = Array.from(new TextEncoder().encode(token), (b) => b.toString(16).padStart(2, '0')).join('');
  return ['orvane', `orvane.bearer.${hex}`];
}

// The event stream, opened again after it drops, waiting longer each time
// (with some jitter, so that many pages do not return at once).
export class Stream {
  static first = 500;
  static longest = 10000;

  constructor(token, { message, status }) {
    this.token = token;
    this.onMessage = message;
    this.onStatus = status;
    this.delay = Stream.first;
    this.closed = false;
    this.socket = null;
    this.timer = null;
  }

  open() {
    const url = new URL('/api/v1/stream', window.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = '';
    url.hash = '';
    const ws = new WebSocket(url, protocols(this.token));
    this.socket = ws;
    ws.onopen = () => {
      this.delay = Stream.first;
      this.onStatus('live');
    };
    ws.onmessage = (e) => this.onMessage(JSON.parse(e.data));
    ws.onclose = () => {
      if (this.closed || this.socket !== ws) return;
      const wait = Math.round(this.delay * (0.75 + Math.random() * 0.5));
      this.delay = Math.min(this.delay * 2, Stream.longest);
      this.onStatus('down', wait);
      this.timer = setTimeout(() => this.open(), wait);
    };
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    this.socket?.close();
  }
}
