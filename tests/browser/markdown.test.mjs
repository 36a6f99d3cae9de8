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
    ['fenced code keeps markers', 'x\n```\n**n**=1\n```\ny', [text('x'), { t: 'br' }, { t: 'pre', v: '**n**=1' }, text('y')]],
    ['escapes', '/switch \\<id\\>', [text('/switch <id>')]],
    ['nested bold link', '**[go](https://a.example/x)**', [{ t: 'b', c: [{ t: 'a', href: 'https://a.example/x', c: [text('go')] }] }]],
    ['unclosed markers stay', '2*3 and **x', [text('2*3 and **x')]],
    ['mention tag', '<at id=ou_1></at> hi', [text('@ou_1 hi')]],
    ['html stays text', '<img src=x onerror=alert(1)>', [text('<img src=x onerror=alert(1)>')]],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(parseMarkdown(input), want, name);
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
