// The chat panel's companions without a window: the file checks in their order, the settings form's numbers,
// the quick-phrase editor's half-blank rows, the developer window's texts; then the modals of the page's own
// markup over a small document with the real agent (its attachment store, its configuration) and manual timers:
// picking files, the attachment bar and the question chips, the file viewer, saving the settings, the session
// map's menu and Escape, and the developer window fed by the agent's events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadPage, distDir } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';
import { settle, memoryLocalStorage, quietConsole } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS, manualTimers } from './app-harness.mjs';
import { recordingCanvas } from './canvas-fixtures.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');
// the block of markup these pieces own, as the page has it
const block = html.slice(html.indexOf('<!-- AI 助手的会话地图'), html.indexOf('<!-- 模态框 -->'));

function pageWith() {
  const rects = {
    sessionMapWrap: { x: 100, y: 100, width: 876, height: 540 },
    sessionMapCanvas: { x: 100, y: 100, width: 876, height: 540 },
    sessionMapContextMenu: { width: 96, height: 64 },
  };
  const dom = htmlDom(`<body><div id="aiAttachmentBar"></div>${block}<div id="aiToast" class="ai-toast"></div></body>`, {
    layout: { rect: (el) => rects[el.id] || { width: 120, height: 30 } },
  });
  // inline display styles of the markup, as the browser reads them
  for (const el of dom.document.querySelectorAll('[style]')) {
    const m = /display:\s*(\w+)/.exec(el.getAttribute('style'));
    if (m) el.style.display = m[1];
  }
  // the window's own events (aiConfigChanged reaches the agent as in the page)
  dom.window.dispatchEvent = (ev) => {
    for (const l of dom.window.listeners.filter((x) => x.type === ev.type)) l.fn(ev);
    return true;
  };
  class CustomEvent {
    constructor(type, init) {
      this.type = type;
      this.detail = init && init.detail;
    }
  }
  const timers = manualTimers({ start: Date.UTC(2026, 11, 17) });
  const p = loadPage([...SCRIPTS, ...UI_SCRIPTS, 'kestova-session-map.js', 'kestova-ai-extras.js'], {
    console: quietConsole(), document: dom.document, window: dom.window, CustomEvent, localStorage: memoryLocalStorage(), ...timers, Date: timers.Date,
    requestAnimationFrame: (fn) => timers.setTimeout(fn, 16),
  });
  const store = p.get('ZqAiStore');
  const writes = [];
  store.bind((part) => writes.push(part));
  const app = { aiEvents: new (p.get('EventEmitter'))() };
  app.agent = new (p.get('AgentController'))(app);
  const ui = new (p.get('UIManager'))(app);
  ui._bindAiExtras();
  const byId = (id) => dom.document.getElementById(id);
  const { ctx } = recordingCanvas(1, 1);
  byId('sessionMapCanvas').getContext = () => ctx;
  const toast = () => (byId('aiToast').classList.contains('show') ? byId('aiToast').textContent : '');
  const shown = (id) => byId(id).style.display !== 'none';
  const key = (k) => dom.document.fire('keydown', { key: k, stopPropagation() {}, stopImmediatePropagation() {} });
  return { dom, timers, p, get: p.get, store, writes, app, agent: app.agent, ui, byId, toast, shown, key };
}

// a file as the picker hands it over; `reads` counts the reads of its size
function pickedFile(name, size, { type = '', text = null, fail = false } = {}) {
  const f = { name, type, reads: 0 };
  Object.defineProperty(f, 'size', { get() { f.reads++; return size; } });
  f.text = async () => {
    if (fail) throw new Error('I/O error');
    return text === null ? 'x'.repeat(size) : text;
  };
  return f;
}

test('the file checks in their order', async () => {
  const { get } = pageWith();
  const problem = get('aiAttachmentProblem');
  const MiB = 1024 * 1024;
  const cases = [
    ['the eleventh file', pickedFile('a.txt', 3 * MiB), 10, '最多上传 10 个文件'],
    ['3 MiB', pickedFile('big.txt', 3 * MiB), 0, '文件过大，最大支持 2MB'],
    ['exactly 2 MiB', pickedFile('edge.txt', 2 * MiB), 9, ''],
    ['too large wins over the type', pickedFile('big.exe', 3 * MiB), 0, '文件过大，最大支持 2MB'],
    ['an extension in capitals with an unlisted type', pickedFile('NOTES.MD', 10, { type: 'application/octet-stream' }), 0, ''],
    ['a listed type whatever the name', pickedFile('data.bin', 10, { type: 'application/json' }), 0, ''],
    ['neither', pickedFile('tool.exe', 10, { type: 'application/x-msdownload' }), 0, '不支持该文件类型，请上传文本或代码文件'],
    ['no extension', pickedFile('Makefile', 10), 0, '不支持该文件类型，请上传文本或代码文件'],
    ['an empty .txt', pickedFile('empty.txt', 0, { type: 'text/plain' }), 0, '文件为空，无法上传'],
  ];
  for (const [what, file, queued, want] of cases) assert.equal(problem(file, queued), want, what);
  // the eleventh is refused before its size is looked at
  const eleventh = pickedFile('a.txt', 10);
  problem(eleventh, 10);
  assert.equal(eleventh.reads, 0);

  const read = get('aiReadAttachmentText');
  assert.deepEqual(plain(await read(pickedFile('a.txt', 3, { text: '内容' }))), { ok: true, text: '内容' });
  assert.deepEqual(plain(await read(pickedFile('a.txt', 3, { text: '' }))), { ok: false, problem: '文件为空，无法上传' });
  assert.deepEqual(plain(await read(pickedFile('a.txt', 3, { fail: true }))), { ok: false, problem: '文件读取失败，请检查文件是否损坏' });
  assert.deepEqual(['0', 3072, 1536, 2 * 1024 * 1024].map(get('aiFileSizeText')), ['0.0 KB', '3.0 KB', '1.5 KB', '2048.0 KB']);
});

test('picking files: the toasts, the queue, the bar, the question chips and the file viewer', async () => {
  const { ui, agent, byId, toast, timers, shown, key } = pageWith();
  ui.renderAiAttachmentBar();
  assert.equal(byId('aiAttachmentBar').style.display, 'none');

  const md = 'x'.repeat(3072);
  assert.equal(await ui.addAiAttachmentFile(pickedFile('notes.md', 3072, { text: md })), true);
  assert.equal(toast(), '已添加附件');
  timers.tick(1500);
  assert.equal(toast(), '');
  // the bar follows the agent's filesUpdated: one chip with its remove mark, names as text
  assert.equal(await ui.addAiAttachmentFile(pickedFile('<img src=x>.txt', 5, { text: 'hello' })), true);
  const chips = byId('aiAttachmentBar').querySelectorAll('.ai-attach-chip');
  assert.deepEqual(chips.map((c) => c.querySelector('.ai-attach-name').textContent), ['📄 notes.md', '📄 <img src=x>.txt']);
  assert.equal(byId('aiAttachmentBar').querySelectorAll('img').length, 0);
  assert.equal(chips[1].getAttribute('data-tooltip'), '<img src=x>.txt');
  chips[1].querySelector('.ai-attach-remove').click();
  assert.deepEqual(plain(agent.getQueueSnapshot().map((f) => f.name)), ['notes.md']);
  assert.equal(agent.getHistoryFiles().length, 1, 'a removed file leaves the store');

  // refusals add nothing and show for 3 s
  for (const [file, text] of [[pickedFile('empty.txt', 0, { type: 'text/plain' }), '文件为空，无法上传'],
    [pickedFile('blank.txt', 4, { text: '' }), '文件为空，无法上传'], [pickedFile('big.log', 3 * 1024 * 1024), '文件过大，最大支持 2MB']]) {
    assert.equal(await ui.addAiAttachmentFile(file), false);
    assert.equal(toast(), text);
    timers.tick(2999);
    assert.equal(toast(), text);
    timers.tick(1);
  }
  for (let i = 0; i < 9; i++) agent.addFile({ name: `f${i}.txt`, content: 'c' });
  const eleventh = pickedFile('eleven.txt', 3);
  assert.equal(await ui.addAiAttachmentFile(eleventh), false);
  assert.equal(toast(), '最多上传 10 个文件');
  assert.equal(eleventh.reads, 0);
  assert.equal(agent.getQueueSnapshot().length, 10);

  // the sent question's chips open the viewer
  const bound = agent.commitQueue();
  assert.equal(byId('aiAttachmentBar').style.display, 'none');
  assert.equal(ui.buildAiAttachmentChips([]), null);
  const row = ui.buildAiAttachmentChips(bound.slice(0, 2));
  const rowChips = row.querySelectorAll('.ai-attach-chip');
  assert.deepEqual(rowChips.map((c) => c.textContent), ['📄 notes.md', '📄 f0.txt']);
  rowChips[0].click();
  assert.equal(shown('fileViewerModal'), true);
  assert.deepEqual(['fileViewerTitle', 'fileViewerSize', 'fileViewerType'].map((id) => byId(id).textContent), ['notes.md', '大小：3.0 KB', '类型：未知']);
  assert.equal(byId('fileViewerText').textContent, md);
  key('Escape');
  assert.equal(shown('fileViewerModal'), false);
  rowChips[1].click();
  assert.equal(byId('fileViewerType').textContent, '类型：未知');
  byId('fileViewerClose').click();
  assert.equal(shown('fileViewerModal'), false);
  // a file that is gone
  assert.equal(ui.openAiFileViewer('file_0_missing'), false);
  assert.equal(toast(), '文件不存在或已删除');
  assert.equal(shown('fileViewerModal'), false);
});

test('the settings form: numbers, the default model, the address as typed', () => {
  const { get } = pageWith();
  const form = get('aiSettingsFromForm');
  const base = { apiKey: ' sk-1 ', model: 'm', baseURL: ' http://192.168.1.5:8000/v1 ', temperature: '0.7', maxTokens: '8192', enableStream: true, enableThink: false };
  const cases = [
    [{ temperature: '0' }, { temperature: 0 }],
    [{ temperature: '' }, { temperature: 0.7 }],
    [{ temperature: 'warm' }, { temperature: 0.7 }],
    [{ model: '   ' }, { model: 'deepseek-v4-flash' }],
    [{ model: ' qwen ' }, { model: 'qwen' }],
    [{ maxTokens: 'abc' }, { maxTokens: 8192 }],
    [{ maxTokens: '70000' }, { maxTokens: 65536 }],
    [{ maxTokens: '0' }, { maxTokens: 8192 }],
    [{ maxTokens: '-5' }, { maxTokens: 1 }],
    [{ maxTokens: '1024.9' }, { maxTokens: 1024 }],
  ];
  for (const [change, want] of cases) {
    const out = form({ ...base, ...change }, { promptPresets: [], chatMode: 'native' });
    for (const [k, v] of Object.entries(want)) assert.equal(out[k], v, JSON.stringify(change));
    assert.equal(out.apiKey, 'sk-1');
    assert.equal(out.baseURL, 'http://192.168.1.5:8000/v1');
    assert.equal(out.chatMode, 'native', 'the loaded configuration underneath');
  }
});

test('the settings modal: save, the blank key kept, defaults only in the form, the thinking switch at once, the platform hint', () => {
  const { ui, store, agent, byId, shown, key, get } = pageWith();
  get('saveConfig')({ ...get('loadConfig')(), apiKey: 'sk-stored', baseURL: 'http://127.0.0.1:9/v1', model: 'm1', chatMode: 'native', enableThink: true });
  ui.openAiSettings();
  assert.equal(shown('aiSettingsModal'), true);
  assert.deepEqual(['aiApiKey', 'aiModel', 'aiBaseURL', 'aiMaxTokens'].map((id) => byId(id).value), ['sk-stored', 'm1', 'http://127.0.0.1:9/v1', '8192']);
  assert.equal(byId('aiTemperatureValue').textContent, '0.7');
  assert.equal(shown('aiCredRows'), true);
  assert.equal(shown('aiCredHint'), false);
  byId('aiApiKey').value = '';
  byId('aiModel').value = '';
  byId('aiTemperature').value = '0';
  byId('aiTemperature').fire('input');
  assert.equal(byId('aiTemperatureValue').textContent, '0');
  byId('aiMaxTokens').value = 'abc';
  byId('aiSettingsSave').click();
  assert.equal(shown('aiSettingsModal'), false);
  const saved = store.config;
  assert.deepEqual([saved.apiKey, saved.model, saved.temperature, saved.maxTokens, saved.baseURL], ['sk-stored', 'deepseek-v4-flash', 0, 8192, 'http://127.0.0.1:9/v1']);
  assert.equal(agent.config.model, 'deepseek-v4-flash', 'the agent has the new configuration');

  // 恢复默认 changes the form only; the thinking switch stores at once; Escape closes
  ui.openAiSettings();
  byId('aiSettingsReset').click();
  assert.deepEqual(['aiModel', 'aiBaseURL', 'aiTemperature'].map((id) => byId(id).value), ['', '', '0.7']);
  assert.equal(store.config.model, 'deepseek-v4-flash');
  const thinkBefore = store.config.enableThink;
  byId('aiThinkToggle').click();
  assert.equal(store.config.enableThink, !thinkBefore);
  assert.equal(store.config.model, 'deepseek-v4-flash', 'the switch stores nothing else of the form');
  key('Escape');
  assert.equal(shown('aiSettingsModal'), false);

  // the platform route says so; with a key stored it hides the credentials, without one they stay, or a first key
  // could never be typed (the native route needs a stored key), and then the line that nothing needs filling in
  // stays away: the rows and that line never show together
  get('saveConfig')({ ...get('loadConfig')(), chatMode: 'platform' });
  ui.openAiSettings();
  assert.deepEqual([shown('aiCredRows'), shown('aiCredHint')], [false, true]);
  ui.closeAiSettings();
  store.config = { ...store.config, apiKey: '', chatMode: '' };
  ui.openAiSettings();
  assert.deepEqual([shown('aiCredRows'), shown('aiCredHint')], [true, false]);
  // a drag that ends on the overlay does not close it; a click on the overlay does
  byId('aiApiKey').fire('mousedown');
  byId('aiSettingsModal').fire('click');
  assert.equal(shown('aiSettingsModal'), true);
  byId('aiSettingsModal').fire('mousedown');
  byId('aiSettingsModal').fire('click');
  assert.equal(shown('aiSettingsModal'), false);
});

test('the quick-phrase editor stores on change, restores a half-blank row, gives new rows ids', () => {
  const { ui, store, byId, writes, get } = pageWith();
  const refreshed = [];
  ui.refreshAiPresetChips = () => refreshed.push(true);
  ui.openAiSettings();
  const rows = () => byId('aiPresetList').querySelectorAll('.ai-preset-row');
  const field = (i, cls) => rows()[i].querySelector(cls);
  assert.deepEqual(rows().map((r) => field(rows().indexOf(r), '.ai-preset-label').value), ['整理', '总结', '补全', '简化']);
  assert.equal(field(3, '.ai-preset-flow').value, 'simplify');

  // a blank label on an existing phrase: its stored label back, the notice, nothing stored
  const before = writes.length;
  field(0, '.ai-preset-label').value = '  ';
  byId('aiPresetList').fire('change');
  assert.equal(field(0, '.ai-preset-label').value, '整理');
  assert.equal(ui.notices.at(-1), '每条短语的标签和内容都要填');
  assert.equal(writes.length, before);

  // a new row, half filled: the notice and nothing stored; filled: stored with a new id that stays
  byId('aiPresetAdd').click();
  field(4, '.ai-preset-label').value = '翻译';
  byId('aiPresetList').fire('change');
  assert.equal(writes.length, before);
  field(4, '.ai-preset-content').value = '把选中节点翻译成英文';
  field(4, '.ai-preset-flow').value = 'complete';
  byId('aiPresetList').fire('change');
  const added = store.config.promptPresets.at(-1);
  assert.match(added.id, /^p_[0-9a-z]+_4$/);
  assert.deepEqual([added.label, added.content, added.workflowId], ['翻译', '把选中节点翻译成英文', 'complete']);
  assert.equal(refreshed.length, 1);
  field(4, '.ai-preset-content').value = '翻译成英文';
  byId('aiPresetList').fire('change');
  assert.equal(store.config.promptPresets.at(-1).id, added.id);

  // both fields blank: the row goes; ✕ removes its row and stores
  field(1, '.ai-preset-label').value = '';
  field(1, '.ai-preset-content').value = '';
  byId('aiPresetList').fire('change');
  assert.deepEqual(plain(store.config.promptPresets.map((p) => p.label)), ['整理', '补全', '简化', '翻译']);
  assert.equal(rows().length, 4);
  field(0, '.ai-preset-del').click();
  assert.deepEqual(plain(store.config.promptPresets.map((p) => p.id)), ['p_complete', 'p_simplify', added.id]);
  // 恢复默认 brings the four built-in phrases back at once
  byId('aiPresetsReset').click();
  assert.deepEqual(plain(get('loadConfig')().promptPresets.map((p) => p.id)), ['p_organize', 'p_summarize', 'p_complete', 'p_simplify']);
  assert.equal(rows().length, 4);
});

test('the session map modal: no session, the menu at the pointer, 切换 and 删除 handed back, Escape twice', () => {
  const { ui, agent, byId, shown, key } = pageWith();
  const calls = [];
  agent.getSessionTreeSnapshot = () => null;
  assert.equal(ui.openSessionMap(), false);
  assert.equal(shown('sessionMapModal'), false);

  const snapshot = {
    currentLeafId: 'a2', pathIds: ['q1', 'a2'],
    nodes: [{ id: 'q1', role: 'user', parentId: null, createdAt: 1, preview: '问', content: '问' },
      { id: 'a1', role: 'assistant', parentId: 'q1', createdAt: 2, preview: '旧答', content: '旧答' },
      { id: 'a2', role: 'assistant', parentId: 'q1', createdAt: 3, origin: 'retry', preview: '新答', content: '新答' }],
  };
  agent.getSessionTreeSnapshot = () => snapshot;
  ui.aiSwitchToBranch = (id) => calls.push(['switch', id, shown('sessionMapModal')]);
  ui.aiDeleteBranch = (id) => calls.push(['delete', id, shown('sessionMapModal')]);
  const canvas = byId('sessionMapCanvas');
  const rightClick = (id) => {
    const r = ui._sessionMap.boxRect(id);
    canvas.fire('contextmenu', { clientX: 100 + r.left + 10, clientY: 100 + r.top + 10 });
    return r;
  };
  const menu = byId('sessionMapContextMenu');
  const item = (action) => menu.querySelector(`[data-action="${action}"]`);

  assert.equal(ui.openSessionMap(), true);
  assert.equal(shown('sessionMapModal'), true);
  const r = rightClick('a1');
  assert.equal(shown('sessionMapContextMenu'), true);
  assert.deepEqual([menu.style.left, menu.style.top], [`${r.left + 10}px`, `${r.top + 10}px`]);
  // Escape: the menu first, then the map
  key('Escape');
  assert.deepEqual([shown('sessionMapContextMenu'), shown('sessionMapModal')], [false, true]);
  key('Escape');
  assert.equal(shown('sessionMapModal'), false);
  assert.equal(canvas.listeners.length, 0, 'the map let go of the canvas');

  // 切换 on the current leaf changes nothing and leaves the map open; on another box the map closes first
  ui.openSessionMap();
  rightClick('a2');
  item('switch').click();
  assert.deepEqual([calls, shown('sessionMapModal'), shown('sessionMapContextMenu')], [[], true, false]);
  rightClick('a1');
  item('switch').click();
  assert.deepEqual(calls, [['switch', 'a1', false]]);
  ui.openSessionMap();
  rightClick('a1');
  item('delete').click();
  assert.deepEqual(calls.at(-1), ['delete', 'a1', false]);
  // a menu held inside the wrapper near its right edge
  ui.openSessionMap();
  canvas.fire('contextmenu', { clientX: 100 + ui._sessionMap.boxRect('a2').right - 2, clientY: 100 + ui._sessionMap.boxRect('a2').top + 2 });
  assert.ok(parseFloat(menu.style.left) <= 876 - 96);
  // a press elsewhere in the modal closes the menu
  byId('sessionMapTitle').fire('mousedown');
  assert.equal(shown('sessionMapContextMenu'), false);
  byId('sessionMapClose').click();
  assert.equal(shown('sessionMapModal'), false);

  // without the panel's switch the agent switches itself
  delete ui.aiSwitchToBranch;
  const switched = [];
  agent.switchToBranchAt = (id) => switched.push(id);
  ui.openSessionMap();
  rightClick('a1');
  item('switch').click();
  assert.deepEqual(switched, ['a1']);
});

test('the developer window: the request without the key, the response tab, the tool log per round, clearing, the base prompt', async () => {
  const { ui, app, agent, store, byId, shown, timers } = pageWith();
  agent.config.apiKey = 'sk-secret-123';
  const emit = (name, payload) => app.aiEvents.emit(name, payload);
  emit('ai:devRequest', { url: 'http://127.0.0.1:9/v1?key=sk-secret-123', model: 'm', headers: { Authorization: 'Bearer sk-secret-123' },
    messages: [{ role: 'user', content: '你好' }], temperature: 0.7 });
  assert.equal(ui.openAiDevWindow(), true);
  assert.equal(shown('aiDevWindow'), true);
  const request = byId('aiDevRequest').textContent;
  assert.ok(!request.includes('sk-secret-123') && !request.includes('Authorization'), request);
  assert.deepEqual(JSON.parse(request).messages, [{ role: 'user', content: '你好' }]);
  assert.match(request, /\n {2}"model": "m",\n/);
  assert.equal(byId('aiDevTools').textContent, '暂无工具调用记录。发送消息让 AI 操作图谱后此处会显示详情。');

  emit('ai:toolStart', { tool: 'create_nodes', params: { nodes: [{ name: '甲' }] }, iteration: 1 });
  emit('ai:toolStart', { tool: 'search_nodes', params: { keyword: '叶' }, iteration: 1 });
  emit('ai:toolEnd', { tool: 'create_nodes', params: {}, result: { created: ['0004'] }, status: 'success' });
  emit('ai:toolResult', { iteration: 1, results: [] });
  const log = byId('aiDevTools').textContent;
  assert.equal(log.split('\n')[0], '[第1轮] 工具调用记录');
  assert.ok(log.includes('工具: create_nodes ✅ 成功\n参数: {\n  "nodes": ['), log);
  assert.ok(log.includes('返回: {\n  "created": [\n    "0004"\n  ]\n}'), log);
  assert.ok(log.includes('工具: search_nodes ⏳ 执行中'), log);
  emit('ai:toolStart', { tool: 'get_node_stats', params: {}, iteration: 2 });
  emit('ai:toolEnd', { tool: 'get_node_stats', params: {}, result: { error: 'x' }, status: 'fail' });
  emit('ai:toolResult', { iteration: 2, results: [] });
  assert.deepEqual(byId('aiDevTools').textContent.split('\n').filter((l) => l.startsWith('工具')), ['工具: get_node_stats ❌ 失败']);
  assert.equal(byId('aiDevTools').textContent.split('\n')[0], '[第2轮] 工具调用记录');

  // a response switches to its tab
  emit('ai:devResponse', { raw: 'data: {"choices":[]}' });
  assert.equal(byId('aiDevResponse').textContent, 'data: {"choices":[]}');
  assert.deepEqual(['aiDevRequest', 'aiDevResponse'].map(shown), [false, true]);
  byId('aiDevClear').click();
  assert.deepEqual(['aiDevRequest', 'aiDevResponse', 'aiDevTools'].map((id) => byId(id).textContent),
    ['等待请求...', '等待响应...', '暂无工具调用记录。发送消息让 AI 操作图谱后此处会显示详情。']);

  // the base prompt for this run only
  byId('aiDevWindow').querySelector('[data-tab="system"]').click();
  assert.equal(byId('aiDevSystemPrompt').value, agent.config.systemPromptBase);
  byId('aiDevSystemPrompt').value = '只用英文回答。';
  byId('aiDevSaveSystem').click();
  assert.equal(agent.config.systemPromptBase, '只用英文回答。');
  assert.equal(byId('aiDevSystemStatus').textContent, '已保存 ✓');
  assert.equal('systemPromptBase' in store.config, false, 'never stored');
  timers.tick(2000);
  assert.equal(byId('aiDevSystemStatus').textContent, '');
  // the button toggles it
  assert.equal(ui.openAiDevWindow(), false);
  assert.equal(shown('aiDevWindow'), false);
  await settle();
});
