// The agent's reply loop in the real program against the chat-completions fake and the fake search server: the
// request body and its tools with and without the search component, the members of the history it sends, the
// runtime status of a selection, both routes with their credentials; a scripted three-round reply that builds a
// triangle and edits an old note (one log batch per round, the gold glow, each round one Ctrl+Z typed on the
// canvas); the round limit, a stop, a missing call id, a silent server, a 402; the web search's sources and the
// missing component's notice with the settings opened at the components.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, pixelAt } from './harness.mjs';
import { startChatFake } from '../fakes/chat.mjs';
import { installSearchComponent } from '../fakes/search-server/install.mjs';

// 0001 core with two leaves 0002 and 0003, an island 0004; the view centred on the origin, where new nodes go
function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  const node = (id, text, x, y, extra = {}) => ({ id, text, x, y, radius: 40, color: '#1E88E5', hexId: '000' + id, ...extra });
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3,
    nodes: [node(1, '核心', 0, 170, { coreLevel: 1, note: '旧备注' }), node(2, '叶一', -260, 290), node(3, '叶二', 260, 290), node(4, '孤岛', 420, -200)],
    connections: [{ id: 11, from: 1, to: 2, separator: false }, { id: 12, from: 1, to: 3, separator: false }],
    quickCaptureSlots: [null, null, null, null],
    scale: 1,
    offsetX: 640,
    offsetY: 382,
  }));
}

const call = (name, args, extra = {}) => ({ name, arguments: args, ...extra });

test('the agent against the chat fake', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const home = makeHome();
  placeDocument(home);
  const app = await startApp({ display, home, env: { ...chat.aiEnv, VORELIN_FAKE_MCP_LOG: path.join(home.root, 'mcp.log') } });
  t.after(() => app.stop());
  await app.waitForReady();
  const page = (js) => app.eval('main', js);
  await page(`saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e', apiKey: 'sk-e2e', chatMode: 'native' });
    return true;`);
  // sends one question and resolves with the stored reply once the reply has ended
  const ask = async (text) => {
    await page(`window.__reply = App.agent.sendMessage(${JSON.stringify(text)}).then(() => true); return true;`);
    await waitFor(() => page('return !App.agent.isProcessing'), { what: `the reply to ${text}`, timeout: 20000 });
    return page('const m = App.agent.getHistory().at(-1); return m.role === "assistant" ? m : null;');
  };
  const bodyOf = (post) => JSON.parse(post.raw);
  const wal = () => {
    const file = path.join(home.dataDir, 'wal.jsonl');
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  };

  await t.test('without the search component: 14 tools, only role and content in the history, the selection in the status', async () => {
    chat.reset();
    chat.clearLog();
    await page('App.selectNodes([1, 2, 3]); App.agent.addFile({ name: "a.txt", content: "附件内容" }); return true;');
    chat.next('status', { status: 503, json: { error: 'busy' } });
    const failed = await ask('第一问');
    assert.equal(failed.content, '（本轮失败：服务暂不可用，请稍后重试）');
    assert.equal(failed.errorCode, 'unavailable');
    chat.next('script', { toolCalls: [call('web_search', { query: '天气' })] });
    chat.next('script', { content: '搜索不可用。' });
    await ask('第二问');
    const [first, second, third] = chat.posts().map(bodyOf);
    assert.deepEqual(Object.keys(first), ['model', 'messages', 'temperature', 'max_tokens', 'stream', 'stream_options', 'tools', 'tool_choice', 'thinking']);
    assert.equal(first.tools.length, 14);
    assert.equal(chat.posts()[0].headers.authorization, 'Bearer sk-e2e');
    assert.match(first.messages.at(-1).content, /\n- 选中节点：3 个（1 个核心、2 个末端），具体内容请调 list_selected_nodes 获取\n/);
    // the stored question holds its attachment and the failed reply its error; neither reaches the request
    const stored = await page('return App.agent.getHistory().slice(0, 2)');
    assert.equal(stored[0].attachments.length, 1);
    assert.equal(stored[1].error, true);
    assert.deepEqual(second.messages.map((m) => Object.keys(m).join(',')), ['role,content', 'role,content', 'role,content', 'role,content', 'role,content']);
    const tool = JSON.parse(third.messages.find((m) => m.role === 'tool').content);
    assert.deepEqual(tool, { tool: 'web_search', ok: false, error: '本地搜索组件未安装', data: { reason: 'no-component' } });
    assert.equal(await page('return document.getElementById("uiToast").textContent'), '本地搜索组件未安装，去 设置 → 组件 里下载（约 131 MB）×');
    assert.deepEqual(await page('return [App.ui._isSettingsOpen(), App.ui._settingsGroupId]'), [true, 'components']);
    await page('App.ui.closeSettingsPanel(); App.ui._hideNotice(); App.clearSelection(); return true;');
  });

  await t.test('the platform route posts to the AI origin with the account token', async () => {
    chat.reset();
    chat.clearLog();
    await page(`saveConfig({ ...loadConfig(), apiKey: '', chatMode: 'platform' }); BackendClient.setToken('tok-e2e'); return true;`);
    chat.next('script', { content: '平台答复' });
    const reply = await ask('走平台');
    assert.equal(reply.content, '平台答复');
    const [post] = chat.posts();
    assert.equal(post.path, '/api/v1/ai/chat/completions');
    assert.equal(post.headers.authorization, 'Bearer tok-e2e');
    await page(`saveConfig({ ...loadConfig(), apiKey: 'sk-e2e', chatMode: 'native' }); return true;`);
  });

  await t.test('a three-round reply: a triangle, an old note, the glow, one log batch and one Ctrl+Z per round', async () => {
    chat.reset();
    chat.clearLog();
    const [win] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
    const g = await windowGeometry(display, win);
    // the user's own edit before the question, saved so the log starts empty
    await page('App.deleteNode(4); return true;');
    await waitFor(() => wal().length === 0 && page('return !App.graphStore.getNode(4)'), { what: 'the edit saved' });
    // the log as each next request arrives (the page waits for the answer meanwhile)
    const walAt = {};
    let savedAt2 = '';
    chat.next('script', { content: '先建三角。', toolCalls: [call('create_nodes', { nodes: [
      { name: '甲', connections: [1, 2] }, { name: '乙', connections: [0, 2] }, { name: '丙', connections: [0, 1] }] })] });
    // the second round's answer comes late: time for the glow's screenshot
    chat.next('script', { headerDelay: 6000, onRequest: () => { walAt[2] = wal(); savedAt2 = readFileSync(path.join(home.dataDir, 'main.json'), 'utf8'); },
      toolCalls: [call('update_nodes', { updates: [{ hexId: '0001', noteAppend: '补充' }] })] });
    chat.next('script', { content: '三角建好了，备注也补上了。', onRequest: () => { walAt[3] = wal(); } });
    await page(`App.agent.sendMessage('建一个三角并补充核心备注'); return true;`);
    await chat.waitForRequest((r) => r.method === 'POST' && chat.posts().length === 2, 15000);
    await waitFor(() => page('return App._aiHighlightIds.size === 3'), { what: 'the new nodes glowing' });
    const placed = await page(`return ['0004', '0005', '0006'].map((h) => { const n = App.graphStore.findByHexId(h); return [n.x, n.y]; })`);
    // the web view paints a moment later: screenshots until the three new nodes show on the screen
    const centres = await page(`return ['0004', '0005', '0006'].map((h) => App.getNodeScreenPosition(App.graphStore.findByHexId(h).id))`);
    const shot = artifactPath('ai-new-nodes-glow.png');
    const lit = (hex) => [1, 3, 5].some((i) => parseInt(hex.slice(i, i + 2), 16) >= 0x80);
    await waitFor(async () => {
      await display.screenshot(shot);
      for (const c of centres) if (!lit(await pixelAt(shot, Math.round(g.X + c.x), Math.round(g.Y + c.y)))) return false;
      return true;
    }, { what: 'the glowing nodes on the screen', timeout: 15000, interval: 100 }).catch(async (e) => {
      const dbg = await page(`const raf = await Promise.race([new Promise((r) => requestAnimationFrame(() => r('raf'))), new Promise((r) => setTimeout(() => r('no raf'), 1000))]);
        return { raf, scheduled: App._renderScheduled, hidden: document.hidden, vis: document.visibilityState, focus: document.hasFocus() };`);
      throw new Error(`${e.message}; the page: ${JSON.stringify(dbg)}`);
    });
    await chat.waitForRequest((r) => r.method === 'POST' && chat.posts().length === 3, 15000);
    // one batch per round: round 1's as request 2 arrives, round 2's as request 3 arrives (round 1's may have been
    // saved away by the autosave by then; on a slow machine even before request 2, and then the document holds it)
    const kinds = (lines) => lines.filter((l) => l.type === 'batch').map((b) => b.ops.map((op) => op.type).filter((v, i, a) => a.indexOf(v) === i));
    if (kinds(walAt[2]).length) assert.deepEqual(kinds(walAt[2]), [['addNode', 'addConnection', 'updateNode']]);
    else assert.ok(['甲', '乙', '丙'].every((name) => savedAt2.includes(JSON.stringify(name))), 'round 1 saved before request 2');
    const atThree = kinds(walAt[3]);
    assert.ok(atThree.length === 1 || JSON.stringify(atThree[0]) === JSON.stringify(['addNode', 'addConnection', 'updateNode']), JSON.stringify(atThree));
    assert.deepEqual(atThree.at(-1), ['updateNode']);
    assert.equal(walAt[3].filter((l) => l.type === 'batch').at(-1).ops[0].note, '旧备注\n\n补充');
    await waitFor(() => page('return !App.agent.isProcessing'), { what: 'the reply' });

    const made = await page(`return ['0004', '0005', '0006'].map((h) => { const n = App.graphStore.findByHexId(h); return n && { id: n.id, text: n.text, x: n.x, y: n.y }; })`);
    assert.deepEqual(made.map((n) => n && n.text), ['甲', '乙', '丙']);
    for (let i = 0; i < 3; i++) for (let j = i + 1; j < 3; j++) assert.ok(Math.hypot(made[i].x - made[j].x, made[i].y - made[j].y) > 20, 'not coincident');
    assert.notDeepEqual(made.map((n) => [n.x, n.y]), placed, 'arranged once after the last round');
    const ids = made.map((n) => n.id);
    assert.equal(await page(`const ids = ${JSON.stringify(ids)}; return [[0, 1], [0, 2], [1, 2]].every(([a, b]) => App.graphStore.findConnectionByPair(ids[a], ids[b]) !== null)`), true);
    assert.equal(await page('return App.graphStore.findByHexId("0001").note'), '旧备注\n\n补充');
    const reply = await page('return App.agent.getHistory().at(-1)');
    assert.equal(reply.content, '三角建好了，备注也补上了。');
    assert.deepEqual(reply.rounds.map((r) => r.tools || []), [['create_nodes'], ['update_nodes'], []]);

    // Ctrl+Z typed on the canvas: the note, then the triangle, then the user's own edit
    const pointerTo = await pagePointer(display, app, g);
    const empty = await page('const r = App.renderer.canvas.getBoundingClientRect(); return { x: r.left + 60, y: r.bottom - 60 };');
    await pointerTo(empty.x, empty.y);
    const key = async (combo) => display.exec('xdotool', ['key', '--clearmodifiers', combo]);
    await key('ctrl+z');
    await waitFor(() => page('return App.graphStore.findByHexId("0001").note === "旧备注"'), { what: 'the note back' });
    assert.equal(await page('return App.graphStore.findByHexId("0004") !== null'), true, 'the triangle stays');
    await key('ctrl+z');
    await waitFor(() => page('return App.graphStore.findByHexId("0004") === null && App.graphStore.nodes.length === 3'), { what: 'the triangle gone' });
    await key('ctrl+z');
    await waitFor(() => page('return App.graphStore.getNode(4) !== null'), { what: 'the island back' });
  });

  await t.test('endings: the limit, a stop, a missing id, a silent server, a 402', async () => {
    chat.reset();
    chat.clearLog();
    chat.mode('script', { toolCalls: [call('get_node_stats', {})] });
    const limited = await ask('一直调工具');
    chat.reset();
    assert.equal(chat.posts().length, 12);
    assert.equal(limited.content, '（已达工具调用轮数上限 12，停止继续操作。如需完成，请重新发起更明确的需求。）');
    chat.clearLog();

    chat.next('hang');
    await page(`App.agent.sendMessage('停'); return true;`);
    await chat.waitForRequest((r) => r.method === 'POST');
    await page('return App.agent.abortMessage()');
    await waitFor(() => page('return !App.agent.isProcessing'), { what: 'the stop' });
    const stopped = await page('return App.agent.getHistory().at(-1)');
    assert.deepEqual([stopped.content, stopped.aborted], ['（已终止）', true]);

    chat.next('script', { toolCalls: [call('search_nodes', { keyword: '叶' }, { id: null })] });
    chat.next('script', { content: '找到两片叶子。' });
    const found = await ask('找叶子');
    assert.equal(found.content, '找到两片叶子。');
    const [, asked, answered] = chat.posts().map(bodyOf);
    assert.ok(!asked.messages.some((m) => m.content === '（已终止）') && asked.messages.some((m) => m.content === '停'));
    assert.equal(answered.messages.find((m) => m.role === 'tool').tool_call_id, 'call_1_0');
    assert.equal(answered.messages.find((m) => m.tool_calls).tool_calls[0].id, 'call_1_0');
    chat.clearLog();

    // the first-byte limit, shortened for the test through the control channel; the message keeps the product's 30 s
    await page('App.agent.timeouts = { firstByteMs: 1500, idleMs: 60000, syncMs: 120000 }; return true;');
    chat.next('hang');
    const silent = await ask('没人答');
    assert.equal(silent.content, '（本轮失败：响应超时：30 秒内没有收到任何数据，请检查网络后重试）');
    assert.equal(silent.errorCode, 'timeout');
    await page('delete App.agent.timeouts; return true;');

    chat.next('status', { status: 402, json: { detail: { required: 3, available: 1 } } });
    const poor = await ask('贵');
    assert.deepEqual([poor.content, poor.errorCode], ['（本轮失败：积分不足，请充值后继续使用（需 3，当前 1））', 'credit']);
  });

  await t.test('with the search component: 16 tools and the round\'s sources from the fake server', async () => {
    chat.reset();
    chat.clearLog();
    await installSearchComponent(app, home.root);
    chat.next('script', { toolCalls: [call('web_search', { query: '资料 #results=3', max_results: 50 })] });
    chat.next('script', { content: '找到三条。' });
    await page(`window.__sources = []; App.aiEvents.on('ai:toolResult', (p) => { if (p.sources) window.__sources.push(p.sources); }); return true;`);
    const reply = await ask('搜一下');
    assert.equal(reply.content, '找到三条。');
    const [first] = chat.posts().map(bodyOf);
    assert.equal(first.tools.length, 16);
    assert.match(first.messages.at(-1).content, /- 桌面模式：是（web_search \/ web_scrape 可用）/);
    const sources = [{ title: '结果 1', url: 'https://example.test/1' }, { title: '结果 2', url: 'https://example.test/2' },
      { title: '结果 3', url: 'https://example.test/3' }];
    assert.deepEqual(await page('return window.__sources'), [sources]);
    assert.deepEqual(reply.rounds[0].sources, sources);
    const mcp = readFileSync(path.join(home.root, 'mcp.log'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((e) => e.event === 'recv').map((e) => JSON.parse(e.line)).filter((m) => m.method === 'tools/call');
    assert.deepEqual(mcp.at(-1).params.arguments, { query: '资料 #results=3', max_results: 20 });
  });
});
