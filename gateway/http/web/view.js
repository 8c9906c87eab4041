// Draws the gateway's state: the stop buttons and latch banners (in the bar
// on a wide screen, in each port's own header on a phone), one section per
// port with a panel per card, and the last events. The structure is built
// once per set of ports, cards and relay settings and then updated in
// place, so that a live change never takes the keyboard focus away.

import { el, id } from './dom.js';

// The pulse field, in seconds: the page's own step and shortest pulse, the
// gateway's longest.
export const pulseSeconds = (limits) => ({ min: 0.1, max: limits.pulseMs.max / 1000, step: 0.1 });

// How the audit log draws each result: the ones that went as asked, and
// the ones that did not. A word not listed here is drawn as a failure.
const RESULT_CLASS = {
  sent: 'event', done: 'event', online: 'event',
  failed: 'event failed', refused: 'event failed', cancelled: 'event failed', 'not sent': 'event failed',
  offline: 'event failed',
};

const STATE_TEXT = { on: 'On', off: 'Off', unknown: 'Unknown' };
const MARK = { on: '●', off: '○', unknown: '?' };

function when(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const time = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  return d.toDateString() === new Date().toDateString() ? time : `${d.toLocaleDateString()} ${time}`;
}

function why(relay) {
  switch (relay.source) {
    case 'sent': return relay.by ? `by ${relay.by}` : 'sent';
    case 'estop': return 'emergency stop';
    case 'offline': return 'port offline';
    case 'start': return 'at start';
    case 'restored': return 'restored at start';
    default: return relay.source ?? '';
  }
}

// Below this width the bar keeps only "Stop all" (and which ports are
// stopped); each port's stop and re-arm move into the port's header.
const NARROW = '(max-width: 40rem)';

const seconds = (ms) => `${Number((ms / 1000).toFixed(3))} s`;

// What is left until `ms`: "42 s", "3:05", "1:02:03".
function countdown(ms) {
  const total = Math.ceil(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n) => String(n).padStart(2, '0');
  if (h > 0) return `${h}:${two(m)}:${two(s)}`;
  return m > 0 ? `${m}:${two(s)}` : `${s} s`;
}

// An audit row's command, with the card it names set apart:
// "card lights relay 2 on" keeps its words, "lights" stands out.
function what(text) {
  const m = /^card (\S+)( .*)?$/.exec(text ?? '');
  if (!m) return [text ?? ''];
  return ['card ', el('strong', { class: 'card-name', text: m[1] }), m[2] ?? ''];
}

// A relay's place on the page: drawn or not, how, and its group.
const layoutOf = (card) => [card.name, card.port, card.interlocks ?? [],
  card.relays.map((r) => [r.name, r.hidden, r.kind, r.pulse_ms, r.confirm])];

export class View {
  constructor(actions) {
    this.actions = actions;
    this.shape = '';
    this.ports = new Map();  // name -> {stop, rearm, banner, slot, ...}
    this.tiles = new Map();  // "card/relay" -> {item, button, state, since, pulse, off, ...}
    this.cards = new Map();  // name -> {allOff, length}
    this.narrow = window.matchMedia(NARROW);
    this.narrow.addEventListener('change', () => this.place());
    setInterval(() => this.tick(), 250);
  }

  build(model) {
    const shape = JSON.stringify([model.ports.map((p) => p.name), model.cards.map(layoutOf)]);
    if (shape === this.shape) return;
    this.shape = shape;
    this.ports.clear();
    this.tiles.clear();
    this.cards.clear();
    const stops = document.getElementById('port-stops');
    const banners = document.getElementById('banners');
    const main = document.getElementById('ports');
    stops.replaceChildren();
    banners.replaceChildren();
    main.replaceChildren();
    for (const port of model.ports) {
      const stop = el('button', { class: 'stop port-stop', type: 'button', text: `Stop ${port.name}`,
        onclick: () => this.actions.stop(port.name) });
      const rearm = el('button', { type: 'button', text: `Re-arm ${port.name}`,
        onclick: () => this.actions.rearm(port.name) });
      const banner = el('div', { class: 'banner', role: 'alert', hidden: '' },
        el('p', { text: `Port ${port.name} is stopped: nothing can be switched on until it is re-armed.` }), rearm);
      const online = el('span', { class: 'chip' });
      const queue = el('span', { class: 'chip' });
      const latched = el('span', { class: 'chip latched', text: 'stopped', hidden: '' });
      const titleId = id('port', port.name);
      const cards = el('div', { class: 'cards' });
      const slot = el('span', { class: 'port-stop-slot' });
      const head = el('div', { class: 'port-head' },
        el('h2', { id: titleId, text: `Port ${port.name}` }), online, queue, latched, slot);
      const section = el('section', { class: 'port', id: id('port', port.name, 'section'), 'aria-labelledby': titleId },
        head, cards);
      main.append(section);
      this.ports.set(port.name, { stop, rearm, banner, online, queue, latched, section, head, slot });
      for (const card of model.cards.filter((c) => c.port === port.name)) {
        cards.append(this.cardPanel(card, model.limits));
      }
    }
    this.place();
  }

  // The port's stop and banner: in the bar, or in its own header.
  place() {
    const narrow = this.narrow.matches;
    const stops = document.getElementById('port-stops');
    const banners = document.getElementById('banners');
    for (const v of this.ports.values()) {
      if (narrow) {
        v.slot.append(v.stop);
        v.head.after(v.banner);
      } else {
        stops.append(v.stop);
        banners.append(v.banner);
      }
    }
    this.showStopped();
  }

  tile(card, relay, n, length) {
    const label = relay.name ? `Relay ${n}, ${relay.name}` : `Relay ${n}`;
    const momentary = relay.kind === 'momentary';
    const state = el('span', { class: 'state' });
    const button = el('button', { type: 'button', class: momentary ? 'switch momentary' : 'switch',
      onclick: () => (momentary ? this.actions.press(card.name, n) : this.actions.toggle(card.name, n)) },
      el('span', { class: 'num', text: String(n) }),
      el('span', { class: 'name', text: relay.name ?? `Relay ${n}` }),
      state);
    const since = el('p', { class: 'since' });
    const off = el('p', { class: 'off-at', hidden: '' });
    const parts = [button, since];
    let pulse = null;
    if (momentary) {
      parts.push(el('span', { class: 'press-length', text: `press: ${seconds(relay.pulse_ms)}` }));
    } else {
      const own = relay.pulse_ms ?? null;
      pulse = el('button', { type: 'button', class: 'pulse', text: own ? `Pulse ${seconds(own)}` : 'Pulse',
        'aria-label': `Pulse relay ${n}${relay.name ? ` (${relay.name})` : ''} of ${card.name}` +
          (own ? ` for ${seconds(own)}` : ''),
        onclick: () => (own ? this.actions.press(card.name, n) : this.actions.pulse(card.name, n, length.value)) });
      parts.push(pulse);
    }
    parts.push(off);
    const item = el('li', { class: 'relay', 'data-relay': `${card.name}/${n}`, 'data-kind': relay.kind ?? 'switch' },
      ...parts);
    this.tiles.set(`${card.name}/${n}`, { item, button, state, since, pulse, off, label, momentary,
      offAt: null, on: false });
    return item;
  }

  cardPanel(card, limits) {
    const titleId = id('card', card.name);
    const lengthId = id('pulse', card.name);
    const bounds = pulseSeconds(limits);
    const length = el('input', { id: lengthId, type: 'number', min: String(bounds.min),
      max: String(bounds.max), step: String(bounds.step), value: '1', inputmode: 'decimal' });
    const allOff = el('button', { type: 'button', class: 'all-off', text: 'All off',
      'aria-label': `All relays of ${card.name} off`, onclick: () => this.actions.allOff(card.name) });
    const list = el('ul', { class: 'relays' });
    const shown = (n) => card.relays[n - 1] && !card.relays[n - 1].hidden;
    const groups = card.interlocks ?? [];
    const drawn = new Set();
    for (let n = limits.relay.min; n <= limits.relay.max; n += 1) {
      if (!shown(n) || drawn.has(n)) continue;
      const group = groups.find((g) => g.includes(n));
      if (!group) {
        list.append(this.tile(card, card.relays[n - 1], n, length));
        continue;
      }
      // The group at its first relay's place, its members side by side.
      const members = [...group].sort((a, b) => a - b).filter(shown);
      members.forEach((m) => drawn.add(m));
      const labelId = id('interlock', card.name, ...group);
      const inner = el('ul', { class: 'relays group-relays' },
        ...members.map((m) => this.tile(card, card.relays[m - 1], m, length)));
      list.append(el('li', { class: 'interlock', role: 'group', 'aria-labelledby': labelId,
        'data-interlock': group.join(',') },
      el('p', { class: 'interlock-label', id: labelId,
        text: `Interlocked ${group.join(', ')}: one on at a time` }), inner));
    }
    // The field serves the relays without a pulse of their own.
    const needsField = card.relays.some((r, i) => shown(i + 1) && r.kind !== 'momentary' && !r.pulse_ms);
    this.cards.set(card.name, { allOff, length });
    return el('section', { class: 'card', 'aria-labelledby': titleId },
      el('div', { class: 'card-head' },
        el('h3', { id: titleId, text: card.name }),
        el('span', { class: 'address', text: `address ${card.address}` }),
        el('span', { class: 'pulse-length', ...(needsField ? {} : { hidden: '' }) },
          el('label', { for: lengthId, text: 'Pulse (s)' }), length),
        allOff),
      list);
  }

  // Sets every control from the model; cheap enough for every message.
  update(model) {
    document.getElementById('title').textContent = model.name || 'Orvane';
    document.title = `${model.name || 'Orvane'} relays`;
    const operate = model.canOperate;
    const live = operate && model.connected;
    document.getElementById('stop-all').disabled = !operate;
    for (const port of model.ports) {
      const v = this.ports.get(port.name);
      if (!v) continue;
      v.stop.disabled = !operate;
      v.stop.classList.toggle('fired', port.latched);
      v.rearm.disabled = !live;
      v.banner.hidden = !port.latched;
      v.latched.hidden = !port.latched;
      v.online.textContent = port.online ? 'online' : 'offline';
      v.online.className = `chip ${port.online ? 'online' : 'offline'}`;
      v.queue.textContent = `queue ${port.queue}`;
      v.section.classList.toggle('stale', !model.connected);
    }
    this.latchedPorts = model.ports.filter((p) => p.latched).map((p) => p.name);
    this.showStopped();
    for (const card of model.cards) {
      const port = model.ports.find((p) => p.name === card.port) ?? {};
      const usable = live && port.online;
      const c = this.cards.get(card.name);
      if (!c) continue;
      c.allOff.disabled = !usable;
      c.length.disabled = !usable || port.latched;
      card.relays.forEach((relay, i) => {
        const t = this.tiles.get(`${card.name}/${i + 1}`);
        if (!t) return;
        const pending = model.pending.has(`${card.name}/${i + 1}`);
        const target = t.momentary ? 'on' : relay.state === 'on' ? 'off' : 'on';
        const verb = t.momentary ? `Press for ${seconds(relay.pulse_ms)}` : `Switch ${target}`;
        t.item.dataset.state = relay.state;
        t.item.classList.toggle('pending', pending);
        t.button.setAttribute('aria-pressed', relay.state === 'on' ? 'true' : relay.state === 'off' ? 'false' : 'mixed');
        t.button.setAttribute('aria-label', `${t.label}: ${STATE_TEXT[relay.state] ?? relay.state}${pending ? ', queued' : ''}. ${verb}`);
        t.button.setAttribute('aria-busy', pending ? 'true' : 'false');
        t.button.disabled = !usable || pending || (port.latched && target === 'on');
        if (t.pulse) t.pulse.disabled = !usable || pending || port.latched;
        t.state.textContent = pending ? 'Queued…' : `${MARK[relay.state] ?? ''} ${STATE_TEXT[relay.state] ?? relay.state}`;
        t.since.textContent = relay.since ? `${when(relay.since)} · ${why(relay)}` : '';
        t.since.title = relay.since ?? '';
        t.offAt = relay.off_at ? Date.parse(relay.off_at) : null;
        t.on = relay.state !== 'off';
      });
    }
    this.tick();
  }

  // On a phone the bar names the stopped ports, each a link to its header
  // with the re-arm; the banners say it on a wide screen.
  showStopped() {
    const stopped = document.getElementById('stopped');
    const names = this.latchedPorts ?? [];
    stopped.hidden = !this.narrow.matches || names.length === 0;
    stopped.textContent = names.length ? `Stopped: ${names.join(', ')}` : '';
    stopped.href = names.length ? `#${id('port', names[0], 'section')}` : '#';
  }

  // The countdowns, from the gateway's off times, between messages too.
  tick() {
    const now = Date.now();
    for (const t of this.tiles.values()) {
      const left = t.offAt === null ? 0 : t.offAt - now;
      const show = t.on && left > 0;
      t.off.hidden = !show;
      t.item.classList.toggle('timed', show);
      const text = show ? `off in ${countdown(left)}` : '';
      if (t.off.textContent !== text) t.off.textContent = text;
    }
  }

  events(list) {
    const items = list.map((e) => {
      return el('li', { class: RESULT_CLASS[e.result] ?? 'event failed' },
        el('time', { datetime: e.queued, text: when(e.queued) }),
        el('span', { class: 'who', text: e.who }),
        el('span', { class: 'port-name', text: e.port ? `port ${e.port}` : '' }),
        el('span', { class: 'what' }, ...what(e.what)),
        el('span', { class: 'result', text: e.error ? `${e.result}: ${e.error}` : e.result }));
    });
    document.getElementById('events').replaceChildren(...items);
  }
}
