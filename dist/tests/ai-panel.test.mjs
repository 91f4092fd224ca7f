// The AI chat panel without a window: the pure rules (the usage display, the quick-phrase prefix match, source
// host names) as tables, then the panel over the page's own markup with a stand-in agent that records its calls:
// the quick-phrase chips and the send, a reply streamed through the agent's events (reasoning, a tool round with
// its progress sentence and sources, the final text), the endings that add a block, and the feet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';
import { UI_SCRIPTS, SCRIPTS, manualTimers } from './app-harness.mjs';

const quiet = { log() {}, info() {}, warn() {}, error() {}, debug() {} };
const NB = '\u00a0';

function panelPage() {
  const dom = pageDom('index.html');
  const timers = manualTimers();
  const frames = [];
  const page = loadPage([...SCRIPTS, ...UI_SCRIPTS, 'kestova-ai-panel.js'], {
    console: quiet, document: dom.document, window: dom.window, ...timers,
    requestAnimationFrame: (fn) => frames.push(fn), cancelAnimationFrame: () => {},
  });
  const frame = () => { for (const fn of frames.splice(0)) fn(); };
  return { dom, page, get: page.get, frame, timers };
}

// A stand-in agent: a fixed path and branch table, recorded calls
function standInAgent(overrides = {}) {
  const calls = [];
  const agent = {
    calls,
    isProcessing: false,
    config: { chatMode: 'native', apiKey: 'sk-x', baseURL: 'http://127.0.0.1:1/v1', model: 'm', promptPresets: [
      { id: 'p_organize', label: '整理', content: '帮我整理一下这些节点', workflowId: 'organize' },
      { id: 'p_simplify', label: '简化', content: '简化一下这些节点的内容。', workflowId: 'simplify' },
      { id: 'p_blank', label: '空', content: '  ' },
    ] },
    history: [],
    branches: {},
    usage: { session: { prompt: 0, completion: 0 }, total: { prompt: 0, completion: 0 } },
    getHistory() { return this.history.slice(); },
    getBranchInfoForPath() { return this.branches; },
    getTokenUsage() { return this.usage; },
    sendMessage(text, opts) { calls.push(['sendMessage', text, opts]); return Promise.resolve(true); },
    switchToChildIndex(id, i) { calls.push(['switchToChildIndex', id, i]); return true; },
    retryAssistant(id) { calls.push(['retryAssistant', id]); return true; },
    ...overrides,
  };
  return agent;
}

function panelWith(agent) {
  const p = panelPage();
  const UIManager = p.get('UIManager');
  const opened = [];
  const ui = new UIManager({ openExternalUrl: (url) => opened.push(url), getCredits: async () => ({ ok: false }) });
  p.dom.byId('aiUserInput').value = '';
  ui._bindAiPanel();
  ui.setAgent(agent);
  return { ...p, ui, opened, chat: p.dom.byId('aiChatHistory'), input: p.dom.byId('aiUserInput') };
}

const texts = (els) => els.map((e) => e.textContent);

test('the pure rules', () => {
  const { get } = panelPage();
  const usage = get('aiPanelUsageText');
  const u = (sp, sc, tp, tc) => ({ session: { prompt: sp, completion: sc }, total: { prompt: tp, completion: tc } });
  const cases = [
    [u(0, 0, 0, 0), 'native', null, '0 Token', ''],
    [u(0, 0, 10, 5), 'native', null, '0 Token', '本会话累计：输入 0 / 输出 0 / 合计 0 Token\n全局累计：输入 10 / 输出 5 / 合计 15 Token'],
    [u(1234, 850, 1234, 850), 'native', null, `↑1.2K${NB}↓850${NB}${NB}2.1K`, null],
    [u(999, 0, 999, 0), 'native', null, `↑999${NB}↓0${NB}${NB}999`, null],
    [u(1500000, 2000, 1500000, 2000), 'native', null, `↑1.5M${NB}↓2.0K${NB}${NB}1.5M`, null],
    [u(0, 0, 0, 0), 'platform', 12.34, '余额 12.34 积分', '本会话累计：输入 0 / 输出 0 / 合计 0 Token\n全局累计：输入 0 / 输出 0 / 合计 0 Token\n当前模式：平台积分'],
    [u(5, 5, 5, 5), 'platform', null, '余额 —', null],
    [u(5, 5, 5, 5), 'platform', 3, '余额 3.00 积分', null],
  ];
  for (const [given, route, balance, text, tooltip] of cases) {
    const r = usage(given, route, balance);
    assert.equal(r.text, text, JSON.stringify(given) + route);
    if (tooltip !== null) assert.equal(r.tooltip, tooltip);
  }

  const match = get('aiPanelMatchWorkflow');
  const presets = standInAgent().config.presets || standInAgent().config.promptPresets;
  const summarize = { id: 'p_s', content: '  总结一下这些节点的内容！！ ', workflowId: 'summarize' };
  const typed = [
    ['简化一下这些节点的内容，重点是第二段', presets, 'simplify'],
    ['  简化一下这些节点的内容  ', presets, 'simplify'],
    ['请简化一下这些节点的内容', presets, null],
    ['帮我整理一下这些节点。', presets, 'organize'],
    ['总结一下这些节点的内容吧', [summarize], 'summarize'],
    ['', presets, null],
    ['简化一下', presets, null],
    ['  ', [{ content: '  ', workflowId: 'x' }], null],
    ['帮我整理', [{ content: '帮我整理', workflowId: '' }, { content: '帮我', workflowId: 'later' }], 'later'],
  ];
  for (const [text, list, want] of typed) assert.equal(match(text, list), want, text);

  const host = get('aiPanelHostName');
  for (const [url, want] of [['https://www.example.com/a?b=1', 'example.com'], ['http://news.www.site.org/x', 'news.www.site.org'],
    ['https://WWW.Upper.test', 'upper.test'], ['not a url', 'not a url'], ['', '']]) assert.equal(host(url), want, url);
});

test('quick-phrase chips: two clicks append two lines, the pending workflow goes with the send, an emptied input drops it', () => {
  const agent = standInAgent();
  const { dom, input } = panelWith(agent);
  const chips = dom.byId('aiPresetChips');
  assert.deepEqual(texts(chips.children), ['整理', '简化'], 'blank contents get no chip');
  assert.equal(chips.style.display, '');
  const simplify = chips.children[1];
  simplify.fire('click');
  simplify.fire('click');
  assert.equal(input.value, '简化一下这些节点的内容。\n简化一下这些节点的内容。');
  assert.deepEqual(chips.children.map((c) => c.classList.contains('active')), [false, true]);
  assert.equal(dom.byId('aiSendBtn').disabled, false);

  // emptying the input clears the pending workflow and the highlight
  input.value = '';
  input.fire('input');
  assert.deepEqual(chips.children.map((c) => c.classList.contains('active')), [false, false]);
  assert.equal(dom.byId('aiSendBtn').disabled, true);

  // the chip's workflow beats the prefix match; the send clears the input and the highlight
  chips.children[0].fire('click');
  input.value = '简化一下这些节点的内容';
  dom.byId('aiSendBtn').fire('click');
  // the prefix match decides when nothing is pending; Shift+Enter sends nothing
  input.value = '简化一下这些节点的内容，只留标题';
  input.fire('keydown', { key: 'Enter', shiftKey: true });
  input.fire('keydown', { key: 'Enter', shiftKey: false });
  input.value = '随便聊聊';
  input.fire('keydown', { key: 'Enter' });
  assert.deepEqual(agent.calls.map(([, text, opts]) => [text, opts.workflowId]), [
    ['简化一下这些节点的内容', 'organize'], ['简化一下这些节点的内容，只留标题', 'simplify'], ['随便聊聊', undefined]]);
  assert.equal(input.value, '');
  assert.ok(chips.children.every((c) => !c.classList.contains('active')));

  // nothing goes while a reply runs; the button is the stop button then
  agent.isProcessing = true;
  input.value = '再问';
  input.fire('keydown', { key: 'Enter' });
  assert.equal(agent.calls.length, 3);
});

test('a streamed reply: reasoning, a tool round folded to its progress sentence and sources, then the final text', () => {
  const agent = standInAgent();
  const { ui, chat, frame, opened } = panelWith(agent);
  assert.deepEqual(texts(chat.querySelectorAll('.ai-msg')), ['你好！我是 AI 助手，可以帮你梳理笔记结构。']);
  const ev = (name, p) => ui._onAiEvent(name, p);
  agent.isProcessing = true;
  ev('ai:status', { status: 'thinking' });
  assert.ok(ui.el('aiSendBtn').classList.contains('is-stop'));
  assert.equal(ui.el('aiSendBtn').getAttribute('data-tooltip'), '终止');
  agent.history = [{ id: 'q1', role: 'user', content: '查一下' }];
  ev('ai:userMessage', { content: '查一下', attachments: [], index: 0, nodeId: 'q1' });
  // the first text is written at once; what follows within the frame waits for it
  ev('ai:reasoning', { chunk: '想', accumulated: '想', iteration: 1 });
  const row = chat.querySelector('.ai-msg-row.assistant');
  assert.ok(row.classList.contains('streaming'));
  assert.equal(row.querySelector('.ai-reasoning-head').textContent, '思考中…');
  assert.equal(row.querySelector('.ai-reasoning-body').textContent, '想');
  ev('ai:reasoning', { chunk: '想', accumulated: '想想', iteration: 1 });
  ev('ai:stream', { chunk: '我先', accumulated: '我先搜一下', iteration: 1 });
  assert.equal(row.querySelector('.ai-reasoning-body').textContent, '想');
  assert.equal(row.querySelector('.ai-msg.assistant').textContent, '', 'the text waits for the frame');
  frame();
  assert.equal(row.querySelector('.ai-reasoning-body').textContent, '想', 'the frame right after a write rests');
  frame();
  assert.equal(row.querySelector('.ai-reasoning-body').textContent, '想想');
  assert.equal(row.querySelector('.ai-msg.assistant').textContent, '我先搜一下');
  assert.equal(row.querySelector('.ai-reasoning-head').textContent, '思考过程');
  // the streamed text was a progress sentence: it leaves the bubble
  ev('ai:progress', { content: '我先搜一下', iteration: 1 });
  ev('ai:toolStart', { tool: 'web_search', params: {}, iteration: 1 });
  assert.equal(row.querySelector('.ai-round-head').textContent, '第 1 轮 · 进行中…');
  ev('ai:toolResult', { iteration: 1, results: [{ tool: 'web_search' }],
    sources: [{ title: '<b>标题</b>', url: 'https://www.example.test/a' }, { title: '', url: 'https://docs.other.test/b' }] });
  ev('ai:stream', { chunk: '找到', accumulated: '找到两条。', iteration: 2 });
  frame();
  frame();
  const blocks = row.querySelectorAll('.ai-round-block');
  assert.deepEqual(blocks.map((b) => [b.getAttribute('data-iteration'), b.classList.contains('collapsed')]), [['1', true], ['2', false]]);
  assert.equal(blocks[0].querySelector('.ai-round-head').textContent, '第 1 轮 · 1 次工具调用');
  assert.equal(blocks[0].querySelector('.ai-progress-item').textContent, '我先搜一下');
  assert.equal(blocks[0].querySelector('.ai-msg'), null);
  assert.deepEqual(texts(blocks[0].querySelectorAll('.ai-source-title')), ['<b>标题</b>', 'https://docs.other.test/b']);
  assert.deepEqual(texts(blocks[0].querySelectorAll('.ai-source-host')), ['example.test', 'docs.other.test']);
  assert.equal(blocks[1].querySelector('.ai-msg.assistant').textContent, '找到两条。');
  blocks[0].querySelectorAll('.ai-source-title')[1].fire('click');
  assert.deepEqual(opened, []);
  return Promise.resolve().then(() => {
    assert.deepEqual(opened, ['https://docs.other.test/b']);
    agent.history.push({ id: 'a1', role: 'assistant', content: '找到两条。' });
    ev('ai:complete', { fullContent: '找到两条。', usage: {} });
    agent.isProcessing = false;
    ev('ai:status', { status: 'idle' });
    assert.equal(row.classList.contains('streaming'), false);
    assert.equal(row.getAttribute('data-node-id'), 'a1');
    assert.equal(row.querySelectorAll('.ai-msg.assistant').length, 1, 'the final text is not added twice');
    assert.deepEqual(texts(row.querySelector('.ai-msg-foot').querySelectorAll('button')), ['删除', '重试', '复制', '撤回']);
    assert.deepEqual(texts(chat.querySelector('.ai-msg-row.user .ai-msg-foot').querySelectorAll('button')), ['复制', '修改', '删除']);
    assert.equal(ui.el('aiSendBtn').classList.contains('is-stop'), false);
  });
});

test('endings that add a block, stored rounds redrawn, and the branch switcher on the parent', () => {
  const agent = standInAgent();
  const { ui, chat, frame } = panelWith(agent);
  const ev = (name, p) => ui._onAiEvent(name, p);
  // a reply that only called tools: its closing text goes into a new block below the folded round
  ev('ai:toolStart', { tool: 'create_nodes', params: {}, iteration: 1 });
  ev('ai:toolResult', { iteration: 1, results: [{}, {}] });
  ev('ai:complete', { fullContent: '（AI 未输出正文说明。请查看画布结果，或换个说法再问一次。）' });
  let row = chat.querySelectorAll('.ai-msg-row.assistant').at(-1);
  assert.deepEqual(row.querySelectorAll('.ai-round-block').map((b) => [b.getAttribute('data-iteration'), b.textContent]),
    [['1', '第 1 轮 · 2 次工具调用'], ['2', '（AI 未输出正文说明。请查看画布结果，或换个说法再问一次。）']]);
  // a stop before any text: the row is made and shows the stop text
  ev('ai:userMessage', { content: '停', nodeId: 'q9' });
  ev('ai:aborted', { fullContent: '（已终止）' });
  row = chat.querySelectorAll('.ai-msg-row.assistant').at(-1);
  assert.equal(row.textContent, '（已终止）');
  // an error mid-stream drops the last block's reasoning and adds an error bubble
  ev('ai:userMessage', { content: '再来', nodeId: 'q10' });
  ev('ai:reasoning', { accumulated: '嗯', iteration: 1 });
  ev('ai:error', { message: '请求失败（HTTP 500）', persisted: true });
  frame();
  row = chat.querySelectorAll('.ai-msg-row.assistant').at(-1);
  assert.equal(row.querySelector('.ai-reasoning-box'), null);
  assert.equal(chat.children.at(-1).querySelector('.ai-msg.error').textContent, '请求失败（HTTP 500）');

  // the whole path drawn again from the stored rounds; the question whose replies branch shows "2/2"
  agent.history = [
    { id: 'q1', role: 'user', content: '建三角' },
    { id: 'a2', role: 'assistant', content: '建好了。', rounds: [
      { iteration: 1, content: '先建。', tools: ['create_nodes'], reasoning: '要三个点', sources: [{ title: 't', url: 'https://a.test/' }] },
      { iteration: 2, content: '建好了。' }] },
  ];
  agent.branches = { q1: { count: 2, index: 1, childIds: ['a1', 'a2'] } };
  ev('ai:historyUpdated', {});
  const rows = chat.children;
  assert.equal(rows.length, 2);
  const blocks = rows[1].querySelectorAll('.ai-round-block');
  assert.deepEqual(blocks.map((b) => b.classList.contains('collapsed')), [true, false]);
  assert.equal(blocks[0].querySelector('.ai-progress-item').textContent, '先建。');
  assert.equal(blocks[0].querySelector('.ai-reasoning-head').textContent, '思考过程');
  assert.equal(blocks[1].querySelector('.ai-msg.assistant').textContent, '建好了。');
  const switcher = rows[0].querySelector('.ai-branch-switcher');
  assert.equal(switcher.textContent, '‹2/2›');
  const [prev, next] = switcher.querySelectorAll('button');
  assert.deepEqual([prev.disabled, next.disabled], [undefined, true]);
  assert.equal(rows[1].querySelector('.ai-branch-switcher'), null);
  prev.fire('click');
  rows[1].querySelector('[data-action=retry]').fire('click');
  assert.deepEqual(agent.calls, [['switchToChildIndex', 'q1', 0], ['retryAssistant', 'a2']]);
  // while a reply runs the tree-changing buttons are disabled and do nothing
  agent.isProcessing = true;
  ev('ai:status', { status: 'thinking' });
  const retry = rows[1].querySelector('[data-action=retry]');
  assert.equal(retry.disabled, true);
  retry.fire('click');
  assert.equal(agent.calls.length, 2);
});

test('while text keeps coming it is written every other frame; after a quiet spell the first text goes in at once', () => {
  const { ui, chat, frame, timers } = panelWith(standInAgent());
  const ev = (text) => ui._onAiEvent('ai:stream', { chunk: '', accumulated: text, iteration: 1 });
  const bubble = () => chat.querySelector('.ai-msg-row.streaming .ai-msg.assistant').textContent;
  ev('一');
  assert.equal(bubble(), '一', 'the first text is written at once');
  timers.tick(5);
  ev('一二');
  assert.equal(bubble(), '一', 'text that follows a write waits for a frame');
  frame();
  assert.equal(bubble(), '一', 'the frame right after a write rests');
  frame();
  assert.equal(bubble(), '一二');
  timers.tick(16);
  ev('一二三');
  frame();
  assert.equal(bubble(), '一二', 'again the frame after a write rests');
  frame();
  assert.equal(bubble(), '一二三');
  // frames that stall: the timer writes what waits, rest or not
  ev('一二三四');
  timers.tick(100);
  assert.equal(bubble(), '一二三四');
  timers.tick(60);
  frame();
  frame();
  ev('一二三四五');
  assert.equal(bubble(), '一二三四五', 'after a quiet spell it is written at once again');
});

test('long streamed text is appended in line-aligned segments that read as the whole text', () => {
  const { ui, chat, frame, get } = panelWith(standInAgent());
  const seg = get('AI_PANEL_SEGMENT_CHARS');
  const line = '一行流式文字 with words.\n';
  const full = line.repeat(300);
  // the text arrives in uneven pieces; each frame appends what came since the last
  let at = 0;
  for (const size of [7, 500, 1, 2000, 333, 4000, 10]) {
    at = Math.min(full.length, at + size);
    ui._onAiEvent('ai:stream', { accumulated: full.slice(0, at), iteration: 1 });
    frame();
    frame();
  }
  ui._onAiEvent('ai:stream', { accumulated: full, iteration: 1 });
  frame();
  frame();
  const bubble = chat.querySelector('.ai-msg-row.streaming .ai-msg.assistant');
  assert.equal(bubble.textContent, full);
  const segs = bubble.querySelectorAll('.ai-text-seg').map((s) => s.textContent);
  assert.ok(segs.length > 3, String(segs.length));
  for (const s of segs.slice(0, -1)) assert.ok(s.length >= seg && s.length < seg + line.length && s.endsWith('\n'), String(s.length));
  // a text that no longer continues what was written is written anew
  ui._onAiEvent('ai:stream', { accumulated: '改写了', iteration: 1 });
  frame();
  frame();
  assert.deepEqual(bubble.querySelectorAll('.ai-text-seg').map((s) => s.textContent), ['改写了']);
});
