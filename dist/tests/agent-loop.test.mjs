// The agent's reply loop in the real controller against the chat-completions fake on 127.0.0.1: the request body,
// streamed and plain answers, tool rounds with their undo steps and log batches, time-outs, failures, stopping, and
// the size budgets of history and tool results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf } from './app-harness.mjs';
import { startChatFake } from '../../tests/fakes/chat.mjs';

const realDelay = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(cond, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await realDelay(5);
  }
}

// hexId rows [hexId, text, extra] and [fromHexId, toHexId] pairs
function doc(rows, pairs = []) {
  const id = new Map(rows.map((r, i) => [r[0], i + 1]));
  return {
    version: 3,
    nodes: rows.map(([hexId, text, extra = {}], i) => ({ id: i + 1, text, x: i * 150, y: 0, radius: 30, hexId, ...extra })),
    connections: pairs.map(([a, b], i) => ({ id: 100 + i, from: id.get(a), to: id.get(b), separator: false })),
    quickCaptureSlots: [null, null, null, null],
    offsetX: 0,
    offsetY: 0,
    scale: 1,
  };
}

const ROWS = [['0001', '核心', { coreLevel: 1, note: '旧备注' }], ['0002', '叶一'], ['0003', '叶二'], ['0005', '孤岛']];
const PAIRS = [['0001', '0002'], ['0001', '0003']];

async function agentWith(chat, { rows = ROWS, pairs = PAIRS, config = {}, searchReady = false } = {}) {
  const h = await startController({ files: seededFiles(doc(rows, pairs)) });
  h.window.fetch = fetch;
  h.window.AbortController = AbortController;
  h.bridge.define('zq_search_status', () => ({ ready: searchReady, reason: searchReady ? 'ok' : 'no-component' }));
  const agent = h.app.agent;
  agent.config = Object.assign(h.get('loadConfig')(), { baseURL: chat.url, model: 'fake-model', apiKey: 'sk-test', chatMode: 'native' }, config);
  const events = [];
  for (const name of ['ai:status', 'ai:userMessage', 'ai:reasoning', 'ai:stream', 'ai:progress', 'ai:toolStart', 'ai:toolEnd', 'ai:toolResult',
    'ai:complete', 'ai:aborted', 'ai:error', 'ai:devRequest', 'ai:devResponse']) {
    h.app.aiEvents.on(name, (p) => events.push([name, plainOf(p)]));
  }
  const of = (name) => events.filter(([n]) => n === name).map(([, p]) => p);
  const last = () => plainOf(agent.getHistory().at(-1));
  return { h, agent, events, of, last, store: h.app.graphStore };
}

const bodies = (chat) => chat.posts().map((p) => JSON.parse(p.raw));
const call = (name, args, extra = {}) => ({ name, arguments: args, ...extra });

test('a reply over three rounds: tools on the graph, one undo step and one log batch per changing round', async (t) => {
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const { h, agent, of, last, store } = await agentWith(chat);
  // the user's own edit before the question: the island goes
  h.app.deleteNode(4);
  await h.idle();
  chat.next('script', { reasoning: '先建三角', content: '我来建', split: 7, crlf: true,
    toolCalls: [call('create_nodes', { nodes: [{ name: 'A', connections: [1, 2] }, { name: 'B', connections: [0, 2] }, { name: 'C', connections: [0, 1] }] })] });
  chat.next('script', { toolCalls: [call('update_nodes', { updates: [{ hexId: '0001', noteAppend: '补充' }] })] });
  chat.next('script', { content: '完成了：三个节点。' });
  const appendsBefore = h.bridge.calls.filter(([c]) => c === 'zq_append_line').length;
  await agent.sendMessage('建一个三角');

  const made = ['0004', '0005', '0006'].map((x) => store.findByHexId(x));
  assert.deepEqual(made.map((n) => n && n.text), ['A', 'B', 'C']);
  const key = (c) => [c.from.hexId, c.to.hexId].sort().join('-');
  assert.deepEqual(plainOf(store.connections.map(key)).sort(), ['0001-0002', '0001-0003', '0004-0005', '0004-0006', '0005-0006']);
  for (let i = 0; i < 3; i++) for (let j = i + 1; j < 3; j++) assert.ok(Math.hypot(made[i].x - made[j].x, made[i].y - made[j].y) > 1);
  assert.equal(store.findByHexId('0001').note, '旧备注\n\n补充');
  const batches = h.bridge.calls.filter(([c]) => c === 'zq_append_line').slice(appendsBefore)
    .map(([, a]) => JSON.parse(a.line)).filter((l) => l.type === 'batch');
  // one batch per round, then the arrangement's own (its moves belong to the last round's undo step)
  const kinds = (b) => [...new Set(b.ops.map((op) => op.type))].sort().join(',');
  assert.deepEqual(batches.map(kinds), ['addConnection,addNode,updateNode', 'updateNode', 'updateNode']);
  assert.equal(batches[0].ops.filter((op) => op.type === 'addNode').length, 3);
  assert.deepEqual(Object.keys(batches[1].ops[0]).filter((k) => k !== 'ts'), ['type', 'id', 'note']);

  const reply = last();
  assert.equal(reply.role, 'assistant');
  assert.equal(reply.content, '完成了：三个节点。');
  assert.deepEqual(reply.rounds.map((r) => [r.iteration, r.tools || null]), [[1, ['create_nodes']], [2, ['update_nodes']], [3, null]]);
  assert.equal(reply.rounds[0].reasoning, '先建三角');
  assert.equal(reply.rounds[0].content, '我来建');
  assert.deepEqual(of('ai:progress'), [{ content: '我来建', iteration: 1 }]);
  assert.deepEqual(of('ai:status').map((s) => s.status), ['thinking', 'idle']);
  assert.equal(of('ai:complete')[0].fullContent, '完成了：三个节点。');
  assert.deepEqual(plainOf(agent.getTokenUsage().session), { prompt: 150, completion: 21 });
  assert.equal(agent.isProcessing, false);

  // undo: round 2 (the note) → round 1 (the triangle) → the user's own edit
  assert.ok(h.app.undo());
  await h.idle();
  assert.equal(store.findByHexId('0001').note, '旧备注');
  assert.ok(store.findByHexId('0004'));
  assert.ok(h.app.undo());
  await h.idle();
  assert.equal(store.findByHexId('0004'), null);
  assert.deepEqual(plainOf(store.nodes.map((n) => n.hexId)), ['0001', '0002', '0003']);
  assert.ok(h.app.undo());
  await h.idle();
  assert.equal(store.findByHexId('0005').text, '孤岛');
});

test('the request: its body, the history members, the runtime status and the tools on offer', async (t) => {
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const { h, agent, of, last } = await agentWith(chat, { searchReady: true });
  h.app.selectNodes([1, 2, 3]);
  agent.addFile({ name: 'a.txt', content: 'hello' });
  chat.next('status', { status: 503, json: { error: 'busy' } });
  await agent.sendMessage('第一问', { workflowId: 'none' });
  assert.equal(last().error, true);
  assert.equal(last().errorCode, 'unavailable');
  assert.equal(last().content, '（本轮失败：服务暂不可用，请稍后重试）');
  assert.deepEqual(of('ai:error').at(-1), { message: '服务暂不可用，请稍后重试', code: 'unavailable', persisted: true });
  // the stored question keeps its attachment and hints; the request never sends them
  const question = plainOf(agent.getHistory().at(-2));
  assert.equal(question.attachments.length, 1);
  assert.equal(question.positionHints.selectionAnchor.count, 3);

  chat.next('script', { content: '好的' });
  h.bridge.define('zq_search_status', () => ({ ready: false }));
  await agent.sendMessage('第二问');
  const [first, second] = bodies(chat);
  assert.deepEqual(Object.keys(first), ['model', 'messages', 'temperature', 'max_tokens', 'stream', 'stream_options', 'tools', 'tool_choice', 'thinking']);
  assert.deepEqual([first.model, first.stream, first.stream_options, first.tool_choice, first.thinking],
    ['fake-model', true, { include_usage: true }, 'auto', { type: 'enabled' }]);
  assert.equal(first.tools.length, 16);
  assert.equal(second.tools.length, 14);
  assert.deepEqual(second.messages.map((m) => [m.role, Object.keys(m)]), [
    ['system', ['role', 'content']], ['user', ['role', 'content']], ['assistant', ['role', 'content']], ['user', ['role', 'content']],
    ['system', ['role', 'content']]]);
  assert.equal(second.messages[2].content, '（本轮失败：服务暂不可用，请稍后重试）');
  const status = first.messages.at(-1).content.split('\n');
  assert.equal(status[0], '【运行时状态】');
  assert.equal(status[1], '- 选中节点：3 个（1 个核心、2 个末端），具体内容请调 list_selected_nodes 获取');
  assert.equal(status[2], '- 桌面模式：是（web_search / web_scrape 可用）');
  assert.match(status[3], /^- 当前时间：\d{4}-\d\d-\d\d \d\d:\d\d（周[日一二三四五六]，本机本地时间）$/);
  assert.match(second.messages.at(-1).content, /- 桌面模式：是（web_search \/ web_scrape 不可用：本地搜索组件未安装）/);
  assert.equal(chat.posts()[0].headers.authorization, 'Bearer sk-test');
  assert.equal(of('ai:devRequest')[0].url, chat.url);
  assert.equal(of('ai:complete').at(-1).fullContent, '好的');

  // the runtime status on a fixed clock, and a selection with an island and an unknown id
  const status2 = h.get('buildRuntimeStatus')({ store: h.app.graphStore, selectedIds: [4, 999], desktop: false, searchReady: false,
    now: new Date(2026, 11, 16, 9, 5) });
  assert.equal(status2, '【运行时状态】\n- 选中节点：2 个（1 个孤岛、1 个其它），具体内容请调 list_selected_nodes 获取\n' +
    '- 桌面模式：否（web_search / web_scrape 不可用：本地搜索组件未安装）\n- 当前时间：2026-12-16 09:05（周三，本机本地时间）');
});

test('the gate refuses without an endpoint or a credential and stores nothing', async (t) => {
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const { agent, of } = await agentWith(chat);
  const before = agent.getHistory().length;
  const base = { ...agent.config };
  for (const [config, message] of [
    [{ apiKey: 'k', baseURL: ' ' }, /^还没填「API 地址」/],
    [{ apiKey: '', chatMode: 'native' }, /^请先在 AI 设置中填入 API Key$/],
    [{ apiKey: '', chatMode: 'platform' }, /^请先登录账户，或在 AI 配置中填入自己的 API Key$/],
  ]) {
    agent.config = { ...base, ...config };
    assert.equal(await agent.sendMessage('问'), false);
    assert.match(of('ai:error').at(-1).message, message);
    assert.deepEqual(Object.keys(of('ai:error').at(-1)), ['message']);
  }
  assert.equal(await agent.sendMessage('   '), false);
  assert.equal(agent.getHistory().length, before);
  assert.equal(chat.posts().length, 0);
  assert.deepEqual(of('ai:status'), []);
});

test('streams: calls out of order, split arguments, a missing id, usage, and plain replies', async (t) => {
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const { agent, of, last, store } = await agentWith(chat);
  chat.next('script', { reverse: true, argPieces: 5, split: 5, toolCalls: [
    call('search_nodes', { keyword: '叶' }, { id: null }),
    call('update_nodes', { updates: [{ hexId: '0002', name: '叶一号' }] }),
  ] });
  chat.next('script', { content: '改好了，共两片叶子 🍃。', pieces: 4, crlf: true, split: 3 });
  await agent.sendMessage('找叶子');
  assert.deepEqual(of('ai:toolStart').map((s) => s.tool), ['search_nodes', 'update_nodes']);
  assert.equal(of('ai:toolEnd')[0].result.totalMatches, 2);
  assert.equal(store.getNode(2).text, '叶一号');
  const second = bodies(chat)[1].messages;
  const assistant = second.find((m) => m.role === 'assistant' && m.tool_calls);
  assert.deepEqual(assistant.tool_calls.map((c) => [c.id, c.function.name]), [['call_1_0', 'search_nodes'], ['call_fake_1', 'update_nodes']]);
  assert.deepEqual(second.filter((m) => m.role === 'tool').map((m) => m.tool_call_id), ['call_1_0', 'call_fake_1']);
  const env = JSON.parse(second.find((m) => m.role === 'tool').content);
  assert.deepEqual([env.tool, env.ok, env.data.totalMatches], ['search_nodes', true, 2]);
  assert.equal(last().content, '改好了，共两片叶子 🍃。');
  assert.equal(of('ai:stream').at(-1).accumulated, '改好了，共两片叶子 🍃。');
  assert.deepEqual(last().usage, { prompt_tokens: 50, completion_tokens: 7, total_tokens: 57 });

  // streaming off: one plain completion, announced in one ai:stream
  agent.config.enableStream = false;
  agent.config.enableThink = false;
  chat.next('script', { content: '一次说完', reasoning: '想' });
  const streamsBefore = of('ai:stream').length;
  await agent.sendMessage('不流');
  const plain = bodies(chat).at(-1);
  assert.equal(plain.stream, false);
  assert.equal('stream_options' in plain, false);
  assert.deepEqual(plain.thinking, { type: 'disabled' });
  assert.deepEqual(of('ai:stream').slice(streamsBefore), [{ chunk: '一次说完', accumulated: '一次说完', iteration: 1 }]);
  assert.deepEqual(of('ai:reasoning').at(-1), { chunk: '想', accumulated: '想', iteration: 1 });
  assert.equal(last().content, '一次说完');

  // a plain completion is read up to 8 MiB and 64 levels of nesting
  for (const [what, mode, o, text] of [
    ['300 MB without a length', 'flood', {}, 'AI 的回答超过 8 MiB 上限，已停止读取'],
    ['300 MB with its length', 'flood', { declare: true }, 'AI 的回答超过 8 MiB 上限，已停止读取'],
    ['nested 65 levels', 'status', { status: 200, json: `{"choices":${'['.repeat(64)}${']'.repeat(64)}}` }, '数据嵌套过深（超过 64 层）'],
  ]) {
    chat.next(mode, o);
    await agent.sendMessage('大');
    assert.equal(last().content, `（本轮失败：${text}）`, what);
    assert.equal(last().errorCode, 'parse', what);
  }
});

test('endings: the round limit, the nudge, stopping, time-outs and failures', async (t) => {
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const { h, agent, of, last } = await agentWith(chat);

  await t.test('a model that calls tools in every answer ends after 12 requests with the limit text', async () => {
    chat.mode('script', { toolCalls: [call('get_node_stats', {})] });
    await agent.sendMessage('一直调工具');
    chat.reset();
    assert.equal(chat.posts().length, 12);
    assert.equal(last().content, '（已达工具调用轮数上限 12，停止继续操作。如需完成，请重新发起更明确的需求。）');
    assert.equal(last().rounds.length, 12);
    chat.clearLog();
  });

  await t.test('an empty answer gets one nudge; a second ends the reply with the no-text substitute', async () => {
    chat.next('script', { reasoning: '嗯' });
    chat.next('script', {});
    await agent.sendMessage('说话');
    const second = bodies(chat)[1].messages;
    assert.deepEqual(second.at(-1), { role: 'system', content: '你没有输出任何内容。请用自然语言回复用户。' });
    assert.equal(last().content, '');
    assert.equal(of('ai:complete').at(-1).fullContent, '（AI 未输出正文说明。请查看画布结果，或换个说法再问一次。）');
    chat.clearLog();
  });

  await t.test('a stop before any text stores "（已终止）", and the next history leaves it out', async () => {
    chat.next('hang');
    const done = agent.sendMessage('停下');
    await until(() => chat.posts().length === 1, 'the request');
    assert.equal(agent.abortMessage(), true);
    await done;
    assert.deepEqual([last().content, last().aborted], ['（已终止）', true]);
    assert.equal(of('ai:aborted').at(-1).fullContent, '（已终止）');
    chat.next('script', { content: 'ok' });
    await agent.sendMessage('再来');
    const msgs = bodies(chat)[1].messages.map((m) => m.content);
    assert.ok(msgs.includes('停下') && !msgs.includes('（已终止）'));
    chat.clearLog();
  });

  await t.test('time-outs: no first byte within 30 s from the send, and 60 s of silence', async () => {
    for (const [script, ms, text] of [
      [{ mode: 'hang' }, 30000, '响应超时：30 秒内没有收到任何数据，请检查网络后重试'],
      [{ mode: 'script', o: { content: '半句话', stopAfter: 1 } }, 60000, '响应中断：模型超过 60 秒没有输出，已停止本次请求'],
    ]) {
      chat.next(script.mode, script.o || {});
      const done = agent.sendMessage('等');
      await until(() => chat.posts().length === 1, 'the request');
      if (script.o) await until(() => of('ai:stream').at(-1)?.accumulated === '半句', 'the first words');
      h.timers.tick(ms - 1);
      await realDelay(30);
      assert.equal(agent.isProcessing, true);
      h.timers.tick(1);
      await done;
      assert.deepEqual(of('ai:error').at(-1), { message: text, code: 'timeout', persisted: true });
      const kept = script.o ? '半句\n\n' : '';
      assert.equal(last().content, kept + '（本轮失败：' + text + '）');
      assert.equal(last().errorCode, 'timeout');
      chat.clearLog();
    }
  });

  await t.test('a 402 with its detail, and a network failure after a tool round keeps the round', async () => {
    chat.next('status', { status: 402, json: { detail: { required: 3, available: 1 } } });
    await agent.sendMessage('贵');
    assert.equal(last().content, '（本轮失败：积分不足，请充值后继续使用（需 3，当前 1））');
    assert.equal(last().errorCode, 'credit');
    chat.next('script', { toolCalls: [call('list_selected_nodes', {})] });
    chat.next('drop');
    await agent.sendMessage('断');
    assert.deepEqual(last().rounds, [{ iteration: 1, tools: ['list_selected_nodes'] }]);
    // the fetch's own TypeError ("fetch failed" here, "Load failed" in the web view) never reaches the user
    assert.equal(last().content, '（本轮失败：网络连接失败，请检查网络或地址）');
    assert.equal(last().error, true);
  });
});

test('the error table', async () => {
  const chat = await startChatFake();
  const { h } = await agentWith(chat);
  await chat.stop();
  const table = h.get('chatHttpError');
  const cases = [
    [401, '', 'platform', '登录已失效，请重新登录', 'auth'],
    [401, '', 'native', 'API Key 无效，请检查设置', 'auth'],
    [402, '{"detail":{"required":3,"available":1}}', 'native', '积分不足，请充值后继续使用（需 3，当前 1）', 'credit'],
    [402, '{"required":5,"available":0}', 'native', '积分不足，请充值后继续使用（需 5，当前 0）', 'credit'],
    [402, 'not json', 'native', '积分不足，请充值后继续使用', 'credit'],
    [400, '', 'native', '本次内容过长或请求不被接受', 'http400'],
    [413, '', 'native', '内容过长，请精简后重试', 'http413'],
    [429, '', 'native', '请求频率过高，请稍后重试', 'rate'],
    [503, '', 'native', '服务暂不可用，请稍后重试', 'unavailable'],
    [500, '', 'native', '服务返回错误（HTTP 500）', 'http500'],
  ];
  for (const [status, body, mode, message, code] of cases) assert.deepEqual(plainOf(table(status, body, mode)), { message, code }, String(status));
});

test('budgets: tool results, folding and history', async () => {
  const chat = await startChatFake();
  const { h } = await agentWith(chat);
  await chat.stop();
  const content = h.get('toolMessageContent');
  const envelope = (tool, r) => plainOf(h.get('toolEnvelope')(tool, r));

  const list = JSON.parse(content('search_nodes', { matches: Array.from({ length: 30 }, (_, i) => i), totalMatches: 30 }));
  assert.equal(list.data.matches.length, 21);
  assert.equal(list.data.matches[20], '…（共 30 项，已省略后 10 项）');
  const long = JSON.parse(content('x', { text: 'y'.repeat(900) }));
  assert.equal(long.data.text, 'y'.repeat(800) + '…（原 900 字符，已截断）');

  const big = { rows: Array.from({ length: 20 }, () => 'z'.repeat(800)) };
  const text = content('get_subgraph', big);
  const cut = JSON.parse(text);
  assert.ok(text.length <= 12000);
  assert.deepEqual(Object.keys(cut), ['truncated', 'fullLength', 'tool', 'hint', 'preview']);
  assert.equal(cut.hint, '返回体过大已截断，请用更精确的参数（缩小范围/减少条数/brief 模式）重新查询');
  assert.equal(cut.fullLength, JSON.stringify({ tool: 'get_subgraph', ok: true, data: big }).length);
  // 11200 characters of preview make the whole too long once escaped: the preview shrinks to 85 %
  assert.equal(cut.preview.length, 11200);
  const quoted = JSON.parse(content('q', { rows: Array.from({ length: 20 }, () => '"'.repeat(800)) }));
  // every quote doubles once escaped again: 11200 → 9520 → 8092 → 6878 are all too long, 5846 fits
  assert.equal(quoted.preview.length, 5846);

  // the envelope's forms
  assert.deepEqual(envelope('create_edges', [{ status: 'failed', reason: '节点不存在' }]),
    { tool: 'create_edges', ok: false, error: '节点不存在', data: { items: [{ status: 'failed', reason: '节点不存在' }] } });
  assert.equal(envelope('update_nodes', [{ status: 'failed' }, { status: 'success' }]).warning, '1/2 项操作失败');
  assert.deepEqual(envelope('update_nodes', []), { tool: 'update_nodes', ok: true, data: { items: [] } });
  assert.deepEqual(envelope('t', { error: 'bad', notFound: ['1'] }), { tool: 't', ok: false, error: 'bad', data: null });
  assert.deepEqual(envelope('t', { path: null, error: '两个节点之间不存在通路' }), { tool: 't', ok: false, error: '两个节点之间不存在通路', data: null });
  assert.deepEqual(envelope('t', { hexIds: [], error: '未提供节点数据' }), { tool: 't', ok: false, error: '未提供节点数据', data: null });
  assert.deepEqual(envelope('t', { results: [1], error: 'half' }), { tool: 't', ok: true, data: { results: [1], error: 'half' }, warning: 'half' });
  assert.deepEqual(envelope('web_search', { ok: false, reason: 'no-component', error: '本地搜索组件未安装' }),
    { tool: 'web_search', ok: false, error: '本地搜索组件未安装', data: { reason: 'no-component' } });
  assert.deepEqual(envelope('t', { selected: 1, notFound: ['A', 'B'] }), { tool: 't', ok: true, data: { selected: 1, notFound: ['A', 'B'] }, warning: '2 个 hexId 未找到' });

  // folding: older tool results over 3000 keep 600 + note + 200; then the 30000 budget stubs the oldest (never the last two)
  const fold = (msgs) => plainOf(h.get('foldRequestMessages')(msgs));
  const t3001 = 'a'.repeat(600) + 'b'.repeat(2201) + 'c'.repeat(200);
  let out = fold([{ role: 'tool', content: t3001 }, { role: 'tool', content: 'x'.repeat(3000) }, { role: 'tool', content: t3001 }, { role: 'user', content: 'q' }]);
  assert.equal(out[0].content, 'a'.repeat(600) + '\n…（原 3001 字符的工具返回，已折叠；需要细节请重新调用工具）\n' + 'c'.repeat(200));
  assert.equal(out[1].content.length, 3000);
  assert.equal(out[2].content, t3001);
  const msgs = [{ role: 'user', content: 'u'.repeat(29000) }, { role: 'tool', content: 'a'.repeat(2000) }, { role: 'tool', content: 'b'.repeat(2000) },
    { role: 'tool', content: 'c'.repeat(2000) }, { role: 'tool', content: 'd'.repeat(2000) }];
  out = fold(msgs);
  const stub = (ch, n) => ch.repeat(240) + '\n…（原 ' + n + ' 字符的旧工具返回，为控制上下文已省略；需要细节请重新调用工具）';
  assert.deepEqual(out.map((m) => m.content), ['u'.repeat(29000), stub('a', 2000), stub('b', 2000), 'c'.repeat(2000), 'd'.repeat(2000)]);
  assert.equal(msgs[1].content.length, 2000);

  // history: 50 short messages send the last 40, or 41 when the 40th from the end is a reply
  const pick = (n, lastRole) => {
    const path = Array.from({ length: n }, (_, i) => ({ role: (n - 1 - i) % 2 === 0 ? lastRole : lastRole === 'user' ? 'assistant' : 'user', content: 'm' + i }));
    return plainOf(h.get('selectRecentHistory')(path));
  };
  // ending in the question being sent, the 40th message from the end is a reply: its question comes along
  const sending = pick(50, 'user');
  assert.deepEqual([sending.length, sending[0].role, sending[0].content], [41, 'user', 'm9']);
  const answered = pick(50, 'assistant');
  assert.deepEqual([answered.length, answered[0].role, answered[0].content], [40, 'user', 'm10']);
  const aborted = h.get('selectRecentHistory')([{ role: 'user', content: 'a' }, { role: 'assistant', content: 'x', aborted: true },
    { role: 'user', content: 'b' }]);
  assert.deepEqual(plainOf(aborted).map((m) => m.content), ['a', 'b']);
  // the character budget stops at the first message that would break it; a reply left first brings its question
  const H = (...lens) => lens.map((n, i) => ({ role: (lens.length - 1 - i) % 2 === 0 ? 'user' : 'assistant', content: 'x'.repeat(n) }));
  const lens = (path) => plainOf(h.get('selectRecentHistory')(path)).map((m) => m.content.length);
  assert.deepEqual(lens(H(20000, 20000, 5000, 6000, 3)), [5000, 6000, 3]);
  assert.deepEqual(lens(H(20000, 20000, 3)), [20000, 20000, 3]);
  assert.deepEqual(lens(H(100, 31000, 3)), [3]);
  assert.deepEqual(lens(H(31000)), [31000]);
});

test('tool calls that fail: arguments that are not JSON, a tool that throws, and a round whose machinery fails', async (t) => {
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const { h, agent, of, last, store } = await agentWith(chat);
  const TOOLS = agent.tools.constructor.TOOLS;
  const stats = TOOLS.get_node_stats;
  TOOLS.get_node_stats = () => { throw new Error('统计坏了'); };
  t.after(() => { TOOLS.get_node_stats = stats; });
  chat.next('script', { toolCalls: [call('search_nodes', '{"keyword": "叶"'), call('get_node_stats', '')] });
  chat.next('script', { content: '好' });
  await agent.sendMessage('坏参数');
  assert.deepEqual(of('ai:toolEnd').map((e) => [e.tool, e.status, e.params, e.result]), [
    ['search_nodes', 'fail', {}, { error: '工具参数不是合法 JSON，请重新调用 search_nodes 并输出完整合法的 arguments' }],
    ['get_node_stats', 'fail', {}, { error: '统计坏了' }],
  ]);
  const tools = bodies(chat)[1].messages.filter((m) => m.role === 'tool').map((m) => JSON.parse(m.content));
  assert.deepEqual(tools.map((e) => [e.ok, e.error]), [[false, '工具参数不是合法 JSON，请重新调用 search_nodes 并输出完整合法的 arguments'], [false, '统计坏了']]);
  assert.equal(last().content, '好');

  // the round's own machinery fails after a tool made nodes: the batch is rolled back and the reply fails
  const steps = h.app.historyManager.history.length;
  const emit = agent._emit.bind(agent);
  agent._emit = (name, payload) => {
    if (name === 'ai:toolEnd') throw new Error('面板坏了');
    emit(name, payload);
  };
  chat.next('script', { toolCalls: [call('create_nodes', { nodes: [{ name: '临时' }] })] });
  await agent.sendMessage('建了又撤');
  agent._emit = emit;
  assert.equal(store.nodes.some((n) => n.text === '临时'), false);
  assert.equal(store.nodes.length, 4);
  assert.equal(h.app.historyManager.history.length, steps);
  assert.equal(h.app._isAIOperating, false);
  assert.equal(last().content, '（本轮失败：面板坏了）');
  assert.equal(agent.tools.pendingArrange.size, 0);
});
