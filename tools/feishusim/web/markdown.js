// Card markdown parsed into a small tree of nodes, which the page turns into
// DOM nodes, rendering what Feishu renders and no more:
//   'lark_md'   (a div's text, a note): text formatting only (bold, italic,
//               strikethrough, links, inline code, mentions); block markdown
//               (headings, lists, fences, quotes, tables) stays as typed;
//   'markdown'  (the markdown element of a card JSON 1.0 card): also fenced
//               code blocks, lists and dividers;
//   'markdown2' (the markdown element of a card JSON 2.0 card): also
//               headings, quotes and tables.
// Nothing here produces HTML text: every character of the input ends up in a
// text node or a link's address, so a message can never inject markup.
//
// Inline nodes: {t:'text',v} {t:'b',c} {t:'i',c} {t:'s',c} {t:'code',v}
//               {t:'a',href,c} {t:'br'}
// Block nodes:  {t:'p',c} {t:'pre',v} {t:'ul',items} {t:'ol',start,items}
//               {t:'hr'} {t:'h',level,c} {t:'quote',c} {t:'table',head,rows}
// (items: lists of inline nodes; head: cells; rows: lists of cells; a cell
// is a list of inline nodes).

// Schemes a card link may use: the web's and Feishu's own app links.
const allowedSchemes = ['http:', 'https:', 'lark:', 'feishu:'];

// The link's address when its scheme is allowed, else null.
export function safeHref(raw) {
  const url = String(raw).trim();
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(url);
  if (!m) return null;
  return allowedSchemes.includes(m[1].toLowerCase() + ':') ? url : null;
}

const escapable = '\\`*_{}[]()#+-.!<>~|"\'';

function pushText(out, v) {
  if (!v) return;
  const last = out[out.length - 1];
  if (last && last.t === 'text') last.v += v;
  else out.push({ t: 'text', v });
}

function parseInline(s) {
  const out = [];
  let i = 0;
  while (i < s.length) {
    const ch = s[i];
    if (ch === '\\' && i + 1 < s.length && escapable.includes(s[i + 1])) {
      pushText(out, s[i + 1]);
      i += 2;
      continue;
    }
    if (ch === '\n') {
      out.push({ t: 'br' });
      i += 1;
      continue;
    }
    if (ch === '`' && s[i + 1] === '`') {
      // A run of backticks (a fence where fences do not render) stays as typed.
      let j = i;
      while (s[j] === '`') j++;
      pushText(out, s.slice(i, j));
      i = j;
      continue;
    }
    if (ch === '`') {
      const end = s.indexOf('`', i + 1);
      if (end > i + 1) {
        out.push({ t: 'code', v: s.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    const pair = (marker, t) => {
      if (!s.startsWith(marker, i)) return false;
      const from = i + marker.length;
      const single = marker.length === 1;
      // A single marker opens before a non-space character and closes after
      // one, and is never half of a double marker ("2*3 and **x" stays text).
      if (single && (from >= s.length || /\s/.test(s[from]) || s[from] === marker)) return false;
      let end = s.indexOf(marker, from);
      while (single && end > 0 && (s[end + 1] === marker || s[end - 1] === marker || /\s/.test(s[end - 1])))
        end = s.indexOf(marker, end + 2);
      if (end <= from) return false;
      out.push({ t, c: parseInline(s.slice(from, end)) });
      i = end + marker.length;
      return true;
    };
    if (pair('**', 'b') || pair('~~', 's') || pair('*', 'i') || pair('_', 'i')) continue;
    if (ch === '[') {
      const close = s.indexOf('](', i + 1);
      // The address ends at the parenthesis that balances its opening one.
      let end = -1;
      for (let j = close + 2, depth = 0; close > 0 && j < s.length; j++) {
        if (s[j] === '(') depth++;
        else if (s[j] === ')' && depth-- === 0) { end = j; break; }
      }
      if (close > i && end > close) {
        const label = parseInline(s.slice(i + 1, close));
        const href = safeHref(s.slice(close + 2, end));
        if (href) out.push({ t: 'a', href, c: label });
        else out.push(...label); // a refused link shows its label only
        i = end + 1;
        continue;
      }
    }
    if (s.startsWith('<at', i)) {
      // <at id=ou_x></at> or <at user_id="ou_x">name</at>: shown as @name.
      const open = s.indexOf('>', i);
      const close = open < 0 ? -1 : s.indexOf('</at>', open);
      if (close > 0) {
        const inner = s.slice(open + 1, close);
        const id = /(?:id|user_id)="?([^"\s>]*)/.exec(s.slice(i, open));
        pushText(out, '@' + (inner || (id ? id[1] : '')));
        i = close + 5;
        continue;
      }
    }
    pushText(out, ch);
    i += 1;
  }
  return out;
}

const fenceRe = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const hrRe = /^ {0,3}([-*_])( *\1){2,} *$/;
const headingRe = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;
const quoteRe = /^ {0,3}> ?(.*)$/;
const itemRe = /^ {0,3}([-*+]|(\d{1,9})[.)])[ \t]+(.*)$/;
const delimiterRe = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function tableCells(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const cells = [];
  let cur = '';
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '\\' && s[i + 1] === '|') { cur += '|'; i++; continue; }
    if (s[i] === '|') { cells.push(cur); cur = ''; continue; }
    cur += s[i];
  }
  cells.push(cur);
  return cells.map((c) => parseInline(c.trim()));
}

const isTableStart = (lines, i) =>
  lines[i].includes('|') && i + 1 < lines.length && lines[i + 1].includes('|') && delimiterRe.test(lines[i + 1]);

function parseBlocks(lines, v2) {
  const out = [];
  let para = [];
  const flush = () => {
    if (para.length) out.push({ t: 'p', c: parseInline(para.join('\n')) });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = fenceRe.exec(line);
    if (fence && !(fence[1][0] === '`' && fence[2].includes('`'))) {
      flush();
      const marker = fence[1];
      const code = [];
      for (i++; i < lines.length; i++) {
        const close = new RegExp(`^ {0,3}${marker[0] === '`' ? '`' : '~'}{${marker.length},} *$`);
        if (close.test(lines[i])) break;
        code.push(lines[i]);
      }
      out.push({ t: 'pre', v: code.join('\n') });
      continue;
    }
    if (!line.trim()) { flush(); continue; }
    if (hrRe.test(line) && !(para.length && /^ {0,3}-+ *$/.test(line))) { flush(); out.push({ t: 'hr' }); continue; }
    const heading = v2 && headingRe.exec(line);
    if (heading) {
      flush();
      out.push({ t: 'h', level: heading[1].length, c: parseInline(heading[2]) });
      continue;
    }
    if (v2 && quoteRe.test(line)) {
      flush();
      const inner = [];
      for (; i < lines.length && quoteRe.test(lines[i]); i++) inner.push(quoteRe.exec(lines[i])[1]);
      i--;
      out.push({ t: 'quote', c: parseBlocks(inner, v2) });
      continue;
    }
    if (v2 && isTableStart(lines, i)) {
      flush();
      const head = tableCells(line);
      const rows = [];
      for (i += 2; i < lines.length && lines[i].trim() && lines[i].includes('|'); i++) rows.push(tableCells(lines[i]));
      i--;
      out.push({ t: 'table', head, rows });
      continue;
    }
    const item = itemRe.exec(line);
    if (item) {
      flush();
      const ordered = item[2] !== undefined;
      const list = ordered ? { t: 'ol', start: Number(item[2]), items: [] } : { t: 'ul', items: [] };
      for (; i < lines.length; i++) {
        const m = itemRe.exec(lines[i]);
        if (!m || (m[2] !== undefined) !== ordered) break;
        list.items.push(parseInline(m[3]));
      }
      i--;
      out.push(list);
      continue;
    }
    para.push(line);
  }
  flush();
  return out;
}

export function parseMarkdown(text, mode = 'lark_md') {
  const s = String(text ?? '');
  if (mode === 'markdown' || mode === 'markdown2') return parseBlocks(s.split('\n'), mode === 'markdown2');
  return parseInline(s);
}
