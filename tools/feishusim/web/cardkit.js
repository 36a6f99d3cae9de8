// Card entities on the page: the latest state of each entity the simulator
// reported, and the typewriter that shows streamed text the way Feishu does.
//
// When text streamed into an element only grew, the new part is typed out:
// print_step characters every print_frequency_ms (the card's
// config.streaming_config; 1 character every 70 ms by default). With the
// "fast" strategy (the default) a new piece that arrives while the previous
// one is still being typed shows the rest of the previous one at once; with
// "delay" typing goes on from where it is. A text that was replaced rather
// than extended shows at once.

const defaults = { frequencyMs: 70, step: 1, strategy: 'fast' };

function platformValue(v, fallback) {
  if (typeof v === 'number') return v;
  if (v && typeof v === 'object' && typeof v.default === 'number') return v.default;
  return fallback;
}

function streamingConfig(card) {
  const c = card?.config?.streaming_config || {};
  return {
    frequencyMs: Math.max(10, platformValue(c.print_frequency_ms, defaults.frequencyMs)),
    step: Math.max(1, platformValue(c.print_step, defaults.step)),
    strategy: c.print_strategy === 'delay' ? 'delay' : defaults.strategy,
  };
}

// The element with this element_id anywhere in the card's body.
function findElement(node, id) {
  if (Array.isArray(node)) {
    for (const item of node) {
      if (item && typeof item === 'object' && item.element_id === id) return item;
      const found = findElement(item, id);
      if (found) return found;
    }
  } else if (node && typeof node === 'object') {
    for (const v of Object.values(node)) {
      const found = findElement(v, id);
      if (found) return found;
    }
  }
  return null;
}

function textOf(element) {
  if (!element) return '';
  if (element.tag === 'div') return element.text?.content ?? '';
  return element.content ?? '';
}

function setText(element, text) {
  if (element.tag === 'div') element.text = { ...(element.text || { tag: 'plain_text' }), content: text };
  else element.content = text;
}

export class CardEntities {
  // changed(cardId) is called whenever what a card shows changes: a new state
  // from the simulator or one more step of the typewriter.
  constructor(changed) {
    this.changed = changed;
    this.cards = new Map();  // id -> {id, card, streaming, timed_out, summary, revision}
    this.typing = new Map(); // id -> Map(elementId -> {chars, shown})
    this.timers = new Map(); // id -> interval
  }

  has(id) { return this.cards.has(id); }
  info(id) { return this.cards.get(id); }

  // A state from /api/state (no typing: it shows as it is) or a change from
  // the live channel.
  apply(change, live = true) {
    const old = this.cards.get(change.id);
    if (old && old.revision >= change.revision) return;
    let card;
    try { card = JSON.parse(change.json); } catch { return; }
    this.cards.set(change.id, { ...change, card, ever_streamed: Boolean(old?.ever_streamed || change.streaming || change.timed_out) });
    const typing = this.typing.get(change.id) || new Map();
    this.typing.set(change.id, typing);
    const config = streamingConfig(card);
    // Elements whose text changed otherwise than by typing show at once.
    for (const [eid, t] of typing) {
      if (eid === change.element_id) continue;
      if (textOf(findElement(card.body, eid)) !== t.chars.join('')) typing.delete(eid);
    }
    if (live && change.element_id) {
      const chars = Array.from(textOf(findElement(card.body, change.element_id)));
      const t = typing.get(change.element_id);
      if (change.appended) {
        const before = old ? Array.from(textOf(findElement(old.card.body, change.element_id))) : [];
        let shown = t ? t.shown : before.length;
        if (config.strategy === 'fast') shown = Math.max(shown, t ? t.chars.length : before.length);
        typing.set(change.element_id, { chars, shown: Math.min(shown, chars.length) });
      } else {
        typing.delete(change.element_id);
      }
    }
    this.schedule(change.id, config);
    this.changed(change.id);
  }

  schedule(id, config) {
    const typing = this.typing.get(id);
    const busy = [...typing.values()].some((t) => t.shown < t.chars.length);
    const timer = this.timers.get(id);
    if (!busy) {
      if (timer) clearInterval(timer.handle);
      this.timers.delete(id);
      return;
    }
    if (timer && timer.frequencyMs === config.frequencyMs) return;
    if (timer) clearInterval(timer.handle);
    const handle = setInterval(() => this.tick(id), config.frequencyMs);
    this.timers.set(id, { handle, frequencyMs: config.frequencyMs });
  }

  tick(id) {
    const entry = this.cards.get(id);
    const typing = this.typing.get(id);
    if (!entry || !typing) return;
    const { step } = streamingConfig(entry.card);
    for (const t of typing.values()) t.shown = Math.min(t.chars.length, t.shown + step);
    this.schedule(id, streamingConfig(entry.card));
    this.changed(id);
  }

  // The card as it shows now: typed-out elements cut to what is typed so far.
  // typingIds lists the elements still being typed.
  display(id) {
    const entry = this.cards.get(id);
    if (!entry) return null;
    const card = structuredClone(entry.card);
    const typingIds = [];
    for (const [eid, t] of this.typing.get(id) || []) {
      if (t.shown >= t.chars.length) continue;
      const element = findElement(card.body, eid);
      if (!element) continue;
      setText(element, t.chars.slice(0, t.shown).join(''));
      typingIds.push(eid);
    }
    return { card, typingIds, streaming: entry.streaming, timedOut: entry.timed_out, summary: entry.summary };
  }
}

// The card entity a message's content names, if it names one.
export function entityIdOf(content) {
  return content && content.type === 'card' && content.data && typeof content.data.card_id === 'string'
    ? content.data.card_id
    : null;
}
