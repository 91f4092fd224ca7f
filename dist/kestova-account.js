// AI 数据与云端客户端、云端账户（注册、登录、设备、积分、意见反馈；混入控制器原型）。
// 依赖 kestova-core.js 一组、backend-client.js 与 kestova-app.js。
'use strict';

// ---------------------------------------------------------------------------
// AI 数据与云端客户端：启动步骤 3、6、19，以及退出前把 AI 数据写完
// ---------------------------------------------------------------------------

const AppAiAndCloud = {
  // AI 仓库的四个文件（aiConfig、aiChat、aiConversations、aiFiles）读进内存并绑定落盘（kestova-api-config.js）。
  // 重置或搬数据目录时（_resetting）不写。
  _hydrateAiStore() {
    return hydrateAiStore(this.storageManager, { canWrite: () => !this._resetting });
  },

  // 云端客户端用默认地址，带上账户的令牌（没登录为 null）；账户配置每次改动后也走这里。
  _configureCloudClient() {
    const account = this.getBackendConfig().account;
    BackendClient.configure(null, account ? account.token : null);
  },

  _prewarmNetwork() {
    return prewarmNetwork();
  },

  // 排着的 AI 数据立刻写完；从不拒绝。
  _flushAiStore() {
    return ZqAiStore.flush();
  },
};

Object.assign(AppController.prototype, AppAiAndCloud);

// ---------------------------------------------------------------------------
// 云端账户：注册、登录、设备、退出与注销；积分的读取；意见反馈与它的额度。
// 只有这里写账户（经 setBackendConfig），只有这里把令牌交给云端客户端。这些方法都不显示消息，
// 只回答结果对象，由界面措辞；服务的失败从不抛出。
// ---------------------------------------------------------------------------

const FEEDBACK_QUOTA = 3;
const FEEDBACK_REST_MS = 3600000;

// 服务回了错误状态时它自己的说明（客户端的 "HTTP n" 占位不算）；界面没有这个代码的文字时显示它
function _serviceMessage(r) {
  const m = r && typeof r.httpStatus === 'number' && r.httpStatus >= 400 && typeof r.message === 'string' ? r.message.trim() : '';
  return m !== '' && !/^HTTP \d+$/.test(m) ? m : null;
}

// 客户端的失败对象 → 门面的失败形式（服务有自己的说明时带上 message）
function _accountFailure(r) {
  const out = {
    ok: false,
    reason: r && typeof r.error === 'string' && r.error !== '' ? r.error : 'UNKNOWN',
    httpStatus: r && typeof r.httpStatus === 'number' ? r.httpStatus : 0,
  };
  const message = _serviceMessage(r);
  if (message) out.message = message;
  return out;
}

const _replied = (r) => _isObj(r) && r.ok === true;

// 反馈里的系统说明。ua：浏览器的 user agent；platformHint：客户端提示里的平台（有的话）。第一条命中的算。
function feedbackOsLabel(ua, platformHint) {
  const agent = String(ua ?? '');
  const hint = String(platformHint ?? '');
  const bits = /win64|x64|wow64|arm64/i.test(agent) ? ' · 64 位' : '';
  if (/^windows/i.test(hint) || agent.includes('Windows NT')) return 'Windows 10/11' + bits;
  if (agent.includes('Android')) return 'Android';
  if (/iPhone|iPad|iPod/.test(agent)) return 'iOS';
  if (/^mac/i.test(hint) || agent.includes('Mac OS X')) return 'macOS' + bits;
  if (agent.includes('CrOS')) return 'ChromeOS';
  if (/linux/i.test(hint) || /linux/i.test(agent)) return 'Linux' + bits;
  return agent.slice(0, 64);
}

const AppAccount = {
  getAccount() {
    return this.getBackendConfig().account;
  },

  _signedIn() {
    return this.getAccount() !== null;
  },

  // 登录或注册的回答变成账户；回答里缺 uid / token / email 时不算成功（不能报成功却仍未登录）
  _adoptAccount(r, fallbackEmail, phone) {
    const account = this._cleanAccount({
      uid: r.uid, token: r.token,
      email: typeof r.email === 'string' && r.email.trim() !== '' ? r.email : fallbackEmail,
      phone, nickname: typeof r.nickname === 'string' ? r.nickname : '',
    });
    if (!account) return { ok: false, reason: 'PARSE', httpStatus: 0 };
    this.setBackendConfig({ account });
    return { ok: true, uid: account.uid };
  },

  async registerAccount(email, password, nickname, code) {
    const r = await BackendClient.authRegister(email, password, nickname, code);
    if (!_replied(r)) return _accountFailure(r);
    return this._adoptAccount(r, email, null);
  },

  async sendVerifyCode(email, pow) {
    const r = await BackendClient.authSendCode(email, 'register', pow || '');
    if (!_replied(r)) return _accountFailure(r);
    return { ok: true, cooldownLeft: r.cooldownLeft };
  },

  async loginAccount(email, password) {
    const r = await BackendClient.authLogin(email, password);
    if (!_replied(r)) return _accountFailure(r);
    return this._adoptAccount(r, email, r.phone);
  },

  requireLogin(actionLabel) {
    if (this._signedIn()) return { ok: true };
    return { ok: false, reason: 'NEED_LOGIN', action: typeof actionLabel === 'string' ? actionLabel : '' };
  },

  // 退出登录：先请服务撤销这台设备的令牌（结果不管），本地无论如何都退出；上次同步时间留着。
  async logoutAccount() {
    if (this._loggingOut) return { ok: false, reason: 'BUSY' };
    this._loggingOut = true;
    try {
      if (BackendClient.getToken()) {
        try {
          await BackendClient.authLogout();
        } catch (err) {
          Logger.warn('登出撤销失败（已忽略）:', err);
        }
      }
      return this.setBackendConfig({ account: null });
    } finally {
      this._loggingOut = false;
    }
  },

  async deleteAccount() {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN', httpStatus: 0 };
    const r = await BackendClient.authDelete();
    if (!_replied(r)) return _accountFailure(r);
    const out = await this.logoutAccount();
    if (out && out.reason === 'BUSY') this.setBackendConfig({ account: null });
    return { ok: true, deletedAt: r.deletedAt, recoverableUntil: r.recoverableUntil };
  },

  async listMyDevices() {
    if (!this._signedIn()) return { ok: false, reason: 'UNAUTHORIZED', httpStatus: 0 };
    const r = await BackendClient.listTokens();
    if (!_replied(r)) return _accountFailure(r);
    return { ok: true, devices: Array.isArray(r.devices) ? r.devices : [] };
  },

  // 撤销一台设备；撤的是这台自己时本地退出（不再报设备变化：面板已随 settings:changed 画成未登录）
  async revokeDevice(id) {
    if (!this._signedIn()) return { ok: false, reason: 'UNAUTHORIZED', httpStatus: 0 };
    const r = await BackendClient.revokeToken(id);
    if (!_replied(r)) return _accountFailure(r);
    const self = r.loggedOutSelf === true;
    if (self) await this.logoutAccount();
    else this.uiEvents.emit('account:devicesChanged', { id });
    return { ok: true, loggedOutSelf: self };
  },

  // ----- 积分（只读）

  async getCredits(opts) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    const r = await BackendClient.meCredits();
    if (!_replied(r)) return { ok: false, reason: _accountFailure(r).reason };
    if (!(opts && opts.silent === true)) this.uiEvents.emit('credits:changed', { usage: null });
    return r;
  },

  async getCreditsLog(offset, limit, category, kinds) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    return BackendClient.meCreditsLog(offset, limit, category, kinds);
  },

  async getCreditsUsage(days, month) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    return BackendClient.meCreditsUsage(days, month);
  },

  async getCreditsPanel(range, month, logLimit) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    return BackendClient.meCreditsPanel(range, month, logLimit);
  },

  // 一次翻译动作结束时由翻译流程调用一次，带付费引擎回答里的 usage；没有 usage 就什么也不发
  _emitCreditsChanged(usage) {
    if (usage === undefined || usage === null) return;
    this.uiEvents.emit('credits:changed', { usage });
  },

  // 毛病在引擎而不在文本：引擎没配置、没内置，或平台的非业务失败
  _isEngineInvalidReason(reason) {
    return typeof reason === 'string' && (reason === 'no-dedicated-config' || reason === 'not-implemented' || reason.startsWith('backend-'));
  },

  // ----- 意见反馈：连发三条，然后歇一小时（只比时间，不用计时器）

  getFeedbackCount() {
    const n = this.feedbackCount;
    return typeof n === 'number' && n > 0 && n < FEEDBACK_QUOTA ? Math.floor(n) : 0;
  },

  getFeedbackAnchor() {
    const a = this.feedbackAnchor;
    return typeof a === 'number' && Number.isFinite(a) && a > 0 ? Math.floor(a) : 0;
  },

  // 两个值一起存一次，盘上的两者从不互相矛盾
  setFeedbackQuota(count, anchor) {
    const n = typeof count === 'number' && count > 0 && count < FEEDBACK_QUOTA ? Math.floor(count) : 0;
    this.feedbackCount = n;
    this.feedbackAnchor = typeof anchor === 'number' && Number.isFinite(anchor) && anchor > 0 ? Math.floor(anchor) : 0;
    return this._saveAppSettings();
  },

  async sendFeedback(content, contact) {
    const text = String(content ?? '').trim();
    if (text === '') return { ok: false, error: 'EMPTY_CONTENT' };
    const anchor = this.getFeedbackAnchor();
    if (anchor > 0) {
      const passed = Date.now() - anchor;
      if (passed < FEEDBACK_REST_MS) return { ok: false, error: 'RATE_LIMITED', retryAfterMs: FEEDBACK_REST_MS - Math.max(0, passed) };
      this.setFeedbackQuota(0, 0);
    }
    let version = '';
    try {
      const v = await this.getAppVersion();
      if (typeof v === 'string' && v !== '未知') version = v;
    } catch (_) { /* 没有版本也照发 */ }
    const r = await BackendClient.feedbackSend({ content: text, contact: String(contact ?? '').trim(), version, os: this._feedbackOsLabel() });
    if (!_replied(r)) return _isObj(r) ? r : { ok: false, error: 'UNKNOWN' };
    const count = this.getFeedbackCount() + 1;
    if (count >= FEEDBACK_QUOTA) this.setFeedbackQuota(0, Date.now());
    else this.setFeedbackQuota(count, 0);
    return { ok: true };
  },

  _feedbackOsLabel() {
    const nav = typeof navigator !== 'undefined' && navigator ? navigator : {};
    const hint = nav.userAgentData && typeof nav.userAgentData.platform === 'string' ? nav.userAgentData.platform : '';
    return feedbackOsLabel(nav.userAgent, hint);
  },
};

Object.assign(AppController.prototype, AppAccount);
if (typeof installArrangeCommands === 'function') installArrangeCommands(AppController.prototype);
