// Card markdown (Feishu's lark_md subset) parsed into a small tree of nodes,
// which the page turns into DOM nodes. Nothing here produces HTML text: every
// character of the input ends up in a text node or a link's address, so a
// message can never inject markup.
//
// Nodes: {t:'text',v} {t:'b',c} {t:'i',c} {t:'s',c} {t:'code',v} {t:'pre',v}
//        {t:'a',href,c} {t:'br'}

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

export function parseMarkdown(text) {
  const s = String(text ?? '');
  const out = [];
  let i = 0;
  while (i < s.length) {
    const fence = s.indexOf('```', i);
    if (fence < 0) {
      out.push(...parseInline(s.slice(i)));
      break;
    }
    const end = s.indexOf('```', fence + 3);
    if (end < 0) {
      out.push(...parseInline(s.slice(i)));
      break;
    }
    out.push(...parseInline(s.slice(i, fence)));
    let code = s.slice(fence + 3, end);
    const firstBreak = code.indexOf('\n');
    // The fence line may name a language; the code starts on the next line.
    if (firstBreak >= 0 && /^[\w+-]*$/.test(code.slice(0, firstBreak))) code = code.slice(firstBreak + 1);
    if (code.endsWith('\n')) code = code.slice(0, -1);
    out.push({ t: 'pre', v: code });
    i = end + 3;
    if (s[i] === '\n') i += 1;
  }
  return out;
}
