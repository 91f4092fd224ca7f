// AI 对话面板：右侧助手栏里的对话区、输入区与状态栏，装在 UIManager 的原型上（UIAiPanel）。
// 面板只经助手的方法与 aiEvents 和它打交道：对话区始终是助手当前显示的那条路径，树一变就整个重画，
// 回答进行中的事件只往最后一行里添。回答、思考、进度句、来源的标题与地址都当文字放进页面，从不当 HTML。
//
// 与会话地图、附件、AI 配置和开发者窗口（kestova-session-map.js 与 kestova-ai-extras.js）的约定——那边的方法在的时候才调用：
//   openSessionMap()、openAiSettings()、openAiDevWindow()、pickAiAttachments()：表头与状态栏按钮；
//   renderAiAttachmentBar()：setAgent 时、ai:filesUpdated 与发出问题之后；
//   buildAiAttachmentChips(attachments) → 元素或 null：放在问题行的最上面；
//   _onAiDevEvent(name, payload)：每个 aiEvents 事件都转一份（开发者窗口的请求、响应与工具记录）；
//   syncAiSettingsCredRows()：aiConfigChanged 时（设置框里凭据行的显隐）。
// 这边提供给它们：refreshAiPresetChips()（存过快捷短语后）、aiSwitchToBranch(nodeId) 与 aiDeleteBranch(nodeId)
// （会话地图右键菜单的"切换"与"删除"；后者打开删除分支的确认）。
'use strict';

const AI_PANEL_GREETING = '你好！我是 AI 助手，可以帮你梳理笔记结构。';
const AI_PANEL_FOLLOW_PX = 24;
const AI_PANEL_INPUT_MIN_H = 60;
const AI_PANEL_INPUT_MAX_H = 140;
const AI_PANEL_EDIT_MIN_W = 240;
const AI_PANEL_EDIT_MAX_H = 200;
const AI_PANEL_FRAME_FALLBACK_MS = 100;
// 上一次写入后这么久之内又来了字，算作正在连续输出
const AI_PANEL_BUSY_MS = 50;
const AI_PANEL_SEGMENT_CHARS = 400;
const AI_PANEL_STATUS_TEXT = Object.freeze({ idle: '就绪', thinking: '思考中…', error: '出错了' });
// 快捷短语比前缀时去掉的结尾标点与空白
const AI_PANEL_PHRASE_TAIL = /[。．.，,！!？?；;：:、\s]+$/u;
const AI_PANEL_NBSP = '\u00a0';
const AI_PANEL_SEND_ICON = '<svg viewBox="0 0 24 24"><path d="M4 12l16-8-6 16-2.5-6.5z"/><path d="M11.5 13.5L20 4"/></svg>';
const AI_PANEL_STOP_ICON = '<svg viewBox="0 0 24 24"><rect x="7" y="7" width="10" height="10" rx="1.5"/></svg>';
const AI_PANEL_DELETE_REPLY_TEXT = '确定删除这条 AI 回复及其之后的所有分支？若它对应的用户消息已无其它回复，该用户消息也会一并删除。';
const AI_PANEL_DELETE_TEXT = '确定删除这条消息及其之后的所有分支？';

// ---------------------------------------------------------------------------
// 纯规则
// ---------------------------------------------------------------------------

// 令牌数缩写：1000 以下原样，百万以下 "1.2K"，再大 "3.4M"。
function aiPanelShortCount(n) {
  const v = Number(n) > 0 ? Number(n) : 0;
  if (v < 1000) return String(v);
  if (v < 1000000) return (v / 1000).toFixed(1) + 'K';
  return (v / 1000000).toFixed(1) + 'M';
}

// 用量显示的文字与提示。usage 是助手的 getTokenUsage()，route 是 "native" 或 "platform"，
// balance 是取到的积分余额（没取到为 null）。
function aiPanelUsageText(usage, route, balance) {
  const part = (t) => {
    const input = t && Number(t.prompt) > 0 ? Number(t.prompt) : 0;
    const output = t && Number(t.completion) > 0 ? Number(t.completion) : 0;
    return { input, output, sum: input + output };
  };
  const s = part(usage && usage.session);
  const t = part(usage && usage.total);
  const line = (head, p) => head + '输入 ' + p.input + ' / 输出 ' + p.output + ' / 合计 ' + p.sum + ' Token';
  const lines = [line('本会话累计：', s), line('全局累计：', t)];
  if (route === 'platform') {
    const text = typeof balance === 'number' && Number.isFinite(balance) ? '余额 ' + balance.toFixed(2) + ' 积分' : '余额 —';
    return { text, tooltip: [...lines, '当前模式：平台积分'].join('\n') };
  }
  if (s.sum === 0) return { text: '0 Token', tooltip: t.sum === 0 ? '' : lines.join('\n') };
  const text = '↑' + aiPanelShortCount(s.input) + AI_PANEL_NBSP + '↓' + aiPanelShortCount(s.output) + AI_PANEL_NBSP + AI_PANEL_NBSP +
    aiPanelShortCount(s.sum);
  return { text, tooltip: lines.join('\n') };
}

// 快捷短语去掉首尾空白与结尾的标点
function aiPanelPhraseStem(content) {
  return String(content ?? '').trim().replace(AI_PANEL_PHRASE_TAIL, '');
}

// 打的字以哪条带流程的短语开头：按顺序第一条；只认开头，中间出现的不算。
function aiPanelMatchWorkflow(text, presets) {
  const typed = String(text ?? '').trim();
  if (typed === '') return null;
  for (const p of Array.isArray(presets) ? presets : []) {
    if (!p || typeof p.workflowId !== 'string' || p.workflowId === '') continue;
    const stem = aiPanelPhraseStem(p.content);
    if (stem !== '' && typed.startsWith(stem)) return p.workflowId;
  }
  return null;
}

// 点短语时输入框的新内容：有字时另起一行
function aiPanelAppendPhrase(current, content) {
  const now = String(current ?? '');
  return now === '' ? String(content) : now + '\n' + String(content);
}

// 来源卡右边的主机名：去掉开头的 "www."；解析不了就是整个地址。
function aiPanelHostName(url) {
  const s = String(url ?? '');
  try {
    const host = new URL(s).hostname;
    return host ? host.replace(/^www\./i, '') : s;
  } catch (_) {
    return s;
  }
}

// 历史会话里的时间："YYYY-MM-DD HH:mm"
function aiPanelSessionTime(ts) {
  return Number.isFinite(ts) ? formatDateTime(ts) : '';
}

// ---------------------------------------------------------------------------
// 面板
// ---------------------------------------------------------------------------

const UIAiPanel = {
  _aiEnsureState() {
    if (this._aiReady) return;
    this._aiReady = true;
    this.aiAgent = this.aiAgent || null;
    // 点短语定下、发送时带上的流程，与亮着的那枚短语
    this._aiPendingWorkflow = null;
    this._aiPendingChip = null;
    this._aiFollow = true;
    this._aiLastProgTop = -1;
    // 平台积分的余额（还没取到为 null）
    this._aiBalance = null;
    this._aiEdit = null;
    this._aiDeleteTarget = null;
    this._aiDeleteKeys = null;
    this._aiHistoryKeys = null;
    this._aiModeMenu = null;
    this._aiStatus = 'idle';
    this._aiSendRole = null;
    // 流式文字按帧写：元素 → 等着写进去的文字
    this._aiDirty = new Set();
    this._aiFrame = null;
    this._aiScrollWanted = false;
    this._aiFlushedAt = null;  // when streamed text was last written
    this._aiRestNextFrame = false;  // the frame after a write only rests
  },

  _bindAiPanel() {
    this._aiEnsureState();
    const input = this.el('aiUserInput');
    const chat = this.el('aiChatHistory');
    _listen(this.el('aiSendBtn'), 'click', () => this._aiOnSendClick());
    _listen(input, 'keydown', (e) => this._aiOnInputKey(e));
    _listen(input, 'input', () => this._aiOnInput());
    _listen(chat, 'scroll', () => this._aiOnChatScroll());
    _listen(chat, 'click', (e) => this._aiOnChatClick(e));
    _listen(this.el('aiPresetChips'), 'click', (e) => this._aiOnChipClick(e));
    _listen(this.el('aiNewSessionBtn'), 'click', () => this._aiNewSession());
    _listen(this.el('aiHistoryBtn'), 'click', () => this.openAiHistoryModal());
    _listen(this.el('sessionMapBtn'), 'click', () => this._optional('openSessionMap'));
    _listen(this.el('aiSettingsBtn'), 'click', () => this._optional('openAiSettings'));
    _listen(this.el('aiDevBtn'), 'click', () => this._optional('openAiDevWindow'));
    _listen(this.el('aiAttachBtn'), 'click', () => this._optional('pickAiAttachments'));
    _listen(this.el('selectAIGeneratedBtn'), 'click', () => this._aiSelectGenerated());
    _listen(this.el('aiModeChip'), 'click', () => this._aiToggleModeMenu());
    _listen(this.el('deleteBranchConfirmCancel'), 'click', () => this.closeDeleteBranchConfirm());
    _listen(this.el('deleteBranchConfirmOk'), 'click', () => this._aiConfirmDelete());
    _listen(this.el('aiHistoryClose'), 'click', () => this.closeAiHistoryModal());
    _listen(this.el('aiHistoryList'), 'click', (e) => this._aiOnHistoryClick(e));
    this._bindOverlayClose(this.el('aiHistoryModal'), () => this.closeAiHistoryModal());
    if (_hasDom()) {
      // 模式菜单：在菜单与胶囊之外按下就收起（胶囊自己的点击负责开关）
      _listen(document, 'mousedown', (e) => {
        const menu = this._aiModeMenu;
        if (!menu) return;
        const t = e.target;
        const chip = this.el('aiModeChip');
        if ((menu.contains && menu.contains(t)) || (chip && chip.contains && chip.contains(t))) return;
        this._aiCloseModeMenu();
      }, true);
    }
    if (typeof window !== 'undefined' && window) _listen(window, 'aiConfigChanged', () => this._aiOnConfigChanged());
    this.refreshAiPresetChips();
    this._aiUpdateSendButton();
    this._aiRenderModeChip();
    this._aiRenderUsage();
  },

  // 控制器建好助手后调用一次
  setAgent(agent) {
    this._aiEnsureState();
    this.aiAgent = agent || null;
    this._aiRenderHistory();
    this.refreshAiPresetChips();
    this._aiUpdateSendButton();
    this._aiRenderUsage();
    this._aiRenderModeChip();
    this._optional('renderAiAttachmentBar');
    this._aiRefreshBalance(true);
  },

  _aiBusy() {
    return Boolean(this.aiAgent && this.aiAgent.isProcessing);
  },

  _aiConfig() {
    if (this.aiAgent && this.aiAgent.config) return this.aiAgent.config;
    return typeof loadConfig === 'function' ? loadConfig() : {};
  },

  _aiRoute() {
    return typeof resolveChatMode === 'function' ? resolveChatMode(this._aiConfig()) : 'native';
  },

  // ----- 助手的事件

  _onAiEvent(name, payload) {
    this._aiEnsureState();
    const p = payload && typeof payload === 'object' ? payload : {};
    // 结构上的变化之前，先把这一帧还没写的流式文字写进去
    if (name !== 'ai:stream' && name !== 'ai:reasoning') this._aiFlush();
    switch (name) {
      case 'ai:userMessage': this._aiOnUserMessage(p); break;
      case 'ai:reasoning': this._aiOnReasoning(p); break;
      case 'ai:stream': this._aiOnStream(p); break;
      case 'ai:progress': this._aiOnProgress(p); break;
      case 'ai:toolStart': this._aiOnToolStart(p); break;
      case 'ai:toolResult': this._aiOnToolResult(p); break;
      case 'ai:complete': this._aiCompleteRow(p.fullContent); this._aiRefreshBalance(false); break;
      case 'ai:aborted': this._aiCompleteRow(p.fullContent); this._aiRefreshBalance(false); break;
      case 'ai:error': this._aiOnError(p); break;
      case 'ai:status': this._aiSetStatus(p.status); break;
      case 'ai:clear':
        this._aiRenderHistory();
        this._aiRenderUsage();
        break;
      case 'ai:filesUpdated': this._optional('renderAiAttachmentBar', p.queue); break;
      case 'ai:historyUpdated':
        this._aiRenderHistory();
        this._aiRenderUsage();
        break;
      case 'ai:branchSwitched':
        this._aiRenderHistory();
        this._aiScrollRowToTop(p.targetFirstNodeId);
        break;
      default: break;
    }
    this._optional('_onAiDevEvent', name, p);
  },

  _aiOnUserMessage(p) {
    const chat = this.el('aiChatHistory');
    if (!chat) return;
    const row = this._aiQuestionRow({ id: p.nodeId, content: p.content, attachments: p.attachments });
    chat.appendChild(row);
    this._aiRenderFeet();
    this._aiScrollBottom();
    this._optional('renderAiAttachmentBar');
  },

  _aiOnReasoning(p) {
    const row = this._aiStreamingRow(true);
    if (!row) return;
    const block = this._aiBlock(row, this._aiIteration(p));
    const box = this._aiReasoningBox(block, true);
    this._aiQueueText(box._aiBody, String(p.accumulated ?? ''));
    this._aiQueueScroll();
  },

  _aiOnStream(p) {
    const row = this._aiStreamingRow(true);
    if (!row) return;
    const block = this._aiBlock(row, this._aiIteration(p));
    const text = String(p.accumulated ?? '');
    if (text !== '' || block.bubble) this._aiQueueText(this._aiBubble(block), text);
    if (block.reasoning) this._aiSetReasoningOpen(block.reasoning, false);
    this._aiQueueScroll();
  },

  _aiOnProgress(p) {
    const row = this._aiStreamingRow(true);
    if (!row) return;
    const block = this._aiBlock(row, this._aiIteration(p));
    if (block.bubble) {
      this._aiDirty.delete(block.bubble);
      block.bubble.remove();
      block.bubble = null;
    }
    this._aiSetProgress(block, String(p.content ?? ''));
    if (block.reasoning) this._aiSetReasoningOpen(block.reasoning, false);
    this._aiQueueScroll();
  },

  _aiOnToolStart(p) {
    const row = this._aiStreamingRow(true);
    if (!row) return;
    const block = this._aiBlock(row, this._aiIteration(p));
    this._aiSetHead(block, '第 ' + block.n + ' 轮 · 进行中…');
    this._aiSetCollapsed(block, false);
    this._aiQueueScroll();
  },

  _aiOnToolResult(p) {
    const row = this._aiStreamingRow(true);
    if (!row) return;
    const block = this._aiBlock(row, this._aiIteration(p));
    const count = Array.isArray(p.results) ? p.results.length : 0;
    this._aiSetHead(block, '第 ' + block.n + ' 轮 · ' + count + ' 次工具调用');
    if (Array.isArray(p.sources) && p.sources.length > 0) this._aiSetSources(block, p.sources);
    this._aiSetCollapsed(block, true);
    this._aiQueueScroll();
  },

  _aiOnError(p) {
    const row = this._aiStreamingRow(false);
    if (row) {
      const blocks = row._aiBlocks || [];
      const last = blocks[blocks.length - 1];
      if (last && last.reasoning) {
        this._aiDirty.delete(last.reasoning._aiBody);
        last.reasoning.remove();
        last.reasoning = null;
      }
      row.classList.remove('streaming');
      // 失败的回答也存进了树：这一行认下它，脚注的重试、删除照常可用
      const m = p.persisted ? this._aiLastMessage() : null;
      if (m && m.role === 'assistant') row.setAttribute('data-node-id', m.id);
    }
    const chat = this.el('aiChatHistory');
    if (chat) chat.appendChild(this._aiNoticeRow('error', String(p.message ?? '')));
    this._aiSetStatusText('error');
    this._aiRenderUsage();
    this._aiRenderFeet();
    this._aiScrollBottom();
    this._aiRefreshBalance(false);
  },

  _aiSetStatus(status) {
    this._aiStatus = AI_PANEL_STATUS_TEXT[status] ? status : 'idle';
    this._aiSetStatusText(this._aiStatus);
    this._aiUpdateSendButton();
    this._aiRenderFeet();
  },

  _aiSetStatusText(status) {
    const el = this.el('aiStatusText');
    if (el) el.textContent = AI_PANEL_STATUS_TEXT[status] || AI_PANEL_STATUS_TEXT.idle;
  },

  _aiIteration(p) {
    return Number.isInteger(p.iteration) && p.iteration > 0 ? p.iteration : 1;
  },

  _aiLastMessage() {
    const list = this.aiAgent ? this.aiAgent.getHistory() : [];
    return list.length > 0 ? list[list.length - 1] : null;
  },

  // 回答的最后一块收尾：思考框收起；事件里的正文在最后一块还没有正文时补上（最后一块是工具轮时另起一块）。
  _aiCompleteRow(fullContent) {
    const row = this._aiStreamingRow(true);
    if (!row) return;
    const blocks = row._aiBlocks;
    const last = blocks[blocks.length - 1] || null;
    if (last && last.reasoning) this._aiSettleReasoning(last.reasoning);
    const text = String(fullContent ?? '');
    const hasText = last && last.bubble && last.bubble.textContent !== '';
    if (text !== '' && !hasText) {
      const target = last && !last.head ? last : this._aiBlock(row, last ? last.n + 1 : 1);
      const bubble = this._aiBubble(target);
      this._aiDirty.delete(bubble);
      bubble.textContent = text;
    }
    const m = this._aiLastMessage();
    if (m && m.role === 'assistant') row.setAttribute('data-node-id', m.id);
    this._aiRenderUsage();
    row.classList.remove('streaming');
    this._aiSetStatus('idle');
    this._aiQueueScroll();
  },

  // ----- 行与块

  _aiEl(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined && text !== null) el.textContent = String(text);
    return el;
  },

  _aiNoticeRow(kind, text) {
    const row = this._aiEl('div', 'ai-msg-row ' + kind);
    row.appendChild(this._aiEl('div', 'ai-msg ' + kind, text));
    return row;
  },

  _aiQuestionRow(msg) {
    const row = this._aiEl('div', 'ai-msg-row user');
    if (typeof msg.id === 'string') row.setAttribute('data-node-id', msg.id);
    const attachments = Array.isArray(msg.attachments) ? msg.attachments : [];
    if (attachments.length > 0) {
      const chips = this._optional('buildAiAttachmentChips', attachments);
      if (chips) row.appendChild(chips);
    }
    row.appendChild(this._aiEl('div', 'ai-msg user', typeof msg.content === 'string' ? msg.content : ''));
    return row;
  },

  // 存下的回答：每一轮一块（工具轮收起，进度句在外面），没有轮次的就一块正文。
  _aiReplyRow(msg) {
    const row = this._aiEl('div', 'ai-msg-row assistant');
    row._aiBlocks = [];
    if (typeof msg.id === 'string') row.setAttribute('data-node-id', msg.id);
    const rounds = Array.isArray(msg.rounds) ? msg.rounds.filter((r) => r && typeof r === 'object') : [];
    const content = typeof msg.content === 'string' ? msg.content : '';
    let lastText = '';
    rounds.forEach((r, i) => {
      const n = Number.isInteger(r.iteration) && r.iteration > 0 ? r.iteration : i + 1;
      const block = this._aiBlock(row, n);
      const text = typeof r.content === 'string' ? r.content : '';
      if (Array.isArray(r.tools) && r.tools.length > 0) {
        if (text !== '') this._aiSetProgress(block, text);
        this._aiSetHead(block, '第 ' + n + ' 轮 · ' + r.tools.length + ' 次工具调用');
        this._aiSetCollapsed(block, true);
      } else if (text !== '') {
        this._aiBubble(block).textContent = text;
        lastText = text;
      }
      if (typeof r.reasoning === 'string' && r.reasoning !== '') {
        const box = this._aiReasoningBox(block, true);
        box._aiBody.textContent = r.reasoning;
        this._aiSettleReasoning(box);
      }
      if (Array.isArray(r.sources) && r.sources.length > 0) this._aiSetSources(block, r.sources);
    });
    // 轮次里没有的正文（失败说明、只有正文的回答）：接在最后一块正文后面，或者另起一块
    if (content !== '' && content !== lastText) {
      const last = row._aiBlocks[row._aiBlocks.length - 1] || null;
      if (last && !last.head && last.bubble && lastText !== '' && content.startsWith(lastText)) {
        last.bubble.textContent = content;
      } else {
        const target = last && !last.head && !last.bubble ? last : this._aiBlock(row, last ? last.n + 1 : 1);
        this._aiBubble(target).textContent = content;
      }
    }
    return row;
  },

  // 正在流式输出的回答行：最后一行是它就用它，否则（create 时）新加一行。
  _aiStreamingRow(create) {
    const chat = this.el('aiChatHistory');
    if (!chat) return null;
    const rows = chat.children;
    const last = rows.length > 0 ? rows[rows.length - 1] : null;
    if (last && last.classList.contains('assistant') && last.classList.contains('streaming')) return last;
    if (!create) return null;
    const row = this._aiEl('div', 'ai-msg-row assistant streaming');
    row._aiBlocks = [];
    chat.appendChild(row);
    return row;
  },

  // 行里第 n 次请求的块（没有就按序号插进去）
  _aiBlock(row, n) {
    if (!row._aiBlocks) row._aiBlocks = [];
    const blocks = row._aiBlocks;
    let at = blocks.length;
    for (let i = 0; i < blocks.length; i++) {
      if (blocks[i].n === n) return blocks[i];
      if (blocks[i].n > n) {
        at = i;
        break;
      }
    }
    const el = this._aiEl('div', 'ai-round-block');
    el.setAttribute('data-iteration', String(n));
    const body = this._aiEl('div', 'ai-round-body');
    el.appendChild(body);
    const block = { n, el, body, head: null, progress: null, reasoning: null, bubble: null, sources: null };
    el._aiBlock = block;
    const before = at < blocks.length ? blocks[at].el : row.querySelector('.ai-msg-foot');
    if (before) row.insertBefore(el, before);
    else row.appendChild(el);
    blocks.splice(at, 0, block);
    return block;
  },

  _aiSetHead(block, text) {
    if (!block.head) {
      block.head = this._aiEl('div', 'ai-round-head');
      block.el.insertBefore(block.head, block.el.firstChild);
    }
    block.head.textContent = text;
  },

  _aiSetCollapsed(block, collapsed) {
    block.el.classList.toggle('collapsed', Boolean(collapsed));
  },

  _aiSetProgress(block, text) {
    if (!block.progress) {
      block.progress = this._aiEl('div', 'ai-progress-item');
      block.el.insertBefore(block.progress, block.body);
    }
    block.progress.textContent = text;
  },

  // 块的回答气泡（没有就建：在思考框之后、来源之前）
  _aiBubble(block) {
    if (!block.bubble) {
      block.bubble = this._aiEl('div', 'ai-msg assistant');
      if (block.sources) block.body.insertBefore(block.bubble, block.sources);
      else block.body.appendChild(block.bubble);
    }
    return block.bubble;
  },

  _aiReasoningBox(block, create) {
    if (block.reasoning || !create) return block.reasoning;
    const box = this._aiEl('div', 'ai-reasoning-box');
    const head = this._aiEl('div', 'ai-reasoning-head', '思考中…');
    const body = this._aiEl('div', 'ai-reasoning-body');
    box.appendChild(head);
    box.appendChild(body);
    box._aiHead = head;
    box._aiBody = body;
    box._aiSettled = false;
    // 用户往上翻了就不再追着末尾
    body._aiStick = true;
    _listen(body, 'scroll', () => {
      body._aiStick = body.scrollHeight - body.scrollTop - body.clientHeight <= 4;
    });
    block.body.insertBefore(box, block.body.firstChild);
    block.reasoning = box;
    return box;
  },

  _aiSetReasoningOpen(box, open) {
    box.classList.toggle('collapsed', !open);
    box._aiHead.textContent = open && !box._aiSettled ? '思考中…' : '思考过程';
  },

  _aiSettleReasoning(box) {
    box._aiSettled = true;
    this._aiSetReasoningOpen(box, false);
  },

  _aiSetSources(block, sources) {
    if (block.sources) block.sources.remove();
    const wrap = this._aiEl('div', 'ai-source-cards');
    wrap.appendChild(this._aiEl('div', 'ai-source-head', '来源'));
    const list = this._aiEl('ol', 'ai-source-list');
    for (const s of sources) {
      if (!s || typeof s.url !== 'string' || s.url === '') continue;
      const item = this._aiEl('li', 'ai-source-item');
      item.setAttribute('data-url', s.url);
      item.setAttribute('data-tooltip', s.url);
      const title = typeof s.title === 'string' && s.title.trim() !== '' ? s.title : s.url;
      item.appendChild(this._aiEl('span', 'ai-source-title', title));
      item.appendChild(this._aiEl('span', 'ai-source-host', aiPanelHostName(s.url)));
      list.appendChild(item);
    }
    wrap.appendChild(list);
    block.body.appendChild(wrap);
    block.sources = wrap;
  },

  // ----- 整个重画

  _aiRenderHistory() {
    const chat = this.el('aiChatHistory');
    if (!chat) return;
    this._aiCancelEdit();
    this._aiDirty.clear();
    chat.textContent = '';
    const list = this.aiAgent ? this.aiAgent.getHistory() : [];
    if (list.length === 0) chat.appendChild(this._aiNoticeRow('system', AI_PANEL_GREETING));
    for (const m of list) {
      if (!m || typeof m !== 'object') continue;
      if (m.role === 'user') chat.appendChild(this._aiQuestionRow(m));
      else if (m.role === 'assistant') chat.appendChild(this._aiReplyRow(m));
    }
    this._aiRenderFeet();
    this._aiScrollBottom();
  },

  _aiScrollRowToTop(nodeId) {
    if (typeof nodeId !== 'string' || nodeId === '') return;
    const chat = this.el('aiChatHistory');
    const row = chat ? Array.from(chat.children).find((r) => r.getAttribute('data-node-id') === nodeId) : null;
    if (!row) return;
    chat.scrollTop = Math.max(0, row.offsetTop - chat.offsetTop);
    this._aiLastProgTop = chat.scrollTop;
    this._aiFollow = chat.scrollHeight - chat.scrollTop - chat.clientHeight <= AI_PANEL_FOLLOW_PX;
  },

  // 每一行的脚注：复制、重试、撤回、修改、删除与分支切换；回答进行中时改动树的按钮不可用
  _aiRenderFeet() {
    const chat = this.el('aiChatHistory');
    const agent = this.aiAgent;
    if (!chat || !agent) return;
    const byId = new Map(agent.getHistory().map((m) => [m.id, m]));
    const branches = agent.getBranchInfoForPath();
    const busy = this._aiBusy();
    for (const row of Array.from(chat.children)) {
      const old = row.querySelector('.ai-msg-foot');
      if (old) old.remove();
      if (row.classList.contains('streaming')) continue;
      const msg = byId.get(row.getAttribute('data-node-id'));
      if (!msg || (msg.role !== 'user' && msg.role !== 'assistant')) continue;
      row.appendChild(this._aiFoot(msg, branches[msg.id] || null, busy));
    }
  },

  _aiFootButton(action, caption, disabled) {
    const b = this._aiEl('button', 'ai-foot-btn', caption);
    b.type = 'button';
    b.setAttribute('data-action', action);
    if (disabled) b.disabled = true;
    return b;
  },

  _aiFoot(msg, branch, busy) {
    const reply = msg.role === 'assistant';
    const foot = this._aiEl('div', 'ai-msg-foot');
    const del = this._aiEl('div', 'ai-foot-group ai-foot-delete');
    del.appendChild(this._aiFootButton('delete', '删除', busy));
    const actions = this._aiEl('div', 'ai-foot-group ai-foot-actions');
    const buttons = reply
      ? [['retry', '重试', busy], ['copy', '复制', false], ['revoke', '撤回', busy]]
      : [['copy', '复制', false], ['edit', '修改', busy]];
    for (const [a, caption, off] of buttons) actions.appendChild(this._aiFootButton(a, caption, off));
    let switcher = null;
    if (branch && branch.count >= 2) {
      switcher = this._aiEl('div', 'ai-branch-switcher');
      const prev = this._aiFootButton('branchPrev', '‹', busy || branch.index <= 0);
      prev.setAttribute('data-tooltip', '上一个分支');
      const next = this._aiFootButton('branchNext', '›', busy || branch.index >= branch.count - 1);
      next.setAttribute('data-tooltip', '下一个分支');
      switcher.appendChild(prev);
      switcher.appendChild(this._aiEl('span', 'ai-branch-count', (branch.index + 1) + '/' + branch.count));
      switcher.appendChild(next);
    }
    const order = reply ? [del, switcher, actions] : [switcher, actions, del];
    for (const part of order) if (part) foot.appendChild(part);
    return foot;
  },

  // ----- 点击对话区

  _aiOnChatClick(e) {
    const t = e && e.target;
    if (!t || typeof t.closest !== 'function') return;
    const btn = t.closest('[data-action]');
    if (btn) {
      if (btn.disabled) return;
      const row = btn.closest('.ai-msg-row');
      this._aiAction(btn.getAttribute('data-action'), row ? row.getAttribute('data-node-id') : null, row);
      return;
    }
    const source = t.closest('.ai-source-item');
    if (source) {
      const url = source.getAttribute('data-url');
      const c = this.controller;
      if (url && c && typeof c.openExternalUrl === 'function') {
        Promise.resolve().then(() => c.openExternalUrl(url)).catch((err) => Logger.warn('[AI 面板] 打开来源失败:', err));
      }
      return;
    }
    const reasoningHead = t.closest('.ai-reasoning-head');
    if (reasoningHead) {
      const box = reasoningHead.parentNode;
      this._aiSetReasoningOpen(box, box.classList.contains('collapsed'));
      return;
    }
    const roundHead = t.closest('.ai-round-head');
    if (roundHead) {
      const block = roundHead.parentNode;
      block.classList.toggle('collapsed');
    }
  },

  _aiMessage(id) {
    if (!this.aiAgent || typeof id !== 'string') return null;
    return this.aiAgent.getHistory().find((m) => m.id === id) || null;
  },

  _aiAction(action, id, row) {
    const agent = this.aiAgent;
    const msg = this._aiMessage(id);
    if (!agent || !msg) return;
    switch (action) {
      case 'copy': {
        let text = typeof msg.content === 'string' ? msg.content : '';
        if (text === '' && row) text = Array.from(row.querySelectorAll('.ai-msg')).map((b) => b.textContent).filter(Boolean).join('\n\n');
        this._copyText(text);
        break;
      }
      case 'retry': agent.retryAssistant(id); break;
      case 'revoke': agent.revokeAt(id); break;
      case 'delete': this.openDeleteBranchConfirm(id, { alsoParentUser: msg.role === 'assistant' }); break;
      case 'edit': this._aiStartEdit(row, msg); break;
      case 'branchPrev':
      case 'branchNext': {
        const info = agent.getBranchInfoForPath()[id];
        if (info) agent.switchToChildIndex(id, info.index + (action === 'branchNext' ? 1 : -1));
        break;
      }
      default: break;
    }
  },

  // ----- 改问题（就地编辑）

  _aiStartEdit(row, msg) {
    this._aiCancelEdit();
    const bubble = row ? row.querySelector('.ai-msg.user') : null;
    if (!bubble) return;
    const width = bubble.getBoundingClientRect ? bubble.getBoundingClientRect().width : 0;
    const box = this._aiEl('div', 'ai-edit-box');
    const input = this._aiEl('textarea', 'ai-edit-input');
    input.value = typeof msg.content === 'string' ? msg.content : '';
    input.spellcheck = false;
    box.style.width = Math.max(AI_PANEL_EDIT_MIN_W, Math.round(width)) + 'px';
    const bar = this._aiEl('div', 'ai-edit-actions');
    const cancel = this._aiEl('button', 'btn ghost', '取消');
    cancel.type = 'button';
    const submit = this._aiEl('button', 'btn primary', '重新生成');
    submit.type = 'button';
    bar.appendChild(cancel);
    bar.appendChild(submit);
    box.appendChild(input);
    box.appendChild(bar);
    bubble.style.display = 'none';
    row.insertBefore(box, bubble.nextSibling);
    const grow = () => {
      input.style.height = 'auto';
      input.style.height = Math.min(AI_PANEL_EDIT_MAX_H, input.scrollHeight) + 'px';
      submit.disabled = input.value.trim() === '';
    };
    _listen(input, 'input', grow);
    _listen(input, 'keydown', (e) => {
      // 编辑框里的键一个也不给画布快捷键
      e.stopPropagation();
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        this._aiCancelEdit();
      } else if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        this._aiSubmitEdit();
      }
    });
    _listen(cancel, 'click', () => this._aiCancelEdit());
    _listen(submit, 'click', () => this._aiSubmitEdit());
    // 点在编辑框外（按下也在外面）就取消；打开它的那一下不算
    const edit = { row, bubble, box, input, nodeId: msg.id, pressedOutside: false };
    edit.onDown = (e) => { edit.pressedOutside = !box.contains(e.target); };
    edit.onClick = (e) => {
      if (edit.pressedOutside && !box.contains(e.target)) this._aiCancelEdit();
      edit.pressedOutside = false;
    };
    document.addEventListener('mousedown', edit.onDown, true);
    document.addEventListener('click', edit.onClick, true);
    this._aiEdit = edit;
    grow();
    input.focus();
    if (typeof input.setSelectionRange === 'function') input.setSelectionRange(input.value.length, input.value.length);
  },

  _aiCancelEdit() {
    const edit = this._aiEdit;
    if (!edit) return;
    this._aiEdit = null;
    if (_hasDom()) {
      document.removeEventListener('mousedown', edit.onDown, true);
      document.removeEventListener('click', edit.onClick, true);
    }
    edit.box.remove();
    edit.bubble.style.display = '';
  },

  _aiSubmitEdit() {
    const edit = this._aiEdit;
    if (!edit) return;
    const text = edit.input.value.trim();
    if (text === '') return;
    this._aiCancelEdit();
    if (this.aiAgent) this.aiAgent.editUserMessage(edit.nodeId, text);
  },

  // ----- 删除分支的确认

  openDeleteBranchConfirm(nodeId, opts = {}) {
    const modal = this.el('deleteBranchConfirmModal');
    if (!modal || this._aiDeleteTarget) return;
    const reply = Boolean(opts && opts.alsoParentUser);
    this._aiDeleteTarget = { nodeId, opts: { alsoParentUser: reply } };
    const text = this.el('deleteBranchConfirmText');
    if (text) text.textContent = reply ? AI_PANEL_DELETE_REPLY_TEXT : AI_PANEL_DELETE_TEXT;
    modal.style.display = 'flex';
    this._aiDeleteKeys = this._escListener(() => this.closeDeleteBranchConfirm());
    document.addEventListener('keydown', this._aiDeleteKeys, true);
    const cancel = this.el('deleteBranchConfirmCancel');
    if (cancel) cancel.focus();
  },

  closeDeleteBranchConfirm() {
    const modal = this.el('deleteBranchConfirmModal');
    if (modal) modal.style.display = 'none';
    if (this._aiDeleteKeys && _hasDom()) document.removeEventListener('keydown', this._aiDeleteKeys, true);
    this._aiDeleteKeys = null;
    this._aiDeleteTarget = null;
  },

  _aiConfirmDelete() {
    const target = this._aiDeleteTarget;
    this.closeDeleteBranchConfirm();
    if (target && this.aiAgent) this.aiAgent.deleteSubtree(target.nodeId, target.opts);
  },

  // 会话地图右键菜单的"切换"与"删除"
  aiSwitchToBranch(nodeId) {
    return Boolean(this.aiAgent && this.aiAgent.switchToBranchAt(nodeId));
  },

  aiDeleteBranch(nodeId) {
    const agent = this.aiAgent;
    const nodes = agent && agent.session && agent.session.nodes ? agent.session.nodes : {};
    const node = typeof nodeId === 'string' && Object.prototype.hasOwnProperty.call(nodes, nodeId) ? nodes[nodeId] : null;
    if (!node) return;
    this.openDeleteBranchConfirm(nodeId, { alsoParentUser: node.role === 'assistant' });
  },

  // ----- 输入、发送与停止

  _aiOnInputKey(e) {
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      this._handleAISend();
    }
  },

  _aiOnInput() {
    const input = this.el('aiUserInput');
    if (input && input.value === '') this._aiClearPending();
    this._aiAutoGrow();
    this._aiUpdateSendButton();
  },

  _aiAutoGrow() {
    const input = this.el('aiUserInput');
    if (!input || !input.style) return;
    input.style.height = 'auto';
    const h = Number(input.scrollHeight) || 0;
    input.style.height = Math.min(AI_PANEL_INPUT_MAX_H, Math.max(AI_PANEL_INPUT_MIN_H, h)) + 'px';
    input.style.overflowY = h > AI_PANEL_INPUT_MAX_H ? 'auto' : 'hidden';
  },

  _aiOnSendClick() {
    if (this._aiBusy()) {
      this.aiAgent.abortMessage();
      return;
    }
    this._handleAISend();
  },

  _handleAISend() {
    const input = this.el('aiUserInput');
    const agent = this.aiAgent;
    const text = input ? String(input.value).trim() : '';
    if (text === '' || !agent || this._aiBusy()) return;
    const presets = this._aiConfig().promptPresets;
    const workflowId = this._aiPendingWorkflow || aiPanelMatchWorkflow(text, presets);
    this._aiClearPending();
    input.value = '';
    this._aiAutoGrow();
    this._aiSetStatusText('thinking');
    this._aiFollow = true;
    const opts = workflowId ? { workflowId } : {};
    Promise.resolve(agent.sendMessage(text, opts)).catch((err) => Logger.error('[AI 面板] 发送失败:', err));
    this._aiUpdateSendButton();
  },

  // 发送键：回答进行中是停止键（总可用），否则输入为空时不可用；角色变了才换图标
  _aiUpdateSendButton() {
    const btn = this.el('aiSendBtn');
    if (!btn) return;
    const busy = this._aiBusy();
    const role = busy ? 'stop' : 'send';
    if (role !== this._aiSendRole) {
      this._aiSendRole = role;
      btn.innerHTML = busy ? AI_PANEL_STOP_ICON : AI_PANEL_SEND_ICON;
      btn.setAttribute('data-tooltip', busy ? '终止' : '发送');
      btn.classList.toggle('is-stop', busy);
    }
    const input = this.el('aiUserInput');
    btn.disabled = busy ? false : !input || String(input.value).trim() === '';
  },

  // ----- 快捷短语

  refreshAiPresetChips() {
    const box = this.el('aiPresetChips');
    if (!box) return;
    const presets = (this._aiConfig().promptPresets || []).filter((p) => p && typeof p.content === 'string' && p.content.trim() !== '');
    box.textContent = '';
    presets.forEach((p, i) => {
      const chip = this._aiEl('button', 'ai-preset-chip', typeof p.label === 'string' && p.label.trim() !== '' ? p.label : p.content);
      chip.type = 'button';
      const key = typeof p.id === 'string' && p.id !== '' ? p.id : 'at_' + i;
      chip.setAttribute('data-preset', key);
      chip.setAttribute('data-tooltip', p.content);
      chip._aiPreset = p;
      if (key === this._aiPendingChip) chip.classList.add('active');
      box.appendChild(chip);
    });
    box.style.display = presets.length > 0 ? '' : 'none';
  },

  _aiOnChipClick(e) {
    const t = e && e.target;
    const chip = t && typeof t.closest === 'function' ? t.closest('.ai-preset-chip') : null;
    const input = this.el('aiUserInput');
    if (!chip || !chip._aiPreset || !input) return;
    const p = chip._aiPreset;
    input.value = aiPanelAppendPhrase(input.value, p.content);
    this._aiPendingWorkflow = typeof p.workflowId === 'string' && p.workflowId !== '' ? p.workflowId : null;
    this._aiPendingChip = chip.getAttribute('data-preset');
    for (const c of Array.from(this.el('aiPresetChips').children)) c.classList.toggle('active', c === chip);
    input.focus();
    this._aiAutoGrow();
    this._aiUpdateSendButton();
  },

  _aiClearPending() {
    this._aiPendingWorkflow = null;
    this._aiPendingChip = null;
    const box = this.el('aiPresetChips');
    if (box) for (const c of Array.from(box.children)) c.classList.remove('active');
  },

  // ----- 用量、余额与模式胶囊

  _aiRenderUsage() {
    const el = this.el('aiTokenDisplay');
    if (!el) return;
    const usage = this.aiAgent ? this.aiAgent.getTokenUsage() : null;
    const { text, tooltip } = aiPanelUsageText(usage, this._aiRoute(), this._aiBalance);
    el.textContent = text;
    if (tooltip) el.setAttribute('data-tooltip', tooltip);
    else el.removeAttribute('data-tooltip');
  },

  // 平台积分的余额：开始时与配置变了时不声张地取，回答结束后照常取（积分中心也知道余额变了）
  async _aiRefreshBalance(silent) {
    const c = this.controller;
    if (this._aiRoute() !== 'platform' || !c || typeof c.getCredits !== 'function') {
      this._aiRenderUsage();
      return;
    }
    let r = null;
    try {
      r = await c.getCredits({ silent: Boolean(silent) });
    } catch (err) {
      Logger.warn('[AI 面板] 取余额失败:', err);
    }
    const credits = r && r.ok !== false && r.available ? Number(r.available.credits) : NaN;
    if (Number.isFinite(credits)) this._aiBalance = credits;
    this._aiRenderUsage();
  },

  _aiRenderModeChip() {
    const chip = this.el('aiModeChip');
    if (!chip) return;
    const platform = this._aiRoute() === 'platform';
    chip.textContent = platform ? '平台积分' : '自带配置';
    chip.setAttribute('data-tooltip', platform ? '当前使用平台积分（点击切换）' : '当前使用自带的 API Key（点击切换）');
    chip.classList.toggle('platform', platform);
  },

  _aiToggleModeMenu() {
    if (this._aiModeMenu) {
      this._aiCloseModeMenu();
      return;
    }
    const chip = this.el('aiModeChip');
    if (!chip || !_hasDom() || !document.body) return;
    const config = this._aiConfig();
    const route = this._aiRoute();
    const hasKey = typeof config.apiKey === 'string' && config.apiKey.trim() !== '';
    const menu = this._aiEl('div', 'ai-mode-menu');
    menu.id = 'aiModeMenu';
    for (const [mode, caption, enabled] of [['platform', '平台积分', true], ['native', '自带配置', hasKey]]) {
      const item = this._aiEl('button', 'ai-mode-item', caption);
      item.type = 'button';
      item.setAttribute('data-mode', mode);
      if (mode === route) item.classList.add('current');
      // 不可选的一项用 aria-disabled：真正的 disabled 按钮收不到悬停，提示就出不来
      if (!enabled) {
        item.classList.add('disabled');
        item.setAttribute('aria-disabled', 'true');
        item.setAttribute('data-tooltip', '填入 API Key 后可用');
      }
      _listen(item, 'click', () => {
        if (!enabled) return;
        this._aiCloseModeMenu();
        if (mode !== route && typeof saveConfig === 'function') saveConfig({ ...loadConfig(), chatMode: mode });
      });
      menu.appendChild(item);
    }
    const r = chip.getBoundingClientRect();
    menu.style.left = Math.round(r.left) + 'px';
    menu.style.top = Math.round(r.bottom + 4) + 'px';
    document.body.appendChild(menu);
    this._aiModeMenu = menu;
  },

  _aiCloseModeMenu() {
    if (!this._aiModeMenu) return;
    this._aiModeMenu.remove();
    this._aiModeMenu = null;
  },

  _aiOnConfigChanged() {
    if (this.aiAgent && typeof loadConfig === 'function') this.aiAgent.config = loadConfig();
    this._aiCloseModeMenu();
    this.refreshAiPresetChips();
    this._aiRenderModeChip();
    this._optional('syncAiSettingsCredRows');
    this._aiRefreshBalance(true);
  },

  // ----- 会话：新建与历史

  _aiNewSession() {
    if (!this.aiAgent) return;
    this.aiAgent.newSession();
  },

  openAiHistoryModal() {
    const modal = this.el('aiHistoryModal');
    if (!modal || !this.aiAgent) return;
    this._aiRenderSessionList();
    modal.style.display = 'flex';
    if (!this._aiHistoryKeys) {
      // 通用确认框开着时 Esc 归它
      this._aiHistoryKeys = (e) => {
        if (e.key !== 'Escape' || (this._modals && this._modals.confirm.open)) return;
        e.preventDefault();
        e.stopPropagation();
        e.stopImmediatePropagation();
        this.closeAiHistoryModal();
      };
      document.addEventListener('keydown', this._aiHistoryKeys, true);
    }
  },

  closeAiHistoryModal() {
    const modal = this.el('aiHistoryModal');
    if (modal) modal.style.display = 'none';
    if (this._aiHistoryKeys && _hasDom()) document.removeEventListener('keydown', this._aiHistoryKeys, true);
    this._aiHistoryKeys = null;
  },

  _aiRenderSessionList() {
    const list = this.el('aiHistoryList');
    if (!list || !this.aiAgent) return;
    list.textContent = '';
    const sessions = this.aiAgent.listSessions();
    if (sessions.length === 0) {
      list.appendChild(this._aiEl('div', 'ai-history-empty', '暂无历史会话'));
      return;
    }
    const current = this.aiAgent.session ? this.aiAgent.session.id : null;
    for (const s of sessions) {
      const item = this._aiEl('div', 'ai-history-item' + (s.id === current ? ' current' : ''));
      item.setAttribute('data-session-id', s.id);
      item.appendChild(this._aiEl('span', 'ai-history-name', typeof s.name === 'string' && s.name !== '' ? s.name : '未命名'));
      item.appendChild(this._aiEl('span', 'ai-history-time', '  ·  ' + aiPanelSessionTime(s.updatedAt)));
      const del = this._aiEl('button', 'ai-history-del', '🗑');
      del.type = 'button';
      del.setAttribute('data-tooltip', '删除此会话');
      item.appendChild(del);
      list.appendChild(item);
    }
  },

  async _aiOnHistoryClick(e) {
    const t = e && e.target;
    if (!t || typeof t.closest !== 'function' || !this.aiAgent) return;
    const item = t.closest('.ai-history-item');
    if (!item) return;
    const id = item.getAttribute('data-session-id');
    if (t.closest('.ai-history-del')) {
      const ok = await this.confirm({ title: '删除会话', body: '确认删除此会话吗？', okText: '删除', danger: true });
      if (!ok) return;
      this.aiAgent.deleteSession(id);
      this._aiRenderSessionList();
      this._showToast('会话已删除');
      return;
    }
    this.aiAgent.switchSession(id);
    this.closeAiHistoryModal();
    this._showToast('已切换到该会话');
  },

  // ----- 选中最近 AI 生成的节点

  _aiSelectGenerated() {
    const agent = this.aiAgent;
    const c = this.controller;
    if (!agent || !c) return;
    const hexIds = typeof agent.getLastGeneratedHexIds === 'function' ? agent.getLastGeneratedHexIds()
      : agent.tools && Array.isArray(agent.tools.lastGeneratedHexIds) ? agent.tools.lastGeneratedHexIds : [];
    if (!Array.isArray(hexIds) || hexIds.length === 0) {
      this.notify('没有找到AI最近生成的节点');
      return;
    }
    const store = c.graphStore;
    const ids = [];
    for (const h of hexIds) {
      const n = store && typeof store.findByHexId === 'function' ? store.findByHexId(h) : null;
      if (n && !ids.includes(n.id)) ids.push(n.id);
    }
    if (ids.length === 0) {
      this.notify('这些节点可能已被删除');
      return;
    }
    c.selectNodes(ids);
    this.notify('已选中 ' + ids.length + ' 个AI生成节点');
  },

  // ----- 滚动与按帧写字

  _aiOnChatScroll() {
    const chat = this.el('aiChatHistory');
    if (!chat) return;
    // 自己滚到底引起的滚动事件：仍然跟着底部
    if (Math.abs(chat.scrollTop - this._aiLastProgTop) < 1) {
      this._aiFollow = true;
      return;
    }
    this._aiLastProgTop = -1;
    this._aiFollow = chat.scrollHeight - chat.scrollTop - chat.clientHeight <= AI_PANEL_FOLLOW_PX;
  },

  _aiScrollBottom() {
    const chat = this.el('aiChatHistory');
    if (!chat) return;
    chat.scrollTop = chat.scrollHeight;
    this._aiLastProgTop = chat.scrollTop;
    this._aiFollow = true;
  },

  // 流式文字：先记下，由 _aiQueueScroll 一起写
  _aiQueueText(el, text) {
    el._aiText = text;
    this._aiDirty.add(el);
  },

  // 写字与滚动限成每帧一次：空闲时立刻写（第一段字不等帧），之后到下一帧再把这期间攒下的写进去。
  // 字接连不断地来时（上一次写字才过去不到 AI_PANEL_BUSY_MS），帧之间不再另写一次：每写一次都要排一遍版
  _aiQueueScroll() {
    this._aiScrollWanted = true;
    if (this._aiFrame !== null) return;
    if (this._aiFlushedAt === null || Date.now() - this._aiFlushedAt >= AI_PANEL_BUSY_MS) this._aiFlush();
    this._aiScheduleFrame();
  },

  // 流式文字只追加新来的部分，按行切成若干段（每段到 AI_PANEL_SEGMENT_CHARS 字后在下一个换行处另起一段）：
  // 长回答每帧只重排最后一段，而不是整段文字。段尾的换行不多占一行，看上去与一整段文字相同。
  // 新文字不是接着已写的往下时（改写了前面的字）整个重写。
  _aiWriteStreamed(el, text) {
    let done = el._aiDone;
    if (typeof done !== 'string' || !el._aiTail || !text.startsWith(done)) {
      el.textContent = '';
      el._aiTail = null;
      el._aiTailLen = 0;
      el._aiTailEndsLine = false;
      done = '';
    }
    let rest = text.slice(done.length);
    while (rest !== '') {
      if (!el._aiTail || (el._aiTailLen >= AI_PANEL_SEGMENT_CHARS && el._aiTailEndsLine)) {
        const seg = this._aiEl('div', 'ai-text-seg');
        el._aiTail = document.createTextNode('');
        seg.appendChild(el._aiTail);
        el.appendChild(seg);
        el._aiTailLen = 0;
      }
      const nl = rest.indexOf('\n');
      const piece = nl < 0 ? rest : rest.slice(0, nl + 1);
      el._aiTail.appendData(piece);
      el._aiTailLen += piece.length;
      el._aiTailEndsLine = piece.endsWith('\n');
      rest = rest.slice(piece.length);
    }
    el._aiDone = text;
  },

  // 下一帧结束这段安静期；帧停着时（机器忙、窗口藏着）由定时器顶上。
  // 写过字的下一帧只歇着，到再下一帧才写：每次写字都要合成一遍整个窗口，没有 GPU 时一帧合成不完，
  // 帧帧都写会把动画帧拖到合成的节拍上；隔一帧写，字照样每秒更新几十次，帧率跟得上显示器
  _aiScheduleFrame() {
    if (this._aiFrame !== null) return;
    const pending = { raf: null, timer: null };
    const run = (fromFrame) => {
      if (this._aiFrame !== pending) return;
      if (fromFrame && this._aiRestNextFrame) {
        this._aiRestNextFrame = false;
        pending.raf = requestAnimationFrame(() => run(true));
        return;
      }
      this._aiFrame = null;
      if (pending.raf !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(pending.raf);
      clearTimeout(pending.timer);
      this._aiFlush();
    };
    this._aiFrame = pending;
    if (typeof requestAnimationFrame === 'function') pending.raf = requestAnimationFrame(() => run(true));
    pending.timer = setTimeout(() => run(false), AI_PANEL_FRAME_FALLBACK_MS);
  },

  // 攒下的文字一次写进去，跟着底部时滚一次
  _aiFlush() {
    if (this._aiDirty.size > 0) {
      this._aiFlushedAt = Date.now();
      this._aiRestNextFrame = true;
      for (const el of this._aiDirty) {
        this._aiWriteStreamed(el, el._aiText);
        if (el._aiStick) el.scrollTop = el.scrollHeight;
      }
      this._aiDirty.clear();
    }
    if (this._aiScrollWanted) {
      this._aiScrollWanted = false;
      if (this._aiFollow) this._aiScrollBottom();
    }
  },
};

if (typeof UIManager === 'function') Object.assign(UIManager.prototype, UIAiPanel);
