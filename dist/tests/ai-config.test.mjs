// The AI configuration: what loading and saving keep and drop, the chat route and its endpoint, the layered
// system prompt; and the interface's texts for the cloud service's failure codes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { CORE_SCRIPTS, UI_SCRIPTS, SCRIPTS } from './app-harness.mjs';
import { memoryLocalStorage, quietConsole } from './fake-bridge.mjs';

const ORIGINS = Object.freeze({ cloud: 'https://cloud.test', site: 'https://www.test', ai: 'https://ai.test', updates: '', components: '' });
const plain = (v) => JSON.parse(JSON.stringify(v));

// The configuration scripts with a store whose writes are counted and whose window records its events.
function configPage(stored = null) {
  const events = [];
  class CustomEvent {
    constructor(type, init) {
      this.type = type;
      this.detail = init && init.detail;
    }
  }
  const window = { __VORELIN_ORIGINS__: ORIGINS, dispatchEvent: (e) => events.push([e.type, plain(e.detail)]) };
  const page = loadPage(['kestova-api-config.js', ...CORE_SCRIPTS, 'backend-client.js'],
    { window, CustomEvent, localStorage: memoryLocalStorage(), console: quietConsole() });
  const store = page.get('ZqAiStore');
  const writes = [];
  store.bind((part) => writes.push(part));
  store.config = stored;
  return { page, store, writes, events, fn: (name) => page.get(name) };
}

test('the chat route and its endpoint', () => {
  const { fn, page } = configPage();
  const route = fn('resolveChatMode');
  const endpoint = fn('resolveChatEndpoint');
  page.get('BackendClient').configure(null, 'account-token');
  const missing = (items) => `还没填「${items.join('」和「')}」：请在 设置 → AI 配置 里填写你自己的服务商参数，或把 API Key 留空使用平台通道。`;
  const cases = [
    ['no key and no mode', {}, 'platform', { url: 'https://ai.test/api/v1/ai/chat/completions', key: 'account-token' }],
    ['a blank key', { apiKey: '   ', baseURL: 'http://x/v1', model: 'm' }, 'platform', { url: 'https://ai.test/api/v1/ai/chat/completions', key: 'account-token' }],
    ['a key', { apiKey: 'sk-1', baseURL: ' https://api.example.org/v1/chat/completions ', model: 'm' }, 'native',
      { url: 'https://api.example.org/v1/chat/completions', key: 'sk-1' }],
    ['a key but the platform chosen', { apiKey: 'sk-1', chatMode: 'platform' }, 'platform', { url: 'https://ai.test/api/v1/ai/chat/completions', key: 'account-token' }],
    ['native chosen without a key', { chatMode: 'native', baseURL: 'http://127.0.0.1:8/v1', model: 'm' }, 'native', { url: 'http://127.0.0.1:8/v1', key: '' }],
    ['plain http on a local network, as typed', { apiKey: 'sk-1', baseURL: 'http://192.168.1.5:11434/v1', model: 'qwen' }, 'native',
      { url: 'http://192.168.1.5:11434/v1', key: 'sk-1' }],
    ['an unknown mode reads as automatic', { chatMode: 'cloud', apiKey: 'sk-1', baseURL: 'http://127.0.0.1:8/v1', model: 'm' }, 'native',
      { url: 'http://127.0.0.1:8/v1', key: 'sk-1' }],
    ['neither address nor model', { apiKey: 'sk-1', baseURL: ' ', model: '' }, 'native', { message: missing(['API 地址', '模型名称']) }],
    ['no model', { apiKey: 'sk-1', baseURL: 'http://127.0.0.1:8/v1', model: '  ' }, 'native', { message: missing(['模型名称']) }],
  ];
  for (const [what, config, mode, expected] of cases) {
    assert.equal(route(config), mode, what);
    const e = plain(endpoint(config));
    assert.equal(e.mode, mode, what);
    if (expected.message) {
      assert.deepEqual(e, { ok: false, mode, message: expected.message }, what);
    } else {
      assert.equal(e.ok, true, what);
      assert.equal(e.url, expected.url, what);
      assert.deepEqual(e.headers, { 'Content-Type': 'application/json', Authorization: `Bearer ${expected.key}` }, what);
    }
  }
});

test('loading: defaults, stored values, legacy and system-layer keys', () => {
  const cases = [
    ['nothing stored: the defaults', null, (c, d) => {
      assert.equal(c.model, '');
      assert.equal(c.promptPresets.length, 4);
      assert.equal(c.systemPromptBase, d.systemPromptBase);
    }, []],
    ['a stored key with the platform chosen keeps its key', { apiKey: 'sk-1', chatMode: 'platform' }, (c) => {
      assert.equal(c.apiKey, 'sk-1');
      assert.equal(c.chatMode, 'platform');
    }, []],
    ['an empty preset list stays empty', { promptPresets: [] }, (c) => assert.deepEqual(plain(c.promptPresets), []), []],
    ['a stored scene layer is dropped and the part rewritten', { model: 'm', systemPromptScenes: '旧的场景' }, (c, d, store) => {
      assert.equal(c.systemPromptScenes, d.systemPromptScenes);
      assert.equal(c.model, 'm');
      assert.equal('systemPromptScenes' in store.config, false);
      assert.equal(store.config.model, 'm');
    }, ['config']],
    ['the legacy single prompt is dropped', { systemPrompt: '旧提示词', model: 'm' }, (c, d, store) => {
      assert.equal('systemPrompt' in c, false);
      assert.equal('systemPrompt' in store.config, false);
    }, ['config']],
    ['values of the wrong type fall back', { temperature: 'hot', maxTokens: 1e9, enableStream: 'yes', chatMode: 7, baseURL: null }, (c) => {
      assert.deepEqual([c.temperature, c.maxTokens, c.enableStream, c.chatMode, c.baseURL], [0.7, 65536, true, '', '']);
    }, []],
  ];
  for (const [what, stored, check, writes] of cases) {
    const p = configPage(stored);
    const config = p.fn('loadConfig')();
    check(config, p.fn('DEFAULT_CONFIG'), p.store);
    assert.deepEqual(p.writes, writes, what);
  }
  // every call is a fresh object: changing one changes neither the store nor the next load
  const p = configPage({ promptPresets: [{ id: 'a', label: 'A', content: 'x', workflowId: 'organize' }] });
  const first = p.fn('loadConfig')();
  first.promptPresets[0].label = '改了';
  first.systemPromptWorkflows.organize = '改了';
  const second = p.fn('loadConfig')();
  assert.equal(second.promptPresets[0].label, 'A');
  assert.notEqual(second.systemPromptWorkflows.organize, '改了');
  assert.equal(p.store.config.promptPresets[0].label, 'A');
});

test('saving: only the editable keys are stored, a blank key keeps the stored one, the event carries no key', () => {
  const p = configPage({ apiKey: 'sk-old', model: 'a' });
  const saved = p.fn('saveConfig')({ ...p.fn('loadConfig')(), apiKey: '   ', model: 'b', systemPromptBase: '开发者改的' });
  assert.equal(saved.apiKey, 'sk-old');
  assert.deepEqual(Object.keys(p.store.config), [...p.fn('USER_EDITABLE_KEYS')]);
  assert.equal(p.store.config.apiKey, 'sk-old');
  assert.equal(p.store.config.model, 'b');
  assert.deepEqual(p.writes, ['config']);
  assert.equal(p.events.length, 1);
  assert.equal(p.events[0][0], 'aiConfigChanged');
  assert.equal(p.events[0][1].model, 'b');
  assert.equal('apiKey' in p.events[0][1], false);
  assert.equal(JSON.stringify(p.events).includes('sk-old'), false);

  p.fn('saveConfig')({ apiKey: 'sk-new', baseURL: '', promptPresets: [] });
  assert.equal(p.store.config.apiKey, 'sk-new');
  assert.equal(p.store.config.baseURL, '', 'a blank address is legal and stored');
  assert.deepEqual(plain(p.store.config.promptPresets), []);
});

test('before the store is bound, saving goes to local storage without the key', () => {
  const localStorage = memoryLocalStorage();
  const page = loadPage(['kestova-api-config.js'], { localStorage });
  page.get('saveConfig')({ apiKey: 'sk-1', model: 'm' });
  const stored = JSON.parse(localStorage.getItem('kestova:aiConfig'));
  assert.equal(stored.model, 'm');
  assert.equal('apiKey' in stored, false);
  assert.equal(page.get('loadConfig')().apiKey, 'sk-1', 'the key stays in memory');
});

test('the system prompt: layers in order, blank ones skipped, the workflow last', () => {
  const { fn } = configPage();
  const build = fn('buildSystemPrompt');
  const layers = {
    systemPromptBase: 'L0', systemPromptInteraction: 'L0.1', systemPromptToolDiscipline: '', systemPromptOutputContract: 'L0.3',
    systemPromptQuality: '  ', systemPromptScenes: 'L1', systemPromptWorkflows: { organize: 'L2 整理', summarize: 'L2 总结' },
  };
  assert.equal(build(layers), 'L0\n\nL0.1\n\nL0.3\n\nL1');
  assert.equal(build(layers, 'summarize'), 'L0\n\nL0.1\n\nL0.3\n\nL1\n\nL2 总结');
  assert.equal(build(layers, 'nope'), build(layers));
  assert.equal(build(layers, 'toString'), build(layers), 'only the workflows\' own keys');
  const config = fn('loadConfig')();
  const full = build(config, 'complete');
  const heads = ['你是 Kestova笔记工具 的 AI 助手', '【输出纪律】', '【备注保护】', '【图谱数据交换格式】', '【重要提醒】', '【文件读取指引】',
    '【交互原则】', '【工具纪律】', '【输出契约】', '【产出标准】', '【场景偏好】', '【补全规范】'];
  const at = heads.map((h) => full.indexOf(h));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), JSON.stringify(at));
  assert.equal(full.includes('【整理规范】'), false);
});

test('the cloud service\'s failure codes as texts', () => {
  const page = loadPage([...SCRIPTS, ...UI_SCRIPTS], { console: quietConsole() });
  const text = (...args) => page.get('UIManager').prototype._backendReasonText(...args);
  const cases = [
    [['HTTP_502', 502], '服务返回错误（HTTP 502）'],
    [['NETWORK'], '网络连接失败，请检查网络或地址'],
    [['TIMEOUT'], '连接超时，请稍后再试'],
    [['HTTP_404', 404], '服务返回错误（HTTP 404）'],
    [['HTTP_418'], '服务返回错误（HTTP 418）'],
    [['HTTP_400', 400, '邮箱格式不正确'], '邮箱格式不正确'],
    [['HTTP_400', 400, 'HTTP 400'], '服务返回错误（HTTP 400）'],
    [['SOMETHING_NEW'], '未知原因（SOMETHING_NEW）'],
    [['POW_DISABLED'], ''],
    [['UNAUTHORIZED', 401], '登录已失效，请重新登录'],
    [['QUOTA_EXCEEDED', 200], '云端存档数量已达上限（42），请先删除部分存档'],
    [['not-found'], '云端暂无数据'],
    [['NOT_FOUND', 404], '该设备不存在或已被撤销'],
    [['toString'], '未知原因（toString）'],
    [[undefined], '未知原因'],
    [[''], '未知原因'],
  ];
  for (const [args, expected] of cases) assert.equal(text(...args), expected, JSON.stringify(args));
});

test('the network warm-up: one HEAD to the cloud\'s health route and one to the typed address, answers ignored', async () => {
  const sent = [];
  const fetch = (url, init) => {
    sent.push([url, plain(init)]);
    return Promise.reject(new Error('offline'));
  };
  const page = loadPage(['kestova-api-config.js', ...CORE_SCRIPTS, 'backend-client.js'],
    { window: { __VORELIN_ORIGINS__: ORIGINS }, fetch, localStorage: memoryLocalStorage(), console: quietConsole() });
  const warm = page.get('prewarmNetwork');
  assert.deepEqual(plain(warm()), [], 'the cloud client is not configured yet and no address is typed');
  page.get('BackendClient').configure(null);
  page.get('ZqAiStore').config = { baseURL: ' http://127.0.0.1:8/v1 ' };
  assert.deepEqual(plain(warm()), ['https://cloud.test/api/v1/health', 'http://127.0.0.1:8/v1']);
  const init = { method: 'HEAD', mode: 'no-cors', cache: 'no-store' };
  assert.deepEqual(sent, [['https://cloud.test/api/v1/health', init], ['http://127.0.0.1:8/v1', init]]);
  await new Promise((r) => setTimeout(r, 10));  // the refusals are swallowed
});
