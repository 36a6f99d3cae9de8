// Card markdown as the playground page renders it: the subset Feishu shows,
// links only with web or Feishu schemes, and no input ever becoming markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseMarkdown, safeHref } from '../../tools/feishusim/web/markdown.js';

const text = (v) => ({ t: 'text', v });

test('the markdown subset of cards', () => {
  const cases = [
    ['bold and italic', '**b** *i* _j_', [{ t: 'b', c: [text('b')] }, text(' '), { t: 'i', c: [text('i')] }, text(' '), { t: 'i', c: [text('j')] }]],
    ['strike and inline code', '~~s~~ `a*b`', [{ t: 's', c: [text('s')] }, text(' '), { t: 'code', v: 'a*b' }]],
    ['line breaks', 'a\nb', [text('a'), { t: 'br' }, text('b')]],
    ['a fence stays as typed in lark_md', 'x\n```\ny', [text('x'), { t: 'br' }, text('```'), { t: 'br' }, text('y')]],
    ['escapes', '/switch \\<id\\>', [text('/switch <id>')]],
    ['nested bold link', '**[go](https://a.example/x)**', [{ t: 'b', c: [{ t: 'a', href: 'https://a.example/x', c: [text('go')] }] }]],
    ['unclosed markers stay', '2*3 and **x', [text('2*3 and **x')]],
    ['mention tag', '<at id=ou_1></at> hi', [text('@ou_1 hi')]],
    ['html stays text', '<img src=x onerror=alert(1)>', [text('<img src=x onerror=alert(1)>')]],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(parseMarkdown(input), want, name);
});

// What each kind of card text renders, as Feishu does: lark_md text
// formatting only, the markdown element of card JSON 1.0 also code blocks
// and lists, that of card JSON 2.0 also headings, quotes and tables.
test('block markdown by card text kind', () => {
  const p = (...c) => ({ t: 'p', c });
  const cases = [
    ['heading in lark_md', '## x', 'lark_md', [text('## x')]],
    ['heading in 1.0 markdown', '## x', 'markdown', [p(text('## x'))]],
    ['heading in 2.0 markdown', '## x', 'markdown2', [{ t: 'h', level: 2, c: [text('x')] }]],
    ['code block in 1.0 markdown', 'a\n```js\n**n**=1\n```\nb', 'markdown',
      [p(text('a')), { t: 'pre', v: '**n**=1' }, p(text('b'))]],
    ['lists', '- a\n- *b*\n\n3. c\n4. d', 'markdown',
      [{ t: 'ul', items: [[text('a')], [{ t: 'i', c: [text('b')] }]] }, { t: 'ol', start: 3, items: [[text('c')], [text('d')]] }]],
    ['divider', 'a\n\n***\n\nb', 'markdown', [p(text('a')), { t: 'hr' }, p(text('b'))]],
    ['quote in 2.0 only', '> q', 'markdown2', [{ t: 'quote', c: [p(text('q'))] }]],
    ['quote stays in 1.0', '> q', 'markdown', [p(text('> q'))]],
    ['table in 2.0', '| a | b |\n|---|:-:|\n| **1** | 2 |', 'markdown2',
      [{ t: 'table', head: [[text('a')], [text('b')]], rows: [[[{ t: 'b', c: [text('1')] }], [text('2')]]] }]],
    ['table stays in 1.0', '| a |\n|---|', 'markdown', [p(text('| a |'), { t: 'br' }, text('|---|'))]],
    ['markup in a code block stays text', '```\n<b>x</b>\n```', 'markdown2', [{ t: 'pre', v: '<b>x</b>' }]],
  ];
  for (const [name, input, mode, want] of cases) assert.deepEqual(parseMarkdown(input, mode), want, name);
});

test('links keep only web and Feishu schemes', () => {
  const cases = [
    ['https://open.feishu.cn/x', true],
    ['http://127.0.0.1:1/', true],
    ['lark://applink.feishu.cn/client/chat/open', true],
    ['feishu://x', true],
    ['javascript:alert(1)', false],
    [' JavaScript:alert(1)', false],
    ['data:text/html,<b>x</b>', false],
    ['vbscript:x', false],
    ['/relative', false],
  ];
  for (const [href, allowed] of cases) assert.equal(safeHref(href) !== null, allowed, href);
  assert.deepEqual(parseMarkdown('[click](javascript:alert(1))'), [text('click')]);
});
