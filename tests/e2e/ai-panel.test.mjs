// The AI chat panel in the real program, typed into and clicked with xdotool, against the chat fake (one script
// per request), the cloud fake for the credits and the search component's fake server for the sources: "你好"
// streamed under its reasoning with the stop button, a tool round folded into its progress sentence with source
// cards that open in the system handler, a reply of markup shown as text, retry with the branch switcher, the
// in-place edit and the delete-branch confirmation, a stop before any text, the platform route's balance with one
// credits request per reply, the history modal, and the balance after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, installUrlRecorder, sleep, focusWindow,
} from './harness.mjs';
import { startChatFake, PLATFORM_CHAT_PATH } from '../fakes/chat.mjs';
import { startCloudFake } from '../fakes/cloud.mjs';
import { installSearchComponent } from '../fakes/search-server/install.mjs';

const q = (s) => JSON.stringify(s);

async function launch(display, home, env) {
  const app = await startApp({ display, home, env });
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  await focusWindow(display, id);
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const moveTo = await pagePointer(display, app, g);
  const until = (js, what, timeout = 15000) => waitFor(() => page(js), { what, timeout });
  // the centre of the last element matching the selector, scrolled into view, once nothing is sliding
  const centre = (selector) => until(`const all = document.querySelectorAll(${q(selector)}); const el = all[all.length - 1];
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      return r.width > 0 && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, `${selector} on the page`);
  const click = async (selector) => {
    const p = await centre(selector);
    await moveTo(p.x, p.y);
    await xdo('click', 1);
  };
  // types into a field as a person would; xdotool now and then drops a character of Chinese text, and right after the
  // start the window may not hold the keyboard yet: a text that did not arrive whole is typed again
  const typeInto = async (selector, text) => {
    for (let attempt = 1; ; attempt++) {
      try {
        await click(selector);
        await until(`return document.activeElement === document.querySelector(${q(selector)})`, `${selector} focused`, 4000);
        await xdo('key', 'ctrl+a');
        await xdo('key', 'BackSpace');
        await xdo('type', '--delay', 20 * attempt, text);
        await until(`return document.querySelector(${q(selector)}).value === ${q(text)}`, `${text} typed`, 4000);
        return;
      } catch (e) {
        if (attempt === 3) throw e;
        await focusWindow(display, id);
      }
    }
  };
  const texts = (selector) => page(`return Array.from(document.querySelectorAll(${q(selector)}), (e) => e.textContent)`);
  // the last reply row once it has finished streaming
  const settledReply = (what) => until(`const rows = document.querySelectorAll('#aiChatHistory .ai-msg-row.assistant');
      const row = rows[rows.length - 1];
      return Boolean(row) && !row.classList.contains('streaming') && row.querySelector('.ai-msg-foot') !== null && !App.agent.isProcessing
        && Array.from(row.querySelectorAll('.ai-msg.assistant'), (b) => b.textContent);`, what, 30000);
  const ask = async (text) => {
    await typeInto('#aiUserInput', text);
    await xdo('key', 'Return');
  };
  return { app, g, page, xdo, moveTo, until, centre, click, typeInto, texts, settledReply, ask };
}

test('the AI chat panel against the chat and cloud fakes', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const cloud = await startCloudFake();
  t.after(() => cloud.stop());
  const home = makeHome();
  const opened = installUrlRecorder(home);
  const env = { ...chat.aiEnv, ...cloud.env, VORELIN_FAKE_MCP_LOG: '/dev/null' };
  let ui = await launch(display, home, env);
  t.after(() => ui.app.stop());
  await installSearchComponent(ui.app, home.root);
  await ui.page(`saveConfig({ ...loadConfig(), baseURL: ${q(chat.url)}, model: 'm-e2e', apiKey: 'sk-e2e', chatMode: 'native' }); return true;`);
  await ui.click('#toggleRightSidebar');
  await ui.until("return document.getElementById('rightSidebar').classList.contains('open')", 'the assistant sidebar open');
  assert.deepEqual(await ui.texts('#aiChatHistory .ai-msg'), ['你好！我是 AI 助手，可以帮你梳理笔记结构。']);

  await t.test('"你好": the question on the right, the reply streamed under its reasoning, the stop button meanwhile', async () => {
    const { page, until, ask, settledReply } = ui;
    chat.reset();
    chat.next('script', { reasoning: '先想一想怎么打招呼', content: '你好！有什么可以帮你？', pieces: 3, chunkDelay: 500 });
    // every state of the streaming row as the page changes it
    await page(`window.__states = [];
      const chatArea = document.getElementById('aiChatHistory');
      const send = document.getElementById('aiSendBtn');
      new MutationObserver(() => {
        const row = chatArea.querySelector('.ai-msg-row.assistant.streaming');
        const head = row && row.querySelector('.ai-reasoning-head');
        const body = row && row.querySelector('.ai-reasoning-body');
        window.__states.push({ head: head ? head.textContent : null, reasoning: body ? body.textContent : '', stop: send.classList.contains('is-stop') });
      }).observe(chatArea, { subtree: true, childList: true, characterData: true });
      return true;`);
    await ask('你好');
    assert.deepEqual(await settledReply('the reply'), ['你好！有什么可以帮你？']);
    const states = await page('return window.__states');
    assert.ok(states.some((s) => s.head === '思考中…' && s.reasoning !== '' && s.stop), JSON.stringify(states));
    const row = await page(`const chatArea = document.getElementById('aiChatHistory').getBoundingClientRect();
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
      const row = document.querySelector('#aiChatHistory .ai-msg-row.assistant');
      return { chatLeft: chatArea.left, chatRight: chatArea.right, question: rect('#aiChatHistory .ai-msg.user'), reply: rect('#aiChatHistory .ai-msg.assistant'),
        head: row.querySelector('.ai-reasoning-head').textContent, collapsed: row.querySelector('.ai-reasoning-box').classList.contains('collapsed'),
        questionText: document.querySelector('#aiChatHistory .ai-msg.user').textContent,
        send: [document.getElementById('aiSendBtn').classList.contains('is-stop'), document.getElementById('aiSendBtn').disabled] };`);
    assert.equal(row.questionText, '你好');
    assert.ok(row.chatRight - row.question.right < 24 && row.question.left - row.chatLeft > 60, 'the question sits on the right');
    assert.ok(row.reply.left - row.chatLeft < 24, 'the reply sits on the left');
    assert.deepEqual([row.head, row.collapsed], ['思考过程', true]);
    assert.deepEqual(row.send, [false, true], 'the send button again, disabled with the input empty');
    await until("return document.getElementById('aiStatusText').textContent === '就绪'", 'the status idle');
  });

  await t.test('a tool round folded into its progress sentence, source cards that open in the system handler', async () => {
    const { page, until, ask, settledReply, click, texts } = ui;
    chat.reset();
    chat.next('script', { content: '我先搜索一下资料。', toolCalls: [{ name: 'web_search', arguments: { query: '资料 #results=3' } }] });
    chat.next('script', { content: '找到三条结果，已经整理好了。' });
    await ask('search the web');
    assert.deepEqual(await settledReply('the reply after the tool round'), ['找到三条结果，已经整理好了。']);
    const last = '#aiChatHistory .ai-msg-row.assistant:last-child';
    const blocks = await page(`return Array.from(document.querySelectorAll(${q(last + ' .ai-round-block')}), (b) => ({
      n: b.dataset.iteration, collapsed: b.classList.contains('collapsed'), head: (b.querySelector('.ai-round-head') || {}).textContent || null,
      progress: (b.querySelector('.ai-progress-item') || {}).textContent || null, bubbles: b.querySelectorAll('.ai-msg').length }))`);
    assert.deepEqual(blocks, [
      { n: '1', collapsed: true, head: '第 1 轮 · 1 次工具调用', progress: '我先搜索一下资料。', bubbles: 0 },
      { n: '2', collapsed: false, head: null, progress: null, bubbles: 1 },
    ]);
    // the folded round opens with a click on its head: the cards show the titles and the host names
    await click(last + ' .ai-round-head');
    await until(`return !document.querySelector(${q(last + ' .ai-round-block')}).classList.contains('collapsed')`, 'the round open');
    assert.deepEqual(await texts(last + ' .ai-source-title'), ['结果 1', '结果 2', '结果 3']);
    assert.deepEqual(await texts(last + ' .ai-source-host'), ['example.test', 'example.test', 'example.test']);
    await ui.moveTo(10, 10);
    const file = artifactPath('ai-chat-tool-rounds.png');
    await waitFor(async () => {
      await display.screenshot(file);
      // the opened round is drawn: the final text, pushed down below the sources, is bright where the folded round
      // left the chat area empty
      const r = await page(`const r = document.querySelector(${q(last + ' .ai-round-block[data-iteration="2"] .ai-msg')}).getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }`);
      const max = Number(await display.exec('convert', [file, '-crop', `${r.w}x${r.h}+${ui.g.X + r.x}+${ui.g.Y + r.y}`, '+repage', '-format', '%[fx:maxima]', 'info:']));
      return max > 0.6;
    }, { what: 'the source cards on the screen', timeout: 30000 });
    const before = await page('return location.href');
    await click(last + ' .ai-source-item:nth-child(2) .ai-source-title');
    await waitFor(() => opened().includes('https://example.test/2'), { what: 'the address in the system handler' });
    assert.equal(await page('return location.href'), before, 'the page stays');
  });

  await t.test('a reply of markup is shown as its characters', async () => {
    const reply = '<img src=x onerror=window.__pwned=1><b>粗</b>';
    chat.reset();
    chat.next('script', { content: reply });
    await ui.ask('show markup');
    assert.deepEqual(await ui.settledReply('the markup reply'), [reply]);
    assert.deepEqual(await ui.page("return [document.querySelectorAll('#aiChatHistory img, #aiChatHistory b').length, typeof window.__pwned]"), [0, 'undefined']);
  });

  await t.test('retry and the branch switcher, the in-place edit, delete with the confirmation', async () => {
    const { page, until, ask, settledReply, click, texts, xdo } = ui;
    chat.reset();
    chat.next('script', { content: 'first answer' });
    await ask('question one');
    assert.deepEqual(await settledReply('the first answer'), ['first answer']);
    const lastReply = '#aiChatHistory .ai-msg-row.assistant:last-child';
    const lastQuestion = '#aiChatHistory .ai-msg-row.user';
    chat.next('script', { content: 'second answer' });
    await click(`${lastReply} [data-action=retry]`);
    await until(`const s = document.querySelectorAll('#aiChatHistory .ai-branch-switcher'); return s.length === 1 && s[0].textContent === '‹2/2›'`, 'the switcher at 2/2');
    assert.deepEqual(await settledReply('the second answer'), ['second answer']);
    await click(`${lastQuestion} .ai-branch-switcher [data-action=branchPrev]`);
    await until(`return document.querySelector('#aiChatHistory .ai-branch-switcher').textContent === '‹1/2›'`, 'the switcher at 1/2');
    assert.deepEqual(await settledReply('the old answer back'), ['first answer']);

    // 修改: the bubble becomes an edit box; new text and Enter send a sibling question
    const original = await page("return App.agent.getHistory().at(-2)");
    chat.clearLog();
    chat.next('script', { content: 'third answer' });
    await click(`${lastQuestion}:nth-last-child(2) [data-action=edit]`);
    await until("return document.activeElement && document.activeElement.classList.contains('ai-edit-input')", 'the edit box focused');
    await xdo('key', 'ctrl+a');
    await xdo('type', '--delay', 20, 'question two');
    await until("return document.activeElement.value === 'question two'", 'the new text typed');
    await xdo('key', 'Return');
    assert.deepEqual(await settledReply('the answer to the edited question'), ['third answer']);
    assert.equal(chat.inputs().at(-1), 'question two');
    const edited = await page("return App.agent.getHistory().at(-2)");
    assert.deepEqual([edited.content, edited.parentId, edited.origin], ['question two', original.parentId, 'edit']);
    assert.notEqual(edited.id, original.id);

    // 删除 on the reply: the confirmation, then the reply and its question are gone
    await click(`${lastReply} [data-action=delete]`);
    await until("return document.getElementById('deleteBranchConfirmModal').style.display === 'flex'", 'the confirmation');
    assert.equal(await page("return document.getElementById('deleteBranchConfirmTitle').textContent"), '删除分支');
    assert.match(await page("return document.getElementById('deleteBranchConfirmText').textContent"), /^确定删除这条 AI 回复/);
    await click('#deleteBranchConfirmOk');
    await until("return document.getElementById('deleteBranchConfirmModal').style.display === 'none'", 'the confirmation closed');
    const left = await texts('#aiChatHistory .ai-msg');
    assert.ok(!left.includes('question two') && !left.includes('third answer'), JSON.stringify(left));
    assert.equal(await page(`return Object.values(App.agent.session.nodes).some((n) => n.id === ${q(edited.id)})`), false);
  });

  await t.test('a stop before any text arrives', async () => {
    chat.reset();
    chat.clearLog();
    chat.next('hang');
    await ui.ask('wait for it');
    await chat.waitForRequest((r) => r.method === 'POST');
    await ui.until("return document.getElementById('aiSendBtn').classList.contains('is-stop') && !document.getElementById('aiSendBtn').disabled", 'the stop button');
    await ui.click('#aiSendBtn');
    assert.deepEqual(await ui.settledReply('the stopped reply'), ['（已终止）']);
  });

  await t.test('the platform route: the balance from the credits route, one more request per finished reply', async () => {
    const { page, until, click, ask, settledReply } = ui;
    cloud.scenario('GET /me/credits', { json: { ok: true, available: { cost_unit: 100000, credits: 12.34 }, frozen: { cost_unit: 0, credits: 0 } } });
    await page("App.setBackendConfig({ account: { uid: 'u-e2e', token: 'tok-e2e', email: 'user@example.com' } }); return true;");
    assert.equal(await page("return document.getElementById('aiModeChip').textContent"), '自带配置');
    await click('#aiModeChip');
    await until("return Boolean(document.querySelector('#aiModeMenu [data-mode=platform]'))", 'the mode menu');
    await click('#aiModeMenu [data-mode=platform]');
    await until("return document.getElementById('aiTokenDisplay').textContent === '余额 12.34 积分'", 'the balance shown');
    assert.equal(await page("return document.getElementById('aiModeChip').textContent"), '平台积分');
    const credits = () => cloud.calls().filter((r) => r.method === 'GET' && r.path === '/api/v1/me/credits').length;
    const before = credits();
    chat.reset();
    chat.clearLog();
    chat.next('script', { content: 'platform answer' });
    await ask('through the platform');
    assert.deepEqual(await settledReply('the platform reply'), ['platform answer']);
    const [post] = chat.posts();
    assert.deepEqual([post.path, post.headers.authorization], [PLATFORM_CHAT_PATH, 'Bearer tok-e2e']);
    await waitFor(() => credits() === before + 1, { what: 'one credits request after the reply' });
    await sleep(1000);
    assert.equal(credits(), before + 1, 'exactly one');
    assert.equal(await page("return document.getElementById('aiTokenDisplay').textContent"), '余额 12.34 积分');
  });

  await t.test('历史会话: a new session, switching back, deleting one', async () => {
    const { page, until, click, texts } = ui;
    const oldName = await page('return App.agent.session.name');
    await click('#aiNewSessionBtn');
    await until("return document.querySelectorAll('#aiChatHistory .ai-msg-row').length === 1", 'the new session empty');
    await click('#aiHistoryBtn');
    await until("return document.getElementById('aiHistoryModal').style.display === 'flex'", 'the history modal');
    const names = await texts('#aiHistoryList .ai-history-name');
    assert.deepEqual(names, [oldName], 'the empty new session is not listed');
    assert.match((await texts('#aiHistoryList .ai-history-time'))[0], /^ {2}· {2}\d{4}-\d\d-\d\d \d\d:\d\d$/);
    await click('#aiHistoryList .ai-history-name');
    await until("return document.getElementById('aiToast').textContent === '已切换到该会话' && document.getElementById('aiHistoryModal').style.display === 'none'", 'the switch');
    assert.ok((await texts('#aiChatHistory .ai-msg')).includes('platform answer'));
    await click('#aiNewSessionBtn');
    await until("return document.querySelectorAll('#aiChatHistory .ai-msg-row').length === 1", 'another new session');
    await click('#aiHistoryBtn');
    await click('#aiHistoryList .ai-history-del');
    await until("return document.getElementById('uiConfirmModal') && document.getElementById('uiConfirmModal').style.display === 'flex'", 'the question');
    assert.equal(await page("return document.getElementById('uiConfirmBody').textContent"), '确认删除此会话吗？');
    await click('#uiConfirmOk');
    await until("return document.getElementById('aiToast').textContent === '会话已删除'", 'the deletion');
    assert.deepEqual(await texts('#aiHistoryList .ai-history-empty'), ['暂无历史会话']);
    await ui.xdo('key', 'Escape');
    await until("return document.getElementById('aiHistoryModal').style.display === 'none'", 'the modal closed by Escape');
  });

  await t.test('after a restart the platform balance comes from a silent refresh at start', async () => {
    await ui.app.stop();
    cloud.clearLog();
    ui = await launch(display, home, env);
    await ui.until("return document.getElementById('aiTokenDisplay').textContent === '余额 12.34 积分'", 'the balance after the restart');
    assert.equal(cloud.calls().filter((r) => r.path === '/api/v1/me/credits').length, 1);
    assert.equal(await ui.page("return document.getElementById('aiModeChip').textContent"), '平台积分');
  });
});
