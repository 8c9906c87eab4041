// The control page: signs in, keeps a model of the gateway's state from the
// event stream, and turns clicks into API requests.
import { ApiError, Stream, limits, request } from './api.js';
import { SchedulesView } from './schedules.js';
import { View, pulseSeconds } from './view.js';

const TOKEN_KEY = 'orvane.token';  // sessionStorage: this tab only
const EVENTS_SHOWN = 50;
const QUEUED_PATIENCE_MS = 10000;  // beyond a queued command's expected wait

const model = {
  name: '', ports: [], cards: [], events: [],
  scenes: [], schedules: [],  // from the stream, after the state
  limits: null,  // what the gateway takes: read before anything is drawn
  canOperate: false, connected: false,
  pending: new Map(),  // "card/relay" whose command waits in the queue -> its give-up timer
  schedulePending: new Set(),  // schedules whose enable or disable is under way
};
let token = sessionStorage.getItem(TOKEN_KEY) ?? '';
let stream = null;
let queueCheck = null;
let noticeTimer = null;

const $ = (id) => document.getElementById(id);

function notice(text) {
  $('notice').textContent = text;
  clearTimeout(noticeTimer);
  if (text) noticeTimer = setTimeout(() => { $('notice').textContent = ''; }, 10000);
}

const api = (method, path, body) => request(method, path, token, body);

// Every request shows what went wrong, until the next one that works; a
// refused token goes back to sign-in.
async function act(what, method, path, body, describe = (e) => e.message) {
  try {
    const answer = await api(method, path, body);
    notice('');
    return answer;
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) signOut('The token is no longer valid.');
    else notice(`${what}: ${describe(e)}`);
    return null;
  } finally {
    render();
  }
}

const render = () => {
  view.update(model);
  plans.update(model);
};

function settle(key) {
  clearTimeout(model.pending.get(key));
  model.pending.delete(key);
}

async function relayCommand(card, relay, body, what) {
  const key = `${card}/${relay}`;
  const before = relayOf(card, relay)?.since;
  settle(key);
  model.pending.set(key, null);
  render();
  const answer = await act(what, 'POST', `/api/v1/cards/${encodeURIComponent(card)}/relays/${relay}`, body);
  if (answer && 'queued' in answer && relayOf(card, relay)?.since === before) {
    // 202: taken, not yet sent. It stays shown as queued until the stream
    // brings the relay's change (or the wait is long past).
    const timer = setTimeout(() => { model.pending.delete(key); render(); },
      (answer.expected_ms ?? 0) + QUEUED_PATIENCE_MS);
    model.pending.set(key, timer);
  } else {
    settle(key);
    if (answer) applyCard(answer);
  }
  render();
}

const relayOf = (card, relay) => model.cards.find((c) => c.name === card)?.relays[relay - 1];

// A relay marked `confirm` is switched on only once the user says so.
function confirmed(card, relay) {
  const r = relayOf(card, relay);
  if (!r?.confirm) return true;
  return window.confirm(`Switch ${r.name ? `${r.name} (${card} relay ${relay})` : `${card} relay ${relay}`} on?`);
}

const view = new View({
  toggle(card, relay) {
    const state = relayOf(card, relay)?.state;
    const target = state === 'on' ? 'off' : 'on';
    if (target === 'on' && !confirmed(card, relay)) return;
    relayCommand(card, relay, { state: target }, `${card} relay ${relay} ${target}`);
  },
  // A pulse of the relay's own length: a momentary relay's press.
  press(card, relay) {
    const ms = relayOf(card, relay)?.pulse_ms;
    if (!ms || !confirmed(card, relay)) return;
    relayCommand(card, relay, { pulse_ms: ms }, `${card} relay ${relay} pulse`);
  },
  pulse(card, relay, seconds) {
    // The field's bounds, not only the gateway's: nothing shorter than the
    // field says is sent. An empty field is 0.
    const s = Number(seconds);
    const bounds = pulseSeconds(model.limits);
    if (!(s >= bounds.min && s <= bounds.max)) {
      notice(`A pulse lasts from ${bounds.min} s to ${bounds.max} s (a day).`);
      return;
    }
    if (!confirmed(card, relay)) return;
    relayCommand(card, relay, { pulse_ms: Math.round(s * 1000) }, `${card} relay ${relay} pulse`);
  },
  async allOff(card) {
    const answer = await act(`${card} all off`, 'POST', `/api/v1/cards/${encodeURIComponent(card)}/relays`, { state: 'off' });
    if (answer) applyCard(answer);
  },
  stop(port) { act(`stop ${port}`, 'POST', `/api/v1/ports/${encodeURIComponent(port)}/estop`); },
  rearm(port) { act(`re-arm ${port}`, 'POST', `/api/v1/ports/${encodeURIComponent(port)}/rearm`); },
});

// A scene asks first when any of its relays asks before it is switched.
function sceneConfirmed(name) {
  const scene = model.scenes.find((s) => s.name === name);
  const asking = (scene?.relays ?? []).filter((r) => relayOf(r.card, r.relay)?.confirm);
  if (asking.length === 0) return true;
  const list = asking.map((r) => `${r.name ? `${r.name} (${r.card} relay ${r.relay})` : `${r.card} relay ${r.relay}`} ${r.state}`);
  return window.confirm(`Apply scene ${name}? It switches ${list.join(', ')}.`);
}

function applySchedule(view) {
  const i = model.schedules.findIndex((s) => s.name === view?.name);
  if (i >= 0) model.schedules[i] = view;
}

const plans = new SchedulesView({
  async applyScene(name) {
    if (!sceneConfirmed(name)) return;
    const answer = await act(`scene ${name}`, 'POST', `/api/v1/scenes/${encodeURIComponent(name)}`, {});
    if (answer) (Array.isArray(answer.cards) ? answer.cards : [answer]).forEach(applyCard);
  },
  // The switch shows what the gateway answers, never a guess: it waits,
  // disabled, for the answer.
  async enable(name) {
    const schedule = model.schedules.find((s) => s.name === name);
    if (!schedule || model.schedulePending.has(name)) return;
    const enabled = !schedule.enabled;
    model.schedulePending.add(name);
    render();
    const answer = await act(`${enabled ? 'enable' : 'disable'} schedule ${name}`, 'POST',
      `/api/v1/schedules/${encodeURIComponent(name)}`, { enabled });
    model.schedulePending.delete(name);
    if (answer?.name === name) applySchedule(answer);
    render();
  },
});

// A command's answer gives each relay's record; how the relay is offered
// and its off time come with the stream, and stay.
function applyCard(answer) {
  const card = model.cards.find((c) => c.name === answer.card);
  if (!card || !Array.isArray(answer.relays)) return;
  answer.relays.forEach((r, i) => { card.relays[i] = { ...card.relays[i], ...r }; });
}

function applyPort(port) {
  const i = model.ports.findIndex((p) => p.name === port.name);
  if (i >= 0) model.ports[i] = port;
}

// Queue lengths are not streamed: while packets go out (events arrive),
// the ports are read again, at most once a second, and once more after the
// last event so that the queue is not left showing a stale length.
let queueDirty = false;
function checkQueues() {
  queueDirty = true;
  if (queueCheck) return;
  queueCheck = setTimeout(async () => {
    queueDirty = false;
    try {
      const s = await api('GET', '/api/v1/state');
      for (const p of s.ports) {
        const mine = model.ports.find((q) => q.name === p.name);
        if (mine) mine.queue = p.queue;
      }
      render();
    } catch {
      // The stream shows when the gateway is gone.
    }
    queueCheck = null;
    if (queueDirty) checkQueues();
  }, 1000);
}

function showEvents() {
  view.events([...model.events].reverse());
}

async function loadEvents() {
  try {
    model.events = (await api('GET', `/api/v1/events?tail=${EVENTS_SHOWN}`)).events;
    showEvents();
  } catch {
    // Shown again at the next connection.
  }
}

function onMessage(m) {
  switch (m.type) {
    case 'state':
      model.name = m.name;
      model.ports = m.ports;
      model.cards = m.cards;
      view.build(model);
      loadEvents();
      break;
    case 'relay': {
      const card = model.cards.find((c) => c.name === m.card);
      if (card) card.relays[m.relay.number - 1] = m.relay;
      if (model.pending.get(`${m.card}/${m.relay.number}`)) settle(`${m.card}/${m.relay.number}`);
      break;
    }
    case 'port':
      applyPort(m.port);
      break;
    case 'schedules':
      model.scenes = m.scenes ?? [];
      model.schedules = m.schedules ?? [];
      plans.build(model);
      break;
    case 'schedule':
      applySchedule(m.schedule);
      break;
    case 'event':
      model.events.push(m.event);
      model.events = model.events.slice(-EVENTS_SHOWN);
      showEvents();
      checkQueues();
      break;
    default:
      break;
  }
  render();
}

function onStatus(status, wait) {
  model.connected = status === 'live';
  const link = $('link');
  link.dataset.link = status;
  link.textContent = status === 'live' ? 'Live' : `Disconnected, trying again in ${Math.ceil(wait / 1000)} s`;
  render();
}

function signOut(message) {
  stream?.close();
  stream = null;
  token = '';
  sessionStorage.removeItem(TOKEN_KEY);
  model.connected = false;
  model.canOperate = false;
  showLogin(message);
}

function showLogin(message) {
  $('login').hidden = false;
  $('log').hidden = true;
  $('logout').hidden = true;
  $('readonly').hidden = true;
  $('who').textContent = '';
  $('ports').replaceChildren();
  plans.clear();
  model.scenes = [];
  model.schedules = [];
  $('port-stops').replaceChildren();
  $('banners').replaceChildren();
  view.shape = '';
  $('login-error').textContent = message ?? '';
  $('link').dataset.link = 'out';
  $('link').textContent = 'Signed out';
  $('stop-all').disabled = true;
  $('token').focus();
}

async function start() {
  let me;
  try {
    me = await api('GET', '/api/v1/whoami');
    model.limits ??= await limits();
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) {
      sessionStorage.removeItem(TOKEN_KEY);
      token = '';
      showLogin('That token is not valid.');
    } else {
      $('link').textContent = 'The gateway cannot be reached; reload to try again.';
    }
    return;
  }
  if (me.scope === 'none') {
    showLogin('');
    return;
  }
  $('login').hidden = true;
  $('log').hidden = false;
  $('login-error').textContent = '';
  model.canOperate = me.scope === 'operate' || me.scope === 'admin';
  $('readonly').hidden = model.canOperate;
  $('who').textContent = !me.tokens ? 'open access' : model.canOperate ? me.name : `${me.name} (read only)`;
  $('who').title = `scope: ${me.scope}`;
  $('logout').hidden = !me.tokens;
  stream = new Stream(token, { message: onMessage, status: onStatus });
  stream.open();
}

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  token = $('token').value.trim();
  $('token').value = '';
  if (!token) return;
  sessionStorage.setItem(TOKEN_KEY, token);
  await start();
  // The form is gone: the keyboard goes on from the top, the stops next.
  if ($('login').hidden) $('title').focus();
});
$('logout').addEventListener('click', () => signOut(''));
// 503: the stop reached some ports and not others; the notice says which.
const stopsReached = (e) => (e.body?.ports
  ? `${e.message}: ${e.body.ports.map((p) => `${p.port} ${p.stopped ? 'stopped' : 'NOT stopped'}`).join(', ')}`
  : e.message);
$('stop-all').addEventListener('click', () => act('stop all', 'POST', '/api/v1/estop', undefined, stopsReached));

start();
