// 对话面板旁边的几件：会话地图的模态框、附件（选文件的检查、附件栏、问题上的附件标签、文件查看框）、
// AI 配置框与快捷短语编辑、AI 开发者窗口。都是 UIManager 的方法（文件末尾混进去）；面板的按钮与消息行
// 在这些方法存在时调用它们。外来的文字（文件名、文件内容、消息全文、请求与响应）一律当文本放进页面。
'use strict';

// ---------------------------------------------------------------------------
// 纯规则
// ---------------------------------------------------------------------------

const AI_ATTACH_MAX_FILES = 10;
const AI_ATTACH_MAX_BYTES = 2 * 1024 * 1024;
const AI_ATTACH_MIME_TYPES = Object.freeze(['text/plain', 'text/markdown', 'application/json', 'text/csv', 'text/xml', 'text/html',
  'text/css', 'application/javascript', 'application/x-python-code']);
const AI_ATTACH_EXTENSIONS = Object.freeze(['txt', 'md', 'markdown', 'json', 'js', 'py', 'java', 'c', 'cpp', 'go', 'rs', 'html', 'css',
  'xml', 'yaml', 'yml', 'toml', 'sh', 'csv', 'tsv', 'log']);
const AI_ATTACH_TEXTS = Object.freeze({
  tooMany: '最多上传 10 个文件',
  tooLarge: '文件过大，最大支持 2MB',
  badType: '不支持该文件类型，请上传文本或代码文件',
  empty: '文件为空，无法上传',
  unreadable: '文件读取失败，请检查文件是否损坏',
  added: '已添加附件',
  gone: '文件不存在或已删除',
});
const AI_DEFAULT_MODEL = 'deepseek-v4-flash';
const AI_PRESET_HALF_BLANK = '每条短语的标签和内容都要填';
const AI_DEV_WAITING_REQUEST = '等待请求...';
const AI_DEV_WAITING_RESPONSE = '等待响应...';
const AI_DEV_NO_TOOLS = '暂无工具调用记录。发送消息让 AI 操作图谱后此处会显示详情。';
const AI_DEV_STATUS_TEXT = Object.freeze({ success: ' ✅ 成功', fail: ' ❌ 失败', running: ' ⏳ 执行中' });

// 选中的文件能不能放进上传队列：拒收时是提示文字，能收时是 ""。检查按顺序，队列满了就不再看它的大小；
// 类型看系统报的 MIME 或扩展名（扩展名比小写）。文件内容的检查在读出来之后（aiReadAttachmentText）。
function aiAttachmentProblem(file, queued) {
  if (queued >= AI_ATTACH_MAX_FILES) return AI_ATTACH_TEXTS.tooMany;
  const size = Number(file.size);
  if (size > AI_ATTACH_MAX_BYTES) return AI_ATTACH_TEXTS.tooLarge;
  const name = typeof file.name === 'string' ? file.name : '';
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  const type = typeof file.type === 'string' ? file.type : '';
  if (!AI_ATTACH_MIME_TYPES.includes(type) && !AI_ATTACH_EXTENSIONS.includes(ext)) return AI_ATTACH_TEXTS.badType;
  if (!(size > 0)) return AI_ATTACH_TEXTS.empty;
  return '';
}

// 按 UTF-8 读出文件的文字：{ok: true, text} 或 {ok: false, problem}。
async function aiReadAttachmentText(file) {
  let text;
  try {
    text = typeof file.text === 'function' ? await file.text() : new TextDecoder('utf-8').decode(await file.arrayBuffer());
  } catch (_) {
    return { ok: false, problem: AI_ATTACH_TEXTS.unreadable };
  }
  if (typeof text !== 'string') return { ok: false, problem: AI_ATTACH_TEXTS.unreadable };
  if (text === '') return { ok: false, problem: AI_ATTACH_TEXTS.empty };
  return { ok: true, text };
}

// "3.0 KB"：字节数按 KB 留一位小数
function aiFileSizeText(size) {
  const n = Number(size);
  return (Number.isFinite(n) && n > 0 ? n / 1024 : 0).toFixed(1) + ' KB';
}

// AI 配置框的表单叠在读到的配置上：Key、模型、地址去掉首尾空白（模型空着用默认模型，地址照填的用）；
// 温度读不出数时 0.7；最大 Tokens 取整数，读不出或为 0 时 8192，再夹在 1 到 65536。
function aiSettingsFromForm(form, loaded) {
  const out = { ...(loaded || {}) };
  const str = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v)).trim();
  out.apiKey = str(form.apiKey);
  out.model = str(form.model) || AI_DEFAULT_MODEL;
  out.baseURL = str(form.baseURL);
  const t = parseFloat(str(form.temperature));
  out.temperature = Number.isFinite(t) ? t : 0.7;
  let m = parseInt(str(form.maxTokens), 10);
  if (!Number.isFinite(m) || m === 0) m = 8192;
  out.maxTokens = Math.min(65536, Math.max(1, m));
  out.enableStream = Boolean(form.enableStream);
  out.enableThink = Boolean(form.enableThink);
  return out;
}

// 快捷短语编辑器的各行（{id, label, content, workflowId}，id 为空是新行）→ 要存的短语表。
// 标签与内容都空的行去掉；只空了一个时整组不存：{ok: false, restore: [{index, field, value}]}，
// 已有短语的那一格还原成存着的值。新行的 id 是 "p_" + 毫秒（36 进制）+ "_" + 行号。
function aiPresetsFromRows(rows, stored, now) {
  const byId = new Map((Array.isArray(stored) ? stored : []).filter((p) => p && typeof p.id === 'string').map((p) => [p.id, p]));
  const presets = [];
  const restore = [];
  const kept = [];
  rows.forEach((row, index) => {
    const label = String(row.label ?? '').trim();
    const content = String(row.content ?? '').trim();
    if (label === '' && content === '') return;
    if (label === '' || content === '') {
      const old = row.id ? byId.get(row.id) : null;
      if (old) {
        const field = label === '' ? 'label' : 'content';
        restore.push({ index, field, value: typeof old[field] === 'string' ? old[field] : '' });
      } else {
        restore.push({ index, field: null, value: null });
      }
      return;
    }
    const id = row.id ? row.id : 'p_' + Number(now).toString(36) + '_' + index;
    presets.push({ id, label, content, workflowId: row.workflowId });
    kept.push(index);
  });
  if (restore.length > 0) return { ok: false, restore };
  return { ok: true, presets, kept };
}

// 开发者窗口"请求"页的文字：请求体按两格缩进的 JSON，凭据一律不出现——带凭据的字段去掉，
// 其余文字里出现的 Key 本身换成 "***"。
function aiDevRequestText(payload, secrets = []) {
  const hidden = new Set(['apiKey', 'apikey', 'api_key', 'authorization', 'Authorization', 'headers', 'token']);
  let text;
  try {
    text = JSON.stringify(payload, (k, v) => (hidden.has(k) ? undefined : v), 2);
  } catch (_) {
    text = String(payload);
  }
  return aiDevHideSecrets(typeof text === 'string' ? text : '', secrets);
}

function aiDevHideSecrets(text, secrets) {
  let out = text;
  for (const s of secrets) {
    if (typeof s === 'string' && s.trim().length >= 4) out = out.split(s.trim()).join('***');
  }
  return out;
}

// 一轮工具调用的记录文字
function aiDevToolLogText(round, items) {
  if (!Array.isArray(items) || items.length === 0) return AI_DEV_NO_TOOLS;
  const json = (v) => {
    if (v === undefined) return '';
    try {
      return JSON.stringify(v, null, 2);
    } catch (_) {
      return String(v);
    }
  };
  const lines = ['[第' + round + '轮] 工具调用记录', ''];
  for (const it of items) {
    lines.push('工具: ' + it.tool + (AI_DEV_STATUS_TEXT[it.status] || AI_DEV_STATUS_TEXT.running));
    lines.push('参数: ' + json(it.params));
    lines.push('返回: ' + json(it.result));
    lines.push('');
  }
  return lines.join('\n').trimEnd();
}

// ---------------------------------------------------------------------------
// 界面：UIManager 的方法
// ---------------------------------------------------------------------------

const _aixListen = (target, type, fn, options) => {
  if (target && typeof target.addEventListener === 'function') target.addEventListener(type, fn, options);
};
const _aixShown = (el) => Boolean(el && el.style && el.style.display !== 'none' && el.style.display !== '');
const _aixEscape = (settle) => (e) => {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  e.stopPropagation();
  if (typeof e.stopImmediatePropagation === 'function') e.stopImmediatePropagation();
  settle();
};

const UIAiExtras = {
  _aiAgent() {
    return this.controller && this.controller.agent ? this.controller.agent : null;
  },

  // 启动时挂上：开发者窗口的事件、附件队列的变化、几个模态框自己的按钮
  _bindAiExtras() {
    this._sessionMap = null;
    this._sessionMapSnapshot = null;
    this._sessionMapMenuNode = null;
    this._sessionMapEsc = null;
    this._aiSettingsEsc = null;
    this._aiFileViewerEsc = null;
    this._aiDev = { request: null, response: null, round: 0, items: [], tab: 'request', savedTimer: null };
    const bus = this.controller && this.controller.aiEvents;
    if (bus && typeof bus.on === 'function') {
      bus.on('ai:filesUpdated', () => this.renderAiAttachmentBar());
      bus.on('ai:devRequest', (p) => this._aiDevOnRequest(p));
      bus.on('ai:devResponse', (p) => this._aiDevOnResponse(p));
      bus.on('ai:toolStart', (p) => this._aiDevOnToolStart(p));
      bus.on('ai:toolEnd', (p) => this._aiDevOnToolEnd(p));
      bus.on('ai:toolResult', (p) => this._aiDevOnToolResult(p));
    }
    if (typeof window !== 'undefined') _aixListen(window, 'aiConfigChanged', () => this._aiSettingsSyncCredRows());
    this._bindSessionMapModal();
    this._bindAiFileViewer();
    this._bindAiSettingsModal();
    this._bindAiDevWindow();
    _aixListen(this.el('aiFileInput'), 'change', (e) => this._onAiFileChosen(e.target));
  },

  // ----- 会话地图

  _bindSessionMapModal() {
    _aixListen(this.el('sessionMapClose'), 'click', () => this.closeSessionMap());
    const menu = this.el('sessionMapContextMenu');
    if (menu && typeof menu.querySelectorAll === 'function') {
      for (const b of menu.querySelectorAll('[data-action]')) _aixListen(b, 'click', () => this._sessionMapAction(b.getAttribute('data-action')));
    }
    // 模态框里别处的按下收起菜单（画布上的按下由地图自己收）
    _aixListen(this.el('sessionMapModal'), 'mousedown', (e) => {
      const m = this.el('sessionMapContextMenu');
      if (m && e.target && typeof m.contains === 'function' && m.contains(e.target)) return;
      this._closeSessionMapMenu();
    });
  },

  // 会话地图：没有当前会话时不打开。先显示模态框（隐藏时画布没有尺寸），再建地图。
  openSessionMap() {
    const agent = this._aiAgent();
    const snapshot = agent && typeof agent.getSessionTreeSnapshot === 'function' ? agent.getSessionTreeSnapshot() : null;
    const modal = this.el('sessionMapModal');
    if (!snapshot || !modal || typeof SessionMap === 'undefined') return false;
    if (this._sessionMap) this.closeSessionMap();
    modal.style.display = 'flex';
    this._sessionMapSnapshot = snapshot;
    this._sessionMap = new SessionMap(this.el('sessionMapCanvas'), {
      onRequestContextMenu: (id, x, y) => this._openSessionMapMenu(id, x, y),
      onDismissContextMenu: () => this._closeSessionMapMenu(),
    });
    this._sessionMap.open(snapshot);
    // 捕获阶段先拿到 Esc：先收菜单，再关地图
    this._sessionMapEsc = _aixEscape(() => {
      if (this._sessionMapMenuNode !== null) this._closeSessionMapMenu();
      else this.closeSessionMap();
    });
    document.addEventListener('keydown', this._sessionMapEsc, true);
    return true;
  },

  closeSessionMap() {
    if (this._sessionMapEsc) document.removeEventListener('keydown', this._sessionMapEsc, true);
    this._sessionMapEsc = null;
    this._closeSessionMapMenu();
    if (this._sessionMap) this._sessionMap.close();
    this._sessionMap = null;
    this._sessionMapSnapshot = null;
    const modal = this.el('sessionMapModal');
    if (modal) modal.style.display = 'none';
  },

  // 菜单开在指针处（相对画布外框），收在外框里，不翻转
  _openSessionMapMenu(nodeId, clientX, clientY) {
    const menu = this.el('sessionMapContextMenu');
    const wrap = this.el('sessionMapWrap');
    if (!menu || !wrap) return;
    this._sessionMapMenuNode = nodeId;
    menu.style.display = 'block';
    const wr = wrap.getBoundingClientRect();
    const mr = menu.getBoundingClientRect();
    const left = Math.max(0, Math.min(clientX - wr.left, wr.width - mr.width));
    const top = Math.max(0, Math.min(clientY - wr.top, wr.height - mr.height));
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
  },

  _closeSessionMapMenu() {
    this._sessionMapMenuNode = null;
    const menu = this.el('sessionMapContextMenu');
    if (menu) menu.style.display = 'none';
  },

  // "切换"：当前叶子上什么也不做；否则显示那条消息下面最新的分支并关掉地图（面板在 ai:branchSwitched 上重画）。
  // "删除"：先关地图（确认框不能压在它下面），再交给面板的删除分支确认。
  _sessionMapAction(action) {
    const nodeId = this._sessionMapMenuNode;
    const snapshot = this._sessionMapSnapshot;
    this._closeSessionMapMenu();
    if (nodeId === null || !snapshot) return;
    if (action === 'switch') {
      if (nodeId === snapshot.currentLeafId) return;
      this.closeSessionMap();
      if (typeof this.aiSwitchToBranch === 'function') this._optional('aiSwitchToBranch', nodeId);
      else {
        const agent = this._aiAgent();
        if (agent && typeof agent.switchToBranchAt === 'function') agent.switchToBranchAt(nodeId);
      }
    } else if (action === 'delete') {
      this.closeSessionMap();
      this._optional('aiDeleteBranch', nodeId);
    }
  },

  // ----- 附件

  // 系统的选文件框（一次一个文件）；选完把选择框清掉，同一个文件可以再选
  pickAiAttachments() {
    const input = this.el('aiFileInput');
    if (!input || typeof input.click !== 'function') return false;
    input.value = '';
    input.click();
    return true;
  },

  async _onAiFileChosen(input) {
    const file = input && input.files && input.files[0] ? input.files[0] : null;
    try {
      if (file) await this.addAiAttachmentFile(file);
    } finally {
      if (input) input.value = '';
    }
  },

  // 一个选中的文件：按顺序检查，拒收时提示 3 秒、什么也不加；收下时提示 1.5 秒。答 true 表示加上了。
  async addAiAttachmentFile(file) {
    const agent = this._aiAgent();
    if (!agent || !file) return false;
    const queued = typeof agent.getQueueSnapshot === 'function' ? agent.getQueueSnapshot().length : 0;
    const problem = aiAttachmentProblem(file, queued);
    if (problem) {
      this._showToast(problem, 3000);
      return false;
    }
    const read = await aiReadAttachmentText(file);
    if (!read.ok) {
      this._showToast(read.problem, 3000);
      return false;
    }
    const id = agent.addFile({ name: file.name, size: Number(file.size), type: typeof file.type === 'string' ? file.type : '', content: read.text });
    if (id === null) {
      // 检查与读取之间队列满了（另一次选择先到）
      this._showToast(agent.getQueueSnapshot().length >= AI_ATTACH_MAX_FILES ? AI_ATTACH_TEXTS.tooMany : AI_ATTACH_TEXTS.unreadable, 3000);
      return false;
    }
    this._showToast(AI_ATTACH_TEXTS.added, 1500);
    return true;
  },

  // 输入框上方的附件栏：队列空时隐藏；每个文件一个 "📄 名字" 标签带 "✕"
  renderAiAttachmentBar() {
    const bar = this.el('aiAttachmentBar');
    if (!bar) return;
    const agent = this._aiAgent();
    const queue = agent && typeof agent.getQueueSnapshot === 'function' ? agent.getQueueSnapshot() : [];
    bar.textContent = '';
    bar.style.display = queue.length === 0 ? 'none' : '';
    for (const f of queue) {
      const chip = this._makeEl('span', { className: 'ai-attach-chip', 'data-tooltip': f.name }, bar);
      this._makeEl('span', { className: 'ai-attach-name', text: '📄 ' + f.name }, chip);
      const x = this._makeEl('button', { className: 'ai-attach-remove', type: 'button', 'data-tooltip': '移除', text: '✕' }, chip);
      _aixListen(x, 'click', (e) => {
        e.stopPropagation();
        const a = this._aiAgent();
        if (a) a.removeFromQueue(f.id);
      });
    }
  },

  // 问题行顶上的附件标签（没有附件时为 null）；点一下打开文件查看框
  buildAiAttachmentChips(attachments) {
    const list = Array.isArray(attachments) ? attachments.filter((a) => a && typeof a.id === 'string') : [];
    if (list.length === 0 || typeof document === 'undefined') return null;
    const box = this._makeEl('div', { className: 'ai-msg-attachments' });
    for (const a of list) {
      const name = typeof a.name === 'string' && a.name !== '' ? a.name : '未命名';
      const chip = this._makeEl('button', { className: 'ai-attach-chip ai-attach-file', type: 'button', 'data-tooltip': name, text: '📄 ' + name }, box);
      _aixListen(chip, 'click', () => this.openAiFileViewer(a.id));
    }
    return box;
  },

  _bindAiFileViewer() {
    _aixListen(this.el('fileViewerClose'), 'click', () => this.closeAiFileViewer());
    this._bindOverlayClose(this.el('fileViewerModal'), () => this.closeAiFileViewer());
  },

  openAiFileViewer(fileId) {
    const agent = this._aiAgent();
    const file = agent && typeof agent.getFileContent === 'function' ? agent.getFileContent(fileId) : null;
    const modal = this.el('fileViewerModal');
    if (!file) {
      this._showToast(AI_ATTACH_TEXTS.gone, 2000);
      return false;
    }
    if (!modal) return false;
    this.el('fileViewerTitle').textContent = file.name;
    this.el('fileViewerSize').textContent = '大小：' + aiFileSizeText(file.size);
    this.el('fileViewerType').textContent = '类型：' + (file.type || '未知');
    this.el('fileViewerText').textContent = file.content;
    modal.style.display = 'flex';
    if (!this._aiFileViewerEsc) {
      this._aiFileViewerEsc = _aixEscape(() => this.closeAiFileViewer());
      document.addEventListener('keydown', this._aiFileViewerEsc, true);
    }
    return true;
  },

  closeAiFileViewer() {
    if (this._aiFileViewerEsc) document.removeEventListener('keydown', this._aiFileViewerEsc, true);
    this._aiFileViewerEsc = null;
    const modal = this.el('fileViewerModal');
    if (modal) modal.style.display = 'none';
  },

  // ----- AI 配置框

  _bindAiSettingsModal() {
    _aixListen(this.el('aiSettingsClose'), 'click', () => this.closeAiSettings());
    this._bindOverlayClose(this.el('aiSettingsModal'), () => this.closeAiSettings());
    _aixListen(this.el('aiSettingsSave'), 'click', () => this._saveAiSettings());
    _aixListen(this.el('aiSettingsReset'), 'click', () => this._fillAiSettingsForm(loadConfig(), { defaults: true }));
    _aixListen(this.el('aiTemperature'), 'input', () => this._showAiTemperature());
    // 思考开关点一下就存
    _aixListen(this.el('aiThinkToggle'), 'click', () => {
      const t = this.el('aiThinkToggle');
      const on = !t.classList.contains('active');
      this._setAiThinkToggle(on);
      this._storeAiConfig({ ...loadConfig(), enableThink: on });
    });
    const list = this.el('aiPresetList');
    _aixListen(list, 'change', () => this._storeAiPresetRows());
    _aixListen(list, 'click', (e) => {
      const del = e.target && typeof e.target.closest === 'function' ? e.target.closest('.ai-preset-del') : null;
      if (!del) return;
      const row = del.closest('.ai-preset-row');
      if (row) row.remove();
      this._storeAiPresetRows();
    });
    _aixListen(this.el('aiPresetAdd'), 'click', () => {
      const row = this._buildAiPresetRow({ id: '', label: '', content: '', workflowId: '' });
      this.el('aiPresetList').appendChild(row);
      const label = row.querySelector('.ai-preset-label');
      if (label) label.focus();
    });
    _aixListen(this.el('aiPresetsReset'), 'click', () => {
      this._storeAiConfig({ ...loadConfig(), promptPresets: DEFAULT_PROMPT_PRESETS.map((p) => ({ ...p })) });
      this._renderAiPresetRows();
    });
  },

  openAiSettings() {
    const modal = this.el('aiSettingsModal');
    if (!modal) return false;
    const agent = this._aiAgent();
    this._fillAiSettingsForm(agent && agent.config ? agent.config : loadConfig());
    this._renderAiPresetRows();
    this._aiSettingsSyncCredRows();
    modal.style.display = 'flex';
    if (!this._aiSettingsEsc) {
      this._aiSettingsEsc = _aixEscape(() => this.closeAiSettings());
      document.addEventListener('keydown', this._aiSettingsEsc, true);
    }
    return true;
  },

  closeAiSettings() {
    if (this._aiSettingsEsc) document.removeEventListener('keydown', this._aiSettingsEsc, true);
    this._aiSettingsEsc = null;
    const modal = this.el('aiSettingsModal');
    if (modal) modal.style.display = 'none';
  },

  // defaults: "恢复默认"，只改表单，按"保存"才存
  _fillAiSettingsForm(config, { defaults = false } = {}) {
    const c = defaults ? { ...DEFAULT_CONFIG } : config || {};
    const set = (id, v) => {
      const el = this.el(id);
      if (el) el.value = v == null ? '' : String(v);
    };
    set('aiApiKey', c.apiKey);
    set('aiModel', c.model);
    set('aiBaseURL', c.baseURL);
    set('aiTemperature', c.temperature);
    set('aiMaxTokens', c.maxTokens);
    const stream = this.el('aiEnableStream');
    if (stream) stream.checked = Boolean(c.enableStream);
    this._setAiThinkToggle(Boolean(c.enableThink));
    this._showAiTemperature();
  },

  _showAiTemperature() {
    const out = this.el('aiTemperatureValue');
    const t = this.el('aiTemperature');
    if (out && t) out.textContent = String(t.value);
  },

  _setAiThinkToggle(on) {
    const t = this.el('aiThinkToggle');
    if (!t) return;
    t.classList.toggle('active', on);
    t.setAttribute('aria-checked', on ? 'true' : 'false');
  },

  // 平台通道不用自己的 Key：存着 Key 时三行凭据收起，换上一句说明（要改就在模式胶囊换回自带配置）。
  // 还没有 Key 时三行一直在：否则第一次填 Key 的地方就没了（自带配置要先有 Key 才能选）；
  // 这时不出那句"无需填写"，免得和要填的三行自相矛盾。
  _aiSettingsSyncCredRows() {
    const rows = this.el('aiCredRows');
    const hint = this.el('aiCredHint');
    if (!rows || !hint) return;
    const config = loadConfig();
    const platform = resolveChatMode(config) === 'platform';
    const hasKey = typeof config.apiKey === 'string' && config.apiKey.trim() !== '';
    const collapsed = platform && hasKey;
    rows.style.display = collapsed ? 'none' : '';
    hint.style.display = collapsed ? '' : 'none';
  },

  _aiSettingsForm() {
    const v = (id) => (this.el(id) ? this.el(id).value : '');
    const stream = this.el('aiEnableStream');
    const think = this.el('aiThinkToggle');
    return {
      apiKey: v('aiApiKey'),
      model: v('aiModel'),
      baseURL: v('aiBaseURL'),
      temperature: v('aiTemperature'),
      maxTokens: v('aiMaxTokens'),
      enableStream: Boolean(stream && stream.checked),
      enableThink: Boolean(think && think.classList.contains('active')),
    };
  },

  // 存一份配置（空的 Key 不顶掉存着的），助手换上新读的一份
  _storeAiConfig(config) {
    saveConfig(config);
    const agent = this._aiAgent();
    if (agent) agent.config = loadConfig();
  },

  _saveAiSettings() {
    this._storeAiConfig(aiSettingsFromForm(this._aiSettingsForm(), loadConfig()));
    this.closeAiSettings();
  },

  // ----- 快捷短语编辑（改了就存，不等"保存"）

  _buildAiPresetRow(p) {
    const row = this._makeEl('div', { className: 'ai-preset-row', 'data-id': p.id || '' });
    const label = this._makeEl('input', { className: 'ai-preset-label', type: 'text', placeholder: '标签', spellcheck: 'false', autocomplete: 'off' }, row);
    label.value = p.label || '';
    const content = this._makeEl('input', { className: 'ai-preset-content', type: 'text', placeholder: '内容（点击后填入输入框）', spellcheck: 'false', autocomplete: 'off' }, row);
    content.value = p.content || '';
    const flow = this._makeEl('select', { className: 'ai-preset-flow' }, row);
    for (const o of WORKFLOW_OPTIONS) this._makeEl('option', { value: o.value, text: o.label }, flow);
    flow.value = WORKFLOW_OPTIONS.some((o) => o.value === p.workflowId) ? p.workflowId : WORKFLOW_OPTIONS[0].value;
    this._makeEl('button', { className: 'ai-preset-del', type: 'button', 'data-tooltip': '删除这一条', text: '✕' }, row);
    return row;
  },

  _renderAiPresetRows() {
    const list = this.el('aiPresetList');
    if (!list) return;
    list.textContent = '';
    for (const p of loadConfig().promptPresets) list.appendChild(this._buildAiPresetRow(p));
  },

  _storeAiPresetRows() {
    const list = this.el('aiPresetList');
    if (!list) return false;
    const read = Array.from(list.querySelectorAll('.ai-preset-row'));
    const values = read.map((r) => ({
      id: r.getAttribute('data-id') || '',
      label: r.querySelector('.ai-preset-label').value,
      content: r.querySelector('.ai-preset-content').value,
      workflowId: r.querySelector('.ai-preset-flow').value,
    }));
    const config = loadConfig();
    const res = aiPresetsFromRows(values, config.promptPresets, Date.now());
    if (!res.ok) {
      for (const r of res.restore) {
        if (r.field === null) continue;
        read[r.index].querySelector(r.field === 'label' ? '.ai-preset-label' : '.ai-preset-content').value = r.value;
      }
      this.notify(AI_PRESET_HALF_BLANK);
      return false;
    }
    // 空行去掉，新行记下分到的 id，下次改动还是同一条
    const kept = new Set(res.kept);
    read.forEach((r, i) => {
      if (!kept.has(i)) r.remove();
    });
    res.kept.forEach((i, k) => read[i].setAttribute('data-id', res.presets[k].id));
    this._storeAiConfig({ ...config, promptPresets: res.presets });
    this._optional('refreshAiPresetChips');
    return true;
  },

  // ----- AI 开发者窗口

  _bindAiDevWindow() {
    const win = this.el('aiDevWindow');
    if (!win) return;
    _aixListen(this.el('aiDevClose'), 'click', () => this.closeAiDevWindow());
    _aixListen(this.el('aiDevClear'), 'click', () => this._aiDevClear());
    for (const tab of win.querySelectorAll('.dev-tab')) _aixListen(tab, 'click', () => this._aiDevShowTab(tab.getAttribute('data-tab')));
    _aixListen(this.el('aiDevSaveSystem'), 'click', () => this._aiDevSaveSystemPrompt());
  },

  // 按钮开关它
  openAiDevWindow() {
    const win = this.el('aiDevWindow');
    if (!win) return false;
    if (_aixShown(win)) {
      this.closeAiDevWindow();
      return false;
    }
    win.style.display = 'flex';
    this._aiDevLoadSystemPrompt();
    this._aiDevShowTab(this._aiDev.tab);
    return true;
  },

  closeAiDevWindow() {
    const win = this.el('aiDevWindow');
    if (win) win.style.display = 'none';
  },

  _aiDevShowTab(name) {
    const win = this.el('aiDevWindow');
    if (!win) return;
    this._aiDev.tab = name;
    for (const tab of win.querySelectorAll('.dev-tab')) tab.classList.toggle('active', tab.getAttribute('data-tab') === name);
    for (const pane of win.querySelectorAll('.dev-pane')) pane.style.display = pane.getAttribute('data-pane') === name ? '' : 'none';
    if (name === 'system') this._aiDevLoadSystemPrompt();
  },

  _aiDevLoadSystemPrompt() {
    const box = this.el('aiDevSystemPrompt');
    const agent = this._aiAgent();
    if (box) box.value = agent && agent.config && typeof agent.config.systemPromptBase === 'string' ? agent.config.systemPromptBase : '';
  },

  // 系统提示词只在这次运行里替换：经 saveConfig（它不存系统层）之后放进助手新读的一份配置
  _aiDevSaveSystemPrompt() {
    const status = this.el('aiDevSystemStatus');
    let ok = false;
    try {
      const text = this.el('aiDevSystemPrompt').value;
      saveConfig({ ...loadConfig(), systemPromptBase: text });
      const agent = this._aiAgent();
      if (agent) {
        agent.config = loadConfig();
        agent.config.systemPromptBase = text;
        ok = true;
      }
    } catch (err) {
      Logger.warn('[开发者窗口] 保存系统提示词失败:', err);
    }
    if (!status) return ok;
    status.textContent = ok ? '已保存 ✓' : '保存失败';
    if (this._aiDev.savedTimer !== null) clearTimeout(this._aiDev.savedTimer);
    this._aiDev.savedTimer = setTimeout(() => {
      this._aiDev.savedTimer = null;
      status.textContent = '';
    }, 2000);
    return ok;
  },

  _aiDevSecrets() {
    const agent = this._aiAgent();
    const out = [];
    if (agent && agent.config && typeof agent.config.apiKey === 'string') out.push(agent.config.apiKey);
    const client = typeof BackendClient !== 'undefined' ? BackendClient : null;
    if (client && typeof client.getToken === 'function') out.push(client.getToken());
    return out;
  },

  _aiDevOnRequest(payload) {
    this._aiDev.request = payload;
    const pre = this.el('aiDevRequest');
    if (pre) pre.textContent = aiDevRequestText(payload, this._aiDevSecrets());
  },

  _aiDevOnResponse(payload) {
    const raw = payload && payload.raw !== undefined ? payload.raw : payload;
    this._aiDev.response = raw;
    const pre = this.el('aiDevResponse');
    if (pre) pre.textContent = typeof raw === 'string' ? aiDevHideSecrets(raw, this._aiDevSecrets()) : aiDevRequestText(raw, this._aiDevSecrets());
    if (_aixShown(this.el('aiDevWindow'))) this._aiDevShowTab('response');
    else this._aiDev.tab = 'response';
  },

  _aiDevOnToolStart(p) {
    const round = p && Number.isFinite(p.iteration) ? p.iteration : this._aiDev.round;
    if (round !== this._aiDev.round) {
      this._aiDev.round = round;
      this._aiDev.items = [];
    }
    this._aiDev.items.push({ tool: p && p.tool, params: p && p.params, result: undefined, status: 'running' });
  },

  _aiDevOnToolEnd(p) {
    const it = this._aiDev.items.find((x) => x.status === 'running' && x.tool === (p && p.tool));
    if (!it) return;
    it.status = p.status === 'fail' ? 'fail' : 'success';
    it.result = p.result;
  },

  _aiDevOnToolResult(p) {
    if (p && Number.isFinite(p.iteration)) this._aiDev.round = p.iteration;
    const pre = this.el('aiDevTools');
    if (pre) pre.textContent = aiDevToolLogText(this._aiDev.round, this._aiDev.items);
  },

  _aiDevClear() {
    this._aiDev.request = null;
    this._aiDev.response = null;
    this._aiDev.items = [];
    this._aiDev.round = 0;
    const set = (id, text) => {
      const el = this.el(id);
      if (el) el.textContent = text;
    };
    set('aiDevRequest', AI_DEV_WAITING_REQUEST);
    set('aiDevResponse', AI_DEV_WAITING_RESPONSE);
    set('aiDevTools', AI_DEV_NO_TOOLS);
  },
};

Object.assign(UIManager.prototype, UIAiExtras);
