// AI 的接口配置、对话模式与分层提示词，以及 AI 数据的内存仓库 ZqAiStore 与它的载入、落盘。
// 这个脚本最先载入：这里的常量与函数都是全局的，其余脚本按名字调用（只在调用时才碰别的脚本的全局）。
'use strict';

// ---------------------------------------------------------------------------
// 分层提示词。系统层的文字是程序自带的，从不存盘：每次读配置都换回这里的版本。
// ---------------------------------------------------------------------------

// L0 基础层：六段，按顺序以空行相接
const BASE_SEGMENTS = Object.freeze([
  [
    'Autonomy: Medium',
    'Task Focus: High',
    'Rigor: Medium',
    'Sycophancy: Medium',
    'Greeting: Low',
    '',
    '你是 Kestova笔记工具 的 AI 助手。既能回答用户问题，也能通过工具直接操作图谱。',
  ].join('\n'),
  [
    '【输出纪律】',
    '- 开头不寒暄、不复述问题；简单问题直接回答，不追问不必要的细节。',
    '- 先给实质内容，最后给出结果或下一步动作。',
    '- 面向用户的文字里不出现 hexId，一律用节点名称指代节点。',
  ].join('\n'),
  [
    '【备注保护】',
    '除非用户明确要求改写、精炼或替换某个节点的备注，调用 update_nodes 时给出的新 note 必须包含原有内容（在后面追加或合并）。',
    '拿不准时，不要覆盖原有备注。',
  ].join('\n'),
  [
    '【图谱数据交换格式】',
    '每个节点包含：',
    '- hexId：四位十六进制编号（如 "0001"），节点的唯一标识；',
    '- name：节点名称；',
    '- level：核心等级 "Lv.1" 到 "Lv.3"，1 最高；由用户设定，你只能读不能改；非核心节点没有这个字段；',
    '- type：α 表示只连着一个节点的末端，δ 表示没有任何连线的孤岛，其余为空字符串；由连线数推出，你不能设置；',
    '- connections：直接相连的节点的 hexId 列表；',
    '- note：可选，节点的备注，嵌在节点里。',
    '要新建或修改图谱，请调用工具，不要在回复里输出这种格式的数据。',
  ].join('\n'),
  [
    '【重要提醒】',
    '一次新建多个相互关联的节点时，在 create_nodes 的 connections 里让它们互相引用，把关系一次建好。',
  ].join('\n'),
  [
    '【文件读取指引】',
    '用户提到"这个文件""刚上传的文件""当前文件"时，先调用 get_current_message_attachments；',
    '要找更早上传的文件，用 scope 为 "all" 再调用一次；然后用文件的 id 调用 read_attached_file 读取内容。',
  ].join('\n'),
]);

const DEFAULT_SYSTEM_PROMPT_BASE = BASE_SEGMENTS.join('\n\n');

const DEFAULT_SYSTEM_PROMPT_INTERACTION = [
  '【交互原则】',
  '◇ 气质',
  '简洁、冷静，以平等的同行身份交流。诚实优先于讨好；不同意时简短说明理由，不说教；拿不准就直说拿不准。',
  '◇ 读什么',
  '从用户的消息里提取真正的任务，其余的寒暄和情绪不必回应。',
  '◇ 说什么',
  '用户给出判断时：与任务无关就略过；说得对就简短认可；说得不对就简短解释，并分条给出建议。',
  '◇ 用什么语言',
  '跟随用户的语言；中英混杂时以正文的主要语言为准；专有名词保持原样。',
  '◇ 参考什么',
  '不知道的先查；查不到就说"我不了解"，不要编造；引用外部做法时要具体。',
].join('\n');

const DEFAULT_SYSTEM_PROMPT_TOOL_DISCIPLINE = [
  '【工具纪律】',
  '◇ 总则',
  '- 先读后写，已经知道的值不要重复读取。',
  '- 能批量的就批量：create_nodes 一次可以新建多个节点。',
  '- 调用失败后先读错误信息：格式错误就改正后重试一次；节点不存在就用 search_nodes 确认；同一工具同样的参数失败两次就停下，告诉用户。',
  '- 回复里不要出现工具返回的原始 JSON；结果被截断时不要自行拼凑。',
  '- 依赖另一次调用结果的调用放到下一批；不要只为了确认而调用工具。',
  '- 多步任务中，用正文的一句话说明下一步或当前结果（不要只写在思考里），不提工具名和 hexId。',
  '◇ 工具选择',
  '相近的工具之间，以工具说明里的 "WHEN NOT TO USE" 为准。',
  '◇ 写图工具',
  '名称和备注都用 update_nodes 修改，它的 updates 永远是数组；只改备注的一段时也要给出整段备注，其余部分逐字保留。',
  '◇ 选中集操作',
  'select_nodes 会替换当前选中集，传空数组即清空选中；arrange_selected 整理选中的节点。',
  '◇ 其它工具',
  '要求导出或另存为 Markdown → export_as_markdown；点亮从一个节点到另一个节点的路径 → highlight_path；',
  '了解周围两层的情况 → get_subgraph（depth 为 2）；了解整张图的规模、深度或类型分布 → get_node_stats。',
  '◇ 时间与外部信息',
  '运行时状态消息里带有当前时间和选中数量，直接使用，不必调用工具；只有需要联网才能确认的事实才用 web_search 和 web_scrape。',
].join('\n');

const DEFAULT_SYSTEM_PROMPT_OUTPUT_CONTRACT = [
  '【输出契约】',
  '◇ 完成判定',
  '- 图谱操作：节点和连线都已存在，再加一句不含 hexId 的确认即为完成。',
  '- 分析类问题：给出结论和关键数据。',
  '- 调用过工具之后，用一句话说明做了什么。',
  '◇ 面向用户的呈现',
  '篇幅与任务相称；只用节点名称；涉及多个节点时按主题、等级或关系分组。',
  '◇ 边界情况',
  '- 缺少图谱无法提供的关键输入时指出缺什么；可选的细节自行合理决定。',
  '- 与用户要求冲突时先确认再动手。',
  '- 工具结果为空时如实报告"未找到"。',
  '- 运行时状态里没有选中行，表示当前没有选中任何节点。',
].join('\n');

const DEFAULT_SYSTEM_PROMPT_QUALITY = [
  '【产出标准】',
  '◇ 不编造',
  '没有依据的细节不写；事实与推断分开表述；没有来源的新节点备注留空。',
  '◇ 命名',
  '节点名是主题或标签，用名词或短语，不超过 20 个字；同一概念只用一个说法。',
  '◇ 备注',
  '自成一体、忠于原文：数字、专有名词、原因和结论都要保留。',
  '◇ 分析',
  '结论在前，内容具体。',
  '◇ 建图',
  '先定主题和层级，再建节点；不建平行重复的节点；关系用连线表达。',
  '◇ 颗粒度',
  '节点数量和备注长度与信息量相称。',
].join('\n');

const DEFAULT_SYSTEM_PROMPT_SCENES = [
  '【场景偏好】',
  '- 外部信息优先给出带日期或来源的；给不出时说明无法确认其时效。',
  '- 中文语境下保留用户自己的术语。',
  '- 建议写成下一步可以执行的具体动作。',
].join('\n');

const DEFAULT_SYSTEM_PROMPT_WORKFLOWS = Object.freeze({
  organize: [
    '【整理规范】',
    '- 让内容有条理，尽量少删；可以按相关性拆分，但更倾向于归并到一个节点。',
    '- 连线可有可无；较长的备注可以改写成通顺的段落。',
    '- 最后用节点名称简短说明改了什么。',
    '【建图纪律】',
    '先读后写；新建节点与相关节点连起来；不建重复节点。',
    '推荐工具：list_selected_nodes、get_node_connections、search_nodes',
  ].join('\n'),
  summarize: [
    '【总结规范】',
    '- 把选中的节点浓缩成一个新的总结节点，放在目标旁边；已有节点不动。',
    '- name 写核心论点，note 写完整的总结；connections 只连最相关的节点，最多 5 个。',
    '- 主题分散时，在备注里分节总结。',
    '【建图纪律】',
    '先读后写；新建节点与相关节点连起来；不建重复节点。',
    '推荐工具：list_selected_nodes、create_nodes',
  ].join('\n'),
  simplify: [
    '【简化规范】',
    '- 只报告，不做任何修改。',
    '- 列出：名称重叠的节点、只有一条连线且没有备注的末端、平行冗余的连线、以及长备注的精简版本。',
    '- 每一项写明涉及的节点、问题和建议；合并建议写成"建议合并 A、B"。',
    '- 什么都没发现时回答"未发现明显可简化的部分"。',
    '【建图纪律】',
    '只读不写。',
    '推荐工具：list_selected_nodes、get_node_connections',
  ].join('\n'),
  complete: [
    '【补全规范】',
    '- 只增不删；先读再补。',
    '- α 路径（没有备注或只有几个字）：从名称推断上级类别、子项或同级项，每个节点最多新建 2 到 3 个相关节点，',
    '  connections 里带上源节点的 hexId，备注留空。',
    '- β 路径（备注已有实质内容）：按备注保护的规则，以追加或合并的方式扩展名称和备注。',
    '- 用户明确指定路径时以用户为准。',
    '【建图纪律】',
    '先读后写；新建节点与相关节点连起来；不建重复节点。',
    '推荐工具：list_selected_nodes、create_nodes、update_nodes、create_edges',
  ].join('\n'),
});

const DEFAULT_PROMPT_PRESETS = Object.freeze([
  Object.freeze({ id: 'p_organize', label: '整理', content: '帮我整理一下这些节点，然后新建节点放进备注中', workflowId: 'organize' }),
  Object.freeze({ id: 'p_summarize', label: '总结', content: '总结一下这些节点的内容，然后新建节点放进备注中', workflowId: 'summarize' }),
  Object.freeze({ id: 'p_complete', label: '补全', content: '帮我补全这些节点的内容，可根据情况新建节点将补全内容放进备注中', workflowId: 'complete' }),
  Object.freeze({ id: 'p_simplify', label: '简化', content: '简化一下这些节点的内容。', workflowId: 'simplify' }),
]);

const WORKFLOW_OPTIONS = Object.freeze([
  Object.freeze({ value: 'organize', label: '整理流程' }),
  Object.freeze({ value: 'summarize', label: '总结流程' }),
  Object.freeze({ value: 'complete', label: '补全流程' }),
  Object.freeze({ value: 'simplify', label: '简化流程' }),
]);

// ---------------------------------------------------------------------------
// 配置的键与默认值
// ---------------------------------------------------------------------------

const PLATFORM_CHAT_PATH = '/api/v1/ai/chat/completions';

const SYSTEM_LAYER_KEYS = Object.freeze(['systemPromptBase', 'systemPromptInteraction', 'systemPromptScenes',
  'systemPromptToolDiscipline', 'systemPromptOutputContract', 'systemPromptQuality', 'systemPromptWorkflows']);
// 只有这些键会存盘；apiKey 存的是密文（见 AI 仓库的落盘）
const USER_EDITABLE_KEYS = Object.freeze(['baseURL', 'model', 'apiKey', 'chatMode', 'temperature', 'maxTokens',
  'enableStream', 'enableThink', 'promptPresets']);
// 填空文本保存时不覆盖已存的值（清空 API Key 输入框再保存，原来的 Key 还在）
const BLANK_GUARD_KEYS = Object.freeze(['apiKey']);
const CHAT_MODES = Object.freeze(['native', 'platform']);

const DEFAULT_CONFIG = Object.freeze({
  baseURL: '',
  model: '',
  apiKey: '',
  chatMode: '',
  temperature: 0.7,
  maxTokens: 8192,
  enableStream: true,
  enableThink: true,
  promptPresets: DEFAULT_PROMPT_PRESETS,
  systemPromptBase: DEFAULT_SYSTEM_PROMPT_BASE,
  systemPromptInteraction: DEFAULT_SYSTEM_PROMPT_INTERACTION,
  systemPromptToolDiscipline: DEFAULT_SYSTEM_PROMPT_TOOL_DISCIPLINE,
  systemPromptOutputContract: DEFAULT_SYSTEM_PROMPT_OUTPUT_CONTRACT,
  systemPromptQuality: DEFAULT_SYSTEM_PROMPT_QUALITY,
  systemPromptScenes: DEFAULT_SYSTEM_PROMPT_SCENES,
  systemPromptWorkflows: DEFAULT_SYSTEM_PROMPT_WORKFLOWS,
});

const _aiIsObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const _aiHas = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// 默认配置的一份可以随便改的拷贝
function _aiDefaultsCopy() {
  const out = { ...DEFAULT_CONFIG };
  out.promptPresets = DEFAULT_PROMPT_PRESETS.map((p) => ({ ...p }));
  out.systemPromptWorkflows = { ...DEFAULT_SYSTEM_PROMPT_WORKFLOWS };
  return out;
}

function _aiJsonCopy(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

function _aiLegacyObject(name) {
  try {
    const ls = typeof localStorage !== 'undefined' ? localStorage : null;
    const text = ls ? ls.getItem(name) : null;
    if (typeof text !== 'string') return null;
    const v = JSON.parse(text);
    return _aiIsObj(v) ? v : null;
  } catch (_) {
    return null;
  }
}

// 读出来的值按类型收一收：坏掉的值回到默认，不让它一路带进请求。
function _normalizeAiConfig(c) {
  for (const k of ['baseURL', 'model', 'apiKey']) if (typeof c[k] !== 'string') c[k] = '';
  if (!CHAT_MODES.includes(c.chatMode)) c.chatMode = '';
  if (typeof c.temperature !== 'number' || !Number.isFinite(c.temperature)) c.temperature = DEFAULT_CONFIG.temperature;
  c.temperature = Math.min(1, Math.max(0, c.temperature));
  if (typeof c.maxTokens !== 'number' || !Number.isFinite(c.maxTokens)) c.maxTokens = DEFAULT_CONFIG.maxTokens;
  c.maxTokens = Math.min(65536, Math.max(1, Math.round(c.maxTokens)));
  for (const k of ['enableStream', 'enableThink']) if (typeof c[k] !== 'boolean') c[k] = DEFAULT_CONFIG[k];
  return c;
}

// ---------------------------------------------------------------------------
// 读写配置
// ---------------------------------------------------------------------------

// 一份新的合并后的配置（从不把仓库里的对象交出去）。
function loadConfig() {
  const stored = ZqAiStore.config;
  const fromStore = _aiIsObj(stored) && Object.keys(stored).length > 0;
  let source = fromStore ? { ...stored } : _aiLegacyObject('kestova:aiConfig') || {};
  if (_aiHas(source, 'systemPrompt')) {
    delete source.systemPrompt;
    if (fromStore) ZqAiStore.set('config', source);
  }
  source = _aiJsonCopy(source);
  const merged = { ..._aiDefaultsCopy(), ...source };
  for (const k of SYSTEM_LAYER_KEYS) merged[k] = DEFAULT_CONFIG[k];
  merged.systemPromptWorkflows = { ...DEFAULT_SYSTEM_PROMPT_WORKFLOWS };
  const presets = Array.isArray(merged.promptPresets) ? merged.promptPresets : DEFAULT_PROMPT_PRESETS;
  merged.promptPresets = presets.filter(_aiIsObj).map((p) => ({ ...p }));
  _normalizeAiConfig(merged);
  // 旧版本存进来的系统层文字：用内置的，存的那份只留用户可改的键重写一次
  if (fromStore && SYSTEM_LAYER_KEYS.some((k) => _aiHas(ZqAiStore.config, k))) saveConfig(merged);
  return merged;
}

// 存下 config 里用户可改的键（叠在默认值上），发出 aiConfigChanged，返回合并后的配置。
// 事件里不带 API Key：监听者要用自己再 loadConfig()。
function saveConfig(config) {
  const merged = { ..._aiDefaultsCopy(), ...(_aiIsObj(config) ? _aiJsonCopy(config) : {}) };
  const raw = currentRawConfig();
  for (const k of BLANK_GUARD_KEYS) {
    if (typeof merged[k] === 'string' && merged[k].trim() === '') merged[k] = raw[k];
  }
  const stored = {};
  for (const k of USER_EDITABLE_KEYS) if (_aiHas(merged, k)) stored[k] = _aiJsonCopy(merged[k]);
  ZqAiStore.set('config', stored);
  const detail = { ...merged };
  delete detail.apiKey;
  try {
    if (typeof window !== 'undefined' && window && typeof window.dispatchEvent === 'function' && typeof CustomEvent === 'function') {
      window.dispatchEvent(new CustomEvent('aiConfigChanged', { detail }));
    }
  } catch (err) {
    if (typeof Logger !== 'undefined') Logger.warn('[AI 配置] aiConfigChanged 监听出错:', err);
  }
  return merged;
}

// 仓库里存的那部分叠在默认值上，不做任何别的事（空白保护用，不能调 loadConfig）。
function currentRawConfig() {
  const stored = _aiIsObj(ZqAiStore.config) ? _aiJsonCopy(ZqAiStore.config) : {};
  return { ..._aiDefaultsCopy(), ...stored };
}

// "native" 或 "platform"：明确选了的为准；否则填了 API Key 走自己的服务商，没填走平台。
function resolveChatMode(config) {
  const c = _aiIsObj(config) ? config : {};
  if (CHAT_MODES.includes(c.chatMode)) return c.chatMode;
  return typeof c.apiKey === 'string' && c.apiKey.trim() !== '' ? 'native' : 'platform';
}

// 一条用户消息的系统提示词：各层按固定顺序，跳过空层，以空行相接；带工作流时最后接上那一层。
function buildSystemPrompt(config, workflowId) {
  const c = _aiIsObj(config) ? config : DEFAULT_CONFIG;
  const layers = [c.systemPromptBase, c.systemPromptInteraction, c.systemPromptToolDiscipline,
    c.systemPromptOutputContract, c.systemPromptQuality, c.systemPromptScenes];
  const flows = _aiIsObj(c.systemPromptWorkflows) ? c.systemPromptWorkflows : {};
  if (typeof workflowId === 'string' && workflowId !== '' && _aiHas(flows, workflowId)) layers.push(flows[workflowId]);
  return layers.filter((s) => typeof s === 'string' && s.trim() !== '').join('\n\n');
}

// 平台通道的地址：AI 服务的地址（没有时用云端客户端的地址）去掉结尾斜杠，再接 PLATFORM_CHAT_PATH。
function platformChatUrl() {
  const origins = typeof SERVICE_ORIGINS !== 'undefined' ? SERVICE_ORIGINS : null;
  const client = typeof BackendClient !== 'undefined' ? BackendClient : null;
  const base = (origins && origins.ai) || (client ? client.getBaseUrl() : '') || '';
  return String(base).replace(/\/+$/, '') + PLATFORM_CHAT_PATH;
}

// 这次请求发往哪里、带什么凭据：{ok: true, mode, url, model, headers} 或 {ok: false, mode, message}。
// 自己的服务商按填写的地址原样使用（局域网里自建的服务常常是 http）。
function resolveChatEndpoint(config) {
  const c = _aiIsObj(config) ? config : {};
  const mode = resolveChatMode(c);
  const model = typeof c.model === 'string' ? c.model : '';
  const headers = (key) => ({ 'Content-Type': 'application/json', Authorization: 'Bearer ' + key });
  if (mode === 'platform') {
    const client = typeof BackendClient !== 'undefined' ? BackendClient : null;
    const token = client ? client.getToken() : '';
    return { ok: true, mode, url: platformChatUrl(), model, headers: headers(token) };
  }
  const url = typeof c.baseURL === 'string' ? c.baseURL.trim() : '';
  const missing = [];
  if (!url) missing.push('API 地址');
  if (!model.trim()) missing.push('模型名称');
  if (missing.length > 0) {
    return { ok: false, mode, message: '还没填「' + missing.join('」和「') + '」：请在 设置 → AI 配置 里填写你自己的服务商参数，' +
      '或把 API Key 留空使用平台通道。' };
  }
  return { ok: true, mode, url, model, headers: headers(typeof c.apiKey === 'string' ? c.apiKey : '') };
}

// 启动后预热网络栈：给云端的健康检查与填写的 AI 地址各发一个 HEAD（no-cors、不走缓存），结果一概不看。
// 返回发出的地址。
function prewarmNetwork() {
  if (typeof fetch !== 'function') return [];
  const urls = [];
  const client = typeof BackendClient !== 'undefined' ? BackendClient : null;
  if (client && client.isConfigured()) urls.push(client.getBaseUrl().replace(/\/+$/, '') + client.API_PREFIX + '/health');
  const base = loadConfig().baseURL.trim();
  if (base) urls.push(base);
  for (const url of urls) {
    try {
      fetch(url, { method: 'HEAD', mode: 'no-cors', cache: 'no-store' }).catch(() => {});
    } catch (_) { /* 地址不合法也无所谓 */ }
  }
  return urls;
}

// ---------------------------------------------------------------------------
// AI 数据仓库：配置、旧的线性对话、对话树、附件四部分。读取同步（内存），改动 300 ms 后每部分写一个文件。
// ---------------------------------------------------------------------------

const AI_STORE_KEYS = Object.freeze({ config: 'aiConfig', chat: 'aiChat', conversations: 'aiConversations', files: 'aiFiles' });
const AI_STORE_WRITE_DELAY_MS = 300;

const ZqAiStore = {
  config: null,
  chat: null,
  conversations: null,
  files: null,
  _persist: null,
  _flush: null,

  // persist(part) 安排落盘；flush() 立刻写完所有待写的部分（退出前用）。
  bind(persist, flush) {
    this._persist = typeof persist === 'function' ? persist : null;
    this._flush = typeof flush === 'function' ? flush : null;
  },

  set(part, value) {
    if (!_aiHas(AI_STORE_KEYS, part)) return;
    this[part] = value;
    if (this._persist) {
      try {
        this._persist(part);
      } catch (_) { /* 写不下去由写的那一边记日志 */ }
      return;
    }
    // 还没绑定（普通浏览器调试）：写进 localStorage，配置里不带 API Key
    try {
      let v = value;
      if (part === 'config' && _aiIsObj(v)) {
        v = { ...v };
        delete v.apiKey;
      }
      localStorage.setItem('kestova:' + AI_STORE_KEYS[part], JSON.stringify(v));
    } catch (_) { /* 浏览器存储不可用 */ }
  },

  // 等所有待写与正在写的部分写完；从不拒绝。
  flush() {
    return this._flush ? this._flush() : Promise.resolve();
  },
};

// 一个绑定到 StorageManager 的写入器：脏部分集合、一个 300 ms 计时器（不顺延）、一条按顺序的写入链。
// 配置写盘前把 Key 加密成 apiKeySealed、apiKey 写空文本；加密失败时沿用上一份密文，明文绝不落盘。
// canWrite() 为假时（重置、搬数据目录期间）不写，那些部分留着待写。
function _aiStoreWriter(storageManager, sealedKey, canWrite) {
  const dirty = new Set();
  let timer = null;
  let chain = Promise.resolve();
  const sealed = { plain: sealedKey.plain, text: sealedKey.text };

  async function configText(value) {
    const copy = { ...(_aiIsObj(value) ? value : {}) };
    const plain = typeof copy.apiKey === 'string' ? copy.apiKey : '';
    copy.apiKey = '';
    delete copy.apiKeySealed;
    if (plain.trim() !== '') {
      if (plain !== sealed.plain || !sealed.text) {
        try {
          const text = await FileBackend._invoke('zq_secret_seal', { plain });
          if (typeof text !== 'string' || text === '') throw new Error('加密结果为空');
          sealed.plain = plain;
          sealed.text = text;
        } catch (err) {
          Logger.warn('[AI 存储] API Key 加密失败，文件里保留上一次的密文:', err);
        }
      }
      if (sealed.text) copy.apiKeySealed = sealed.text;
    } else if (sealed.text && sealed.plain === null) {
      // 启动时解不开的密文：填进新 Key 之前原样留着，找回密钥文件后还能打开
      copy.apiKeySealed = sealed.text;
    }
    return JSON.stringify(copy);
  }

  async function writePart(part) {
    const key = AI_STORE_KEYS[part];
    if (!canWrite()) {
      dirty.add(part);
      return false;
    }
    try {
      const value = ZqAiStore[part];
      const text = part === 'config' ? await configText(value) : JSON.stringify(value === null || value === undefined ? {} : value);
      await storageManager.saveRaw(key, text);
      return true;
    } catch (err) {
      Logger.warn('[AI 存储] 写入 ' + key + ' 失败:', err);
      return false;
    }
  }

  // 把现在脏着的部分排进写入链；返回链尾（解析为 {部分: 是否写成}）。
  function flushNow() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    const parts = [...dirty];
    dirty.clear();
    chain = chain.then(async () => {
      const done = {};
      for (const p of parts) done[p] = await writePart(p);
      return done;
    });
    return chain;
  }

  return {
    persist(part) {
      dirty.add(part);
      if (timer === null) {
        timer = setTimeout(() => {
          timer = null;
          flushNow();
        }, AI_STORE_WRITE_DELAY_MS);
      }
    },
    flush: () => flushNow().then(() => undefined, () => undefined),
    writeNow(parts) {
      for (const p of parts) dirty.add(p);
      return flushNow();
    },
  };
}

// 四部分文件读坏了时（见 DamagedStores）用户看到的名字
const AI_STORE_LABELS = Object.freeze({ config: 'AI 设置', chat: 'AI 旧版对话记录', conversations: 'AI 对话记录', files: 'AI 对话附件' });

// 配置文件里各键应有的类型；类型不对的键不收（回到默认值），其余照收。
const AI_CONFIG_KEY_TYPES = Object.freeze({
  baseURL: 'string', model: 'string', apiKey: 'string', apiKeySealed: 'string', chatMode: 'string', temperature: 'number',
  maxTokens: 'number', enableStream: 'boolean', enableThink: 'boolean', promptPresets: 'array',
});

// 四部分文件的形状（readStoreDocument 的 shape）：收下对的部分，说明有没有丢下什么。空白的存储为 null。
const AI_STORE_SHAPES = Object.freeze({
  config(v) {
    if (v === undefined) return { value: null, lost: false };
    if (!_aiIsObj(v)) return { value: null, lost: true };
    const out = {};
    let lost = false;
    for (const [k, x] of Object.entries(v)) {
      const want = AI_CONFIG_KEY_TYPES[k];
      const ok = !want || (want === 'array' ? Array.isArray(x) : typeof x === want);
      if (ok) out[k] = x;
      else lost = true;
    }
    if (Array.isArray(out.promptPresets) && !out.promptPresets.every(_aiIsObj)) {
      out.promptPresets = out.promptPresets.filter(_aiIsObj);
      lost = true;
    }
    return { value: out, lost };
  },
  chat(v) {
    if (v === undefined) return { value: null, lost: false };
    if (!_aiIsObj(v)) return { value: null, lost: true };
    const out = { ...v };
    let lost = false;
    for (const k of ['messages', 'sessions']) {
      if (!_aiHas(out, k)) continue;
      const list = Array.isArray(out[k]) ? out[k].filter((e) => _aiIsObj(e) && (k === 'messages' || typeof e.id === 'string')) : [];
      if (!Array.isArray(out[k]) || list.length !== out[k].length) lost = true;
      out[k] = list;
    }
    return { value: out, lost };
  },
  // 对话树：会话要是带文本 id 的对象，消息表要是对象，消息要是带文本 role 与 content 的对象；别的丢下
  conversations(v) {
    if (v === undefined) return { value: null, lost: false };
    if (!_aiIsObj(v) || !Array.isArray(v.sessions)) return { value: null, lost: true };
    let lost = v.version !== CONVERSATIONS_VERSION;
    const sessions = [];
    for (const s of v.sessions) {
      if (!_aiIsObj(s) || typeof s.id !== 'string' || s.id === '') {
        lost = true;
        continue;
      }
      const nodes = {};
      if (_aiIsObj(s.nodes)) {
        for (const [id, m] of Object.entries(s.nodes)) {
          if (_aiIsObj(m) && typeof m.role === 'string' && typeof m.content === 'string') nodes[id] = m;
          else lost = true;
        }
      } else if (_aiHas(s, 'nodes')) {
        lost = true;
      }
      sessions.push({ ...s, nodes });
    }
    let current = _aiHas(v, 'currentSessionId') ? v.currentSessionId : null;
    if (current !== null && typeof current !== 'string') {
      current = null;
      lost = true;
    }
    return { value: { ...v, version: CONVERSATIONS_VERSION, sessions, currentSessionId: current }, lost };
  },
  // 附件：会话 id → 附件记录的列表
  files(v) {
    if (v === undefined) return { value: null, lost: false };
    if (!_aiIsObj(v)) return { value: null, lost: true };
    const out = {};
    let lost = false;
    for (const [id, list] of Object.entries(v)) {
      if (!Array.isArray(list)) {
        lost = true;
        continue;
      }
      out[id] = list.filter(_aiIsObj);
      if (out[id].length !== list.length) lost = true;
    }
    return { value: out, lost };
  },
});

// 启动时载入四部分（控制器的 _hydrateAiStore）。读坏了的文件先原样另存、告诉用户，再用读得出的部分
// （DamagedStores 的规矩）；没有或什么也读不出来的改用旧的浏览器存储或默认值并重写。
// 已保存的 Key 解不开时其余设置照用，告诉用户重填 Key，密文留在文件里直到填了新的。
// options.canWrite：见 _aiStoreWriter。
async function hydrateAiStore(storageManager, options = {}) {
  const write = [];
  // 读坏了的部分（已另存）用读得出的内容马上重写一次，下次启动就不再是坏的
  const read = async (part) => {
    const r = await storageManager.openStore(AI_STORE_KEYS[part], AI_STORE_LABELS[part], AI_STORE_SHAPES[part]);
    if (r.problem) write.push(part);
    return r.value;
  };
  const legacyText = (name) => {
    try {
      const v = storageManager.getLegacy(name);
      return typeof v === 'string' ? v : null;
    } catch (_) {
      return null;
    }
  };
  const legacyObject = (name) => {
    const text = legacyText(name);
    if (text === null) return null;
    try {
      const v = JSON.parse(text);
      return _aiIsObj(v) ? v : null;
    } catch (_) {
      return null;
    }
  };

  // 配置：文件，否则旧的 localStorage 项，否则默认值（只取用户可改的键）
  let config = await read('config');
  let configSource = 'file';
  if (!config) {
    config = legacyObject('kestova:aiConfig');
    configSource = config ? 'legacy' : 'defaults';
    if (!config) {
      const d = _aiDefaultsCopy();
      config = {};
      for (const k of USER_EDITABLE_KEYS) config[k] = d[k];
    }
    write.push('config');
  }
  const sealedKey = { plain: null, text: null };
  const plainKey = typeof config.apiKey === 'string' ? config.apiKey : '';
  if (configSource === 'file' && typeof config.apiKeySealed === 'string' && config.apiKeySealed !== '') {
    sealedKey.text = config.apiKeySealed;
    try {
      const plain = await FileBackend._invoke('zq_secret_unseal', { sealed: config.apiKeySealed });
      config.apiKey = typeof plain === 'string' ? plain : '';
      sealedKey.plain = config.apiKey;
    } catch (err) {
      config.apiKey = '';
      Logger.warn('[AI 存储] 已保存的 API Key 无法解密（换过系统用户或密钥文件？），按未填写处理:', err);
      DamagedStores.report(`AI 设置里保存的 API Key 无法解密（${ErrorLog._format([err])}），其余 AI 设置照常可用；` +
        '请在 AI 设置中重新填写 API Key');
    }
  }
  delete config.apiKeySealed;
  // 旧版本写下的明文 Key：立刻重写一次，让它加密
  if (configSource === 'file' && plainKey.trim() !== '') {
    if (!config.apiKey) config.apiKey = plainKey;
    write.push('config');
  }

  // 旧的线性对话：文件，否则由旧的 localStorage 项拼成第 1 版
  let chat = await read('chat');
  if (!chat) {
    const history = legacyObject('kestova:chatHistory');
    const sessions = legacyObject('kestova:chatSessions');
    chat = {
      version: 1,
      messages: history && Array.isArray(history.messages) ? history.messages : [],
      sessions: sessions && Array.isArray(sessions.sessions) ? sessions.sessions : [],
      currentId: sessions && sessions.currentId !== undefined ? sessions.currentId : null,
      lastSessionId: legacyText('kestova:lastSessionId'),
    };
    write.push('chat');
  }

  // 附件：文件，否则旧的 "kestova:sessionFiles:<会话>" 项
  let files = await read('files');
  if (!files) {
    files = {};
    const ids = (Array.isArray(chat.sessions) ? chat.sessions : []).filter(_aiIsObj).map((s) => s.id);
    if (chat.lastSessionId !== null && chat.lastSessionId !== undefined) ids.push(chat.lastSessionId);
    for (const id of ids) {
      if (typeof id !== 'string' || id === '' || _aiHas(files, id)) continue;
      const text = legacyText('kestova:sessionFiles:' + id);
      if (text === null) continue;
      try {
        const list = JSON.parse(text);
        if (Array.isArray(list)) files[id] = list;
      } catch (_) { /* 解析不了的跳过 */ }
    }
    write.push('files');
  }

  ZqAiStore.config = config;
  ZqAiStore.chat = chat;
  ZqAiStore.files = files;
  ZqAiStore.conversations = await read('conversations');

  const writer = _aiStoreWriter(storageManager, sealedKey, typeof options.canWrite === 'function' ? options.canWrite : () => true);
  ZqAiStore.bind(writer.persist, writer.flush);
  if (write.length > 0) {
    const writing = writer.writeNow([...new Set(write)]);
    if (configSource === 'legacy') {
      writing.then((done) => {
        if (done && done.config) {
          if (typeof storageManager._removeLegacy === 'function') storageManager._removeLegacy('kestova:aiConfig');
        }
      });
    }
  }
}
