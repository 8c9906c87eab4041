// Draws the gateway's state: the stop buttons and latch banners in the bar,
// one section per port with a panel per card, and the last events. The
// structure is built once per set of ports and cards and then updated in
// place, so that a live change never takes the keyboard focus away.

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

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

// Ids from names: names are letters, digits, '-', '_' and '.'.
const id = (...parts) => parts.join('-').replace(/[^A-Za-z0-9_-]/g, '_');

export class View {
  constructor(actions) {
    this.actions = actions;
    this.shape = '';
    this.ports = new Map();  // name -> {section, chips, stop, banner}
    this.tiles = new Map();  // "card/relay" -> {item, button, state, since, pulse}
    this.cards = new Map();  // name -> {allOff, length}
  }

  build(model) {
    const shape = JSON.stringify([model.ports.map((p) => p.name), model.cards.map((c) => [c.name, c.port])]);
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
      stops.append(stop);
      const rearm = el('button', { type: 'button', text: `Re-arm ${port.name}`,
        onclick: () => this.actions.rearm(port.name) });
      const banner = el('div', { class: 'banner', role: 'alert', hidden: '' },
        el('p', { text: `Port ${port.name} is stopped: nothing can be switched on until it is re-armed.` }), rearm);
      banners.append(banner);
      const online = el('span', { class: 'chip' });
      const queue = el('span', { class: 'chip' });
      const latched = el('span', { class: 'chip latched', text: 'stopped', hidden: '' });
      const titleId = id('port', port.name);
      const cards = el('div', { class: 'cards' });
      const section = el('section', { class: 'port', 'aria-labelledby': titleId },
        el('div', { class: 'port-head' }, el('h2', { id: titleId, text: `Port ${port.name}` }), online, queue, latched),
        cards);
      main.append(section);
      this.ports.set(port.name, { stop, rearm, banner, online, queue, latched, section });
      for (const card of model.cards.filter((c) => c.port === port.name)) {
        cards.append(this.cardPanel(card, model.limits));
      }
    }
  }

  cardPanel(card, limits) {
    const titleId = id('card', card.name);
    const lengthId = id('pulse', card.name);
    const seconds = pulseSeconds(limits);
    const length = el('input', { id: lengthId, type: 'number', min: String(seconds.min),
      max: String(seconds.max), step: String(seconds.step), value: '1', inputmode: 'decimal' });
    const allOff = el('button', { type: 'button', class: 'all-off', text: 'All off',
      'aria-label': `All relays of ${card.name} off`, onclick: () => this.actions.allOff(card.name) });
    const list = el('ul', { class: 'relays' });
    for (let n = limits.relay.min; n <= limits.relay.max; n += 1) {
      const state = el('span', { class: 'state' });
      const name = card.relays[n - 1]?.name;
      const button = el('button', { type: 'button', class: 'switch',
        onclick: () => this.actions.toggle(card.name, n) },
        el('span', { class: 'num', text: String(n) }),
        el('span', { class: 'name', text: name ?? `Relay ${n}` }),
        state);
      const since = el('p', { class: 'since' });
      const pulse = el('button', { type: 'button', class: 'pulse', text: 'Pulse',
        'aria-label': `Pulse relay ${n}${name ? ` (${name})` : ''} of ${card.name}`,
        onclick: () => this.actions.pulse(card.name, n, length.value) });
      const item = el('li', { class: 'relay', 'data-relay': `${card.name}/${n}` }, button, since, pulse);
      list.append(item);
      this.tiles.set(`${card.name}/${n}`, { item, button, state, since, pulse, label: name ? `Relay ${n}, ${name}` : `Relay ${n}` });
    }
    this.cards.set(card.name, { allOff, length });
    return el('section', { class: 'card', 'aria-labelledby': titleId },
      el('div', { class: 'card-head' },
        el('h3', { id: titleId, text: card.name }),
        el('span', { class: 'address', text: `address ${card.address}` }),
        el('span', { class: 'pulse-length' }, el('label', { for: lengthId, text: 'Pulse (s)' }), length),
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
        const target = relay.state === 'on' ? 'off' : 'on';
        t.item.dataset.state = relay.state;
        t.item.classList.toggle('pending', pending);
        t.button.setAttribute('aria-pressed', relay.state === 'on' ? 'true' : relay.state === 'off' ? 'false' : 'mixed');
        t.button.setAttribute('aria-label', `${t.label}: ${STATE_TEXT[relay.state] ?? relay.state}${pending ? ', queued' : ''}. Switch ${target}`);
        t.button.setAttribute('aria-busy', pending ? 'true' : 'false');
        t.button.disabled = !usable || pending || (port.latched && target === 'on');
        t.pulse.disabled = !usable || pending || port.latched;
        t.state.textContent = pending ? 'Queued…' : `${MARK[relay.state] ?? ''} ${STATE_TEXT[relay.state] ?? relay.state}`;
        t.since.textContent = relay.since ? `${when(relay.since)} · ${why(relay)}` : '';
        t.since.title = relay.since ?? '';
      });
    }
  }

  events(list) {
    const items = list.map((e) => {
      return el('li', { class: RESULT_CLASS[e.result] ?? 'event failed' },
        el('time', { datetime: e.queued, text: when(e.queued) }),
        el('span', { class: 'who', text: e.who }),
        el('span', { class: 'what', text: e.what }),
        el('span', { class: 'result', text: e.error ? `${e.result}: ${e.error}` : e.result }));
    });
    document.getElementById('events').replaceChildren(...items);
  }
}
