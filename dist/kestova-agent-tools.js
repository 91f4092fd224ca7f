// AI 助手的控制器 AgentController：对话树与会话、令牌计数、附件。一次回答的请求循环（sendMessage）
// 由助手的对话循环补上；重试与改问题会调用它。
//
// 对话存在 ZqAiStore.conversations（第 2 版）：每个会话是一棵消息树，面板显示从 currentLeafId 往上
// 到根的一条路径；重试回答、改问题都加兄弟分支而不覆盖。附件按会话存在 ZqAiStore.files。
'use strict';

const CONVERSATIONS_VERSION = 2;
const NEW_SESSION_NAME = '新对话';
const SESSION_NAME_CHARS = 20;
const TREE_PREVIEW_CHARS = 24;
const UPLOAD_QUEUE_MAX = 10;
const ATTACHMENT_MAX_BYTES = 2 * 1024 * 1024;
// 旧的线性消息里随消息带过来的可选字段
const LINEAR_MESSAGE_FIELDS = Object.freeze(['attachments', 'workflowId', 'positionHints', 'rounds', 'usage', 'error']);

const _agIsObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const _agHas = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const _agTime = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const _agCount = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

// 消息 id："m_" + 毫秒（36 进制）+ "_" + 计数（36 进制）。计数整页一个，迁移与助手共用，同一毫秒也不重复。
let _aiMessageSeq = 0;
function newAiMessageId() {
  return 'm_' + Date.now().toString(36) + '_' + (_aiMessageSeq++).toString(36);
}

// 附件 id："file_" + 毫秒 + "_" + 计数（每次启动从 0 开始）。
let _aiFileSeq = 0;
function newAiFileId() {
  return 'file_' + Date.now() + '_' + _aiFileSeq++;
}

// 空白连成一个空格、去掉首尾，超过 max 个字时截断加 "…"。
function _agClip(text, max) {
  const s = String(text).replace(/\s+/g, ' ').trim();
  const chars = Array.from(s);
  return chars.length > max ? chars.slice(0, max).join('') + '…' : s;
}

function _agLocalTime(ts) {
  return formatDateTime(ts) || String(ts);
}

// 会话名：第一条用户消息（截到 20 字），没有就是 "会话 " + 时间。
function _sessionNameFrom(userText, ts) {
  const s = typeof userText === 'string' ? _agClip(userText, SESSION_NAME_CHARS) : '';
  return s !== '' ? s : '会话 ' + _agLocalTime(ts);
}

function _emptySession(id, ts) {
  return { id, name: NEW_SESSION_NAME, createdAt: ts, updatedAt: ts, nodes: {}, currentLeafId: null, tokenUsage: { prompt: 0, completion: 0 } };
}

// 线性消息建成一棵树（一条链）：不是用户或助手的、content 不是文本的跳过，下一条挂在上一条留下的后面。
// 没有留下任何消息时为 null。
function buildTreeFromLinear(messages, { id, name, ts }) {
  const nodes = {};
  let parentId = null;
  let firstUser = null;
  for (const m of Array.isArray(messages) ? messages : []) {
    if (!_agIsObj(m) || (m.role !== 'user' && m.role !== 'assistant') || typeof m.content !== 'string') continue;
    const node = { id: newAiMessageId(), role: m.role, content: m.content, parentId, createdAt: _agHas(m, 'createdAt') && Number.isFinite(m.createdAt) ? m.createdAt : ts };
    for (const f of LINEAR_MESSAGE_FIELDS) if (_agHas(m, f) && m[f] !== undefined) node[f] = m[f];
    if (m.aborted) node.aborted = true;
    nodes[node.id] = node;
    parentId = node.id;
    if (firstUser === null && m.role === 'user') firstUser = m.content;
  }
  if (parentId === null) return null;
  const session = _emptySession(id, ts);
  session.name = typeof name === 'string' && name !== '' ? name : _sessionNameFrom(firstUser, ts);
  session.nodes = nodes;
  session.currentLeafId = parentId;
  return session;
}

// 旧的线性对话（第 1 版）迁成对话树（第 2 版）。
function migrateChatToConversations(chat, now = Date.now()) {
  if (!_agIsObj(chat)) return { version: CONVERSATIONS_VERSION, sessions: [], currentSessionId: null };
  if (chat.version === CONVERSATIONS_VERSION && Array.isArray(chat.sessions)) return chat;
  const sessions = [];
  for (const s of Array.isArray(chat.sessions) ? chat.sessions : []) {
    if (!_agIsObj(s) || typeof s.id !== 'string' || s.id === '') continue;
    const ts = Number.isFinite(s.updatedAt) ? s.updatedAt : now;
    const tree = buildTreeFromLinear(s.messages, { id: s.id, name: s.name, ts });
    if (tree) sessions.push(tree);
  }
  if (sessions.length === 0 && Array.isArray(chat.messages) && chat.messages.length > 0) {
    const id = typeof chat.lastSessionId === 'string' && chat.lastSessionId !== '' ? chat.lastSessionId : 'session_' + now;
    const tree = buildTreeFromLinear(chat.messages, { id, name: null, ts: now });
    if (tree) sessions.push(tree);
  }
  const named = (id) => typeof id === 'string' && sessions.some((s) => s.id === id);
  let current = [chat.currentId, chat.lastSessionId].find((id) => id !== null && id !== undefined && id !== '');
  if (!named(current)) current = sessions.length > 0 ? sessions[sessions.length - 1].id : null;
  return { version: CONVERSATIONS_VERSION, sessions, currentSessionId: current === undefined ? null : current };
}

class AgentController {
  constructor(app) {
    this.app = app || null;
    this.config = loadConfig();
    this.isProcessing = false;
    this.abortController = null;
    // 正在回答的这条问题带的附件（附件工具读它）
    this.currentAttachments = [];
    this.conversations = null;
    this.session = null;
    // 当前路径（根在前）的缓存；每次树操作后重建，从不直接改
    this.messages = [];
    this.fileStore = new Map();
    this.uploadQueue = [];
    // 模型可调用的工具（工具部分在本文件后面）
    this.tools = new ToolRegistry(this.app, this);
    this._onConfigChanged = () => {
      this.config = loadConfig();
    };
    if (typeof window !== 'undefined' && window && typeof window.addEventListener === 'function') {
      window.addEventListener('aiConfigChanged', this._onConfigChanged);
    }
    this._openConversations();
  }

  _emit(name, payload) {
    const bus = this.app && this.app.aiEvents;
    if (bus && typeof bus.emit === 'function') bus.emit(name, payload);
  }

  // ----- 打开对话

  _openConversations() {
    let conv = ZqAiStore.conversations;
    if (!_agIsObj(conv) || conv.version !== CONVERSATIONS_VERSION || !Array.isArray(conv.sessions)) {
      conv = migrateChatToConversations(ZqAiStore.chat);
    }
    conv.sessions = conv.sessions.filter((s) => _agIsObj(s) && typeof s.id === 'string');
    for (const s of conv.sessions) if (!_agIsObj(s.nodes)) s.nodes = {};
    this.conversations = conv;
    let session = conv.sessions.find((s) => s.id === conv.currentSessionId) || conv.sessions[conv.sessions.length - 1] || null;
    if (!session) {
      session = this._appendEmptySession();
    }
    this.session = session;
    conv.currentSessionId = session.id;
    this._saveConversations();
    this._loadSessionFiles();
    this._rebuildPath();
  }

  _appendEmptySession() {
    const now = Date.now();
    let id = 'session_' + now;
    for (let k = 1; this.conversations.sessions.some((s) => s.id === id); k++) id = 'session_' + (now + k);
    const session = _emptySession(id, now);
    this.conversations.sessions.push(session);
    return session;
  }

  _saveConversations() {
    ZqAiStore.set('conversations', this.conversations);
  }

  // ----- 路径与分支

  _nodes() {
    return this.session ? this.session.nodes : {};
  }

  _rebuildPath() {
    const nodes = this._nodes();
    const path = [];
    const seen = new Set();
    let id = this.session ? this.session.currentLeafId : null;
    while (typeof id === 'string' && _agHas(nodes, id) && !seen.has(id)) {
      seen.add(id);
      path.push(nodes[id]);
      id = nodes[id].parentId;
    }
    this.messages = path.reverse();
    return this.messages;
  }

  // 父 id → 按 createdAt 升序的子消息（同一时间保持加入的先后）
  _childrenIndex() {
    const index = new Map();
    for (const n of Object.values(this._nodes())) {
      if (!_agIsObj(n)) continue;
      const p = typeof n.parentId === 'string' ? n.parentId : null;
      if (!index.has(p)) index.set(p, []);
      index.get(p).push(n);
    }
    for (const list of index.values()) list.sort((a, b) => _agTime(a.createdAt) - _agTime(b.createdAt));
    return index;
  }

  // id 下面最新的叶子：没有孩子就是它自己；否则各个孩子下面最新的叶子里 createdAt 最大的，一样大时后面的孩子赢
  // （同一毫秒里重试出来的回答也选得中）。存的 parentId 成环时，走过的不再走。
  _newestLeaf(id, index = this._childrenIndex()) {
    const nodes = this._nodes();
    const seen = new Set();
    const walk = (nid) => {
      seen.add(nid);
      const kids = (index.get(nid) || []).filter((k) => !seen.has(k.id));
      if (kids.length === 0) return { id: nid, t: _agTime(nodes[nid] && nodes[nid].createdAt) };
      let best = null;
      for (const k of kids) {
        const r = walk(k.id);
        if (best === null || r.t >= best.t) best = r;
      }
      return best;
    };
    return walk(id).id;
  }

  getHistory() {
    return this.messages.slice();
  }

  // 路径上有两个以上孩子的消息：id → {count, index, childIds}；index 是路径上下一条在孩子里的位置（路径到此为止时为 0）。
  getBranchInfoForPath() {
    const index = this._childrenIndex();
    const out = {};
    this.messages.forEach((m, i) => {
      const kids = index.get(m.id) || [];
      if (kids.length < 2) return;
      const next = this.messages[i + 1];
      const at = next ? kids.findIndex((k) => k.id === next.id) : 0;
      out[m.id] = { count: kids.length, index: at < 0 ? 0 : at, childIds: kids.map((k) => k.id) };
    });
    return out;
  }

  // 显示 parentId 的第 index 个孩子下面最新的分支（parentId 为 null 时是根）。
  switchToChildIndex(parentId, index) {
    if (!this.session) return false;
    const kids = this._childrenIndex().get(parentId === null || parentId === undefined ? null : parentId) || [];
    if (!Number.isInteger(index) || index < 0 || index >= kids.length) return false;
    const target = kids[index];
    this._showBranch(parentId === undefined ? null : parentId, this._newestLeaf(target.id), target.id);
    return true;
  }

  // 会话地图里的"切换"：显示 nodeId 下面最新的叶子。
  switchToBranchAt(nodeId) {
    const nodes = this._nodes();
    if (typeof nodeId !== 'string' || !_agHas(nodes, nodeId)) return false;
    const leaf = this._newestLeaf(nodeId);
    let first = null;
    if (leaf !== nodeId) {
      const seen = new Set();
      for (let id = leaf; typeof id === 'string' && _agHas(nodes, id) && !seen.has(id); id = nodes[id].parentId) {
        seen.add(id);
        if (nodes[id].parentId === nodeId) {
          first = id;
          break;
        }
      }
    }
    this._showBranch(nodeId, leaf, first);
    return true;
  }

  _showBranch(branchPointNodeId, leafId, targetFirstNodeId) {
    this.session.currentLeafId = leafId;
    this._rebuildPath();
    this._saveConversations();
    this._emit('ai:branchSwitched', {
      sessionId: this.session.id,
      leafId,
      path: this.messages.map((m) => m.id),
      branchPointNodeId,
      targetFirstNodeId,
    });
  }

  // 会话地图用的整棵树的快照，不与仓库共用任何对象。
  getSessionTreeSnapshot() {
    if (!this.session) return null;
    const nodes = Object.values(this._nodes()).filter(_agIsObj).map((n) => {
      const content = typeof n.content === 'string' ? n.content : '';
      const preview = _agClip(content, TREE_PREVIEW_CHARS);
      return {
        id: n.id,
        role: n.role,
        parentId: n.parentId === undefined ? null : n.parentId,
        createdAt: n.createdAt,
        origin: typeof n.origin === 'string' ? n.origin : null,
        preview: preview === '' ? '（空）' : preview,
        content,
      };
    });
    return {
      sessionId: this.session.id,
      sessionName: this.session.name,
      currentLeafId: this.session.currentLeafId,
      nodes,
      pathIds: this.messages.map((m) => m.id),
    };
  }

  // ----- 删除、撤回、重试、改问题

  _historyUpdated() {
    this._emit('ai:historyUpdated', { messages: this.getHistory() });
  }

  // 树或叶子改过之后：重建路径、保存对话、告诉界面。
  _treeChanged() {
    this._rebuildPath();
    this._saveConversations();
    this._historyUpdated();
  }

  // 能开始一条新回答吗（回答中拒绝；回答循环还没装上时也拒绝，免得叶子白挪）。
  _canStartReply() {
    return !this.isProcessing && typeof this.sendMessage === 'function';
  }

  // 删掉一条消息和它下面的一切。opts.alsoParentUser（删回答时）：父消息是用户的问题且删完没有别的孩子时，连问题一起删。
  deleteSubtree(nodeId, opts = {}) {
    const nodes = this._nodes();
    if (this.isProcessing || typeof nodeId !== 'string' || !_agHas(nodes, nodeId)) return false;
    const index = this._childrenIndex();
    const doomed = new Set([nodeId]);
    for (const stack = [nodeId]; stack.length > 0;) {
      for (const k of index.get(stack.pop()) || []) {
        if (doomed.has(k.id)) continue;
        doomed.add(k.id);
        stack.push(k.id);
      }
    }
    const parentId = typeof nodes[nodeId].parentId === 'string' && !doomed.has(nodes[nodeId].parentId) ? nodes[nodeId].parentId : null;
    for (const id of doomed) delete nodes[id];
    const leaf = this.session.currentLeafId;
    if (leaf === null || doomed.has(leaf) || !_agHas(nodes, leaf)) this.session.currentLeafId = _agHas(nodes, parentId) ? parentId : null;
    this._rebuildPath();
    if (opts && opts.alsoParentUser && parentId !== null && _agHas(nodes, parentId) && nodes[parentId].role === 'user' &&
      !Object.values(nodes).some((n) => n && n.parentId === parentId)) {
      return this.deleteSubtree(parentId);
    }
    this.session.updatedAt = Date.now();
    this._saveConversations();
    this._dropUnreferencedFiles();
    this._historyUpdated();
    return true;
  }

  // 撤回到这条消息之前：什么也不删，撤回的消息还能从分支切换和会话地图里找回。
  revokeAt(nodeId) {
    const nodes = this._nodes();
    if (this.isProcessing || typeof nodeId !== 'string' || !_agHas(nodes, nodeId)) return false;
    const parentId = nodes[nodeId].parentId;
    this.session.currentLeafId = typeof parentId === 'string' && _agHas(nodes, parentId) ? parentId : null;
    this._treeChanged();
    return true;
  }

  // 重新回答：叶子退回到问题，开始一条新回答（成为旧回答的兄弟，origin "retry"）。
  retryAssistant(assistantNodeId) {
    const nodes = this._nodes();
    if (!this._canStartReply()) return false;
    const node = typeof assistantNodeId === 'string' && _agHas(nodes, assistantNodeId) ? nodes[assistantNodeId] : null;
    const parent = node && typeof node.parentId === 'string' ? nodes[node.parentId] : null;
    if (!node || node.role !== 'assistant' || !parent || parent.role !== 'user') return false;
    this.session.currentLeafId = parent.id;
    this._treeChanged();
    this.sendMessage(parent.content, { skipPush: true, origin: 'retry', workflowId: parent.workflowId });
    return true;
  }

  // 改问题：同一个父消息下加一条新问题（带原来的附件与工作流、重新取的位置提示，origin "edit"），然后重新回答。
  editUserMessage(userNodeId, newContent) {
    const nodes = this._nodes();
    if (!this._canStartReply()) return false;
    const node = typeof userNodeId === 'string' && _agHas(nodes, userNodeId) ? nodes[userNodeId] : null;
    if (!node || node.role !== 'user' || typeof newContent !== 'string' || newContent.trim() === '') return false;
    const extra = { origin: 'edit' };
    if (Array.isArray(node.attachments)) extra.attachments = node.attachments.map((a) => ({ ...a }));
    if (typeof node.workflowId === 'string' && node.workflowId !== '') extra.workflowId = node.workflowId;
    const hints = this._capturePositionHints();
    if (hints) extra.positionHints = hints;
    const parentId = typeof node.parentId === 'string' && _agHas(nodes, node.parentId) ? node.parentId : null;
    this._addMessage('user', newContent, parentId, extra);
    this._treeChanged();
    this.sendMessage(newContent, { skipPush: true, workflowId: extra.workflowId });
    return true;
  }

  // 在 parentId 下加一条消息并让它成为叶子；返回这条消息。
  _addMessage(role, content, parentId, extra = {}) {
    const node = { id: newAiMessageId(), role, content: String(content), parentId: parentId === undefined ? null : parentId, createdAt: Date.now(), ...extra };
    this.session.nodes[node.id] = node;
    this.session.currentLeafId = node.id;
    this.session.updatedAt = node.createdAt;
    this._rebuildPath();
    return node;
  }

  // 发问题时的位置提示：可见的选中节点的中心（带数量与 id）和视口中心的世界坐标，各自只在知道时才有。
  _capturePositionHints() {
    const app = this.app;
    if (!app) return null;
    const hints = {};
    const vs = app.viewState;
    const store = app.graphStore;
    if (vs && vs.selectedNodeIds && store && typeof store.getNode === 'function') {
      const picked = [];
      for (const id of vs.selectedNodeIds) {
        const n = store.getNode(id);
        if (n && (n.mergedInto === null || n.mergedInto === undefined)) picked.push(n);
      }
      if (picked.length > 0) {
        hints.selectionAnchor = {
          x: picked.reduce((s, n) => s + n.x, 0) / picked.length,
          y: picked.reduce((s, n) => s + n.y, 0) / picked.length,
          count: picked.length,
          ids: picked.map((n) => n.id),
        };
      }
    }
    const center = typeof app.getViewportCenterWorld === 'function' ? app.getViewportCenterWorld() : null;
    if (center) hints.viewportCenter = { x: center.x, y: center.y };
    return Object.keys(hints).length > 0 ? hints : null;
  }

  // ----- 令牌计数

  // 一次请求的 usage 加到会话与总计上（都没有时先建）；两项都是 0 时什么也不做。立刻保存，回答中途失败也留得住。
  addTokenUsage(usage) {
    if (!_agIsObj(usage) || !this.session) return;
    const prompt = _agCount(usage.prompt_tokens);
    const completion = _agCount(usage.completion_tokens);
    if (prompt === 0 && completion === 0) return;
    for (const holder of [this.session, this.conversations]) {
      const key = holder === this.session ? 'tokenUsage' : 'tokenTotal';
      const t = _agIsObj(holder[key]) ? holder[key] : {};
      holder[key] = { prompt: _agCount(t.prompt) + prompt, completion: _agCount(t.completion) + completion };
    }
    this._saveConversations();
  }

  getTokenUsage() {
    const read = (t) => ({ prompt: _agCount(t && t.prompt), completion: _agCount(t && t.completion) });
    return { session: read(this.session && this.session.tokenUsage), total: read(this.conversations && this.conversations.tokenTotal) };
  }

  // ----- 会话

  _hasMessages(session) {
    return Boolean(session && _agIsObj(session.nodes) && Object.keys(session.nodes).length > 0);
  }

  // 保存当前会话（每次回答后、切换前、新建前）：还叫"新对话"的按最早的用户消息起名，文件写进 files 部分。
  saveCurrentSession() {
    const s = this.session;
    if (!this._hasMessages(s)) return;
    if (s.name === NEW_SESSION_NAME) {
      const users = Object.values(s.nodes).filter((n) => n && n.role === 'user' && typeof n.content === 'string')
        .sort((a, b) => _agTime(a.createdAt) - _agTime(b.createdAt));
      s.name = users.length > 0 ? _sessionNameFrom(users[0].content, s.createdAt) : '会话 ' + _agLocalTime(s.createdAt);
      if (s.name === '') s.name = '会话 ' + _agLocalTime(s.createdAt);
    }
    s.updatedAt = Date.now();
    this.conversations.currentSessionId = s.id;
    this._saveConversations();
    this._writeSessionFiles();
  }

  newSession() {
    this.saveCurrentSession();
    const id = this._startEmptySession();
    this._saveConversations();
    return id;
  }

  // 追加一个空会话并让它成为当前的：文件库与上传队列清空，界面清屏。
  _startEmptySession() {
    const session = this._appendEmptySession();
    this.session = session;
    this.conversations.currentSessionId = session.id;
    this.fileStore = new Map();
    this.uploadQueue = [];
    this._rebuildPath();
    this._emit('ai:clear');
    this._emit('ai:filesUpdated', { queue: [] });
    return session.id;
  }

  // 有消息的会话，最近更新的在前。
  listSessions() {
    return this.conversations.sessions.filter((s) => this._hasMessages(s))
      .map((s) => ({ id: s.id, name: s.name, updatedAt: s.updatedAt, nodeCount: Object.keys(s.nodes).length }))
      .sort((a, b) => _agTime(b.updatedAt) - _agTime(a.updatedAt));
  }

  switchSession(id) {
    const target = this.conversations.sessions.find((s) => s.id === id);
    if (!target) return false;
    this.saveCurrentSession();
    this._makeCurrent(target);
    this._saveConversations();
    this._historyUpdated();
    return true;
  }

  _makeCurrent(session) {
    this.session = session;
    this.conversations.currentSessionId = session.id;
    this._loadSessionFiles();
    this.uploadQueue = [];
    this._rebuildPath();
    this._emit('ai:filesUpdated', { queue: [] });
  }

  deleteSession(id) {
    const list = this.conversations.sessions;
    const at = list.findIndex((s) => s.id === id);
    if (at < 0) return false;
    const wasCurrent = this.session === list[at];
    list.splice(at, 1);
    const files = _agIsObj(ZqAiStore.files) ? ZqAiStore.files : {};
    if (_agHas(files, id)) {
      delete files[id];
      ZqAiStore.set('files', files);
    }
    if (wasCurrent) {
      if (list.length > 0) this._makeCurrent(list[0]);
      else this._startEmptySession();
    }
    this._saveConversations();
    this._historyUpdated();
    return true;
  }

  // ----- 附件

  _fileMeta(f) {
    return { id: f.id, name: f.name, size: f.size, type: f.type };
  }

  _filesUpdated() {
    this._emit('ai:filesUpdated', { queue: this.getQueueSnapshot() });
  }

  _loadSessionFiles() {
    this.fileStore = new Map();
    const files = _agIsObj(ZqAiStore.files) ? ZqAiStore.files : {};
    const list = this.session && Array.isArray(files[this.session.id]) ? files[this.session.id] : [];
    for (const f of list) if (_agIsObj(f) && typeof f.id === 'string' && typeof f.content === 'string') this.fileStore.set(f.id, { ...f });
  }

  _writeSessionFiles() {
    if (!this.session) return;
    const files = _agIsObj(ZqAiStore.files) ? ZqAiStore.files : {};
    files[this.session.id] = [...this.fileStore.values()].map((f) => ({ ...f }));
    ZqAiStore.set('files', files);
  }

  // 放进上传队列：有文本内容、队列不满 10 个、内容不空、不超过 2 MiB。返回文件 id，拒收时为 null。
  addFile(file) {
    if (!_agIsObj(file) || typeof file.content !== 'string') return null;
    if (this.uploadQueue.length >= UPLOAD_QUEUE_MAX || file.content === '') return null;
    const size = typeof file.size === 'number' && Number.isFinite(file.size) && file.size >= 0 ? file.size : new TextEncoder().encode(file.content).length;
    if (size > ATTACHMENT_MAX_BYTES) return null;
    const record = {
      id: newAiFileId(),
      name: typeof file.name === 'string' && file.name !== '' ? file.name : '未命名',
      size,
      type: typeof file.type === 'string' ? file.type : '',
      content: file.content,
    };
    this.fileStore.set(record.id, record);
    this.uploadQueue.push(record.id);
    this._filesUpdated();
    return record.id;
  }

  removeFromQueue(fileId) {
    const at = this.uploadQueue.indexOf(fileId);
    if (at < 0) return false;
    this.uploadQueue.splice(at, 1);
    this.fileStore.delete(fileId);
    this._filesUpdated();
    return true;
  }

  getQueueSnapshot() {
    return this.uploadQueue.filter((id) => this.fileStore.has(id)).map((id) => this._fileMeta(this.fileStore.get(id)));
  }

  // 发问题时取走队列里的文件（只要元数据），队列清空。
  commitQueue() {
    const metas = this.getQueueSnapshot();
    this.uploadQueue = [];
    this._filesUpdated();
    return metas;
  }

  getHistoryFiles() {
    return [...this.fileStore.values()].map((f) => this._fileMeta(f));
  }

  getFileContent(fileId) {
    const f = this.fileStore.get(fileId);
    return f ? { ...f } : null;
  }

  // 删了分支之后：当前会话里没有消息引用、也不在队列里的文件从文件库拿掉，存储里的这一份也立刻跟着改
  // （会话删空了就不会再保存，留在存储里的文件下次启动会回来）。
  _dropUnreferencedFiles() {
    const used = new Set(this.uploadQueue);
    for (const n of Object.values(this._nodes())) {
      if (n && Array.isArray(n.attachments)) for (const a of n.attachments) if (a && typeof a.id === 'string') used.add(a.id);
    }
    let removed = false;
    for (const id of [...this.fileStore.keys()]) {
      if (used.has(id)) continue;
      this.fileStore.delete(id);
      removed = true;
    }
    if (removed) {
      this._writeSessionFiles();
      this._filesUpdated();
    }
    return removed;
  }
}

// ===========================================================================
// 助手的工具：模型通过这些工具读写用户的图。节点对模型只用 hexId（四位大写十六进制）称呼。
// 工具只经图仓库与控制器改图；失败是带 error 的结果，不抛异常（编程错误由对话循环接住）。
// ===========================================================================

const MAX_TOOL_TEXT_CHARS = 12000;
const NOTE_PREVIEW_CHARS = 120;
const SELECTED_NODES_LIMIT = 40;
const NEIGHBORS_LIMIT = 30;
const SEARCH_RESULTS_LIMIT = 40;
const EXPORT_NODES_LIMIT = 200;
const SUBGRAPH_NODES_LIMIT = 100;
const HUB_LIST_LIMIT = 50;
const DEEPEST_LIST_LIMIT = 5;
const AI_GLOW_MS = 3000;
const NO_SEARCH_COMPONENT_NOTICE = '本地搜索组件未安装，去 设置 → 组件 里下载（约 131 MB）';
const NO_SEARCH_COMPONENT_MS = 4000;

const _agPresent = (v) => v !== null && v !== undefined;
const _agVisible = (n) => Boolean(n) && !_agPresent(n.mergedInto);
const _agStr = (v) => (typeof v === 'string' ? v : '');

function _agHexOf(n) {
  return n.toString(16).toUpperCase().padStart(4, '0');
}

// 前 n 个字符（按码点，不切开代理对）；返回 {text, length, cut}，length 是全文的码点数。
function _agHead(text, n) {
  const s = String(text);
  const step = (i) => {
    const c = s.charCodeAt(i);
    return c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length ? 2 : 1;
  };
  let i = 0;
  let count = 0;
  while (i < s.length && count < n) {
    i += step(i);
    count++;
  }
  if (i >= s.length) return { text: s, length: count, cut: false };
  let total = count;
  for (let j = i; j < s.length; j += step(j)) total++;
  return { text: s.slice(0, i), length: total, cut: true };
}

const IDHelper = {
  // 1..FFFF 里最小的、不是任何节点（隐藏成员也算）hexId 的值；全占了为 null。每次现算。
  nextHexId(store) {
    return IDHelper.allocator(store)();
  },

  // 一次多个：记下图里此刻占用的值，每次给出下一个空位（给出的也算占用）。
  allocator(store) {
    const used = new Uint8Array(0x10000);
    for (const n of store.nodes) {
      const h = n.hexId;
      if (typeof h !== 'string' || h.length !== 4 || !/^[0-9A-F]{4}$/.test(h)) continue;
      used[parseInt(h, 16)] = 1;
    }
    let v = 1;
    return () => {
      while (v <= 0xFFFF && used[v]) v++;
      if (v > 0xFFFF) return null;
      used[v] = 1;
      return _agHexOf(v);
    };
  },
};

// 新节点的位置。items：[{refs: [{node, isNew, index}]}]（refs 是解析过的引用；新节点引用新节点时 index 是它在本次里的下标），
// hints：{anchor: {x, y} | null, selectionAnchor, viewportCenter}。返回与 items 同序的 [{x, y}]。random 可换（测试）。
const PositionCalculator = {
  place(items, hints = {}, random = Math.random) {
    const n = items.length;
    if (n === 0) return [];
    const oldRefs = [];
    for (const it of items) for (const r of it.refs) if (!r.isNew) oldRefs.push(r.node);
    let pos;
    if (oldRefs.length === 0) {
      const at = [hints.anchor, hints.selectionAnchor, hints.viewportCenter].find((p) => p && Number.isFinite(p.x) && Number.isFinite(p.y)) ||
        { x: 0, y: 0 };
      pos = items.map(() => ({ x: at.x, y: at.y }));
    } else if (oldRefs.every((o) => o === oldRefs[0])) {
      pos = items.map(() => ({ x: oldRefs[0].x, y: oldRefs[0].y }));
    } else {
      pos = PositionCalculator._forceLayout(items, random);
    }
    PositionCalculator._spreadIfCoincident(pos, random);
    PositionCalculator._separate(pos);
    return pos;
  },

  // 增量力导向：有旧引用的从它们的中心加 ±10 的随机偏移出发，没有的从 (500 + r×200, 500 + r×200) 出发；40 轮。
  _forceLayout(items, random) {
    const pos = items.map((it) => {
      const olds = it.refs.filter((r) => !r.isNew).map((r) => r.node);
      if (olds.length === 0) return { x: 500 + random() * 200, y: 500 + random() * 200 };
      const cx = olds.reduce((s, o) => s + o.x, 0) / olds.length;
      const cy = olds.reduce((s, o) => s + o.y, 0) / olds.length;
      return { x: cx + (random() * 20 - 10), y: cy + (random() * 20 - 10) };
    });
    for (let iter = 0; iter < 40; iter++) {
      for (let i = 0; i < items.length; i++) {
        const p = pos[i];
        let dx = 0;
        let dy = 0;
        for (const r of items[i].refs) {
          const t = r.isNew ? pos[r.index] : r.node;
          dx += (t.x - p.x) * 0.05;
          dy += (t.y - p.y) * 0.05;
        }
        for (let j = 0; j < pos.length; j++) {
          if (j === i) continue;
          const ex = p.x - pos[j].x;
          const ey = p.y - pos[j].y;
          const d = Math.hypot(ex, ey);
          if (d >= 80 || d === 0) continue;
          const push = ((80 - d) / 80) * 3;
          dx += (ex / d) * push;
          dy += (ey / d) * push;
        }
        p.x += dx;
        p.y += dy;
      }
    }
    return pos;
  },

  // 全部重合（两个方向都在 0.01 内）时散开：一个往右 60，多个排在半径 60 的圆上；然后每个加 ±5 的随机偏移。
  _spreadIfCoincident(pos, random) {
    const first = pos[0];
    if (!pos.every((p) => Math.abs(p.x - first.x) <= 0.01 && Math.abs(p.y - first.y) <= 0.01)) return;
    const cx = first.x;
    const cy = first.y;
    if (pos.length === 1) {
      pos[0].x = cx + 60;
    } else {
      pos.forEach((p, i) => {
        const a = (i / pos.length) * 2 * Math.PI;
        p.x = cx + 60 * Math.cos(a);
        p.y = cy + 60 * Math.sin(a);
      });
    }
    for (const p of pos) {
      p.x += random() * 10 - 5;
      p.y += random() * 10 - 5;
    }
  },

  // 分开：最多 12 遍，相距不到 10 的一对各推开 (10 − d)/2 + 0.5；一遍什么也没动就停。
  _separate(pos) {
    for (let pass = 0; pass < 12; pass++) {
      let moved = false;
      for (let i = 0; i < pos.length; i++) {
        for (let j = i + 1; j < pos.length; j++) {
          let ex = pos[j].x - pos[i].x;
          let ey = pos[j].y - pos[i].y;
          let d = Math.hypot(ex, ey);
          if (d >= 10) continue;
          if (d < 0.001) {
            const l = Math.hypot(1, 0.618);
            ex = 1 / l;
            ey = 0.618 / l;
          } else {
            ex /= d;
            ey /= d;
          }
          const push = (10 - d) / 2 + 0.5;
          pos[i].x -= ex * push;
          pos[i].y -= ey * push;
          pos[j].x += ex * push;
          pos[j].y += ey * push;
          moved = true;
        }
      }
      if (!moved) break;
    }
  },
};

// 搜索服务原始错误文本 → 给人看的说明（不分大小写，第一条命中的为准）。
const SEARCH_FRIENDLY_ERRORS = [
  [/deadline exceeded|timed? ?out/i, '搜索超时：DuckDuckGo 上游不可达。若在国内网络环境，请为系统配置代理（如 V2RayN 127.0.0.1:10808）后重启应用重试。'],
  [/unreachable|every query failed|every url failed|connection refused|no route/i,
    '搜索上游不可达：本地搜索服务连不上搜索服务。请检查网络，或为系统配置代理后重试。'],
  [/invalid document|failed to be scraped|no extractable/i, '网页抓取失败：目标页面无可提取的正文（可能被反爬或页面结构不支持）。'],
];

function friendlySearchError(raw) {
  const text = typeof raw === 'string' ? raw : raw === null || raw === undefined ? '' : String(raw);
  for (const [re, msg] of SEARCH_FRIENDLY_ERRORS) if (re.test(text)) return msg;
  return text !== '' ? text : 'MCP 调用失败';
}

function _firstContentText(r) {
  const c = _agIsObj(r) && Array.isArray(r.content) ? r.content[0] : null;
  return _agIsObj(c) && typeof c.text === 'string' ? c.text : null;
}

function _normalizeSearchItems(list) {
  return list.filter(_agIsObj).map((it) => ({
    title: _agStr(it.title),
    link: _agStr(it.url) || _agStr(it.link),
    snippet: _agStr(it.snippet) || _agStr(it.content),
  }));
}

// 搜索服务的一次 web_search 结果 → {results} 或 {error}。三种形状按顺序认。
function parseSearchResult(r) {
  if (_agIsObj(r) && _agIsObj(r.structuredContent) && Array.isArray(r.structuredContent.results)) {
    if (r.isError === true) return { error: friendlySearchError(_firstContentText(r) || '搜索失败') };
    const results = [];
    for (const entry of r.structuredContent.results) {
      if (!_agIsObj(entry) || !Array.isArray(entry.snippets)) continue;
      for (const s of entry.snippets) {
        if (!_agIsObj(s)) continue;
        results.push({ title: _agStr(s.title), link: _agStr(s.url) || _agStr(s.link), snippet: _agStr(s.snippet) || _agStr(s.content),
          source: _agStr(s.source) || _agStr(entry.source) || _agStr(entry.query) });
      }
    }
    return { results };
  }
  if (Array.isArray(r)) return { results: _normalizeSearchItems(r) };
  if (_agIsObj(r) && Array.isArray(r.results)) return { results: _normalizeSearchItems(r.results) };
  const text = _firstContentText(r);
  if (text === null) return { results: [] };
  let parsed;
  try {
    parsed = parseOutsideJson(text);
  } catch (_) {
    return { results: [] };
  }
  if (Array.isArray(parsed)) return { results: _normalizeSearchItems(parsed) };
  if (_agIsObj(parsed)) {
    if (Array.isArray(parsed.results) && parsed.results.length > 0) return { results: _normalizeSearchItems(parsed.results) };
    if (_agPresent(parsed.error) && parsed.error !== '') return { error: friendlySearchError(String(parsed.error)) };
    if (Array.isArray(parsed.results)) return { results: [] };
  }
  return { results: [] };
}

// 一次 web_fetch 结果 → {text, title} 或 {error}。
function parseScrapeResult(r) {
  if (_agIsObj(r) && _agIsObj(r.structuredContent) && Array.isArray(r.structuredContent.results)) {
    if (r.isError === true) return { error: friendlySearchError(_firstContentText(r) || '抓取失败') };
    const first = r.structuredContent.results[0];
    const data = _agIsObj(first) && _agIsObj(first.scraped_data) ? first.scraped_data : {};
    return { text: _agStr(data.markdown), title: _agStr(data.title) };
  }
  if (typeof r === 'string') return { text: r, title: '' };
  let text = _firstContentText(r);
  if (text === null && _agIsObj(r) && typeof r.content === 'string') text = r.content;
  if (text === null) return { text: '', title: '' };
  let parsed;
  try {
    parsed = parseOutsideJson(text);
  } catch (_) {
    return { text, title: '' };
  }
  if (_agIsObj(parsed)) {
    if (typeof parsed.body === 'string') return { text: parsed.body, title: _agStr(parsed.title) };
    if (_agPresent(parsed.error) && parsed.error !== '') return { error: friendlySearchError(String(parsed.error)) };
    return { text: '', title: _agStr(parsed.title) };
  }
  return { text, title: '' };
}

// 把命令的失败说成一段文本（桥给的可能是字符串、Error 或 {message}）。
function _agErrorText(err) {
  return userFailureText(err, '未知原因');
}

function _agInvoke(cmd, args) {
  if (typeof zqInvoke === 'function') return zqInvoke(cmd, args);
  if (typeof FileBackend !== 'undefined' && typeof FileBackend._invoke === 'function') return FileBackend._invoke(cmd, args);
  return Promise.reject(new Error('后端桥不可用'));
}

// 工具说明（给模型看的中文）与参数的 JSON Schema，按工具表的顺序。
const _S = (type, description, extra = {}) => ({ type, description, ...extra });
const TOOL_DEFINITIONS = [
  ['list_selected_nodes',
    '列出用户在画布上当前选中的节点。\nWHEN TO USE: 用户说"这些节点""选中的""这个"等指代画布选择时，先调用它弄清对象。\n' +
    'WHEN NOT TO USE: 已知 hexId 时用 get_node_connections 或 get_subgraph；按关键词找节点用 search_nodes。\n' +
    'IMPORTANT: all 最多 ' + SELECTED_NODES_LIMIT + ' 个节点（备注为预览），allCount 是选中总数，allTruncated 为 true 表示还有更多；active（当前活动节点）从不截断。\n' +
    'RETURNS: {active, all, allCount, allTruncated}；没有选中时 {active: null, all: [], allCount: 0}。',
    {}, []],
  ['get_node_connections',
    '查看一个节点直接相连的邻居节点。\nWHEN TO USE: 需要了解某节点周围有什么、它连着谁时。\n' +
    'WHEN NOT TO USE: 需要两层以内的结构用 get_subgraph；找两个节点的路径用 highlight_path。\n' +
    'IMPORTANT: 最多返回 ' + NEIGHBORS_LIMIT + ' 个邻居，truncated 为 true 表示还有更多，totalCount 是总数；brief 为 true 时只返回 hexId。\n' +
    'RETURNS: {hexId, neighbors, totalCount, truncated}；节点不存在时 {error}。',
    { hexId: _S('string', '节点的 hexId（四位十六进制）'), brief: _S('boolean', '只要邻居的 hexId') }, ['hexId']],
  ['create_nodes',
    '在画布上创建新节点，并可同时创建连线。\nWHEN TO USE: 用户要求添加、拆解、扩展、整理出新的节点时。\n' +
    'WHEN NOT TO USE: 只改已有节点的名称或备注用 update_nodes；只在已有节点之间连线用 create_edges。\n' +
    'IMPORTANT: 位置由程序计算，不要给坐标。connections 会创建真实连线：引用已有节点写它的 hexId，引用本次调用里的另一个新节点写它在 nodes 里的 0 起下标' +
    '（新节点的 hexId 在调用前无法得知），例如三个两两相连的节点，connections 分别是 [1,2]、[0,2]、[0,1]。anchor 只影响摆放位置，且只在所有新节点都没有 connections 时起作用。\n' +
    'RETURNS: {hexIds}，顺序与 nodes 相同。',
    {
      nodes: _S('array', '要创建的节点', {
        items: {
          type: 'object',
          properties: {
            name: _S('string', '节点名称'),
            note: _S('string', '节点备注（可空）'),
            connections: _S('array', '要连到的节点：已有节点的 hexId，或本次 nodes 里的下标', { items: { type: ['string', 'integer'] } }),
          },
          required: ['name'],
        },
      }),
      anchor: _S('string', '摆放位置参考的已有节点 hexId'),
    }, ['nodes']],
  ['create_edges',
    '在已有节点之间创建连线。\nWHEN TO USE: 用户要求把已存在的节点连起来时。\n' +
    'WHEN NOT TO USE: 新建节点并连线用 create_nodes 的 connections，一次完成。\n' +
    'IMPORTANT: 同一对节点只能有一条连线；节点不能连到自己。\n' +
    'RETURNS: 数组，每对一项 {from, to, status: "success"} 或 {from, to, status: "failed", reason}。',
    {
      edges: _S('array', '要创建的连线', {
        items: { type: 'object', properties: { from: _S('string', '起点 hexId'), to: _S('string', '终点 hexId') }, required: ['from', 'to'] },
      }),
    }, ['edges']],
  ['update_nodes',
    '修改已有节点的名称或备注。\nWHEN TO USE: 用户要求改名、补充或改写备注时。\n' +
    'WHEN NOT TO USE: 新建节点用 create_nodes。\n' +
    'IMPORTANT: updates 永远是数组，只改一个节点也要写成数组；空值会被忽略。note 会替换整段备注（除非用户要求重写，必须保留原有内容），' +
    'noteAppend 在备注末尾追加，是补充内容最省的方式。每项只能用一种备注操作；两项可以指向同一个节点。\n' +
    'RETURNS: 数组，每项 {hexId, status: "success", changes}、{hexId, status: "skipped", reason} 或 {hexId, status: "failed", reason}。',
    {
      updates: _S('array', '要做的修改', {
        items: {
          type: 'object',
          properties: {
            hexId: _S('string', '节点 hexId'),
            name: _S('string', '新名称'),
            note: _S('string', '新的完整备注（替换原备注）'),
            noteAppend: _S('string', '追加到备注末尾的内容'),
          },
          required: ['hexId'],
        },
      }),
    }, ['updates']],
  ['search_nodes',
    '按关键词在节点名称和备注里查找节点（区分大小写的子串匹配）。\nWHEN TO USE: 用户提到某个主题、需要找到相关节点时。\n' +
    'WHEN NOT TO USE: 找用户选中的节点用 list_selected_nodes。\n' +
    'IMPORTANT: 最多返回 ' + SEARCH_RESULTS_LIMIT + ' 个匹配（备注为预览），truncated 为 true 表示还有更多，totalMatches 是总数。\n' +
    'RETURNS: {matches, totalMatches, truncated}。',
    { keyword: _S('string', '关键词') }, ['keyword']],
  ['select_nodes',
    '在画布上选中一组节点（替换当前选择），或清空选择。\nWHEN TO USE: 要让用户看到某些节点，或在 arrange_selected 之前选好要整理的节点。\n' +
    'WHEN NOT TO USE: 只是读取节点信息时不必选中。\n' +
    'IMPORTANT: 空数组清空选择。\nRETURNS: {selected, notFound}；清空时 {status: "cleared"}。',
    { hexIds: _S('array', '要选中的节点 hexId', { items: { type: 'string' } }) }, ['hexIds']],
  ['arrange_selected',
    '自动整理当前选中的节点的位置。\nWHEN TO USE: 用户要求把选中的节点排整齐时。\n' +
    'WHEN NOT TO USE: 新建的节点程序会自动整理，不必调用。\nIMPORTANT: 没有选中节点时失败，可先用 select_nodes。\n' +
    'RETURNS: {status: "success", count}。',
    {}, []],
  ['get_subgraph',
    '取一个节点周围一到两层的子图（节点与连线）。\nWHEN TO USE: 需要理解一块区域的结构时。\n' +
    'WHEN NOT TO USE: 只要直接邻居及其备注用 get_node_connections；整体概况用 get_node_stats。\n' +
    'IMPORTANT: 最多 ' + SUBGRAPH_NODES_LIMIT + ' 个节点，超过时有 warning；depth 只能是 1 或 2。\n' +
    'RETURNS: {center, nodes, edges, warning}。',
    { hexId: _S('string', '中心节点 hexId'), depth: _S('integer', '层数：1 或 2，默认 1', { enum: [1, 2] }) }, ['hexId']],
  ['get_node_stats',
    '统计整张图：节点数、平均连接数、枢纽节点、末端节点、深度。\nWHEN TO USE: 用户问图的整体结构、哪些是核心时。\n' +
    'WHEN NOT TO USE: 看局部结构用 get_subgraph。\n' +
    'IMPORTANT: 图没有内置方向，层级与深度是从连接最多的节点出发按连线推断的；hubNodes 最多 ' + HUB_LIST_LIMIT + ' 个（hubTruncated），deepestNodes 最多 ' +
    DEEPEST_LIST_LIMIT + ' 个。\nRETURNS: {totalNodes, avgConnections, stdDev, hubCount, hubNodes, hubTruncated, leafCount, maxDepth, avgDepth, deepestNodes}。',
    {}, []],
  ['highlight_path',
    '找出两个节点之间的最短路径并在画布上高亮。\nWHEN TO USE: 用户问两个概念怎么联系起来时。\n' +
    'WHEN NOT TO USE: 只看一个节点的邻居用 get_node_connections。\nIMPORTANT: 路径节点发金色光 3 秒。\n' +
    'RETURNS: {path, length}；没有通路时 {path: null, error}。',
    { fromHexId: _S('string', '起点 hexId'), toHexId: _S('string', '终点 hexId') }, ['fromHexId', 'toHexId']],
  ['export_as_markdown',
    '把图（或某个节点下的部分）导出为 Markdown 大纲。\nWHEN TO USE: 用户要求总结、导出、写成文档时。\n' +
    'WHEN NOT TO USE: 只要统计数字用 get_node_stats。\n' +
    'IMPORTANT: 图没有内置方向，层级是按连线推断的，取决于所选的根；最多导出 ' + EXPORT_NODES_LIMIT + ' 个节点（truncated）。\n' +
    'RETURNS: {markdown, nodeCount, exportedCount, truncated}。',
    { rootHexId: _S('string', '根节点 hexId（可选）') }, []],
  ['read_attached_file',
    '读取用户附加到对话里的文件内容。\nWHEN TO USE: 用户的问题涉及附件时。\n' +
    'WHEN NOT TO USE: 不知道文件 id 时先用 get_current_message_attachments。\n' +
    'IMPORTANT: 只返回前 ' + MAX_TOOL_TEXT_CHARS + ' 个字符，truncated 与 fullLength 说明是否截断；没有偏移参数，不要尝试分段读取其余部分。\n' +
    'RETURNS: {content, name, size, truncated, fullLength}。',
    { fileId: _S('string', '文件 id') }, ['fileId']],
  ['get_current_message_attachments',
    '列出用户当前这条消息附带的文件（scope 为 "all" 时还包括本会话的其它文件）。',
    { scope: _S('string', '"current"（默认）或 "all"', { enum: ['current', 'all'] }) }, []],
  ['web_search',
    '在网上搜索，返回标题、链接与摘要的列表（最多 20 条，默认 10 条；只在桌面程序里可用，普通浏览器里不可用）。',
    { query: _S('string', '搜索词'), max_results: _S('integer', '结果数，1 到 20，默认 10') }, ['query']],
  ['web_scrape',
    '抓取一个网页的正文。\nWHEN TO USE: 需要某个链接的具体内容时（通常在 web_search 之后）。\n' +
    'WHEN NOT TO USE: 只需要找资料的线索时用 web_search。\n' +
    'IMPORTANT: 只返回前 ' + MAX_TOOL_TEXT_CHARS + ' 个字符，truncated 与 fullLength 说明是否截断；没有偏移参数，不要尝试分段读取其余部分。只在桌面程序里可用，普通浏览器里不可用。\n' +
    'RETURNS: {status: "success", url, content, title, truncated, fullLength}。',
    { url: _S('string', '网页地址（http 或 https）') }, ['url']],
].map(([name, description, properties, required]) => Object.freeze({
  type: 'function',
  function: { name, description, parameters: { type: 'object', properties, required } },
}));
const WEB_TOOL_NAMES = new Set(['web_search', 'web_scrape']);

class ToolRegistry {
  constructor(app, agent) {
    this.app = app || null;
    this.agent = agent || null;
    this.lastAffectedIds = new Set();
    this.lastGeneratedHexIds = [];
    // 本次回答冻结的位置提示 {selectionAnchor, viewportCenter}
    this.hints = null;
    this.searchReady = false;
    // 本次回答里新建的节点（内部 id），回答结束时一起整理
    this.pendingArrange = new Set();
    this.random = Math.random;
  }

  get store() {
    return this.app.graphStore;
  }

  getDefinitions() {
    return TOOL_DEFINITIONS.filter((d) => this.searchReady || !WEB_TOOL_NAMES.has(d.function.name))
      .map((d) => JSON.parse(JSON.stringify(d)));
  }

  // 每条用户消息之前问一次组件仓库；任何失败都算没准备好。
  async refreshSearchReady() {
    try {
      const r = await _agInvoke('zq_search_status', {});
      this.searchReady = Boolean(r && r.ready === true);
    } catch (_) {
      this.searchReady = false;
    }
    return this.searchReady;
  }

  // 按名字运行工具；结果是对象或数组（web 工具是它们的 Promise）。
  execute(name, params) {
    this.lastAffectedIds = new Set();
    const fn = Object.prototype.hasOwnProperty.call(ToolRegistry.TOOLS, name) ? ToolRegistry.TOOLS[name] : null;
    if (!fn) return { error: '未知工具: ' + name };
    return fn.call(this, _agIsObj(params) ? params : {});
  }

  // ----- 节点的样子

  _find(hexId) {
    if (typeof hexId !== 'string' || hexId === '') return null;
    return this.store.findByHexId(hexId.toUpperCase()) || this.store.findByHexId(hexId);
  }

  _connectedHexIds(node) {
    const out = [];
    for (const other of this.store.getAdjacentNodes(node)) {
      if (!_agVisible(other) || typeof other.hexId !== 'string' || other.hexId === '') continue;
      out.push(other.hexId);
    }
    return out;
  }

  _neighbors(node) {
    return this.store.getAdjacentNodes(node).filter((o) => _agVisible(o) && typeof o.hexId === 'string' && o.hexId !== '');
  }

  // 节点给模型看的样子；preview 为真时备注超过 120 字截断（并给 noteLen）。
  _snapshot(node, preview) {
    const snap = { hexId: node.hexId, name: node.text };
    const note = _agStr(node.note);
    const head = preview ? _agHead(note, NOTE_PREVIEW_CHARS) : { text: note, cut: false };
    snap.note = head.cut ? head.text + '…' : note;
    if (head.cut) snap.noteLen = head.length;
    const core = node.coreLevel > 0;
    if (core && node.coreLevel <= 3) snap.level = 'Lv.' + node.coreLevel;
    const count = core ? -1 : this.store.getConnectionCount(node);
    snap.type = count === 0 ? 'δ' : count === 1 ? 'α' : '';
    snap.connections = this._connectedHexIds(node);
    return snap;
  }

  _touch(...nodes) {
    for (const n of nodes) if (n) this.lastAffectedIds.add(n.id);
  }

  _selectedIdsInOrder() {
    const app = this.app;
    const vs = app.viewState;
    const selected = vs && vs.selectedNodeIds ? new Set(vs.selectedNodeIds) : new Set();
    const out = [];
    for (const id of Array.isArray(app._selectionOrder) ? app._selectionOrder : []) if (selected.has(id) && !out.includes(id)) out.push(id);
    for (const id of selected) if (!out.includes(id)) out.push(id);
    return out.filter((id) => this.store.getNode(id));
  }

  // 回答结束（或停止）时清空：待整理的节点与冻结的提示。
  resetReply(hints) {
    this.pendingArrange = new Set();
    this.hints = hints || null;
  }
}

// 工具实现：this 是 ToolRegistry。
ToolRegistry.TOOLS = {
  list_selected_nodes() {
    const ids = this._selectedIdsInOrder();
    if (ids.length === 0) return { active: null, all: [], allCount: 0 };
    const vs = this.app.viewState || {};
    const activeId = _agPresent(vs.activeNodeId) && ids.includes(vs.activeNodeId) ? vs.activeNodeId : ids[ids.length - 1];
    const nodes = ids.map((id) => this.store.getNode(id));
    return {
      active: this._snapshot(this.store.getNode(activeId), false),
      all: nodes.slice(0, SELECTED_NODES_LIMIT).map((n) => this._snapshot(n, true)),
      allCount: ids.length,
      allTruncated: ids.length > SELECTED_NODES_LIMIT,
    };
  },

  get_node_connections({ hexId, brief }) {
    const node = this._find(hexId);
    if (!node) return { error: '节点不存在: ' + hexId };
    const all = this._neighbors(node);
    const shown = all.slice(0, NEIGHBORS_LIMIT);
    const out = {
      hexId: node.hexId,
      neighbors: brief === true ? shown.map((n) => n.hexId) : shown.map((n) => this._snapshot(n, true)),
      totalCount: all.length,
    };
    if (all.length > NEIGHBORS_LIMIT) out.truncated = true;
    return out;
  },

  create_nodes({ nodes: items, anchor }) {
    if (!Array.isArray(items) || items.length === 0) return { hexIds: [], error: '未提供节点数据' };
    const store = this.store;
    const made = [];
    const nextHexId = IDHelper.allocator(store);
    for (const raw of items) {
      const it = _agIsObj(raw) ? raw : {};
      const name = typeof it.name === 'string' && it.name !== '' ? it.name : _agPresent(it.name) && it.name !== '' ? String(it.name) : '新节点';
      const note = typeof it.note === 'string' ? it.note : '';
      const hexId = nextHexId();
      const data = { text: name, note, x: 0, y: 0 };
      if (hexId !== null) data.hexId = hexId;
      made.push(store.addNode(data));
    }
    const isNew = new Map(made.map((n, i) => [n, i]));
    // 每个新节点解析过的引用
    const placing = made.map((node, i) => {
      const it = _agIsObj(items[i]) ? items[i] : {};
      const refs = [];
      for (const ref of Array.isArray(it.connections) ? it.connections : []) {
        let target = null;
        if (typeof ref === 'number' || (typeof ref === 'string' && /^\d{1,3}$/.test(ref))) {
          const k = Number(ref);
          if (Number.isInteger(k) && k >= 0 && k < made.length) target = made[k];
        } else if (typeof ref === 'string') {
          target = this._find(ref);
        }
        if (!target || target === node || refs.some((r) => r.node === target)) continue;
        refs.push({ node: target, isNew: isNew.has(target), index: isNew.has(target) ? isNew.get(target) : -1 });
      }
      return { node, refs };
    });
    for (const { node, refs } of placing) {
      for (const r of refs) if (store.addConnection(node.id, r.node.id)) this._touch(node, r.node);
    }
    const anchorNode = typeof anchor === 'string' && anchor !== '' ? this._find(anchor) : null;
    const h = this.hints || {};
    const pos = PositionCalculator.place(placing, {
      anchor: _agVisible(anchorNode) ? { x: anchorNode.x, y: anchorNode.y } : null,
      selectionAnchor: h.selectionAnchor || null,
      viewportCenter: h.viewportCenter || null,
    }, this.random);
    made.forEach((n, i) => store.updateNodePosition(n.id, pos[i].x, pos[i].y));
    for (const n of made) this.pendingArrange.add(n.id);
    this._touch(...made);
    this.lastGeneratedHexIds = made.map((n) => n.hexId).filter((h) => typeof h === 'string');
    return { hexIds: made.map((n) => n.hexId) };
  },

  create_edges({ edges }) {
    if (!Array.isArray(edges)) return { results: [], error: 'edges 必须是数组' };
    return edges.map((e) => {
      const from = _agIsObj(e) ? e.from : undefined;
      const to = _agIsObj(e) ? e.to : undefined;
      const a = this._find(from);
      const b = this._find(to);
      if (!a || !b) return { from, to, status: 'failed', reason: '节点不存在' };
      if (!this.store.addConnection(a.id, b.id)) return { from, to, status: 'failed', reason: '连线已存在或无效' };
      this._touch(a, b);
      return { from, to, status: 'success' };
    });
  },

  update_nodes({ updates }) {
    if (!Array.isArray(updates)) {
      const kind = updates === null ? 'null' : typeof updates === 'string' ? '字符串' : typeof updates;
      const content = typeof updates === 'string' ? '（内容：' + _agHead(updates, 200).text + '）' : '';
      return { results: [], error: 'updates 应该是数组，收到' + kind + content + '。正确形式：' + JSON.stringify([{ hexId: '0001', note: '...' }]) };
    }
    const store = this.store;
    return updates.map((raw) => {
      const u = _agIsObj(raw) ? raw : {};
      const hexId = u.hexId;
      const node = this._find(hexId);
      if (!node) return { hexId, status: 'failed', reason: '节点不存在' };
      const ops = ['note', 'noteAppend'].filter((k) => typeof u[k] === 'string' && u[k] !== '');
      if (ops.length > 1) return { hexId, status: 'failed', reason: '备注操作参数互斥：' + ops.join(' / ') };
      const changes = {};
      if (typeof u.name === 'string' && u.name !== '' && u.name !== node.text) changes.text = u.name;
      let note = null;
      if (ops[0] === 'note') {
        note = u.note;
      } else if (ops[0] === 'noteAppend') {
        const add = u.noteAppend.trim();
        const old = _agStr(node.note);
        if (add !== '') note = old.trim() === '' ? add : old.replace(/\s+$/, '') + '\n\n' + add;
      }
      if (note !== null && note !== _agStr(node.note)) changes.note = note;
      if (Object.keys(changes).length === 0) return { hexId, status: 'skipped', reason: '无有效更新字段' };
      if (_agHas(changes, 'text')) store.updateNodeText(node.id, changes.text);
      if (_agHas(changes, 'note')) store.updateNodeNote(node.id, changes.note);
      this._touch(node);
      return { hexId, status: 'success', changes };
    });
  },

  search_nodes({ keyword }) {
    if (typeof keyword !== 'string' || keyword === '') return { matches: [], totalMatches: 0 };
    const hits = this.store.nodes.filter((n) => _agVisible(n) && (_agStr(n.text).includes(keyword) || _agStr(n.note).includes(keyword)));
    const out = { matches: hits.slice(0, SEARCH_RESULTS_LIMIT).map((n) => this._snapshot(n, true)), totalMatches: hits.length };
    if (hits.length > SEARCH_RESULTS_LIMIT) out.truncated = true;
    return out;
  },

  select_nodes({ hexIds }) {
    if (!Array.isArray(hexIds)) return { error: 'hexIds 必须是数组' };
    if (hexIds.length === 0) {
      this.app.clearSelection();
      this.app.requestRender();
      return { status: 'cleared' };
    }
    const ids = [];
    const notFound = [];
    for (const h of hexIds) {
      const n = this._find(h);
      if (!n) notFound.push(h);
      else if (!ids.includes(n.id)) ids.push(n.id);
    }
    if (ids.length === 0) return { error: '未找到任何有效节点', notFound };
    this.app.selectNodes(ids);
    const out = { selected: ids.length };
    if (notFound.length > 0) out.notFound = notFound;
    return out;
  },

  arrange_selected() {
    const ids = this._selectedIdsInOrder();
    if (ids.length === 0) return { error: '当前没有选中的节点' };
    // 这一轮的撤销步骤与批次已经包含了整理的移动；批次结束时照常保存
    const done = this.app.autoArrange('selected', ids, { silent: true, history: false, save: false });
    if (done && typeof done.catch === 'function') done.catch(() => {});
    for (const id of ids) this.lastAffectedIds.add(id);
    return { status: 'success', count: ids.length };
  },

  get_subgraph({ hexId, depth }) {
    if (typeof hexId !== 'string' || hexId === '') return { error: 'hexId 是必填参数' };
    const center = this._find(hexId);
    if (!center) return { error: '中心节点不存在: ' + hexId };
    const maxDepth = depth === 2 ? 2 : 1;
    const seen = new Map([[center, 0]]);
    const queue = [center];
    const edges = [];
    let cut = false;
    for (let head = 0; head < queue.length; head++) {
      const u = queue[head];
      if (seen.get(u) >= maxDepth) continue;
      for (const v of this.store.getAdjacentNodes(u)) {
        if (!_agVisible(v) || seen.has(v)) continue;
        if (queue.length >= SUBGRAPH_NODES_LIMIT) {
          cut = true;
          break;
        }
        seen.set(v, seen.get(u) + 1);
        queue.push(v);
        edges.push({ from: u.hexId, to: v.hexId });
      }
      if (cut) break;
    }
    const out = {
      center: { hexId: center.hexId, name: center.text },
      nodes: queue.map((n) => ({ hexId: n.hexId, name: n.text })),
      edges,
    };
    if (cut) out.warning = '子图节点数超过 ' + SUBGRAPH_NODES_LIMIT + '，已截断';
    return out;
  },

  get_node_stats() {
    const { nodes: visible, degree, depth } = ToolRegistry._tree(this.store);
    const n = visible.length;
    if (n === 0) {
      return { totalNodes: 0, avgConnections: 0, stdDev: 0, hubCount: 0, hubNodes: [], leafCount: 0, maxDepth: 0, avgDepth: 0, deepestNodes: [] };
    }
    let sum = 0;
    let squares = 0;
    let leaves = 0;
    let depthSum = 0;
    let maxDepth = 0;
    for (let i = 0; i < n; i++) {
      sum += degree[i];
      squares += degree[i] * degree[i];
      if (degree[i] === 1) leaves++;
      const d = Math.max(0, depth[i]);
      depthSum += d;
      if (d > maxDepth) maxDepth = d;
    }
    const mean = sum / n;
    const std = Math.sqrt(Math.max(0, squares / n - mean * mean));
    const hubs = [];
    for (let i = 0; i < n; i++) if (degree[i] > mean + std) hubs.push(i);
    hubs.sort((a, b) => degree[b] - degree[a] || a - b);
    // the five deepest, deepest first, ties in node order
    const deepest = [];
    for (let i = 0; i < n; i++) {
      const d = Math.max(0, depth[i]);
      if (deepest.length === DEEPEST_LIST_LIMIT && d <= Math.max(0, depth[deepest[DEEPEST_LIST_LIMIT - 1]])) continue;
      let at = deepest.length;
      while (at > 0 && Math.max(0, depth[deepest[at - 1]]) < d) at--;
      deepest.splice(at, 0, i);
      if (deepest.length > DEEPEST_LIST_LIMIT) deepest.pop();
    }
    const round = (x) => Math.round(x * 100) / 100;
    const out = {
      totalNodes: n,
      avgConnections: round(mean),
      stdDev: round(std),
      hubCount: hubs.length,
      hubNodes: hubs.slice(0, HUB_LIST_LIMIT).map((i) => ({ hexId: visible[i].hexId, name: visible[i].text, connections: degree[i] })),
    };
    if (hubs.length > HUB_LIST_LIMIT) out.hubTruncated = true;
    Object.assign(out, {
      leafCount: leaves,
      maxDepth,
      avgDepth: round(depthSum / n),
      deepestNodes: deepest.map((i) => ({ hexId: visible[i].hexId, name: visible[i].text, depth: Math.max(0, depth[i]) })),
    });
    return out;
  },

  highlight_path({ fromHexId, toHexId }) {
    if (typeof fromHexId !== 'string' || fromHexId === '' || typeof toHexId !== 'string' || toHexId === '') {
      return { error: 'fromHexId 和 toHexId 都是必填参数' };
    }
    const a = this._find(fromHexId);
    if (!a) return { error: '节点不存在: ' + fromHexId };
    const b = this._find(toHexId);
    if (!b) return { error: '节点不存在: ' + toHexId };
    if (a === b) return { error: '起点和终点不能相同' };
    const prev = new Map([[a, null]]);
    const queue = [a];
    for (let head = 0; head < queue.length && !prev.has(b); head++) {
      for (const v of this.store.getAdjacentNodes(queue[head])) {
        if (!_agVisible(v) || prev.has(v)) continue;
        prev.set(v, queue[head]);
        queue.push(v);
      }
    }
    if (!prev.has(b)) return { path: null, error: '两个节点之间不存在通路' };
    const path = [];
    for (let v = b; v; v = prev.get(v)) path.unshift(v);
    if (typeof this.app._highlightAINodes === 'function') this.app._highlightAINodes(path.map((v) => v.id), AI_GLOW_MS);
    this.app.requestRender();
    return { path: path.map((v) => v.hexId), length: path.length };
  },

  export_as_markdown({ rootHexId }) {
    const store = this.store;
    const tree = ToolRegistry._tree(store);
    const { nodes: visible, depth } = tree;
    if (visible.length === 0) return { markdown: '', nodeCount: 0, exportedCount: 0 };
    let roots;
    if (typeof rootHexId === 'string' && rootHexId !== '') {
      const root = this._find(rootHexId);
      const at = root ? tree.index.get(root.id) : undefined;
      if (at === undefined) return { error: '根节点不存在' };
      roots = [at];
    } else {
      roots = tree.root < 0 ? [] : [tree.root];
      for (let i = 0; i < visible.length; i++) if (depth[i] < 0) roots.push(i);
      if (roots.length === 0) roots = visible.map((_, i) => i);
    }
    const lines = [];
    let truncated = false;
    const write = (i, level) => {
      if (lines.length >= EXPORT_NODES_LIMIT) {
        truncated = true;
        return;
      }
      lines.push('  '.repeat(level) + '- ' + _agStr(visible[i].text).split('\n')[0]);
      for (const c of tree.childrenOf(i)) write(c, level + 1);
    };
    for (const r of roots) write(r, 0);
    const out = { markdown: lines.join('\n'), nodeCount: visible.length, exportedCount: lines.length };
    if (truncated) out.truncated = true;
    return out;
  },

  read_attached_file({ fileId }) {
    if (typeof fileId !== 'string' || fileId.trim() === '') return { error: 'fileId 不能为空' };
    if (!this.agent) return { error: '文件存储不可用' };
    const f = this.agent.getFileContent(fileId);
    if (!f) return { error: '文件不存在: ' + fileId };
    const head = _agHead(f.content, MAX_TOOL_TEXT_CHARS);
    const out = { content: head.text, name: f.name, size: f.size };
    if (head.cut) Object.assign(out, { truncated: true, fullLength: head.length });
    return out;
  },

  get_current_message_attachments({ scope }) {
    const agent = this.agent;
    if (!agent) return { error: 'Agent 未初始化' };
    const meta = (f) => ({ id: f.id, name: f.name, size: f.size, type: f.type || '未知' });
    const currentIds = new Set();
    const current = [];
    for (const a of Array.isArray(agent.currentAttachments) ? agent.currentAttachments : []) {
      const f = a && agent.fileStore.get(a.id);
      if (!f || currentIds.has(f.id)) continue;
      currentIds.add(f.id);
      current.push(meta(f));
    }
    if (scope !== 'all') return current;
    return { current, history: [...agent.fileStore.values()].filter((f) => !currentIds.has(f.id)).map(meta) };
  },

  web_search({ query, max_results: max }) {
    if (!this.searchReady) return this._noSearchComponent();
    const q = typeof query === 'string' ? query.trim() : '';
    if (q === '') return { error: 'query 不能为空' };
    let n = typeof max === 'number' ? Math.trunc(max) : parseInt(max, 10);
    if (!Number.isFinite(n) || n === 0) n = 10;
    n = Math.min(20, Math.max(1, n));
    return this._callSearch('mcp_search', { query: q, maxResults: n }, (raw) => {
      const r = parseSearchResult(raw);
      return r.error !== undefined ? { error: r.error } : { status: 'success', query: q, results: r.results };
    });
  },

  web_scrape({ url }) {
    if (!this.searchReady) return this._noSearchComponent();
    const u = typeof url === 'string' ? url.trim() : '';
    if (u === '') return { error: 'url 不能为空' };
    return this._callSearch('mcp_scrape', { url: u }, (raw) => {
      const r = parseScrapeResult(raw);
      if (r.error !== undefined) return { error: r.error };
      const head = _agHead(r.text, MAX_TOOL_TEXT_CHARS);
      const out = { status: 'success', url: u, content: head.text, title: r.title };
      if (head.cut) Object.assign(out, { truncated: true, fullLength: head.length });
      return out;
    });
  },
};

Object.assign(ToolRegistry.prototype, {
  _noSearchComponent() {
    const app = this.app;
    if (app && app.ui && typeof app.ui.notify === 'function') app.ui.notify(NO_SEARCH_COMPONENT_NOTICE, { duration: NO_SEARCH_COMPONENT_MS, dismissible: true });
    if (app && typeof app._uiCall === 'function') app._uiCall('openSettingsPanel', 'components');
    return { ok: false, reason: 'no-component', error: '本地搜索组件未安装' };
  },

  async _callSearch(cmd, args, read) {
    let raw;
    try {
      raw = await _agInvoke(cmd, args);
    } catch (err) {
      const msg = _agErrorText(err);
      if (msg.includes('组件未安装') || msg.includes('组件不完整')) return { ok: false, reason: 'no-component', error: msg };
      return { error: '调用后端搜索失败：' + msg };
    }
    return read(raw);
  },
});

// 统计与导出推断的树：可见节点之间的非分隔连线（按连线顺序）建成邻接表，从连线最多的可见节点（并列取节点顺序靠前的）
// 广度优先。返回 {nodes, degree, depth, parent, root, childrenOf(i)}，都按可见节点的下标；没到达的 depth 为 -1。
ToolRegistry._tree = function (store) {
  const nodes = store.getVisibleNodes();
  const n = nodes.length;
  const index = new Map();
  nodes.forEach((v, i) => index.set(v.id, i));
  const ends = [];
  const degree = new Int32Array(n);
  for (const c of store.connections) {
    if (c.separator) continue;
    const a = index.get(c.from.id);
    const b = index.get(c.to.id);
    if (a === undefined || b === undefined || a === b || nodes[a] !== c.from || nodes[b] !== c.to) continue;
    ends.push(a, b);
    degree[a]++;
    degree[b]++;
  }
  const offsets = new Int32Array(n + 1);
  for (let i = 0; i < n; i++) offsets[i + 1] = offsets[i] + degree[i];
  const fill = offsets.slice(0, n);
  const neighbour = new Int32Array(ends.length);
  for (let e = 0; e < ends.length; e += 2) {
    neighbour[fill[ends[e]]++] = ends[e + 1];
    neighbour[fill[ends[e + 1]]++] = ends[e];
  }
  const depth = new Int32Array(n).fill(-1);
  const parent = new Int32Array(n).fill(-1);
  let root = -1;
  for (let i = 0; i < n; i++) if (root < 0 || degree[i] > degree[root]) root = i;
  if (root >= 0) {
    const queue = new Int32Array(n);
    let tail = 0;
    queue[tail++] = root;
    depth[root] = 0;
    for (let head = 0; head < tail; head++) {
      const u = queue[head];
      for (let k = offsets[u]; k < offsets[u + 1]; k++) {
        const v = neighbour[k];
        if (depth[v] >= 0) continue;
        depth[v] = depth[u] + 1;
        parent[v] = u;
        queue[tail++] = v;
      }
    }
  }
  // u 的孩子：它在广度优先里最先到达的邻居，按到达的先后
  const childrenOf = (u) => {
    const out = [];
    for (let k = offsets[u]; k < offsets[u + 1]; k++) {
      const v = neighbour[k];
      if (parent[v] === u && !out.includes(v)) out.push(v);
    }
    return out;
  };
  return { nodes, index, degree, depth, parent, root, childrenOf };
};

// ===========================================================================
// 一次回答的推理—行动循环：发系统提示、近期对话与工具定义，模型调工具就在图上执行、把结果接上再问，
// 最多 12 次请求；没有工具调用的那次回答就是回复。每一步都在 aiEvents 上广播，面板据此实时绘制。
// ===========================================================================

const MAX_REACT_ITERATIONS = 12;
const HISTORY_MAX_MESSAGES = 40;
const HISTORY_CHAR_BUDGET = 30000;
const TOOL_FOLD_MIN_CHARS = 3000;
const REQUEST_CHAR_BUDGET = 30000;
const TOOL_STRING_CLIP = 800;
const TOOL_ARRAY_CLIP = 20;
const FIRST_BYTE_TIMEOUT_MS = 30000;
const STREAM_IDLE_TIMEOUT_MS = 60000;
const SYNC_TIMEOUT_MS = 120000;
const ROUND_REASONING_CHARS = 8000;
const AI_NUDGE = '你没有输出任何内容。请用自然语言回复用户。';
const AI_NO_TEXT = '（AI 未输出正文说明。请查看画布结果，或换个说法再问一次。）';
const AI_ABORTED_TEXT = '（已终止）';
const AI_FAILED_DEFAULT = '请求失败，请检查网络或配置';
const RESULT_TOO_LARGE_HINT = '返回体过大已截断，请用更精确的参数（缩小范围/减少条数/brief 模式）重新查询';
const WEEKDAY_NAMES = ['日', '一', '二', '三', '四', '五', '六'];

// 一个带 code 的失败（time-out、HTTP 状态……）；aborted 为真表示用户停止。
function _agFailure(message, code, extra = {}) {
  const e = new Error(message);
  e.code = code;
  return Object.assign(e, extra);
}

function _agAbortError() {
  return _agFailure('已终止', 'aborted', { aborted: true });
}

// 不成功的响应 → {message, code}。body 是响应体文本（可能不是 JSON）。
function chatHttpError(status, bodyText, mode) {
  switch (status) {
    case 401:
      return { message: mode === 'platform' ? '登录已失效，请重新登录' : 'API Key 无效，请检查设置', code: 'auth' };
    case 402: {
      let body = null;
      try {
        body = JSON.parse(bodyText);
      } catch (_) { /* 不是 JSON */ }
      let message = '积分不足，请充值后继续使用';
      for (const src of [body, body && body.detail]) {
        if (!_agIsObj(src) || (!_agPresent(src.required) && !_agPresent(src.available))) continue;
        message += '（需 ' + src.required + '，当前 ' + src.available + '）';
        break;
      }
      return { message, code: 'credit' };
    }
    case 400:
      return { message: '本次内容过长或请求不被接受', code: 'http400' };
    case 413:
      return { message: '内容过长，请精简后重试', code: 'http413' };
    case 429:
      return { message: '请求频率过高，请稍后重试', code: 'rate' };
    case 503:
      return { message: '服务暂不可用，请稍后重试', code: 'unavailable' };
    default:
      return { message: httpFailureText(status), code: 'http' + status };
  }
}

// 工具结果给模型看的信封：{tool, ok, data, error | warning}。
function toolEnvelope(tool, result) {
  if (Array.isArray(result)) {
    const failed = result.filter((it) => _agIsObj(it) && it.status === 'failed');
    if (result.length > 0 && failed.length === result.length) {
      return { tool, ok: false, error: (failed[0].reason && String(failed[0].reason)) || '操作失败', data: { items: result } };
    }
    if (failed.length > 0) return { tool, ok: true, data: { items: result }, warning: failed.length + '/' + result.length + ' 项操作失败' };
    return { tool, ok: true, data: { items: result } };
  }
  const data = _agIsObj(result) ? { ...result } : { value: result };
  delete data.tool;
  const error = _agIsObj(result) && typeof result.error === 'string' && result.error !== '' ? result.error : null;
  // a result that says it failed ({ok: false, reason, error}) is a failure for the model too, never "ok" with a warning
  if (data.ok === false) {
    delete data.ok;
    delete data.error;
    return { tool, ok: false, error: error || '操作失败', data: Object.keys(data).length > 0 ? data : null };
  }
  const meaningful = Object.keys(data).filter((k) => k !== 'error' && k !== 'notFound' && data[k] !== null && data[k] !== undefined &&
    !(Array.isArray(data[k]) && data[k].length === 0));
  if (error !== null) {
    return meaningful.length === 0 ? { tool, ok: false, error, data: null } : { tool, ok: true, data, warning: error };
  }
  if (Array.isArray(data.notFound) && data.notFound.length > 0) return { tool, ok: true, data, warning: data.notFound.length + ' 个 hexId 未找到' };
  return { tool, ok: true, data };
}

// 递归收缩：长字符串截到 800 字，长数组留前 20 个并说明省略了多少。
function shrinkForModel(v) {
  if (typeof v === 'string') {
    return v.length > TOOL_STRING_CLIP ? v.slice(0, TOOL_STRING_CLIP) + '…（原 ' + v.length + ' 字符，已截断）' : v;
  }
  if (Array.isArray(v)) {
    const out = v.slice(0, TOOL_ARRAY_CLIP).map(shrinkForModel);
    if (v.length > TOOL_ARRAY_CLIP) out.push('…（共 ' + v.length + ' 项，已省略后 ' + (v.length - TOOL_ARRAY_CLIP) + ' 项）');
    return out;
  }
  if (_agIsObj(v)) {
    const out = {};
    for (const k of Object.keys(v)) out[k] = shrinkForModel(v[k]);
    return out;
  }
  return v;
}

// 工具消息的正文：信封收缩后的 JSON；超过 12000 字时换成带预览的截断说明。
function toolMessageContent(tool, result) {
  const text = JSON.stringify(shrinkForModel(toolEnvelope(tool, result)));
  if (text.length <= MAX_TOOL_TEXT_CHARS) return text;
  let n = 11200;
  for (;;) {
    const out = JSON.stringify({ truncated: true, fullLength: text.length, tool, hint: RESULT_TOO_LARGE_HINT, preview: text.slice(0, n) });
    if (out.length <= MAX_TOOL_TEXT_CHARS || n <= 200) return out;
    n = Math.floor(n * 0.85);
  }
}

const _agLen = (m) => (m && typeof m.content === 'string' ? m.content.length : 0);

// 近期对话：显示的路径去掉被终止的回答，从最后一条往前，字数 ≤ 30000、条数 ≤ 40；开头对齐到一条问题。
function selectRecentHistory(path) {
  const list = path.filter((m) => m && !(m.role === 'assistant' && m.aborted));
  if (list.length === 0) return [];
  let start = list.length - 1;
  let chars = _agLen(list[start]);
  while (start > 0) {
    const c = chars + _agLen(list[start - 1]);
    if (c > HISTORY_CHAR_BUDGET || list.length - (start - 1) > HISTORY_MAX_MESSAGES) break;
    chars = c;
    start--;
  }
  if (list[start].role !== 'user') {
    if (start > 0 && list[start - 1].role === 'user') {
      start--;
    } else {
      while (start < list.length - 1 && list[start].role !== 'user') start++;
    }
  }
  return list.slice(start);
}

// 每次请求前折叠旧的工具返回（返回新数组；完整结果仍在回答自己的记录里）。
function foldRequestMessages(messages) {
  const out = messages.map((m) => ({ ...m }));
  const last = out.length - 2;
  out.forEach((m, i) => {
    if (m.role !== 'tool' || i >= last || _agLen(m) <= TOOL_FOLD_MIN_CHARS) return;
    const c = m.content;
    m.content = c.slice(0, 600) + '\n…（原 ' + c.length + ' 字符的工具返回，已折叠；需要细节请重新调用工具）\n' + c.slice(-200);
  });
  let total = out.reduce((s, m) => s + _agLen(m), 0);
  for (let i = 0; i < last && total > REQUEST_CHAR_BUDGET; i++) {
    const m = out[i];
    if (m.role !== 'tool' || _agLen(m) <= 400) continue;
    const c = m.content;
    m.content = c.slice(0, 240) + '\n…（原 ' + c.length + ' 字符的旧工具返回，为控制上下文已省略；需要细节请重新调用工具）';
    total -= c.length - m.content.length;
  }
  return out;
}

const _agPad2 = (n) => String(n).padStart(2, '0');

// 运行时状态：选中的节点（按种类计数）、桌面模式与搜索组件、本机时间。
function buildRuntimeStatus({ store, selectedIds, desktop, searchReady, now }) {
  const lines = [];
  const ids = Array.from(selectedIds || []);
  if (ids.length > 0) {
    let core = 0;
    let leaf = 0;
    let island = 0;
    let other = 0;
    for (const id of ids) {
      const n = store ? store.getNode(id) : null;
      if (n && n.coreLevel > 0) core++;
      else if (n && store.getConnectionCount(n) === 1) leaf++;
      else if (n && store.getConnectionCount(n) === 0) island++;
      else other++;
    }
    const parts = [[core, ' 个核心'], [leaf, ' 个末端'], [island, ' 个孤岛'], [other, ' 个其它']].filter(([c]) => c > 0).map(([c, t]) => c + t);
    lines.push('- 选中节点：' + ids.length + ' 个（' + parts.join('、') + '），具体内容请调 list_selected_nodes 获取');
  }
  lines.push('- 桌面模式：' + (desktop ? '是' : '否') +
    (searchReady ? '（web_search / web_scrape 可用）' : '（web_search / web_scrape 不可用：本地搜索组件未安装）'));
  const d = now instanceof Date ? now : new Date(now);
  lines.push('- 当前时间：' + d.getFullYear() + '-' + _agPad2(d.getMonth() + 1) + '-' + _agPad2(d.getDate()) + ' ' + _agPad2(d.getHours()) + ':' +
    _agPad2(d.getMinutes()) + '（周' + WEEKDAY_NAMES[d.getDay()] + '，本机本地时间）');
  return '【运行时状态】\n' + lines.join('\n');
}

// 一次流式回答的解析器：喂进文本块，按行取出 "data:" 事件。一个 TextDecoder（stream 模式）解整个响应体，
// 没读完的最后一行留到下一块；"\r\n" 行尾也认。
class ChatStreamParser {
  constructor(handlers = {}) {
    this.decoder = new TextDecoder('utf-8');
    this.pending = '';
    this.content = '';
    this.reasoning = '';
    this.slots = new Map();
    this.usage = null;
    this.raw = [];
    this.done = false;
    this.handlers = handlers;
  }

  pushBytes(bytes) {
    this._pushText(this.decoder.decode(bytes, { stream: true }));
  }

  finish() {
    this._pushText(this.decoder.decode());
    if (this.pending !== '') {
      const line = this.pending;
      this.pending = '';
      this._line(line);
    }
  }

  _pushText(text) {
    if (this.done || text === '') return;
    const lines = (this.pending + text).split('\n');
    this.pending = lines.pop();
    for (const line of lines) {
      if (this.done) break;
      this._line(line);
    }
  }

  _line(rawLine) {
    const line = rawLine.trim();
    if (!line.startsWith('data:')) return;
    const data = line.slice(5).trim();
    this.raw.push(data);
    if (data === '[DONE]') {
      this.done = true;
      return;
    }
    let ev;
    try {
      ev = parseOutsideJson(data);
    } catch (_) {
      return;
    }
    if (!_agIsObj(ev)) return;
    if (_agIsObj(ev.usage)) this.usage = ev.usage;
    const choice = Array.isArray(ev.choices) ? ev.choices[0] : null;
    const delta = _agIsObj(choice) && _agIsObj(choice.delta) ? choice.delta : null;
    if (!delta) return;
    if (typeof delta.reasoning_content === 'string' && delta.reasoning_content !== '') {
      this.reasoning += delta.reasoning_content;
      if (this.handlers.reasoning) this.handlers.reasoning(delta.reasoning_content, this.reasoning);
    }
    if (typeof delta.content === 'string' && delta.content !== '') {
      this.content += delta.content;
      if (this.handlers.content) this.handlers.content(delta.content, this.content);
    }
    for (const tc of Array.isArray(delta.tool_calls) ? delta.tool_calls : []) {
      if (!_agIsObj(tc)) continue;
      const index = Number.isInteger(tc.index) ? tc.index : 0;
      if (!this.slots.has(index)) this.slots.set(index, { id: '', name: '', arguments: '' });
      const slot = this.slots.get(index);
      if (typeof tc.id === 'string' && tc.id !== '') slot.id = tc.id;
      const fn = _agIsObj(tc.function) ? tc.function : {};
      if (typeof fn.name === 'string') slot.name += fn.name;
      if (typeof fn.arguments === 'string') slot.arguments += fn.arguments;
    }
  }

  toolCalls() {
    return [...this.slots.keys()].sort((a, b) => a - b).map((k) => {
      const s = this.slots.get(k);
      return { id: s.id, type: 'function', function: { name: s.name, arguments: s.arguments } };
    });
  }
}

const AgentLoop = {
  // 测试可以缩短的等待上限（提示文字仍写产品的上限）
  timeouts: Object.freeze({ firstByteMs: FIRST_BYTE_TIMEOUT_MS, idleMs: STREAM_IDLE_TIMEOUT_MS, syncMs: SYNC_TIMEOUT_MS }),

  abortMessage() {
    if (!this.isProcessing || !this.abortController) return false;
    this._stopRequested = true;
    this.abortController.abort();
    this.tools.resetReply(null);
    return true;
  },

  // 开始一条回答；返回回答结束时兑现的 Promise（被拒的发送兑现 false）。
  async sendMessage(userText, opts = {}) {
    const o = _agIsObj(opts) ? opts : {};
    if (this.isProcessing || typeof userText !== 'string' || userText.trim() === '') return false;
    const endpoint = resolveChatEndpoint(this.config);
    if (!endpoint.ok) {
      this._emit('ai:error', { message: endpoint.message });
      return false;
    }
    const auth = endpoint.headers && typeof endpoint.headers.Authorization === 'string' ? endpoint.headers.Authorization : '';
    if (auth.replace(/^Bearer\s*/, '').trim() === '') {
      this._emit('ai:error', { message: endpoint.mode === 'platform' ? '请先登录账户，或在 AI 配置中填入自己的 API Key' : '请先在 AI 设置中填入 API Key' });
      return false;
    }
    this.isProcessing = true;
    this.abortController = new AbortController();
    this._stopRequested = false;
    this._partialContent = '';
    this._emit('ai:status', { status: 'thinking' });
    const reply = { text: '', rounds: [], usage: null, raw: null, requests: 0, lastContent: '' };
    let question = null;
    try {
      const app = this.app;
      if (app && typeof app._ensureHexIds === 'function') app._ensureHexIds();
      await this.tools.refreshSearchReady();
      let hints = this._capturePositionHints();
      let workflowId = typeof o.workflowId === 'string' && o.workflowId !== '' ? o.workflowId : null;
      if (!o.skipPush) {
        const attachments = this.commitQueue();
        const extra = {};
        if (attachments.length > 0) extra.attachments = attachments;
        if (workflowId) extra.workflowId = workflowId;
        if (hints) extra.positionHints = hints;
        question = this._addMessage('user', userText, this.session.currentLeafId, extra);
        this.currentAttachments = attachments;
        this._saveConversations();
        this._emit('ai:userMessage', { content: question.content, attachments, index: this.messages.length - 1, nodeId: question.id });
      } else {
        question = [...this.messages].reverse().find((m) => m.role === 'user') || null;
        this.currentAttachments = question && Array.isArray(question.attachments) ? question.attachments.slice() : [];
        workflowId = question && typeof question.workflowId === 'string' && question.workflowId !== '' ? question.workflowId : null;
        hints = question && _agIsObj(question.positionHints) ? question.positionHints : null;
      }
      const messages = this._buildRequestMessages(workflowId);
      const tools = this.tools.getDefinitions();
      this._emit('ai:devRequest', { url: endpoint.url, model: endpoint.model, messages: messages.slice(), temperature: this.config.temperature,
        max_tokens: this.config.maxTokens, stream: Boolean(this.config.enableStream), tools });
      this.tools.resetReply(hints);
      await this._runLoop(endpoint, messages, tools, reply);
      await this._arrangePending();
      if (reply.raw !== null) this._emit('ai:devResponse', { raw: reply.raw });
      this._finishReply(question, reply, o);
    } catch (err) {
      if (this._stopRequested || (err && err.aborted)) this._stopReply(question, reply, o);
      else this._failReply(question, reply, o, err);
    } finally {
      this.isProcessing = false;
      this.abortController = null;
      this._stopRequested = false;
      this._emit('ai:status', { status: 'idle' });
    }
    return true;
  },

  // 请求的消息：系统提示、近期对话（只带 role 与 content）、运行时状态。
  _buildRequestMessages(workflowId) {
    const out = [{ role: 'system', content: buildSystemPrompt(this.config, workflowId) }];
    for (const m of selectRecentHistory(this.messages)) out.push({ role: m.role, content: typeof m.content === 'string' ? m.content : '' });
    const app = this.app;
    const vs = app && app.viewState;
    out.push({ role: 'system', content: buildRuntimeStatus({
      store: app && app.graphStore,
      selectedIds: vs && vs.selectedNodeIds ? vs.selectedNodeIds : [],
      desktop: Boolean(app && typeof app.isDesktopMode === 'function' && app.isDesktopMode()),
      searchReady: this.tools.searchReady,
      now: new Date(),
    }) });
    return out;
  },

  async _runLoop(endpoint, messages, tools, reply) {
    let nudged = false;
    for (let iteration = 1; ; iteration++) {
      if (iteration > MAX_REACT_ITERATIONS) {
        const limit = '（已达工具调用轮数上限 ' + MAX_REACT_ITERATIONS + '，停止继续操作。如需完成，请重新发起更明确的需求。）';
        reply.text = reply.text === '' ? limit : reply.text + '\n\n' + limit;
        return;
      }
      reply.iteration = iteration;
      const answer = await this._request(endpoint, foldRequestMessages(messages), tools, iteration);
      reply.requests++;
      reply.raw = answer.raw;
      this.addTokenUsage(answer.usage);
      if (answer.toolCalls.length === 0) {
        reply.text += answer.content;
        if (answer.content === '' && !nudged) {
          nudged = true;
          this._recordRound(reply, { iteration, reasoning: answer.reasoning });
          messages.push({ role: 'system', content: AI_NUDGE });
          continue;
        }
        reply.usage = answer.usage;
        this._recordRound(reply, { iteration, reasoning: answer.reasoning, content: answer.content });
        return;
      }
      const calls = answer.toolCalls.map((c, i) => ({ ...c, id: c.id || 'call_' + iteration + '_' + i }));
      const results = await this._runToolRound(calls, iteration);
      messages.push({ role: 'assistant', content: answer.content === '' ? null : answer.content, tool_calls: calls });
      results.forEach((r, i) => messages.push({ role: 'tool', tool_call_id: calls[i].id, content: toolMessageContent(r.tool, r.result) }));
      const sources = this._roundSources(results);
      const payload = { results, iteration };
      if (sources.length > 0) payload.sources = sources;
      this._emit('ai:toolResult', payload);
      this._recordRound(reply, { iteration, reasoning: answer.reasoning, content: answer.content, tools: calls.map((c) => c.function.name), sources });
    }
  },

  _recordRound(reply, round) {
    const r = { iteration: round.iteration };
    if (round.reasoning) {
      r.reasoning = round.reasoning.length > ROUND_REASONING_CHARS ? round.reasoning.slice(0, ROUND_REASONING_CHARS) + '\n…（思考过长，已截断）' : round.reasoning;
    }
    if (round.content) r.content = round.content;
    if (round.tools && round.tools.length > 0) r.tools = round.tools;
    if (round.sources && round.sources.length > 0) r.sources = round.sources;
    reply.rounds.push(r);
  },

  _roundSources(results) {
    const out = [];
    const seen = new Set();
    for (const r of results) {
      if (r.tool !== 'web_search' || !_agIsObj(r.result) || !Array.isArray(r.result.results)) continue;
      for (const it of r.result.results) {
        if (!_agIsObj(it)) continue;
        const url = _agStr(it.link) || _agStr(it.url);
        if (url === '' || seen.has(url)) continue;
        seen.add(url);
        out.push({ title: _agStr(it.title), url });
      }
    }
    return out;
  },

  // 一轮工具调用：一个存储批次、一个撤销步骤（只在这一轮改了图时），改过的节点发光。
  async _runToolRound(calls, iteration) {
    const app = this.app;
    const store = app.graphStore;
    const before = app.snapshot();
    app._isAIOperating = true;
    app._lastCreatedNodeId = null;
    const results = [];
    const changed = new Set();
    let batchOpen = false;
    try {
      store.beginBatch();
      batchOpen = true;
      for (const call of calls) {
        const name = call.function.name;
        let params;
        try {
          params = call.function.arguments.trim() === '' ? {} : parseOutsideJson(call.function.arguments);
        } catch (_) {
          const result = { error: '工具参数不是合法 JSON，请重新调用 ' + name + ' 并输出完整合法的 arguments' };
          this._emit('ai:toolStart', { tool: name, params: {}, iteration });
          this._emit('ai:toolEnd', { tool: name, params: {}, result, status: 'fail' });
          results.push({ id: call.id, tool: name, result });
          continue;
        }
        this._emit('ai:toolStart', { tool: name, params, iteration });
        let result;
        let status = 'success';
        try {
          result = await this.tools.execute(name, params);
        } catch (err) {
          result = { error: userFailureText(err, '工具执行失败') };
          status = 'fail';
        }
        for (const id of this.tools.lastAffectedIds) changed.add(id);
        this._emit('ai:toolEnd', { tool: name, params, result, status });
        results.push({ id: call.id, tool: name, result });
      }
      // 改了图的一轮是一个撤销步骤：撤销回到这一轮之前
      if (store._batchOps.length > 0) app.historyManager.push(before);
      batchOpen = false;
      store.endBatch();
    } catch (err) {
      if (batchOpen) store.rollbackBatch();
      throw err;
    } finally {
      app._isAIOperating = false;
    }
    const live = [...changed].filter((id) => store.getNode(id));
    if (live.length > 0) app._highlightAINodes(live, AI_GLOW_MS);
    app.requestRender();
    return results;
  },

  // 回答里新建的节点一起整理一次：只动新节点，旧节点作固定的锚；不另占撤销步骤。
  async _arrangePending() {
    const ids = [...this.tools.pendingArrange].filter((id) => this.app.graphStore.getNode(id));
    this.tools.pendingArrange = new Set();
    if (ids.length === 0 || typeof this.app.autoArrange !== 'function') return;
    await this.app.autoArrange('ai', ids, { silent: true, history: false });
  },

  // ----- 一次请求

  async _request(endpoint, messages, tools, iteration) {
    const signal = this.abortController.signal;
    if (signal.aborted) throw _agAbortError();
    const stream = Boolean(this.config.enableStream);
    const body = { model: endpoint.model, messages, temperature: this.config.temperature, max_tokens: this.config.maxTokens, stream };
    if (stream) body.stream_options = { include_usage: true };
    body.tools = tools;
    body.tool_choice = 'auto';
    body.thinking = { type: this.config.enableThink ? 'enabled' : 'disabled' };
    // 这次请求自己的中止：用户停止或等待超时都中止它
    const conn = new AbortController();
    const onStop = () => conn.abort();
    signal.addEventListener('abort', onStop);
    const clock = { timer: null, fired: null };
    const arm = (ms, message) => {
      if (clock.timer !== null) clearTimeout(clock.timer);
      clock.timer = setTimeout(() => {
        clock.fired = message;
        conn.abort();
      }, ms);
    };
    const limits = this.timeouts;
    const firstByteText = '响应超时：' + FIRST_BYTE_TIMEOUT_MS / 1000 + ' 秒内没有收到任何数据，请检查网络后重试';
    try {
      arm(stream ? limits.firstByteMs : limits.syncMs, stream ? firstByteText : '响应超时：' + SYNC_TIMEOUT_MS / 1000 + ' 秒内没有拿到回复，请检查网络后重试');
      let response;
      try {
        response = await fetch(endpoint.url, { method: 'POST', headers: endpoint.headers, body: JSON.stringify(body), signal: conn.signal });
      } catch (err) {
        throw this._requestError(err, clock, signal);
      }
      if (!response.ok) {
        let text = '';
        try {
          text = await readBoundedText(response, AI_REPLY_LIMIT);
        } catch (_) { /* 读不到（或过大的）错误体也照样报状态 */ }
        const { message, code } = chatHttpError(response.status, text, endpoint.mode);
        throw _agFailure(message, code, { status: response.status });
      }
      return stream
        ? await this._readStream(response, iteration, arm, clock, signal)
        : await this._readWhole(response, iteration, arm, clock, signal);
    } finally {
      if (clock.timer !== null) clearTimeout(clock.timer);
      signal.removeEventListener('abort', onStop);
    }
  },

  _requestError(err, clock, signal) {
    if (clock.fired !== null) return _agFailure(clock.fired, 'timeout');
    if (signal.aborted) return _agAbortError();
    if (err && err.code) return err;
    return _agFailure(userFailureText(err, AI_FAILED_DEFAULT), 'network');
  },

  async _readStream(response, iteration, arm, clock, signal) {
    const parser = new ChatStreamParser({
      reasoning: (chunk, accumulated) => this._emit('ai:reasoning', { chunk, accumulated, iteration }),
      content: (chunk, accumulated) => this._emit('ai:stream', { chunk, accumulated, iteration }),
    });
    const reader = response.body.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (value && value.length > 0) {
          arm(this.timeouts.idleMs, '响应中断：模型超过 ' + STREAM_IDLE_TIMEOUT_MS / 1000 + ' 秒没有输出，已停止本次请求');
          parser.pushBytes(value);
          if (parser.done) break;
        }
      }
      parser.finish();
    } catch (err) {
      if (parser.content !== '') this._emit('ai:stream', { chunk: '', accumulated: parser.content, iteration });
      this._partialContent = parser.content;
      throw this._requestError(err, clock, signal);
    } finally {
      try {
        reader.releaseLock();
      } catch (_) { /* 已经释放 */ }
    }
    const toolCalls = parser.toolCalls();
    if (toolCalls.length > 0 && parser.content !== '') this._emit('ai:progress', { content: parser.content, iteration });
    return { content: parser.content, reasoning: parser.reasoning, toolCalls, usage: parser.usage, raw: parser.raw.join('\n') };
  },

  async _readWhole(response, iteration, arm, clock, signal) {
    arm(this.timeouts.syncMs, '响应超时：' + SYNC_TIMEOUT_MS / 1000 + ' 秒内没有拿到完整回复，请重试');
    let json;
    try {
      json = parseOutsideJson(await readBoundedText(response, AI_REPLY_LIMIT, 'AI 的回答'));
    } catch (err) {
      if (clock.fired !== null || signal.aborted) throw this._requestError(err, clock, signal);
      if (err && (err.code === 'too-large' || err.code === 'too-deep')) throw _agFailure(err.message, 'parse');
      throw _agFailure('响应不是合法的 JSON', 'parse');
    }
    const choice = _agIsObj(json) && Array.isArray(json.choices) ? json.choices[0] : null;
    const msg = _agIsObj(choice) && _agIsObj(choice.message) ? choice.message : {};
    const content = typeof msg.content === 'string' ? msg.content : '';
    const reasoning = typeof msg.reasoning_content === 'string' ? msg.reasoning_content : '';
    const toolCalls = (Array.isArray(msg.tool_calls) ? msg.tool_calls : []).filter(_agIsObj).map((c) => ({
      id: typeof c.id === 'string' ? c.id : '',
      type: 'function',
      function: {
        name: _agIsObj(c.function) ? _agStr(c.function.name) : '',
        arguments: _agIsObj(c.function) && typeof c.function.arguments === 'string' ? c.function.arguments
          : _agIsObj(c.function) && _agIsObj(c.function.arguments) ? JSON.stringify(c.function.arguments) : '',
      },
    }));
    if (reasoning !== '') this._emit('ai:reasoning', { chunk: reasoning, accumulated: reasoning, iteration });
    if (content !== '') this._emit(toolCalls.length > 0 ? 'ai:progress' : 'ai:stream', toolCalls.length > 0 ? { content, iteration } : { chunk: content, accumulated: content, iteration });
    return { content, reasoning, toolCalls, usage: _agIsObj(json.usage) ? json.usage : null, raw: JSON.stringify(json, null, 2) };
  },

  // ----- 回答的三种结束

  _storeReply(question, content, reply, o, extra) {
    const node = this._addMessage('assistant', content, question ? question.id : this.session.currentLeafId, {});
    if (typeof o.origin === 'string' && o.origin !== '') node.origin = o.origin;
    if (reply.rounds.some((r) => r.reasoning || r.tools)) node.rounds = reply.rounds;
    Object.assign(node, extra);
    this._saveConversations();
    this.saveCurrentSession();
    return node;
  },

  _lastRoundTakes(reply, text) {
    const last = reply.rounds[reply.rounds.length - 1];
    if (last && !last.content && text) last.content = text;
  },

  _finishReply(question, reply, o) {
    let shown = reply.text;
    if (shown === '' && reply.requests > 1) shown = AI_NO_TEXT;
    this._lastRoundTakes(reply, shown);
    const extra = {};
    if (reply.usage) extra.usage = reply.usage;
    this._storeReply(question, reply.text, reply, o, extra);
    this._emit('ai:complete', { fullContent: shown, usage: reply.usage || {} });
  },

  _stopReply(question, reply, o) {
    const soFar = reply.text + (this._partialContent || '');
    this._partialContent = '';
    this.tools.resetReply(null);
    const shown = soFar !== '' ? soFar : AI_ABORTED_TEXT;
    this._lastRoundTakes(reply, shown);
    this._storeReply(question, shown, reply, o, { aborted: true });
    this._emit('ai:aborted', { fullContent: shown });
  },

  _failReply(question, reply, o, err) {
    const message = userFailureText(err, AI_FAILED_DEFAULT);
    const code = err && typeof err.code === 'string' ? err.code : undefined;
    const soFar = reply.text + (this._partialContent || '');
    this._partialContent = '';
    this.tools.resetReply(null);
    const failure = '（本轮失败：' + message + '）';
    const text = soFar !== '' ? soFar + '\n\n' + failure : failure;
    this._lastRoundTakes(reply, soFar);
    const extra = { error: true };
    if (code) extra.errorCode = code;
    this._storeReply(question, text, reply, o, extra);
    const payload = { message, persisted: true };
    if (code) payload.code = code;
    this._emit('ai:error', payload);
  },
};

Object.assign(AgentController.prototype, AgentLoop);
