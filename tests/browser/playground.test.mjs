// The playground in a real browser: Debian's Chromium, headless, driven by
// playwright-core. One development host with the plugin and the simulator
// runs for the whole file, as the README's run command starts them.
//
// Guards against: a page that does not update live, card buttons and the page
// picker that do not reach the bot or whose answer does not replace the card,
// broadcast edits shown as new messages instead of in place, attachments the
// bot cannot download, message text read as HTML, a streaming card entity
// whose text jumps instead of being typed out (or is typed out when it was
// replaced), and a simulator that a crowd of pages or an oversized upload can
// break.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.FEISHU_BUILD_DIR || path.join(root, 'build');
const downloads = mkdtempSync(path.join(os.tmpdir(), 'playground-downloads-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let devhost;
let output = '';
let url;
let simBase;
let browser;
let page;
const pageErrors = [];

// Resolves once the development host has printed a line matching re.
function waitForOutput(re, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const m = re.exec(output);
      if (m) {
        clearTimeout(timer);
        devhost.stdout.off('data', check);
        resolve(m);
      }
    };
    const timer = setTimeout(() => {
      devhost.stdout.off('data', check);
      reject(new Error(`no output matching ${re} within ${timeoutMs} ms; output:\n${output.slice(-3000)}`));
    }, timeoutMs);
    devhost.stdout.on('data', check);
    check();
  });
}

function hostCommand(line) {
  devhost.stdin.write(line + '\n');
}

const messagesOf = (p) => p.locator('#messages .msg');

before(async () => {
  const env = { ...process.env, FEISHU_DOWNLOAD_DIR: downloads };
  delete env.FEISHU_APP_ID;
  delete env.FEISHU_APP_SECRET;
  devhost = spawn(path.join(buildDir, 'devhost'), ['--echo'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  devhost.stdout.setEncoding('utf8');
  devhost.stdout.on('data', (d) => { output += d; });
  simBase = (await waitForOutput(/using the local simulator at (http:\/\/127\.0\.0\.1:\d+)/))[1];
  url = (await waitForOutput(/playground at (http:\/\/127\.0\.0\.1:\d+\/)/))[1];
  await waitForOutput(/demonstration message result/);
  // Enough chains for two pages of the chains card.
  for (let i = 1; i <= 12; i++) hostCommand(`chain helper${i}`);
  await waitForOutput(/added chain chain-helper12-12/);

  const executablePath = execSync('command -v chromium', { shell: '/bin/sh' }).toString().trim();
  browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
  page = await browser.newPage({ viewport: { width: 1280, height: 960 } });
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => pageErrors.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { pageErrors.push(`dialog opened: ${d.message()}`); d.dismiss(); });
  await page.goto(url);
  await page.waitForSelector('#status.online');
  await page.fill('#new-chat-name', 'browser test');
  await page.click('#new-chat button');
  await page.waitForSelector('#chats li.active:has-text("browser test")');
  // The page says how events reach the bot.
  assert.equal(await page.getAttribute('#mode', 'data-mode'), 'websocket');
  // The new, empty chat says what to try.
  const hint = await page.$eval('#messages', (m) => getComputedStyle(m, '::before').content);
  assert.match(hint, /\/help/);
  assert.match(hint, /demo/);
});

after(async () => {
  await browser?.close();
  if (devhost && devhost.exitCode === null) {
    const exited = new Promise((r) => devhost.once('exit', r));
    devhost.stdin.end();
    const code = await Promise.race([exited, sleep(20000).then(() => 'timeout')]);
    if (code !== 0) {
      devhost.kill('SIGKILL');
      assert.fail(`devhost did not end cleanly at end of input: ${code}`);
    }
  }
  rmSync(downloads, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'the page logged errors');
});

async function say(text) {
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
}

test('"/chains" answers with the chains card; "下一页 ➡️" turns it to page 2 in place', async () => {
  await say('/chains');
  const card = messagesOf(page).filter({ has: page.locator('.card-header', { hasText: '思维链列表' }) }).last();
  await card.waitFor();
  assert.match(await card.innerText(), /第 1\/2 页/);
  const id = await card.getAttribute('data-id');
  await card.locator('button', { hasText: '下一页 ➡️' }).click();
  const same = page.locator(`#messages .msg[data-id="${id}"]`);
  await same.locator('.card-block', { hasText: '第 2/2 页' }).waitFor();
  assert.equal(await page.locator(`#messages .msg[data-id="${id}"]`).count(), 1);
  // The picker's options reach the bot too: back to page 1.
  await same.locator('select').selectOption({ index: 1 });
  await same.locator('.card-block', { hasText: '第 1/2 页' }).waitFor();
});

test('a text reaches the host as a perception and the echo appears; text stays text', async () => {
  const text = 'hello <img src=x onerror=alert(1)> **not bold**';
  await say(text);
  await waitForOutput(/perception\.emit #\w+ │ chat oc_pg_1 · .*hello <img src=x onerror=alert\(1\)>/);
  const echo = messagesOf(page).filter({ hasText: '🔁 echo: hello' }).last();
  await echo.waitFor();
  const mine = messagesOf(page).filter({ hasText: 'not bold' }).first();
  assert.equal(await mine.locator('.bubble').innerText(), text);
  assert.equal(await page.locator('#messages img[src="x"]').count(), 0, 'message text became markup');
});

test('the demonstration chain streams into one card entity that grows, then shows its end', async () => {
  hostCommand('demo');
  const card = page.locator('#messages .card[data-card-id]').filter({ hasText: '💭' }).last();
  await card.waitFor({ timeout: 10000 });
  const cardId = await card.getAttribute('data-card-id');
  const sameCard = page.locator(`#messages .card[data-card-id="${cardId}"]`);
  // The reasoning types out piece by piece, and the answer follows below it.
  const reasoning = sameCard.locator('[data-element-id="reasoning"]');
  const answer = sameCard.locator('[data-element-id="answer"]');
  const lengths = new Set();
  const until = Date.now() + 15000;
  while (lengths.size < 3 && Date.now() < until) {
    lengths.add((await reasoning.innerText()).length);
    await sleep(100);
  }
  assert.ok(lengths.size >= 3, `the reasoning of card ${cardId} took ${lengths.size} lengths`);
  await waitForOutput(/demo chain chain-main is done/);
  await page.locator(`#messages .card[data-card-id="${cardId}"][data-streaming="false"]`).waitFor();
  assert.equal(await sameCard.count(), 1);
  assert.match(await reasoning.innerText(), /The user wants to see how the bot shows/);
  assert.match(await answer.innerText(), /Here is what I found/);
  assert.match(await sameCard.locator('[data-element-id="tools"]').innerText(), /web_search/);
  assert.match(await sameCard.locator('[data-element-id="status"]').innerText(), /已完成/);
  // The README's picture of the page.
  if (process.env.PLAYGROUND_SCREENSHOT) {
    await sleep(1500);
    await page.screenshot({ path: process.env.PLAYGROUND_SCREENSHOT });
  }
});

// Calls the simulator's Open API directly, as a bot would (loopback only).
function simCall(method, pathname, body, token) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const headers = { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': data.length };
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request(new URL(pathname, simBase), { method, headers });
    req.on('response', (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.end(data);
  });
}

test('a streaming card entity types out appended text, shows a replacement at once, and its end', async () => {
  const auth = await simCall('POST', '/open-apis/auth/v3/tenant_access_token/internal',
    { app_id: 'cli_browser_test', app_secret: 'secret' });
  const token = auth.tenant_access_token;
  const ok = (answer) => { assert.equal(answer.code, 0, JSON.stringify(answer)); return answer; };
  const card = {
    schema: '2.0',
    config: {
      streaming_mode: true,
      update_multi: true,
      summary: { content: '[生成中]' },
      streaming_config: { print_frequency_ms: { default: 30 }, print_step: { default: 1 }, print_strategy: 'fast' },
    },
    header: { title: { tag: 'plain_text', content: '🧪 streaming entity' } },
    body: { elements: [{ tag: 'markdown', element_id: 'answer', content: '' }] },
  };
  const created = ok(await simCall('POST', '/open-apis/cardkit/v1/cards',
    { type: 'card_json', data: JSON.stringify(card) }, token));
  const cardId = created.data.card_id;
  ok(await simCall('POST', '/open-apis/im/v1/messages?receive_id_type=chat_id', {
    receive_id: 'oc_pg_1', msg_type: 'interactive',
    content: JSON.stringify({ type: 'card', data: { card_id: cardId } }),
  }, token));
  const shown = page.locator(`#messages .card[data-card-id="${cardId}"]`);
  await shown.waitFor();
  assert.equal(await shown.getAttribute('data-streaming'), 'true');
  const answer = shown.locator('[data-element-id="answer"]');
  const stream = (content, sequence) => simCall('PUT',
    `/open-apis/cardkit/v1/cards/${cardId}/elements/answer/content`, { content, sequence }, token).then(ok);

  // Samples the element's text in the page until it reads `until`.
  const watch = (until) => page.evaluate(({ id, until }) => new Promise((resolve) => {
    const seen = [];
    const started = performance.now();
    const timer = setInterval(() => {
      const node = document.querySelector(`.card[data-card-id="${id}"] [data-element-id="answer"]`);
      const text = node ? node.innerText.trim() : '';
      if (seen[seen.length - 1] !== text) seen.push(text);
      if (text === until || performance.now() - started > 8000) {
        clearInterval(timer);
        resolve(seen);
      }
    }, 10);
  }), { id: cardId, until });

  await stream('Hello', 1);
  await answer.filter({ hasText: 'Hello' }).waitFor();
  const grown = 'Hello' + ' and then some more words typed out one by one';
  const growing = watch(grown);
  await stream(grown, 2);
  const steps = await growing;
  assert.equal(steps[steps.length - 1], grown, `the text never read in full: ${JSON.stringify(steps)}`);
  const between = steps.filter((t) => t.length > 'Hello'.length && t.length < grown.length);
  assert.ok(between.length >= 5, `appended text appeared in ${between.length + 1} steps: ${JSON.stringify(steps)}`);
  for (const t of steps) assert.ok(grown.startsWith(t), `"${t}" is not a prefix of the streamed text`);

  const replacing = watch('Replaced at once');
  await stream('Replaced at once', 3);
  const after = await replacing;
  assert.deepEqual(after.filter((t) => t !== grown), ['Replaced at once'], 'a replaced text was typed out');

  ok(await simCall('PATCH', `/open-apis/cardkit/v1/cards/${cardId}/settings`, {
    settings: JSON.stringify({ config: { streaming_mode: false, summary: { content: '🧪 已完成' } } }),
    sequence: 4,
  }, token));
  await page.locator(`#messages .card[data-card-id="${cardId}"][data-streaming="false"]`).waitFor();
  assert.equal(await shown.locator('.card-summary').innerText(), '🧪 已完成');
  assert.equal(await shown.locator('.card-stream-state').innerText(), '流式更新已结束');
  assert.equal(await page.locator(`#messages .card[data-card-id="${cardId}"]`).count(), 1);
  // The streaming limit's refusal reaches a bot that streams on.
  const late = await simCall('PUT', `/open-apis/cardkit/v1/cards/${cardId}/elements/answer/content`,
    { content: 'too late', sequence: 5 }, token);
  assert.equal(late.code, 300309);
});

test('without the CardKit permission (the sidebar switch) the simulator refuses card entities', async () => {
  const auth = await simCall('POST', '/open-apis/auth/v3/tenant_access_token/internal',
    { app_id: 'cli_browser_test', app_secret: 'secret' });
  await page.uncheck('#cardkit-permission');
  const card = { schema: '2.0', body: { elements: [] } };
  let answer;
  for (const until = Date.now() + 5000; Date.now() < until; await sleep(50)) {
    answer = await simCall('POST', '/open-apis/cardkit/v1/cards',
      { type: 'card_json', data: JSON.stringify(card) }, auth.tenant_access_token);
    if (answer.code !== 0) break;
  }
  assert.equal(answer.code, 99991672);
  assert.equal(answer.error.permission_violations[0].subject, 'cardkit:card:write');
  await page.check('#cardkit-permission');
  for (const until = Date.now() + 5000; Date.now() < until; await sleep(50)) {
    answer = await simCall('POST', '/open-apis/cardkit/v1/cards',
      { type: 'card_json', data: JSON.stringify(card) }, auth.tenant_access_token);
    if (answer.code === 0) break;
  }
  assert.equal(answer.code, 0, 'the switch turned back on does not grant the permission again');
});

test('an attached image shows and is downloaded by the plugin', async () => {
  const png = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
    'base64');
  await page.setInputFiles('#attach', { name: 'pixel.png', mimeType: 'image/png', buffer: png });
  const img = page.locator('#messages .msg.me img[src^="/api/resources/img_pg_"]').last();
  await img.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth === 1, await img.elementHandle());
  await waitForOutput(/perception\.emit #\w+ │ chat oc_pg_1 · .*\[图片\]/);
  let files = [];
  for (const until = Date.now() + 10000; Date.now() < until; await sleep(100)) {
    files = readdirSync(downloads, { recursive: true }).filter((f) => statSync(path.join(downloads, f)).isFile());
    if (files.length > 0) break;
  }
  assert.ok(files.length > 0, 'the plugin downloaded nothing');
  assert.equal(statSync(path.join(downloads, files[0])).size, png.length);
});

test('an upload over 30 MB is refused with Feishu\'s error', async () => {
  const answer = await new Promise((resolve, reject) => {
    const req = http.request(new URL('api/chats/oc_pg_1/uploads?kind=file&name=big.bin', url), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', 'Content-Length': 31 * 1024 * 1024 },
    });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { resolve({ status: res.statusCode, body: JSON.parse(body) }); req.destroy(); });
    });
    req.on('error', reject);
    req.flushHeaders();
  });
  assert.equal(answer.status, 400);
  assert.equal(answer.body.code, 234006);
});

test('twenty pages opened and closed at once leave the simulator healthy', async () => {
  const context = await browser.newContext();
  const pages = await Promise.all(Array.from({ length: 20 }, () => context.newPage()));
  await Promise.all(pages.map((p) => p.goto(url)));
  await Promise.all(pages.map((p) => p.waitForSelector('#status.online')));
  await context.close();
  await say('still there?');
  await messagesOf(page).filter({ hasText: '🔁 echo: still there?' }).last().waitFor();
});

// Guards against a playground that shows what Feishu would not: an answer
// (a card JSON 2.0 markdown element) renders its heading, list, code block
// and table; with "answer_card" "lark_md" the same markdown shows raw.
test('an answer card renders block markdown; a lark_md card shows it as typed', async () => {
  const md = '## 周报\\n\\n- 第一项\\n- 第二项\\n\\n```js\\nconst x = 1;\\n```\\n\\n| 名称 | 数量 |\\n|---|---|\\n| 苹果 | 3 |';
  hostCommand(`send oc_pg_1 ${md}`);
  const rich = messagesOf(page).filter({ has: page.locator('.card-block h2', { hasText: '周报' }) }).last();
  await rich.waitFor();
  assert.equal(await rich.locator('pre').innerText(), 'const x = 1;');
  assert.equal(await rich.locator('li').count(), 2);
  assert.equal(await rich.locator('table td').first().innerText(), '苹果');
  assert.doesNotMatch(await rich.innerText(), /##|```|\|---/);

  hostCommand('update {"answer_card":"lark_md"}');
  await waitForOutput(/feishu\.config_updated/);
  hostCommand('send oc_pg_1 ## 原样\\n- 列表项');
  const plain = messagesOf(page).filter({ hasText: '## 原样' }).last();
  await plain.waitFor();
  assert.equal(await plain.locator('h2, li, pre, table').count(), 0);
  assert.match(await plain.innerText(), /## 原样\s+- 列表项/);
  hostCommand('update {"answer_card":"markdown"}');
});


// Guards the narrow layout: on a 360 px phone screen the page, with its
// cards, images and long lines, is no wider than the screen, and the text
// box keeps room to type.
test('at 360 px wide nothing overflows and the text box stays usable', async () => {
  const narrow = await browser.newPage({ viewport: { width: 360, height: 740 } });
  try {
    await narrow.goto(`${url}#oc_pg_1`);
    await narrow.waitForSelector('#status.online');
    await narrow.locator('#messages .msg').first().waitFor();
    hostCommand(`send oc_pg_1 ${'长'.repeat(80)} ${'x'.repeat(300)}`);
    await narrow.locator('#messages .msg', { hasText: 'xxxxxxxxxx' }).last().waitFor();
    const widths = await narrow.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      box: document.querySelector('#text').getBoundingClientRect().width,
      send: document.querySelector('#composer button').getBoundingClientRect().right,
    }));
    assert.ok(widths.page <= 360, `the page is ${widths.page} px wide`);
    assert.ok(widths.box >= 160, `the text box is ${widths.box} px wide`);
    assert.ok(widths.send <= 360, 'the send button is on the screen');
  } finally {
    await narrow.close();
  }
});

// Guards the other members: a text spoken as "bob" reaches the host from
// bob's own open id and shows his name; a mention in it shows as a chip.
test('a second member speaks, and a mention shows as a chip', async () => {
  await page.selectOption('#member', 'bob');
  try {
    await say('@alice can you check this?');
    await waitForOutput(/perception\.emit #\w+ │ chat oc_pg_1 · from ou_pg_bob · @alice can you check this\?/);
    const mine = page.locator('#messages .msg.me', { hasText: 'can you check this?' }).last();
    await mine.waitFor();
    assert.match(await mine.locator('.meta').innerText(), /^bob · /);
    assert.equal(await mine.locator('.bubble .mention').innerText(), '@alice');
  } finally {
    await page.selectOption('#member', 'me');
  }
});

// Guards the inspector: a member's message shows the Feishu event the bot
// received and the perception it became; the bot's answer shows its card
// JSON and the send that posted it.
test('the inspector shows a message\'s event, card JSON and host envelopes', async () => {
  await say('inspect me');
  const mine = page.locator('#messages .msg.me', { hasText: 'inspect me' }).last();
  await mine.waitFor();
  const echo = messagesOf(page).filter({ hasText: '🔁 echo: inspect me' }).last();
  await echo.waitFor();
  await mine.locator('.inspect').click();
  const panel = page.locator('#inspector');
  await panel.locator('.envelopes pre', { hasText: 'perception.emit' }).waitFor();
  assert.match(await panel.locator('.event pre').innerText(), /"event_type": "im\.message\.receive_v1"/);
  assert.match(await panel.locator('.event pre').innerText(), /inspect me/);
  await panel.locator('.close').click();
  assert.equal(await panel.isHidden(), true);

  await echo.locator('.inspect').click();
  await panel.locator('.envelopes pre', { hasText: 'transmission.send' }).waitFor();
  assert.match(await panel.locator('.content h3').innerText(), /Card JSON/);
  assert.match(await panel.locator('.content pre').innerText(), /echo: inspect me/);
  await panel.locator('.close').click();
});
