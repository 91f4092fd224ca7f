// 设置面板的账户组（登录、积分、设备、云端存档）与云端服务失败原因的文字（混入 UIManager 原型）。
// 依赖 kestova-ui.js。
'use strict';

// ===========================================================================
// 云端服务的失败原因 → 给用户看的文字（账户、登录、设备、云端存档、云端蓝图共用）
// ===========================================================================

const BACKEND_REASON_TEXTS = Object.freeze({
  UNAUTHORIZED: '登录已失效，请重新登录',
  'not-found': '云端暂无数据',
  RATE_LIMITED: '请求过于频繁，稍后再试',
  QUOTA_EXCEEDED: '云端存档数量已达上限（42），请先删除部分存档',
  PAYLOAD_TOO_LARGE: '存档过大，超过 10 MB 无法同步',
  INVALID_DATA: '存档名不合法或数据损坏',
  WRITE_FAILED: '本地写入失败，请检查磁盘空间',
  INVALID_EMAIL: '请输入有效的邮箱地址',
  WEAK_PASSWORD: '密码至少 6 位',
  EMAIL_TAKEN: '该邮箱已注册，请直接登录',
  BAD_CREDENTIALS: '账号或密码错误',
  NEED_LOGIN: '请先登录账号',
  TOO_LARGE: '云端服务的回答超过 16 MiB 上限，已停止读取',
  TOO_DEEP: '云端服务的回答嵌套过深（超过 64 层）',
  CODE_REQUIRED: '请先获取并填写邮箱验证码',
  CODE_INVALID: '验证码不正确或已失效',
  CODE_EXPIRED: '验证码已过期，请重新获取',
  CODE_NOT_VERIFIED: '请先完成邮箱验证',
  MAIL_FAILED: '验证码发送失败，请稍后重试',
  POW_REQUIRED: '请重新完成安全验证',
  POW_INVALID: '安全验证未通过，请重试',
  POW_EXPIRED: '安全验证已失效，请重试',
  POW_REPLAY: '该验证已被使用，请重试',
  POW_DISABLED: '',
  BUSY: '操作进行中，请稍候',
  NOT_FOUND: '该设备不存在或已被撤销',
});

const UIBackendReasons = {
  // 失败代码（BackendClient 的 error 或页面的 kebab-case 原因）与 HTTP 状态 → 文字；规则按顺序试。
  _backendReasonText(reason, httpStatus, message) {
    const failure = { error: typeof reason === 'string' ? reason : '', httpStatus, message };
    return userFailureText(failure, '未知原因', BACKEND_REASON_TEXTS);
  },
};

Object.assign(UIManager.prototype, UIBackendReasons);

// ===========================================================================
// 设置面板的"账户"组：登录状态、积分中心、我的设备、云端存档、退出与注销；登录 / 注册框（先做一次
// 看不见的工作量证明再要验证码）、注销框；"关于"组的法律条款与意见反馈；蓝图库的账户按钮。
// 账户只经控制器的账户门面读写；服务给的文字（昵称、邮箱、设备、明细备注、服务的消息）一律按文本放进页面。
// ===========================================================================

const AUTH_FIELD_IDS = Object.freeze(['accountAuthIdentifier', 'accountAuthCode', 'accountAuthPassword', 'accountAuthConfirm',
  'accountAuthNickname']);
// 只是预先检查，服务说了算
const AUTH_EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
const AUTH_DOC_PATHS = Object.freeze({ terms: '/terms', privacy: '/privacy', beta: '/beta' });
const AUTH_EMAIL_PLACEHOLDER = 'name@example.com';
const AUTH_CODE_COOLDOWN_DEFAULT = 60;
const AUTH_CODE_COOLDOWN_MAX = 600;
const POW_TIMEOUT_MS = 10000;
const CREDITS_LOG_PAGE = 16;
const CREDITS_CHART_H = 120;
const CREDITS_BAR_AREA_H = 100;
const CREDITS_BAR_BASE_Y = 104;
const CREDITS_COLORS = Object.freeze({ translate: '#4a90d9', chat: '#7ec97e', label: '#888' });
const FEEDBACK_MAX_CHARS = 2000;

// 法律文件的地址：云端服务的地址去掉末尾的斜杠，接上文件的路径（不认识的键是 "/"）；没有地址时是空文本。
function authDocUrl(key) {
  let base = '';
  try {
    base = typeof BackendClient !== 'undefined' && BackendClient ? BackendClient.getBaseUrl() : SERVICE_ORIGINS.cloud;
  } catch (_) { /* 当作没有地址 */ }
  const root = String(base || '').trim().replace(/\/+$/, '');
  if (root === '') return '';
  return root + (Object.prototype.hasOwnProperty.call(AUTH_DOC_PATHS, key) ? AUTH_DOC_PATHS[key] : '/');
}

// 邮箱打码："@" 前面只留第一个字，接 "**"；"@" 在开头或没有 "@" 时原样。
function maskIdentifier(value) {
  const text = String(value ?? '');
  const at = text.indexOf('@');
  if (at < 1) return text;
  return Array.from(text.slice(0, at))[0] + '**' + text.slice(at);
}

const _acLocalDate = (d) => `${d.getFullYear()}-${_pad2(d.getMonth() + 1)}-${_pad2(d.getDate())}`;
const _acLocalMonth = (d) => `${d.getFullYear()}-${_pad2(d.getMonth() + 1)}`;

// 相对时间；无效或不是正数时为空文本。now：现在的毫秒数。
function relTime(ms, now = Date.now()) {
  const t = Number(ms);
  if (!Number.isFinite(t) || t <= 0) return '';
  const diff = now - t;
  if (diff < 60000) return '刚刚';
  if (diff < 3600000) return Math.floor(diff / 60000) + ' 分钟前';
  if (diff < 86400000) return Math.floor(diff / 3600000) + ' 小时前';
  if (diff < 2592000000) return Math.floor(diff / 86400000) + ' 天前';
  return _acLocalDate(new Date(t));
}

// 设备的 user agent 化简成一个名字，第一条命中的算（不分大小写）
function simplifyUA(ua) {
  const s = String(ua ?? '').toLowerCase();
  if (s === '') return '未知设备';
  if (/iphone|ipad|ipod/.test(s)) return 'iPhone / iPad';
  if (s.includes('android')) return 'Android';
  if (s.includes('windows')) return 'Windows';
  if (/mac os x|macintosh|macos/.test(s)) return 'macOS';
  if (s.includes('linux')) return 'Linux';
  return '未知设备';
}

// 验证码按钮的冷却秒数：给的整秒数；没给、不是数、不是正数时 60；最多 600。
function authCooldownSeconds(value) {
  const n = Math.floor(Number(value));
  if (!Number.isFinite(n) || n <= 0) return AUTH_CODE_COOLDOWN_DEFAULT;
  return Math.min(n, AUTH_CODE_COOLDOWN_MAX);
}

// 验证码框只留数字，最多 6 位
const authCodeDigits = (value) => String(value ?? '').replace(/\D+/g, '').slice(0, 6);

// 提交前的检查，按顺序第一条不过的文字；都过了是空文本。
function authSubmitProblem({ mode, agreed, email, password, confirm, code }) {
  const register = mode === 'register';
  if (register && !agreed) return '请先勾选同意《用户协议》与《隐私政策》';
  const e = String(email ?? '').trim();
  if (e === '') return '请输入邮箱';
  if (!AUTH_EMAIL_RE.test(e)) return '请输入有效的邮箱地址';
  const p = String(password ?? '');
  if (p === '') return '请输入密码';
  if (register) {
    if (p.length < 6) return '密码至少 6 位';
    if (String(confirm ?? '') !== p) return '两次输入的密码不一致';
    if (String(code ?? '').trim() === '') return '请先获取并填写验证码';
  }
  return '';
}

// 注销确认：去掉首尾空白后与账户邮箱相同（不分大小写）
function deleteEmailMatches(typed, email) {
  const want = String(email ?? '').trim().toLowerCase();
  return want !== '' && String(typed ?? '').trim().toLowerCase() === want;
}

// 图表纵轴的"整"上限：1、2、5、10 乘 10 的幂里不小于它的最小一个；不是正数时为 1。
function niceCeil(value) {
  const v = Number(value);
  if (!Number.isFinite(v) || v <= 0) return 1;
  let p = Math.pow(10, Math.floor(Math.log10(v)));
  if (p * 10 <= v) p *= 10;
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// 金额：绝对值不小于 0.01 时两位小数；更小的有成本单位时用它除以换算比例、四位小数（短文本不显示成 0.00）。
function fmtCredits(v, cu, scale = 1000) {
  const n = Number(v) || 0;
  if (Math.abs(n) >= 0.01) return n.toFixed(2);
  const u = Number(cu);
  const s = Number(scale) > 0 ? Number(scale) : 1000;
  if (Number.isFinite(u) && u !== 0) return (u / s).toFixed(4);
  return n.toFixed(2);
}

// 明细时间 "MM-DD HH:mm"（本地时间）
function fmtCreditTime(ts) {
  const t = Number(ts);
  if (!Number.isFinite(t) || t <= 0) return '';
  const d = new Date(t);
  return `${_pad2(d.getMonth() + 1)}-${_pad2(d.getDate())} ${_pad2(d.getHours())}:${_pad2(d.getMinutes())}`;
}

const _amountOf = (a) => ({
  cu: a && Number.isFinite(Number(a.cost_unit)) ? Number(a.cost_unit) : 0,
  credits: a && Number.isFinite(Number(a.credits)) ? Number(a.credits) : 0,
});

// 用量图的几何：每天一格，柱宽是格宽的 60%（2 到 18 px）居中；翻译在下、对话在上；纵轴上限是最大日合计的整数。
// 标签：最多 2 天时只标第一天，否则第一天、中间一天、最后一天。
function creditsChartLayout(items, width) {
  const w = Math.max(120, Number(width) > 0 ? Number(width) : 320);
  const days = (Array.isArray(items) ? items : []).map((it) => {
    const by = it && it.by_category ? it.by_category : {};
    const t = _amountOf(by.translate);
    const c = _amountOf(by.chat);
    return { date: String((it && it.date) || ''), translate: t, chat: c, total: t.cu + c.cu };
  });
  const top = niceCeil(Math.max(0, ...days.map((d) => d.total)));
  const n = days.length;
  const slot = n > 0 ? w / n : 0;
  const barW = Math.min(18, Math.max(2, slot * 0.6));
  const bars = days.map((d, i) => {
    if (d.total <= 0) return null;
    const tH = (d.translate.cu / top) * CREDITS_BAR_AREA_H;
    const cH = (d.chat.cu / top) * CREDITS_BAR_AREA_H;
    return { i, x: i * slot + (slot - barW) / 2, w: barW, tH, cH, top: CREDITS_BAR_BASE_Y - tH - cH };
  });
  let labels = [];
  if (n > 0 && n <= 2) labels = [{ i: 0, align: 'left' }];
  else if (n > 2) labels = [{ i: 0, align: 'left' }, { i: Math.floor((n - 1) / 2), align: 'center' }, { i: n - 1, align: 'right' }];
  labels = labels.map((l) => ({ ...l, text: days[l.i].date.slice(5) }));
  return { width: w, height: CREDITS_CHART_H, slot, barW, top, days, bars, labels, hasUse: days.some((d) => d.total > 0) };
}

// 月份选择：从本地的这个月往回到注册那个月（含），新的在前；没有注册月份时只有这个月。
function creditsMonthOptions(signupMonth, now = new Date()) {
  const out = [_acLocalMonth(now)];
  const m = /^(\d{4})-(\d{2})$/.exec(String(signupMonth ?? ''));
  if (!m) return out;
  const first = Number(m[1]) * 12 + Number(m[2]) - 1;
  let at = now.getFullYear() * 12 + now.getMonth() - 1;
  while (at >= first && out.length < 1200) {
    out.push(`${Math.floor(at / 12)}-${_pad2((at % 12) + 1)}`);
    at -= 1;
  }
  return out;
}

// 反馈被限流时还要等的整分钟数（向上取整，至少 1）
const feedbackWaitMinutes = (ms) => Math.max(1, Math.ceil((Number(ms) || 0) / 60000));

function escHtml(s) {
  return String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const _byId = (id) => (_hasDom() && typeof document.getElementById === 'function' ? document.getElementById(id) : null);

// 一个元素，带类名与文本；attrs 里的键按属性设
function _acEl(tag, className, text, attrs) {
  const node = _uiEl(tag, className, text);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  return node;
}

// 设置面板里的一行：标签、若干说明、右边的按钮
function _acRow(label, hints, controls, className = '') {
  const row = _acEl('div', 'settings-row' + (className ? ' ' + className : ''));
  const info = _acEl('div', 'settings-row-info');
  info.appendChild(_acEl('div', 'settings-label', label));
  for (const h of hints || []) if (h) info.appendChild(_acEl('div', 'settings-hint', h));
  row.appendChild(info);
  if (controls && controls.length) {
    const box = _acEl('div', 'settings-row-control');
    for (const c of controls) box.appendChild(c);
    row.appendChild(box);
  }
  return row;
}

const _failText = (ui, r) => ui._backendReasonText(r && r.reason, r && r.httpStatus, r && r.message);

const UIAccount = {
  _maskIdentifier: maskIdentifier,
  _relTime: (ms) => relTime(ms),
  _simplifyUA: simplifyUA,
  _escHtml: escHtml,

  // ----- 设置里的"账户"组

  _renderBackendGroup(body) {
    if (!body || !_hasDom()) return null;
    const c = this.controller;
    const wrap = _acEl('div', 'backend-group');
    body.appendChild(wrap);
    const account = c && typeof c.getAccount === 'function' ? c.getAccount() : null;
    if (!account) {
      const reg = this._mkSettingsBtn('注册新账号');
      const login = this._mkSettingsBtn('登录已有账号');
      reg.classList.add('aa-register');
      login.classList.add('aa-login');
      _listen(reg, 'click', () => this.openAccountAuthModal('register'));
      _listen(login, 'click', () => this.openAccountAuthModal('login'));
      wrap.appendChild(_acRow('未登录', ['注册账号后可跨设备同步存档、发布蓝图'], [reg, login], 'aa-signed-out'));
      return wrap;
    }
    wrap.appendChild(_acRow('已登录', ['邮箱: ' + maskIdentifier(account.email), account.nickname ? '昵称: ' + account.nickname : ''], [],
      'aa-signed-in'));
    wrap.appendChild(this._buildCreditsSection());
    wrap.appendChild(this._buildDevicesSection(account));
    this._buildCloudSavesBlock(wrap);
    wrap.appendChild(_acEl('div', 'aa-divider'));
    const logout = this._mkSettingsBtn('退出登录');
    const del = this._mkSettingsBtn('注销账号');
    logout.classList.add('aa-logout');
    del.classList.add('aa-delete', 'danger');
    _listen(logout, 'click', () => this._doLogout(logout));
    _listen(del, 'click', () => this.openAccountDeleteModal());
    const actions = _acEl('div', 'aa-actions');
    actions.append(logout, del);
    wrap.appendChild(actions);
    return wrap;
  },

  // 云端存档的两个按钮开始存档部分的流程（界面的 syncCurrentSaveToCloud 带提示；只有控制器的 syncUploadToCloud
  // 时直接调它）；那部分还没装上时按钮不可用
  _buildCloudSavesBlock(wrap) {
    const c = this.controller;
    const title = this._buildSectionTitle('云端存档');
    title.classList.add('cloud-saves-sec');
    wrap.appendChild(title);
    const upload = typeof this.syncCurrentSaveToCloud === 'function' ? (btn) => this.syncCurrentSaveToCloud(btn)
      : c && typeof c.syncUploadToCloud === 'function' ? () => c.syncUploadToCloud() : null;
    const browse = typeof this.openCloudSavesModal === 'function' ? () => this.openCloudSavesModal() : null;
    const buttons = [['同步当前存档至云端', upload, 'aa-cloud-upload'], ['查看云端存档', browse, 'aa-cloud-browse']].map(([text, run, cls]) => {
      const btn = this._mkSettingsBtn(text, !run);
      btn.classList.add(cls);
      if (run) {
        _listen(btn, 'click', () => {
          Promise.resolve().then(() => run(btn)).catch((err) => Logger.warn(`[账户] ${text}失败:`, err));
        });
      }
      return btn;
    });
    const last = this.controller.getBackendConfig().lastSyncAt;
    const when = last > 0 ? `${_acLocalDate(new Date(last))} ${_pad2(new Date(last).getHours())}:${_pad2(new Date(last).getMinutes())}` : '从未同步';
    wrap.appendChild(_acRow('同步', [], buttons, 'cloud-saves-sec'));
    wrap.appendChild(_acRow('上次同步', [when], [], 'cloud-saves-sec aa-last-sync'));
  },

  async _doLogout(btn) {
    const yes = await this.confirm({ title: '退出登录', body: '退出登录后将无法再同步，本地图数据保留。是否继续？', okText: '退出', danger: true });
    if (!yes) return;
    btn.textContent = '退出中…';
    btn.disabled = true;
    let r;
    try {
      r = await this.controller.logoutAccount();
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    // 正常情况下组已随 settings:changed 画成未登录，这颗按钮不在页面上了
    if (!btn.isConnected) return;
    btn.textContent = '退出登录';
    btn.disabled = false;
    if (r && r.reason === 'BUSY') this.notify('操作进行中，请稍候', { duration: 2000 });
    else this.notify('已退出登录', { duration: 2000 });
  },

  // ----- 我的设备

  _buildDevicesSection(account) {
    if (account.uid !== this._devicesCacheUid) {
      this._devicesCache = null;
      this._devicesCacheUid = account.uid;
      this._devicesExpanded = false;
    }
    const sec = _acEl('div', 'aa-devices');
    const toggle = _acEl('button', 'aa-device-toggle');
    toggle.type = 'button';
    const list = _acEl('div', 'aa-device-list');
    const label = () => (this._devicesExpanded ? '▾ ' : '▸ ') + '我的设备' + (Array.isArray(this._devicesCache) ? ` (${this._devicesCache.length})` : '');
    const sync = () => {
      toggle.textContent = label();
      list.style.display = this._devicesExpanded ? '' : 'none';
    };
    _listen(toggle, 'click', () => {
      this._devicesExpanded = !this._devicesExpanded;
      sync();
      if (this._devicesExpanded) this._loadDevices(list, toggle, label);
    });
    sec.append(toggle, list);
    sync();
    // 开着重画时再读一次，数据总是新的
    if (this._devicesExpanded) this._loadDevices(list, toggle, label);
    return sec;
  },

  async _loadDevices(list, toggle, label) {
    list.textContent = '';
    list.appendChild(_acEl('div', 'settings-hint aa-device-loading', '加载中…'));
    let r;
    try {
      r = await this.controller.listMyDevices();
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    if (!list.isConnected) return;
    list.textContent = '';
    if (!r || r.ok !== true) {
      list.appendChild(_acEl('div', 'settings-hint aa-device-error', _failText(this, r)));
      return;
    }
    this._devicesCache = r.devices.slice();
    toggle.textContent = label();
    if (r.devices.length === 0) {
      list.appendChild(_acEl('div', 'settings-hint', '暂无设备记录'));
      return;
    }
    for (const d of r.devices) list.appendChild(this._buildDeviceRow(d || {}));
  },

  _buildDeviceRow(d) {
    const row = _acEl('div', 'aa-device' + (d.current ? ' current' : ''));
    const info = _acEl('div', 'aa-device-info');
    const head = _acEl('div', 'aa-device-head');
    head.appendChild(_acEl('span', 'aa-device-name', typeof d.name === 'string' && d.name.trim() ? d.name.trim() : simplifyUA(d.ua)));
    head.appendChild(_acEl('span', d.current ? 'aa-device-tag current' : 'aa-device-tag', d.current ? '当前设备' : '其他设备'));
    info.appendChild(head);
    const when = relTime(Number(d.lastUsedAt) > 0 ? d.lastUsedAt : d.createdAt);
    info.appendChild(_acEl('div', 'settings-hint aa-device-meta', (when ? when + ' · ' : '') + simplifyUA(d.ua)));
    row.appendChild(info);
    if (!d.current) {
      const btn = this._mkSettingsBtn('撤销');
      btn.classList.add('aa-revoke');
      btn.setAttribute('data-device', String(d.id ?? ''));
      _listen(btn, 'click', () => this._doRevokeDevice(d.id, btn));
      row.appendChild(btn);
    }
    return row;
  },

  async _doRevokeDevice(id, btn) {
    const yes = await this.confirm({ title: '撤销设备', body: '撤销该设备的登录？该设备将需要重新登录。', okText: '撤销', danger: true });
    if (!yes) return;
    btn.textContent = '撤销中…';
    btn.disabled = true;
    let r;
    try {
      r = await this.controller.revokeDevice(id);
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    if (!r || r.ok !== true) {
      btn.textContent = '撤销';
      btn.disabled = false;
      this.notify(_failText(this, r), { duration: 2500 });
      return;
    }
    this.notify('已撤销该设备', { duration: 2000 });
  },

  // ----- 登录 / 注册框

  _ensureAccountAuthModal() {
    let overlay = _byId('accountAuthModal');
    if (overlay) return overlay;
    const mk = (tag, props, parent) => this._makeEl(tag, props, parent);
    overlay = mk('div', { id: 'accountAuthModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = mk('div', { className: 'modal-content account-auth-content', role: 'dialog' }, overlay);
    const head = mk('div', { className: 'modal-head' }, box);
    mk('span', { id: 'accountAuthTitle', className: 'modal-title', text: '登录账号' }, head);
    mk('button', { id: 'accountAuthClose', className: 'modal-x', type: 'button', text: '✕' }, head);
    const body = mk('div', { className: 'modal-body aa-form' }, box);
    const field = (id, label, parent = body) => {
      const f = mk('div', { className: 'aa-field', ...(id ? { id } : {}) }, parent);
      mk('label', { className: 'aa-label', text: label }, f);
      return f;
    };
    const input = (parent, props) => mk('input', { className: 'aa-input', spellcheck: 'false', ...props }, parent);
    input(field(null, '邮箱'), { id: 'accountAuthIdentifier', type: 'text', placeholder: AUTH_EMAIL_PLACEHOLDER, autocomplete: 'username' });
    const codeWrap = mk('div', { className: 'aa-code-wrap' }, field('accountAuthCodeField', '邮箱验证码'));
    input(codeWrap, { id: 'accountAuthCode', type: 'text', inputmode: 'numeric', maxlength: '6', placeholder: '6 位验证码', autocomplete: 'one-time-code' });
    mk('button', { id: 'accountAuthSendCode', className: 'aa-send-code', type: 'button', text: '获取验证码' }, codeWrap);
    input(field(null, '密码'), { id: 'accountAuthPassword', type: 'password', placeholder: '至少 6 位', autocomplete: 'current-password' });
    input(field('accountAuthConfirmField', '确认密码'), { id: 'accountAuthConfirm', type: 'password', placeholder: '再输一次', autocomplete: 'new-password' });
    input(field('accountAuthNicknameField', '昵称（可选）'), { id: 'accountAuthNickname', type: 'text', maxlength: '32', placeholder: '留空则不设置', autocomplete: 'nickname' });
    mk('div', { id: 'accountAuthHint', className: 'aa-hint' }, body);
    const agree = mk('div', { id: 'accountAuthAgreeField', className: 'aa-agree' }, body);
    const agreeLabel = mk('label', { className: 'aa-agree-label' }, agree);
    mk('input', { id: 'accountAuthAgree', type: 'checkbox' }, agreeLabel);
    mk('span', { text: '我已阅读并同意' }, agreeLabel);
    mk('a', { className: 'aa-agree-link', href: '#', 'data-doc': 'terms', text: '《用户协议》' }, agreeLabel);
    mk('span', { text: '与' }, agreeLabel);
    mk('a', { className: 'aa-agree-link', href: '#', 'data-doc': 'privacy', text: '《隐私政策》' }, agreeLabel);
    const actions = mk('div', { className: 'modal-actions' }, box);
    mk('button', { id: 'accountAuthCancel', className: 'btn ghost', type: 'button', text: '取消' }, actions);
    mk('button', { id: 'accountAuthOk', className: 'btn primary', type: 'button', text: '登录' }, actions);
    return overlay;
  },

  // 监听只挂一次
  _bindAccountAuthModal(overlay) {
    if (this._authModalBound) return;
    this._authModalBound = true;
    const close = () => this.closeAccountAuthModal();
    _listen(_byId('accountAuthClose'), 'click', close);
    _listen(_byId('accountAuthCancel'), 'click', close);
    this._bindOverlayClose(overlay, close);
    _listen(_byId('accountAuthOk'), 'click', () => this._doAccountAuthSubmit());
    for (const id of AUTH_FIELD_IDS) {
      _listen(_byId(id), 'keydown', (e) => {
        if (e.isComposing || e.keyCode === 229 || e.key !== 'Enter') return;
        e.preventDefault();
        this._doAccountAuthSubmit();
      });
    }
    _listen(_byId('accountAuthSendCode'), 'click', () => this._doSendVerifyCode());
    // 协议链接在系统浏览器里打开，不勾选框；点框或它的文字才勾选
    for (const link of overlay.querySelectorAll('.aa-agree-link')) {
      _listen(link, 'click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        this._openAuthDoc(link.getAttribute('data-doc'));
      });
    }
    const code = _byId('accountAuthCode');
    _listen(code, 'input', () => {
      const kept = authCodeDigits(code.value);
      if (kept !== code.value) code.value = kept;
    });
    // 换了邮箱：清掉验证码、结束冷却，给一个地址要的码绝不会用在另一个地址上
    _listen(_byId('accountAuthIdentifier'), 'input', () => {
      code.value = '';
      this._resetAuthCodeCooldown();
    });
  },

  openAccountAuthModal(mode) {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureAccountAuthModal();
    this._bindAccountAuthModal(overlay);
    this._authMode = mode === 'register' ? 'register' : 'login';
    const register = this._authMode === 'register';
    _byId('accountAuthTitle').textContent = register ? '注册新账号' : '登录账号';
    const ok = _byId('accountAuthOk');
    ok.textContent = register ? '注册' : '登录';
    ok.disabled = false;
    for (const id of AUTH_FIELD_IDS) {
      const el = _byId(id);
      el.value = '';
      el.classList.remove('invalid');
    }
    for (const id of ['accountAuthCodeField', 'accountAuthConfirmField', 'accountAuthNicknameField', 'accountAuthAgreeField']) {
      _byId(id).style.display = register ? '' : 'none';
    }
    _byId('accountAuthAgree').checked = false;
    this._resetAuthCodeCooldown();
    _byId('accountAuthPassword').setAttribute('autocomplete', register ? 'new-password' : 'current-password');
    this._authHint('');
    overlay.style.display = 'flex';
    if (!this._authEsc) {
      this._authEsc = this._escListener(() => this.closeAccountAuthModal());
      document.addEventListener('keydown', this._authEsc, true);
    }
    _byId('accountAuthIdentifier').focus();
  },

  closeAccountAuthModal() {
    this._resetAuthCodeCooldown();
    const overlay = _byId('accountAuthModal');
    if (overlay) overlay.style.display = 'none';
    if (this._authEsc && _hasDom()) document.removeEventListener('keydown', this._authEsc, true);
    this._authEsc = null;
  },

  _authHint(text) {
    const el = _byId('accountAuthHint');
    if (el) el.textContent = String(text ?? '');
  },

  _openAuthDoc(key) {
    const url = authDocUrl(key);
    if (!url) {
      this._showToast('获取链接失败，请稍后再试');
      return;
    }
    const c = this.controller;
    if (c && typeof c.openExternalUrl === 'function') {
      Promise.resolve().then(() => c.openExternalUrl(url)).catch((err) => Logger.warn('[账户] 打开链接失败:', err));
    }
  },

  // 看不见的 ALTCHA 小部件去服务那里取题、在后台 worker 里解；答案（Base64）或 null（失败、过期、10 秒没解完）。
  _solvePow() {
    // 小部件的脚本在首帧之后才载入：先等它定义好元素
    return whenLateScripts().then(() => this._solveLoadedPow());
  },

  _solveLoadedPow() {
    const widget = _byId('powWidget');
    if (!widget || typeof widget.verify !== 'function') return Promise.resolve(null);
    return new Promise((resolve) => {
      let done = false;
      let timer = null;
      const onVerified = (e) => finish(e && e.detail && typeof e.detail.payload === 'string' ? e.detail.payload : null);
      const onState = (e) => {
        const state = e && e.detail ? e.detail.state : '';
        if (state === 'error' || state === 'expired') finish(null);
      };
      const finish = (payload) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        widget.removeEventListener('verified', onVerified);
        widget.removeEventListener('statechange', onState);
        resolve(payload);
      };
      timer = setTimeout(() => finish(null), POW_TIMEOUT_MS);
      widget.addEventListener('verified', onVerified);
      widget.addEventListener('statechange', onState);
      try {
        const challenge = String(BackendClient.getBaseUrl() || '').replace(/\/+$/, '') + '/api/v1/auth/pow/challenge';
        widget.setAttribute('challenge', challenge);
        if (typeof widget.configure === 'function') widget.configure({ challenge });
        if (typeof widget.reset === 'function') widget.reset();
        Promise.resolve(widget.verify()).catch(() => finish(null));
      } catch (err) {
        Logger.warn('[账户] 安全验证启动失败:', err);
        finish(null);
      }
    });
  },

  async _doSendVerifyCode() {
    const emailEl = _byId('accountAuthIdentifier');
    const btn = _byId('accountAuthSendCode');
    if (!emailEl || !btn) return;
    const email = emailEl.value.trim();
    const problem = email === '' ? '请输入邮箱' : AUTH_EMAIL_RE.test(email) ? '' : '请输入有效的邮箱地址';
    if (problem) {
      this._authHint(problem);
      emailEl.focus();
      return;
    }
    if (this._authSending) return;
    this._authSending = true;
    btn.disabled = true;
    btn.textContent = '验证中…';
    let r;
    try {
      const pow = await this._solvePow();
      btn.textContent = '发送中…';
      r = await this.controller.sendVerifyCode(email, pow || '');
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    } finally {
      this._authSending = false;
    }
    if (!r || r.ok !== true) {
      this._resetAuthCodeCooldown();
      this._authHint(r && r.httpStatus === 404 ? '当前版本不支持邮箱验证，请更新软件' : _failText(this, r));
      return;
    }
    // 请求期间换了地址：这个码不属于框里的地址，不开始冷却
    if (emailEl.value.trim() !== email) {
      this._resetAuthCodeCooldown();
      return;
    }
    this._authHint('验证码已发送，请查收邮件');
    this._startAuthCodeCooldown(r.cooldownLeft);
    _byId('accountAuthCode').focus();
  },

  // 服务的倒计时才算数，这里只是显示它
  _startAuthCodeCooldown(seconds) {
    this._resetAuthCodeCooldown();
    const btn = _byId('accountAuthSendCode');
    if (!btn) return;
    let left = authCooldownSeconds(seconds);
    const show = () => { btn.textContent = `重新获取(${left}s)`; };
    btn.disabled = true;
    show();
    this._authCodeTimer = setInterval(() => {
      left -= 1;
      if (left <= 0) this._resetAuthCodeCooldown();
      else show();
    }, 1000);
  },

  _resetAuthCodeCooldown() {
    if (this._authCodeTimer) clearInterval(this._authCodeTimer);
    this._authCodeTimer = null;
    const btn = _byId('accountAuthSendCode');
    if (!btn) return;
    btn.disabled = Boolean(this._authSending);
    btn.textContent = this._authSending ? btn.textContent : '获取验证码';
  },

  async _doAccountAuthSubmit() {
    const ok = _byId('accountAuthOk');
    if (!ok || ok.disabled) return;
    const register = this._authMode === 'register';
    const val = (id) => _byId(id).value;
    const form = {
      mode: this._authMode, agreed: _byId('accountAuthAgree').checked, email: val('accountAuthIdentifier'),
      password: val('accountAuthPassword'), confirm: val('accountAuthConfirm'), code: val('accountAuthCode'),
    };
    const problem = authSubmitProblem(form);
    if (problem) {
      this._authHint(problem);
      return;
    }
    const codeBtn = _byId('accountAuthSendCode');
    ok.textContent = register ? '注册中…' : '登录中…';
    ok.disabled = true;
    codeBtn.disabled = true;
    this._authHint('');
    const email = form.email.trim();
    let r;
    try {
      r = register
        ? await this.controller.registerAccount(email, form.password, val('accountAuthNickname').trim(), form.code.trim())
        : await this.controller.loginAccount(email, form.password);
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    _byId('accountAuthPassword').value = '';
    _byId('accountAuthConfirm').value = '';
    if (!r || r.ok !== true) {
      ok.textContent = register ? '注册' : '登录';
      ok.disabled = false;
      if (!this._authCodeTimer && !this._authSending) codeBtn.disabled = false;
      this._authHint(_failText(this, r));
      return;
    }
    this.closeAccountAuthModal();
    ok.disabled = false;
    ok.textContent = register ? '注册' : '登录';
    this.notify(register ? '注册成功' : '登录成功', { duration: 2500 });
  },

  // ----- 注销框

  _ensureAccountDeleteModal() {
    let overlay = _byId('accountDeleteModal');
    if (overlay) return overlay;
    const mk = (tag, props, parent) => this._makeEl(tag, props, parent);
    overlay = mk('div', { id: 'accountDeleteModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = mk('div', { className: 'modal-content account-delete-content', role: 'dialog' }, overlay);
    const head = mk('div', { className: 'modal-head' }, box);
    mk('span', { className: 'modal-title', text: '注销账号' }, head);
    mk('button', { id: 'accountDeleteClose', className: 'modal-x', type: 'button', text: '✕' }, head);
    const body = mk('div', { className: 'modal-body aa-form' }, box);
    const warn = mk('div', { className: 'aa-delete-warn' }, body);
    mk('div', { text: '⚠ 注销后账号将进入 7 天冷静期：' }, warn);
    const list = mk('ul', {}, warn);
    for (const t of ['期间登录可自动恢复', '7 天后所有数据将被永久销毁', '包括：云端存档']) mk('li', { text: t }, list);
    const f = mk('div', { className: 'aa-field' }, body);
    mk('label', { className: 'aa-label', text: '输入邮箱确认' }, f);
    mk('input', { id: 'accountDeleteEmail', className: 'aa-input', type: 'text', placeholder: AUTH_EMAIL_PLACEHOLDER, autocomplete: 'off', spellcheck: 'false' }, f);
    mk('div', { id: 'accountDeleteHint', className: 'aa-hint' }, body);
    const actions = mk('div', { className: 'modal-actions' }, box);
    mk('button', { id: 'accountDeleteCancel', className: 'btn ghost', type: 'button', text: '取消' }, actions);
    mk('button', { id: 'accountDeleteOk', className: 'btn danger', type: 'button', text: '确认注销' }, actions);
    return overlay;
  },

  _syncAccountDeleteButton() {
    const account = this.controller.getAccount();
    const ok = _byId('accountDeleteOk');
    if (ok) ok.disabled = !deleteEmailMatches(_byId('accountDeleteEmail').value, account && account.email);
  },

  openAccountDeleteModal() {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureAccountDeleteModal();
    if (!this._accountDeleteBound) {
      this._accountDeleteBound = true;
      const close = () => this.closeAccountDeleteModal();
      _listen(_byId('accountDeleteClose'), 'click', close);
      _listen(_byId('accountDeleteCancel'), 'click', close);
      this._bindOverlayClose(overlay, close);
      const input = _byId('accountDeleteEmail');
      _listen(input, 'input', () => {
        _byId('accountDeleteHint').textContent = '';
        this._syncAccountDeleteButton();
      });
      _listen(input, 'keydown', (e) => {
        if (e.isComposing || e.keyCode === 229 || e.key !== 'Enter') return;
        e.preventDefault();
        this._doDeleteAccount();
      });
      _listen(_byId('accountDeleteOk'), 'click', () => this._doDeleteAccount());
    }
    _byId('accountDeleteEmail').value = '';
    _byId('accountDeleteHint').textContent = '';
    _byId('accountDeleteOk').textContent = '确认注销';
    this._syncAccountDeleteButton();
    overlay.style.display = 'flex';
    if (!this._deleteEsc) {
      this._deleteEsc = this._escListener(() => this.closeAccountDeleteModal());
      document.addEventListener('keydown', this._deleteEsc, true);
    }
    _byId('accountDeleteEmail').focus();
  },

  closeAccountDeleteModal() {
    const overlay = _byId('accountDeleteModal');
    if (overlay) overlay.style.display = 'none';
    if (this._deleteEsc && _hasDom()) document.removeEventListener('keydown', this._deleteEsc, true);
    this._deleteEsc = null;
  },

  async _doDeleteAccount() {
    const ok = _byId('accountDeleteOk');
    const hint = _byId('accountDeleteHint');
    if (!ok || this._accountDeleting) return;
    const account = this.controller.getAccount();
    if (!deleteEmailMatches(_byId('accountDeleteEmail').value, account && account.email)) {
      hint.textContent = '邮箱不匹配';
      return;
    }
    this._accountDeleting = true;
    ok.textContent = '注销中…';
    ok.disabled = true;
    let r;
    try {
      r = await this.controller.deleteAccount();
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    } finally {
      this._accountDeleting = false;
    }
    if (!r || r.ok !== true) {
      ok.textContent = '确认注销';
      this._syncAccountDeleteButton();
      hint.textContent = _failText(this, r);
      return;
    }
    this.closeAccountDeleteModal();
    this.notify('账号已注销，7 天内登录可恢复', { duration: 3500 });
  },

  // ----- 蓝图库的账户按钮

  _mpSyncAccountBtn() {
    const btn = _byId('blueprintAccountBtn');
    if (!btn) return;
    const account = this.controller && typeof this.controller.getAccount === 'function' ? this.controller.getAccount() : null;
    if (account) {
      const name = account.nickname || account.email || '已登录';
      btn.textContent = name;
      btn.setAttribute('data-tooltip', `已登录：${name}（点击管理账号）`);
    } else {
      btn.textContent = '未登录';
      btn.setAttribute('data-tooltip', '点击登录账号');
    }
  },

  _mpOnAccountBtnClick() {
    const account = this.controller && typeof this.controller.getAccount === 'function' ? this.controller.getAccount() : null;
    if (account) {
      this._optional('closeBlueprintPanel');
      this.openSettingsPanel('backend');
    } else {
      this.openAccountAuthModal('login');
    }
  },

  // ----- 积分中心

  _buildCreditsSection() {
    const account = this.controller.getAccount();
    const uid = account ? account.uid : null;
    if (uid !== this._creditsCacheUid) {
      this._creditsCacheUid = uid;
      this._creditsPanel = null;
      this._creditsCache = {};
      this._creditsRange = '30d';
      this._creditsMonth = null;
      this._creditsLogOffset = 0;
      this._creditsTotal = 0;
    }
    const sec = _acEl('div', 'credits-sec');
    sec.appendChild(this._buildSectionTitle('积分'));
    const balanceRow = _acEl('div', 'credits-balance-row');
    const balance = _acEl('span', 'credits-balance', '—');
    const frozen = _acEl('span', 'credits-frozen');
    frozen.style.display = 'none';
    balanceRow.append(balance, frozen);
    sec.appendChild(balanceRow);
    sec.appendChild(_acEl('div', 'credits-subtitle', '用量'));
    const bar = _acEl('div', 'credits-ranges');
    const rangeBtns = {};
    for (const [range, text] of [['7d', '7天'], ['30d', '30天'], ['month', '自定义月份']]) {
      const b = _acEl('button', 'credits-range', text, { 'data-range': range });
      b.type = 'button';
      _listen(b, 'click', () => this._selectCreditsRange(range));
      rangeBtns[range] = b;
      bar.appendChild(b);
    }
    const month = _acEl('select', 'credits-month');
    _listen(month, 'change', () => this._selectCreditsMonth(month.value));
    bar.appendChild(month);
    sec.appendChild(bar);
    const chartWrap = _acEl('div', 'credits-chart-wrap');
    const canvas = _acEl('canvas', 'credits-chart');
    const empty = _acEl('div', 'credits-empty', '暂无用量数据');
    const card = _acEl('div', 'credits-card');
    card.style.display = 'none';
    chartWrap.append(canvas, empty, card);
    sec.appendChild(chartWrap);
    const legend = _acEl('div', 'credits-legend');
    for (const [cls, text] of [['translate', '翻译'], ['chat', '对话']]) {
      const item = _acEl('span', 'credits-legend-item');
      item.append(_acEl('i', 'credits-dot ' + cls), _acEl('span', '', text));
      legend.appendChild(item);
    }
    sec.appendChild(legend);
    sec.appendChild(_acEl('div', 'credits-subtitle', '明细'));
    const log = _acEl('div', 'credits-log');
    const foot = _acEl('div', 'credits-log-foot');
    foot.style.display = 'none';
    sec.append(log, foot);
    const els = { sec, balance, frozen, rangeBtns, month, chartWrap, canvas, empty, card, log, foot, layout: null };
    this._creditsEls = els;
    _listen(canvas, 'mousemove', (e) => this._onCreditsChartHover(els, e));
    _listen(canvas, 'mouseleave', () => { card.style.display = 'none'; });
    _listen(log, 'scroll', () => {
      if (log.scrollTop + log.clientHeight >= log.scrollHeight - 8) this._loadMoreCreditsLog();
    });
    this._markCreditsRange();
    if (this._creditsPanel) this._renderCreditsPanel(this._creditsPanel);
    else this._refreshCreditsSection();
    return sec;
  },

  _creditsKey() {
    return this._creditsRange === 'month' ? 'month:' + this._creditsMonth : this._creditsRange;
  },

  _markCreditsRange() {
    const els = this._creditsEls;
    if (!els) return;
    for (const [range, b] of Object.entries(els.rangeBtns)) b.classList.toggle('active', range === this._creditsRange);
    els.month.style.display = this._creditsRange === 'month' ? '' : 'none';
  },

  async _refreshCreditsSection() {
    const els = this._creditsEls;
    if (!els) return;
    let r;
    try {
      r = await this.controller.getCreditsPanel(this._creditsRange, this._creditsRange === 'month' ? this._creditsMonth : null, CREDITS_LOG_PAGE);
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    if (els !== this._creditsEls) return;
    if (!r || r.ok !== true) {
      els.balance.textContent = '—';
      els.frozen.style.display = 'none';
      els.canvas.style.display = 'none';
      els.empty.style.display = '';
      els.card.style.display = 'none';
      els.log.textContent = '';
      els.log.appendChild(_acEl('div', 'credits-log-empty', '明细加载失败'));
      this._creditsLogOffset = 0;
      this._creditsTotal = 0;
      return;
    }
    this._creditsPanel = r;
    this._renderCreditsPanel(r);
  },

  _renderCreditsPanel(p) {
    const els = this._creditsEls;
    if (!els || !p) return;
    if (Number(p.credit_scale) > 0) this._creditScale = Number(p.credit_scale);
    const bal = p.balance || {};
    const avail = _amountOf(bal.available);
    const frozen = _amountOf(bal.frozen);
    els.balance.textContent = avail.credits.toFixed(2) + ' 积分';
    if (frozen.credits > 0) {
      els.frozen.textContent = '冻结中 ' + frozen.credits.toFixed(2) + ' 积分';
      els.frozen.style.display = '';
    } else {
      els.frozen.style.display = 'none';
    }
    this._signupMonth = typeof p.signup_month === 'string' ? p.signup_month : null;
    const usage = p.usage || {};
    if (typeof usage.month === 'string' && usage.month !== '') this._creditsMonth = usage.month;
    this._renderCreditsMonthOptions();
    this._markCreditsRange();
    const items = Array.isArray(usage.items) ? usage.items : [];
    this._creditsCache[this._creditsKey()] = items;
    this._renderCreditsUsage(items);
    this._renderCreditsLog(p.log);
  },

  _renderCreditsMonthOptions() {
    const els = this._creditsEls;
    if (!els) return;
    const options = creditsMonthOptions(this._signupMonth);
    const chosen = options.includes(this._creditsMonth) ? this._creditsMonth : options[0];
    if (this._creditsMonth === null) this._creditsMonth = chosen;
    els.month.textContent = '';
    for (const m of options) {
      const o = _acEl('option', '', m);
      o.value = m;
      els.month.appendChild(o);
    }
    els.month.value = chosen;
  },

  _selectCreditsRange(range) {
    if (range === this._creditsRange) return;
    this._creditsRange = range;
    if (range === 'month' && !this._creditsMonth) this._creditsMonth = _acLocalMonth(new Date());
    this._markCreditsRange();
    const cached = this._creditsCache[this._creditsKey()];
    if (cached) this._renderCreditsUsage(cached);
    else this._fetchCreditsUsage();
  },

  _selectCreditsMonth(month) {
    if (!month || month === this._creditsMonth) return;
    this._creditsMonth = month;
    const cached = this._creditsCache[this._creditsKey()];
    if (cached) this._renderCreditsUsage(cached);
    else this._fetchCreditsUsage();
  },

  async _fetchCreditsUsage() {
    const els = this._creditsEls;
    const range = this._creditsRange;
    const month = this._creditsMonth;
    let r;
    try {
      r = range === 'month'
        ? await this.controller.getCreditsUsage(null, month)
        : await this.controller.getCreditsUsage(range === '7d' ? 7 : 30);
    } catch (_) {
      r = null;
    }
    if (els !== this._creditsEls || range !== this._creditsRange || month !== this._creditsMonth) return;
    if (!r || r.ok !== true) return;
    if (range === 'month' && typeof r.month === 'string' && r.month !== '') {
      this._creditsMonth = r.month;
      if (els.month.value !== r.month) els.month.value = r.month;
    }
    const items = Array.isArray(r.items) ? r.items : [];
    this._creditsCache[this._creditsKey()] = items;
    this._renderCreditsUsage(items);
  },

  _renderCreditsUsage(items) {
    const els = this._creditsEls;
    if (!els) return;
    els.card.style.display = 'none';
    const layout = creditsChartLayout(items, 0);
    if (!layout.hasUse) {
      els.layout = null;
      els.canvas.style.display = 'none';
      els.empty.style.display = '';
      return;
    }
    els.canvas.style.display = '';
    els.empty.style.display = 'none';
    // 还没进页面时量不到宽度：下一帧再画
    if (els.canvas.isConnected) this._drawCreditsChart(els, items);
    else _afterFrame(() => this._drawCreditsChart(els, items));
  },

  _drawCreditsChart(els, items) {
    const canvas = els.canvas;
    const measured = canvas.getBoundingClientRect ? canvas.getBoundingClientRect().width : 0;
    const layout = creditsChartLayout(items, measured);
    els.layout = layout;
    const dpr = typeof window !== 'undefined' && window && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
    canvas.style.height = layout.height + 'px';
    canvas.width = Math.round(layout.width * dpr);
    canvas.height = Math.round(layout.height * dpr);
    const ctx = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, layout.width, layout.height);
    for (const b of layout.bars) {
      if (!b) continue;
      ctx.fillStyle = CREDITS_COLORS.translate;
      ctx.fillRect(b.x, CREDITS_BAR_BASE_Y - b.tH, b.w, b.tH);
      ctx.fillStyle = CREDITS_COLORS.chat;
      ctx.fillRect(b.x, CREDITS_BAR_BASE_Y - b.tH - b.cH, b.w, b.cH);
    }
    ctx.fillStyle = CREDITS_COLORS.label;
    ctx.font = '10px sans-serif';
    ctx.textBaseline = 'top';
    for (const l of layout.labels) {
      ctx.textAlign = l.align;
      const x = l.align === 'left' ? 0 : l.align === 'right' ? layout.width : l.i * layout.slot + layout.slot / 2;
      ctx.fillText(l.text, x, CREDITS_BAR_BASE_Y + 3);
    }
  },

  // 悬停卡片：放在柱子上方居中（隔 8 px），右边放不下就移到柱子左边，绝不越过左边界，上面没地方就放到柱顶下面
  _onCreditsChartHover(els, e) {
    const layout = els.layout;
    const card = els.card;
    if (!layout || !layout.slot) return;
    const rect = els.canvas.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const i = Math.floor(x / layout.slot);
    const bar = i >= 0 && i < layout.bars.length ? layout.bars[i] : null;
    if (!bar) {
      card.style.display = 'none';
      return;
    }
    const d = layout.days[i];
    const scale = this._creditScale || 1000;
    card.textContent = '';
    card.appendChild(_acEl('div', 'credits-card-date', d.date));
    card.appendChild(_acEl('div', 'credits-card-total', fmtCredits(d.translate.credits + d.chat.credits, d.total, scale) + ' 积分'));
    for (const [name, a] of [['翻译', d.translate], ['对话', d.chat]]) {
      const row = _acEl('div', 'credits-card-row');
      row.append(_acEl('span', '', name), _acEl('span', '', fmtCredits(a.credits, a.cu, scale)));
      card.appendChild(row);
    }
    card.style.display = '';
    const cw = card.offsetWidth || 0;
    const ch = card.offsetHeight || 0;
    const centre = bar.x + bar.w / 2;
    let left = centre - cw / 2;
    if (left + cw > layout.width) left = bar.x - 8 - cw;
    left = Math.max(0, left);
    let top = bar.top - 8 - ch;
    if (top < 0) top = bar.top + 8;
    card.style.left = Math.round(left) + 'px';
    card.style.top = Math.round(top) + 'px';
  },

  _creditsLogRow(item) {
    const it = item || {};
    const amount = _amountOf(it.amount);
    const row = _acEl('div', 'credits-log-row');
    row.appendChild(_acEl('span', 'credits-log-time', fmtCreditTime(it.ts)));
    const note = typeof it.note === 'string' && it.note !== '' ? it.note : typeof it.type === 'string' ? it.type : '';
    row.appendChild(_acEl('span', 'credits-log-note', note));
    const sign = amount.credits > 0 ? '+' : amount.credits < 0 ? '-' : '';
    const cls = amount.credits > 0 ? ' plus' : amount.credits < 0 ? ' minus' : '';
    row.appendChild(_acEl('span', 'credits-log-amount' + cls, sign + fmtCredits(Math.abs(amount.credits), Math.abs(amount.cu), this._creditScale || 1000)));
    return row;
  },

  _renderCreditsLog(log) {
    const els = this._creditsEls;
    if (!els) return;
    els.log.textContent = '';
    els.log.scrollTop = 0;
    this._creditsLogOffset = 0;
    els.foot.style.display = 'none';
    if (!log || log.ok === false || !Array.isArray(log.items)) {
      els.log.appendChild(_acEl('div', 'credits-log-empty', '明细加载失败'));
      this._creditsTotal = 0;
      return;
    }
    if (log.items.length === 0) {
      els.log.appendChild(_acEl('div', 'credits-log-empty', '暂无变动记录'));
      this._creditsTotal = 0;
      return;
    }
    for (const item of log.items) els.log.appendChild(this._creditsLogRow(item));
    this._creditsLogOffset = log.items.length;
    this._creditsTotal = Number.isFinite(Number(log.total)) ? Number(log.total) : log.items.length;
  },

  async _loadMoreCreditsLog() {
    const els = this._creditsEls;
    if (!els || this._creditsLogLoading || this._creditsLogOffset >= this._creditsTotal) return;
    this._creditsLogLoading = true;
    els.foot.textContent = '加载中…';
    els.foot.style.display = '';
    let r;
    try {
      r = await this.controller.getCreditsLog(this._creditsLogOffset, CREDITS_LOG_PAGE, null, 'grants');
    } catch (_) {
      r = null;
    } finally {
      this._creditsLogLoading = false;
    }
    if (els !== this._creditsEls) return;
    if (!r || r.ok !== true) {
      els.foot.textContent = '加载失败，滚动重试';
      els.foot.style.display = '';
      return;
    }
    const items = Array.isArray(r.items) ? r.items : [];
    if (items.length === 0) {
      this._creditsLogOffset = this._creditsTotal;
    } else {
      for (const item of items) els.log.appendChild(this._creditsLogRow(item));
      this._creditsLogOffset += items.length;
      if (Number.isFinite(Number(r.total))) this._creditsTotal = Number(r.total);
    }
    els.foot.style.display = 'none';
  },

  // 余额可能变了：丢掉面板的缓存和当前范围的用量；区块在页面上才去取一次
  _onCreditsChanged() {
    this._creditsPanel = null;
    if (this._creditsCache) delete this._creditsCache[this._creditsKey()];
    const els = this._creditsEls;
    if (els && els.sec.isConnected) this._refreshCreditsSection();
  },

  // ----- "关于"组：法律条款与意见反馈

  _buildLegalDocsRow() {
    const buttons = [['用户协议', 'terms'], ['隐私政策', 'privacy'], ['内测声明', 'beta']].map(([text, key]) => {
      const b = this._mkSettingsBtn(text);
      b.setAttribute('data-doc', key);
      _listen(b, 'click', () => this._openAuthDoc(key));
      return b;
    });
    return _acRow('法律条款', ['在浏览器里打开：用户协议、隐私政策、内测免责声明'], buttons, 'legal-docs-row');
  },

  _buildFeedbackRow() {
    const b = this._mkSettingsBtn('反馈意见');
    b.classList.add('feedback-open');
    _listen(b, 'click', () => this._openFeedbackModal());
    return _acRow('意见反馈', ['用起来不顺手、或者想要什么功能，都可以直接写给我们'], [b], 'feedback-row');
  },

  _ensureFeedbackModal() {
    let overlay = _byId('zqFeedbackModal');
    if (overlay) return overlay;
    const mk = (tag, props, parent) => this._makeEl(tag, props, parent);
    overlay = mk('div', { id: 'zqFeedbackModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = mk('div', { className: 'modal-content zq-feedback-content', role: 'dialog' }, overlay);
    const head = mk('div', { className: 'modal-head' }, box);
    mk('span', { className: 'modal-title', text: '意见反馈' }, head);
    const body = mk('div', { className: 'modal-body aa-form' }, box);
    const input = mk('textarea', { id: 'zqFeedbackInput', className: 'zq-feedback-input', rows: '6', maxlength: String(FEEDBACK_MAX_CHARS),
      placeholder: '做了什么、看到什么、期望怎样 —— 写清楚这三件事就够我定位问题了。' }, body);
    const countLine = mk('div', { className: 'zq-feedback-count' }, body);
    const count = mk('span', { id: 'zqFeedbackCount', text: '0' }, countLine);
    mk('span', { text: '/' + FEEDBACK_MAX_CHARS }, countLine);
    mk('input', { id: 'zqFeedbackContact', className: 'zq-feedback-contact aa-input', type: 'text', maxlength: '120',
      placeholder: '联系方式（选填，留邮箱以便回复）' }, body);
    const actions = mk('div', { className: 'modal-actions' }, box);
    const cancel = mk('button', { id: 'zqFeedbackCancel', className: 'btn ghost', type: 'button', text: '取消' }, actions);
    const send = mk('button', { id: 'zqFeedbackSend', className: 'btn primary', type: 'button', text: '发送' }, actions);
    _listen(input, 'input', () => { count.textContent = String(input.value.length); });
    _listen(cancel, 'click', () => this._closeFeedbackModal());
    _listen(send, 'click', () => this._doSendFeedback());
    this._bindOverlayClose(overlay, () => this._closeFeedbackModal());
    return overlay;
  },

  _openFeedbackModal() {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureFeedbackModal();
    _byId('zqFeedbackInput').value = '';
    _byId('zqFeedbackContact').value = '';
    _byId('zqFeedbackCount').textContent = '0';
    const send = _byId('zqFeedbackSend');
    send.disabled = false;
    send.textContent = '发送';
    overlay.style.display = 'flex';
    // 捕获阶段拦下 Esc：只关这个框，设置面板和全局快捷键都收不到
    if (!this._feedbackEsc) {
      this._feedbackEsc = this._escListener(() => this._closeFeedbackModal());
      document.addEventListener('keydown', this._feedbackEsc, true);
    }
    _byId('zqFeedbackInput').focus();
  },

  _closeFeedbackModal() {
    const overlay = _byId('zqFeedbackModal');
    if (overlay) overlay.style.display = 'none';
    if (this._feedbackEsc && _hasDom()) document.removeEventListener('keydown', this._feedbackEsc, true);
    this._feedbackEsc = null;
  },

  async _doSendFeedback() {
    const input = _byId('zqFeedbackInput');
    const send = _byId('zqFeedbackSend');
    if (!input || !send || send.disabled) return;
    if (input.value.trim() === '') {
      this._showToast('先写点内容');
      input.focus();
      return;
    }
    send.disabled = true;
    send.textContent = '发送中…';
    let r;
    try {
      r = await this.controller.sendFeedback(input.value, _byId('zqFeedbackContact').value);
    } catch (err) {
      r = { ok: false, error: 'UNKNOWN', message: userFailureText(err, '未知原因') };
    }
    if (r && r.ok === true) {
      this._closeFeedbackModal();
      this._showToast('已收到，谢谢你的反馈');
      return;
    }
    send.disabled = false;
    send.textContent = '发送';
    if (r && r.error === 'RATE_LIMITED') this._showToast(`1 小时最多 3 次，约 ${feedbackWaitMinutes(r.retryAfterMs)} 分钟后可以再发`);
    else this._showToast('发送失败：' + userFailureText(r, '未知错误'));
  },
};

Object.assign(UIManager.prototype, UIAccount);
