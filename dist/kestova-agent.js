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
