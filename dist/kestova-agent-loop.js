// AI 助手的对话循环：一次回答的推理—行动循环（混入 AgentController 原型）。
// 依赖 kestova-agent.js、kestova-agent-tools.js 与 backend-client.js。
'use strict';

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
