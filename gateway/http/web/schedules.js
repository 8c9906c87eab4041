// Draws the scenes (one button each) and the schedules (each with what it
// switches, its times as the file writes them, its days, the coming edges
// and the last run, and its enable switch). Built once per set of scenes
// and schedules and then updated in place, like the relays, so that a live
// change never takes the keyboard focus away.

import { el, id } from './dom.js';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "2026-12-18T16:21:00+01:00" as "18 Dec 16:21": read from the text, so the
// site's local time stays as the gateway wrote it, whatever the browser's
// own time zone.
export function siteTime(iso) {
  const m = /^\d{4}-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(iso ?? '');
  if (!m) return iso ?? '';
  const [, month, day, h, min, s] = m;
  return `${Number(day)} ${MONTHS[Number(month) - 1]} ${h}:${min}${s && s !== '00' ? `:${s}` : ''}`;
}

// What is left until then: "in 40 s", "in 2 h 5 min", "in 3 d 4 h".
export function until(ms) {
  if (!(ms > 0)) return 'now';
  const s = Math.ceil(ms / 1000);
  if (s < 60) return `in ${s} s`;
  const all = Math.round(s / 60);
  const d = Math.floor(all / 1440);
  const h = Math.floor((all % 1440) / 60);
  const min = all % 60;
  if (d > 0) return h ? `in ${d} d ${h} h` : `in ${d} d`;
  if (h > 0) return min ? `in ${h} h ${min} min` : `in ${h} h`;
  return `in ${min} min`;
}

const duration = (s) => (s % 60 === 0 ? `${s / 60} min` : `${s} s`);

// "porch (lights relay 1)", "lights relay 3", "scene evening".
export function targetText(target, cards) {
  if (target.startsWith('scene:')) return `scene ${target.slice('scene:'.length)}`;
  const [card, n] = target.split('/');
  const name = cards.find((c) => c.name === card)?.relays[Number(n) - 1]?.name;
  return name ? `${name} (${card} relay ${n})` : `${card} relay ${n}`;
}

// The times as the file writes them, and what a point does.
function timesText(s) {
  if (s.kind === 'interval') return `${s.on} → ${s.off}`;
  const what = s.pulse_ms ? `pulse ${Number((s.pulse_ms / 1000).toFixed(3))} s` : s.action;
  return what ? `${s.at} · ${what}` : s.at;
}

const EDGE_TEXT = { on: 'Next on', off: 'Next off', at: 'Next' };

// A scene's relays: "porch on · lights relay 3 off".
const sceneText = (scene) => scene.relays
  .map((r) => `${r.name ?? `${r.card} relay ${r.relay}`} ${r.state}`).join(' · ');

export class SchedulesView {
  constructor(actions) {
    this.actions = actions;
    this.shape = '';
    this.scenes = new Map();     // name -> its button
    this.schedules = new Map();  // name -> {item, toggle, target, next, last, times}
    setInterval(() => this.tick(), 1000);
  }

  clear() {
    this.shape = '';
    this.scenes.clear();
    this.schedules.clear();
    document.getElementById('scene-list').replaceChildren();
    document.getElementById('schedule-list').replaceChildren();
    document.getElementById('scenes').hidden = true;
    document.getElementById('schedules').hidden = true;
  }

  build(model) {
    const shape = JSON.stringify([model.scenes, model.schedules.map((s) => s.name)]);
    if (shape === this.shape) return;
    this.clear();
    this.shape = shape;
    document.getElementById('scene-list').append(...model.scenes.map((scene) => this.sceneItem(scene)));
    document.getElementById('schedule-list').append(...model.schedules.map((s) => this.scheduleItem(s)));
  }

  sceneItem(scene) {
    const relaysId = id('scene', scene.name, 'relays');
    const button = el('button', { type: 'button', class: 'scene', text: scene.name,
      'aria-describedby': relaysId, onclick: () => this.actions.applyScene(scene.name) });
    this.scenes.set(scene.name, button);
    return el('li', { 'data-scene': scene.name }, button,
      el('p', { class: 'scene-relays', id: relaysId, text: sceneText(scene) }));
  }

  scheduleItem(s) {
    const titleId = id('schedule', s.name);
    const toggle = el('button', { type: 'button', class: 'enable', role: 'switch',
      'aria-label': `Schedule ${s.name} enabled`, onclick: () => this.actions.enable(s.name) },
    el('span', { class: 'track', 'aria-hidden': 'true' }), 'Enabled');
    const target = el('p', { class: 'target' });
    const times = el('p', { class: 'times' });
    const next = el('div', { class: 'next' });
    const last = el('p', { class: 'last' });
    const item = el('li', { class: 'schedule', 'data-schedule': s.name, 'aria-labelledby': titleId },
      el('div', { class: 'schedule-head' }, el('h3', { id: titleId, text: s.name }), toggle),
      target, times, next, last);
    this.schedules.set(s.name, { item, toggle, target, times, next, last, edges: [], shown: '', lastShown: '' });
    return item;
  }

  // Sets every control and text from the model.
  update(model) {
    const live = model.canOperate && model.connected;
    document.getElementById('scenes').hidden = model.scenes.length === 0;
    document.getElementById('schedules').hidden = model.schedules.length === 0;
    for (const button of this.scenes.values()) button.disabled = !live;
    for (const s of model.schedules) {
      const v = this.schedules.get(s.name);
      if (!v) continue;
      const pending = model.schedulePending.has(s.name);
      v.item.dataset.enabled = String(s.enabled);
      v.item.classList.toggle('pending', pending);
      v.toggle.setAttribute('aria-checked', String(s.enabled));
      v.toggle.setAttribute('aria-busy', String(pending));
      v.toggle.disabled = !live || pending;
      v.target.textContent = targetText(s.target, model.cards);
      const extra = [s.days, s.random_s ? `± ${duration(s.random_s)}` : ''].filter(Boolean);
      v.times.textContent = [timesText(s), ...extra].join(' · ');
      this.showNext(v, s);
      this.showLast(v, s.last);
    }
    this.tick();
  }

  showNext(v, s) {
    const key = JSON.stringify([s.next, s.enabled]);
    if (v.shown === key) return;
    v.shown = key;
    v.edges = (s.next ?? []).map((e) => {
      const left = el('span', { class: 'until' });
      const line = el('p', { class: 'edge', 'data-edge': e.edge }, `${EDGE_TEXT[e.edge] ?? e.edge}: `,
        el('time', { datetime: e.at, title: e.at, text: siteTime(e.at) }), ' (', left, ')');
      return { line, left, at: Date.parse(e.at) };
    });
    v.next.replaceChildren(...(v.edges.length ? v.edges.map((e) => e.line)
      : [el('p', { class: 'edge', text: s.enabled ? 'Next: none' : 'Next: none (disabled)' })]));
  }

  showLast(v, last) {
    const key = JSON.stringify(last);
    if (v.lastShown === key) return;
    v.lastShown = key;
    v.last.classList.toggle('failed', Boolean(last) && last.outcome !== 'sent');
    if (!last) {
      v.last.replaceChildren('Last: not run yet');
      return;
    }
    const how = last.detail ? `${last.outcome}: ${last.detail}` : last.outcome;
    v.last.replaceChildren('Last: ', el('time', { datetime: last.at, title: last.at, text: siteTime(last.at) }),
      ` ${last.action ?? last.edge}, `, el('strong', { class: 'outcome', text: how }));
  }

  // The relative times, between messages too.
  tick() {
    const now = Date.now();
    for (const v of this.schedules.values()) {
      for (const e of v.edges) {
        const text = Number.isNaN(e.at) ? '' : until(e.at - now);
        if (e.left.textContent !== text) e.left.textContent = text;
      }
    }
  }
}
