// The playground page: the simulator's chats as Feishu shows them, kept up to
// date by the simulator's event stream, and the person's actions sent back.
// Texts always become text nodes: nothing from a message is read as HTML.
import { parseMarkdown } from './markdown.js';
import { CardEntities, entityIdOf } from './cardkit.js';

const chats = new Map();    // id -> {id, name, type}
const messages = new Map(); // id -> message record
let current = null;
let botName = 'feishu-bot';
const $ = (id) => document.getElementById(id);
// Card entities: a message that carries one shows it as it changes.
const entities = new CardEntities((cardId) => {
  for (const m of messages.values())
    if (m.chat_id === current && !m.deleted && entityIdOf(parseContent(m)) === cardId) showMessage(m);
});

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function notice(text) {
  const n = el('div', 'notice', text);
  $('notices').append(n);
  setTimeout(() => n.remove(), 5000);
}

async function post(url, body, contentType = 'application/json') {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': contentType },
    body: contentType === 'application/json' ? JSON.stringify(body) : body,
  });
  const answer = await res.json().catch(() => ({ code: res.status, msg: res.statusText }));
  if (!res.ok || answer.code !== 0) throw new Error(answer.msg || `HTTP ${res.status}`);
  return answer;
}

// ---- Markdown nodes to DOM ----

function renderNodes(nodes, parent) {
  for (const n of nodes) {
    switch (n.t) {
      case 'text': parent.append(document.createTextNode(n.v)); break;
      case 'br': parent.append(el('br')); break;
      case 'code': parent.append(el('code', null, n.v)); break;
      case 'pre': parent.append(el('pre', null, n.v)); break;
      case 'hr': parent.append(el('hr')); break;
      case 'p': case 'h': case 'quote': {
        const e = el(n.t === 'p' ? 'p' : n.t === 'h' ? `h${n.level}` : 'blockquote');
        renderNodes(n.c, e);
        parent.append(e);
        break;
      }
      case 'ul': case 'ol': {
        const e = el(n.t);
        if (n.t === 'ol' && n.start !== 1) e.start = n.start;
        for (const item of n.items) {
          const li = el('li');
          renderNodes(item, li);
          e.append(li);
        }
        parent.append(e);
        break;
      }
      case 'table': {
        const table = el('table');
        const row = (cells, tag) => {
          const tr = el('tr');
          for (const c of cells) {
            const td = el(tag);
            renderNodes(c, td);
            tr.append(td);
          }
          return tr;
        };
        const thead = el('thead');
        thead.append(row(n.head, 'th'));
        const tbody = el('tbody');
        for (const r of n.rows) tbody.append(row(r, 'td'));
        table.append(thead, tbody);
        parent.append(table);
        break;
      }
      case 'b': case 'i': case 's': {
        const e = el(n.t === 'b' ? 'strong' : n.t === 'i' ? 'em' : 's');
        renderNodes(n.c, e);
        parent.append(e);
        break;
      }
      case 'a': {
        const a = el('a');
        a.href = n.href;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        renderNodes(n.c, a);
        parent.append(a);
        break;
      }
    }
  }
}

// mode: as parseMarkdown takes it ('lark_md', 'markdown', 'markdown2').
function markdownBlock(md, mode = 'lark_md') {
  const d = el('div', 'card-block');
  d.dataset.mode = mode;
  renderNodes(parseMarkdown(md, mode), d);
  return d;
}

function textObject(t) {
  if (!t || typeof t !== 'object') return el('div', 'card-block', '');
  if (t.tag === 'lark_md') return markdownBlock(t.content);
  return el('div', 'card-block', String(t.content ?? ''));
}

// ---- Cards ----

function cardAction(msg, body, control) {
  control.disabled = true;
  post('/api/actions', { chat_id: msg.chat_id, message_id: msg.id, ...body })
    .catch((e) => notice(`card action failed: ${e.message}`))
    .finally(() => setTimeout(() => { control.disabled = false; }, 1500));
}

function renderAction(msg, a) {
  if (a.tag === 'button') {
    const b = el('button', a.type || 'default', a.text?.content ?? '');
    b.type = 'button';
    b.dataset.type = a.type || 'default';
    const link = a.url || a.multi_url?.url;
    if (link) {
      b.addEventListener('click', () => {
        const href = parseMarkdown(`[x](${link})`).find((n) => n.t === 'a');
        if (href) window.open(href.href, '_blank', 'noopener');
      });
    } else {
      b.addEventListener('click', () => cardAction(msg, { value: a.value ?? {} }, b));
    }
    return b;
  }
  if (a.tag === 'select_static') {
    const s = el('select');
    const placeholder = el('option', null, a.placeholder?.content ?? '');
    placeholder.value = '';
    placeholder.disabled = true;
    placeholder.selected = true;
    s.append(placeholder);
    for (const o of a.options || []) {
      const opt = el('option', null, o.text?.content ?? '');
      opt.value = typeof o.value === 'string' ? o.value : JSON.stringify(o.value);
      s.append(opt);
    }
    s.addEventListener('change', () => cardAction(msg, { option: s.value }, s));
    return s;
  }
  return el('span', 'unknown', `[${a.tag}]`);
}

// v2: the card is a card JSON 2.0 card, whose markdown renders more.
function renderElements(msg, elements, parent, v2) {
  for (const e of elements || []) {
    switch (e.tag) {
      case 'div': {
        if (e.text) parent.append(textObject(e.text));
        for (const f of e.fields || []) parent.append(textObject(f.text));
        break;
      }
      case 'markdown': {
        const block = markdownBlock(e.content, v2 ? 'markdown2' : 'markdown');
        // Feishu's text sizes: notation is the small, quiet one.
        if (typeof e.text_size === 'string') block.classList.add(`text-${e.text_size}`);
        parent.append(block);
        break;
      }
      case 'hr': parent.append(el('hr')); break;
      case 'note': {
        const n = el('div', 'card-note');
        for (const x of e.elements || []) {
          if (x.tag === 'lark_md') renderNodes(parseMarkdown(x.content), n);
          else if (x.tag === 'plain_text') n.append(document.createTextNode(x.content ?? ''));
        }
        parent.append(n);
        break;
      }
      case 'action': {
        const row = el('div', 'card-actions');
        for (const a of e.actions || []) row.append(renderAction(msg, a));
        parent.append(row);
        break;
      }
      case 'img': {
        const img = el('img');
        img.src = `/api/resources/${encodeURIComponent(e.img_key)}`;
        img.alt = e.alt?.content ?? '';
        parent.append(img);
        break;
      }
      case 'column_set':
        for (const c of e.columns || []) renderElements(msg, c.elements, parent, v2);
        break;
      default: parent.append(el('div', 'unknown', `[${e.tag}]`));
    }
  }
}

// A card entity as it shows now; its streaming state below the body, and
// the summary the chat list would show.
function renderEntity(msg, cardId) {
  const shown = entities.display(cardId);
  if (!shown) return el('div', 'card unknown', `[card ${cardId}]`);
  // Each top-level element in a block of its own that carries its element_id.
  const c = renderCard(msg, { ...shown.card, body: { ...shown.card.body, elements: [] } });
  const body = c.querySelector('.card-body');
  for (const e of shown.card.body?.elements || []) {
    const block = el('div', 'card-element');
    if (e.element_id) block.dataset.elementId = e.element_id;
    renderElements(msg, [e], block, true);
    body.append(block);
  }
  c.dataset.cardId = cardId;
  c.dataset.streaming = String(shown.streaming);
  for (const id of shown.typingIds)
    c.querySelectorAll(`[data-element-id="${CSS.escape(id)}"]`).forEach((n) => n.classList.add('typing'));
  const info = entities.info(cardId);
  const status = shown.streaming ? '生成中…' : shown.timedOut ? '流式更新已超时结束' : info.ever_streamed ? '流式更新已结束' : '';
  if (status || shown.summary) {
    const foot = el('div', 'card-stream');
    if (status) foot.append(el('span', 'card-stream-state', status));
    if (shown.summary) foot.append(el('span', 'card-summary', shown.summary));
    c.append(foot);
  }
  return c;
}

function renderCard(msg, card) {
  const c = el('div', 'card');
  if (card.header) {
    const h = el('div', `card-header tpl-${card.header.template || 'default'}`,
                 card.header.title?.content ?? '');
    c.append(h);
  }
  const body = el('div', 'card-body');
  const v2 = card.schema === '2.0';
  c.dataset.schema = v2 ? '2.0' : '1.0';
  // A card JSON 2.0 card carries its elements in body; one of 1.0 at the top.
  renderElements(msg, v2 ? card.body?.elements : card.elements, body, v2);
  c.append(body);
  return c;
}

// ---- Messages ----

function parseContent(msg) {
  try { return JSON.parse(msg.content || '{}'); } catch { return null; }
}

// A member's text, each "@name" at a word's start shown as a chip, as Feishu
// shows a mention. Text stays text: nothing in it becomes markup.
function textBubble(text) {
  const b = el('div', 'bubble');
  const mention = /(^|\s)(@\S+)/g;
  let at = 0;
  for (const m of text.matchAll(mention)) {
    const start = m.index + m[1].length;
    b.append(document.createTextNode(text.slice(at, start)));
    b.append(el('span', 'mention', m[2]));
    at = start + m[2].length;
  }
  b.append(document.createTextNode(text.slice(at)));
  return b;
}

function renderBody(msg) {
  const content = parseContent(msg);
  if (content === null) return el('div', 'bubble', msg.content);
  switch (msg.msg_type) {
    case 'text': return msg.from_bot ? el('div', 'bubble', content.text ?? '') : textBubble(content.text ?? '');
    case 'interactive': {
      const cardId = entityIdOf(content);
      return cardId ? renderEntity(msg, cardId) : renderCard(msg, content);
    }
    case 'image': {
      const b = el('div', 'bubble');
      const img = el('img');
      img.src = `/api/resources/${encodeURIComponent(content.image_key)}`;
      img.alt = 'image';
      b.append(img);
      return b;
    }
    case 'file': case 'media': case 'audio': {
      const b = el('div', 'bubble');
      const a = el('a', null, `📎 ${content.file_name || content.file_key}`);
      a.href = `/api/resources/${encodeURIComponent(content.file_key)}`;
      a.download = content.file_name || content.file_key;
      b.append(a);
      return b;
    }
    case 'post': {
      const b = el('div', 'bubble');
      const post = content.zh_cn || content.en_us || content;
      if (post.title) b.append(el('strong', null, post.title), el('br'));
      for (const line of post.content || []) {
        for (const piece of line) {
          if (piece.tag === 'a') {
            const link = parseMarkdown(`[x](${piece.href})`).find((n) => n.t === 'a');
            const a = el('a', null, piece.text ?? '');
            if (link) a.href = link.href;
            b.append(a);
          } else if (piece.tag === 'at') {
            b.append(document.createTextNode(`@${piece.user_name ?? piece.user_id ?? ''}`));
          } else {
            b.append(document.createTextNode(piece.text ?? ''));
          }
        }
        b.append(el('br'));
      }
      return b;
    }
    default: return el('div', 'bubble', `[${msg.msg_type}] ${msg.content}`);
  }
}

function renderMessage(msg) {
  const m = el('div', `msg ${msg.from_bot ? 'bot' : 'me'}`);
  m.dataset.id = msg.id;
  m.dataset.revision = msg.revision;
  m.dataset.type = msg.msg_type;
  const time = new Date(msg.time).toLocaleTimeString();
  const meta = el('div', 'meta', `${msg.sender} · ${time} `);
  const look = el('button', 'inspect', 'ⓘ');
  look.type = 'button';
  look.title = 'What travelled: the Feishu event, the card JSON, the host envelopes';
  look.addEventListener('click', () => inspect(msg.id));
  meta.append(look);
  m.append(meta);
  m.append(renderBody(msg));
  return m;
}

// The inspector: what one message was on its way, from the playground's
// record of it (the event the bot was given, the content Feishu holds, and
// the host envelopes the development host saw for it).
async function inspect(id) {
  let info;
  try {
    const res = await fetch(`/api/messages/${encodeURIComponent(id)}/inspect`);
    info = await res.json();
    if (!res.ok) throw new Error(info.msg || res.statusText);
  } catch (e) {
    notice(`cannot inspect the message: ${e.message}`);
    return;
  }
  const panel = $('inspector');
  const section = (title, value, cls) => {
    const s = el('section', cls);
    s.append(el('h3', null, title));
    s.append(el('pre', null, value));
    return s;
  };
  const body = [];
  if (info.event) body.push(section('Feishu event the bot received', JSON.stringify(info.event, null, 2), 'event'));
  if (info.content) {
    const title = info.msg_type === 'interactive' ? 'Card JSON' : `Content (${info.msg_type})`;
    body.push(section(title, JSON.stringify(info.content, null, 2), 'content'));
  }
  body.push(section('Host envelopes', info.envelopes.length ? info.envelopes.join('\n') : '(none seen)', 'envelopes'));
  const close = el('button', 'close', 'Close');
  close.type = 'button';
  close.addEventListener('click', () => { panel.hidden = true; });
  panel.replaceChildren(el('h2', null, `Message ${info.message_id}`), ...body, close);
  panel.hidden = false;
}

function atBottom() {
  const box = $('messages');
  return box.scrollHeight - box.scrollTop - box.clientHeight < 40;
}

function showMessage(msg) {
  if (msg.chat_id !== current) return;
  const box = $('messages');
  const stick = atBottom();
  const old = box.querySelector(`[data-id="${CSS.escape(msg.id)}"]`);
  if (msg.deleted) {
    old?.remove();
    return;
  }
  const node = renderMessage(msg);
  if (old) {
    old.replaceWith(node);
  } else {
    const later = [...box.children].find((c) => messages.get(c.dataset.id)?.seq > msg.seq);
    box.insertBefore(node, later ?? null);
  }
  if (stick) box.scrollTop = box.scrollHeight;
}

function renderChats() {
  const list = $('chats');
  list.replaceChildren();
  for (const c of chats.values()) {
    const li = el('li', c.id === current ? 'active' : '', c.name);
    li.dataset.id = c.id;
    li.append(el('span', 'type', c.bot_admin ? `${c.type}, admin` : c.type));
    li.addEventListener('click', () => selectChat(c.id));
    list.append(li);
  }
}

function selectChat(id) {
  current = id;
  const chat = chats.get(id);
  $('chat-title').textContent = chat ? `${chat.name} (${chat.type}, ${chat.id})` : 'No chat selected';
  renderChats();
  const box = $('messages');
  box.replaceChildren();
  // An empty chat shows what to try (style.css); which hint depends on the chat.
  box.dataset.empty = chat ? chat.type : 'none';
  const list = [...messages.values()].filter((m) => m.chat_id === id && !m.deleted);
  list.sort((a, b) => a.seq - b.seq);
  for (const m of list) box.append(renderMessage(m));
  box.scrollTop = box.scrollHeight;
  if (id) history.replaceState(null, '', `#${encodeURIComponent(id)}`);
}

function apply(change) {
  if (change.type === 'chat') {
    if (!chats.has(change.chat.id)) {
      chats.set(change.chat.id, change.chat);
      renderChats();
      if (!current) selectChat(change.chat.id);
    }
  } else if (change.type === 'message') {
    const m = change.message;
    const old = messages.get(m.id);
    if (old && old.revision >= m.revision) return;
    messages.set(m.id, m);
    showMessage(m);
  } else if (change.type === 'card') {
    entities.apply(change.card);
  } else if (change.type === 'settings') {
    showSettings(change.settings);
  } else if (change.type === 'notice') {
    notice(change.text);
  }
}

// The app's permissions as the simulator has them.
function showSettings(settings) {
  if (!settings) return;
  if (typeof settings.cardkit === 'boolean') $('cardkit-permission').checked = settings.cardkit;
  if (typeof settings.group_messages === 'boolean') $('group-messages').checked = settings.group_messages;
}

async function loadState() {
  const res = await fetch('/api/state');
  const state = await res.json();
  botName = state.bot || botName;
  // How events reach the bot: over the long connection or posted to its callback endpoint.
  $('mode').textContent = state.mode === 'callback' ? 'events posted to the callback endpoint' : 'events over the long connection';
  $('mode').dataset.mode = state.mode;
  // The members one can speak as; the choice survives a reload of the state.
  const chosen = $('member').value;
  $('member').replaceChildren(...(state.members || ['me']).map((name) => {
    const o = el('option', null, name);
    o.value = name;
    return o;
  }));
  if ((state.members || []).includes(chosen)) $('member').value = chosen;
  chats.clear();
  for (const c of state.chats) chats.set(c.id, c);
  for (const c of state.cards || []) entities.apply(c, false);
  showSettings(state.settings);
  for (const m of state.messages) {
    const old = messages.get(m.id);
    if (!old || old.revision < m.revision) messages.set(m.id, m);
  }
  const wanted = decodeURIComponent(location.hash.slice(1));
  selectChat(chats.has(current) ? current : chats.has(wanted) ? wanted : chats.keys().next().value ?? null);
}

let retryDelay = 250;

// The live channel: a WebSocket that brings every change; when it drops, it
// is opened again after a growing delay, and the state reloads on open.
function listen() {
  const live = new WebSocket(`ws://${location.host}/api/live`);
  live.onopen = () => {
    retryDelay = 250;
    $('status').textContent = 'live';
    $('status').className = 'status online';
    loadState().catch((e) => notice(`cannot load the chats: ${e.message}`));
  };
  live.onmessage = (e) => apply(JSON.parse(e.data));
  live.onclose = () => {
    $('status').textContent = 'reconnecting…';
    $('status').className = 'status offline';
    setTimeout(listen, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  };
}

async function sendText() {
  const box = $('text');
  const text = box.value.trim();
  if (!text || !current) return;
  try {
    await post(`/api/chats/${encodeURIComponent(current)}/messages`, { text, member: $('member').value });
    box.value = '';
  } catch (e) {
    notice(`not sent: ${e.message}`);
  }
}

const uploadLimit = 30 * 1024 * 1024;

async function sendFile(file) {
  if (!current) return;
  if (file.size > uploadLimit) {
    notice('not sent: files over 30 MB are refused by Feishu');
    return;
  }
  const kind = file.type.startsWith('image/') ? 'image' : 'file';
  const url = `/api/chats/${encodeURIComponent(current)}/uploads?kind=${kind}&name=${encodeURIComponent(file.name)}`;
  try {
    await post(url, file, file.type || 'application/octet-stream');
  } catch (e) {
    notice(`not sent: ${e.message}`);
  }
}

$('composer').addEventListener('submit', (e) => { e.preventDefault(); sendText(); });
$('text').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); sendText(); }
});
$('attach').addEventListener('change', (e) => {
  const file = e.target.files[0];
  e.target.value = '';
  if (file) sendFile(file);
});
$('new-chat').addEventListener('submit', async (e) => {
  e.preventDefault();
  try {
    const answer = await post('/api/chats', {
      name: $('new-chat-name').value.trim(),
      type: $('new-chat-type').value,
      bot_admin: $('new-chat-admin').checked,
    });
    $('new-chat-name').value = '';
    await loadState();
    selectChat(answer.chat_id);
  } catch (err) {
    notice(`cannot create the chat: ${err.message}`);
  }
});

// Whether the app may read group messages that do not mention the bot.
$('group-messages').addEventListener('change', async (e) => {
  try {
    await post('/api/settings', { group_messages: e.target.checked });
  } catch (err) {
    notice(`cannot change the setting: ${err.message}`);
  }
});

$('cardkit-permission').addEventListener('change', (e) => {
  post('/api/settings', { cardkit: e.target.checked })
    .catch((err) => notice(`setting not changed: ${err.message}`));
});

listen();
