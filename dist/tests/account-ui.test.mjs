// The account group's interface without a window: the pure rules (masking, relative times, device names, the
// cooldown, the code input, the order of the form's checks, the deletion check, the chart's geometry and scale,
// amounts, the month choices, the feedback wait) as tables, then the sign-in modal, the credits centre and the
// feedback modal over a small document, a stand-in controller that records its calls, and manual timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';
import { settle } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS, manualTimers } from './app-harness.mjs';

const quiet = { log() {}, info() {}, warn() {}, error() {}, debug() {} };

// `origins`: the service addresses the host hands the page
function pageWith({ origins } = {}) {
  const dom = htmlDom('<body><div id="aiToast"></div></body>');
  if (origins) dom.window.__VORELIN_ORIGINS__ = Object.freeze(origins);
  const timers = manualTimers();
  const page = loadPage([...SCRIPTS, ...UI_SCRIPTS], {
    console: quiet, document: dom.document, window: dom.window, ...timers, requestAnimationFrame: (fn) => timers.setTimeout(fn, 16),
  });
  return { dom, timers, page, get: page.get };
}

const plain = (v) => JSON.parse(JSON.stringify(v));

test('the pure rules', () => {
  const { get } = pageWith();
  const mask = get('maskIdentifier');
  for (const [given, want] of [['a@x.com', 'a**@x.com'], ['abc@x.com', 'a**@x.com'], ['abc', 'abc'], ['@x.com', '@x.com'], ['', '']]) {
    assert.equal(mask(given), want, given);
  }
  const relTime = get('relTime');
  const now = new Date(2026, 11, 16, 12, 0, 0).getTime();
  const ago = (ms) => relTime(now - ms, now);
  for (const [ms, want] of [[59000, '刚刚'], [5 * 60000, '5 分钟前'], [61 * 60000, '1 小时前'], [3 * 86400000, '3 天前'],
    [31 * 86400000, '2026-11-15']]) assert.equal(ago(ms), want, String(ms));
  assert.equal(relTime(0, now), '');
  assert.equal(relTime('x', now), '');

  const ua = get('simplifyUA');
  const agents = [['', '未知设备'], ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'Android'], ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'iPhone / iPad'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows'], ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15)', 'macOS'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Linux'], ['curl/8.0', '未知设备']];
  for (const [given, want] of agents) assert.equal(ua(given), want, given);

  const cooldown = get('authCooldownSeconds');
  for (const [given, want] of [[0, 60], [undefined, 60], ['abc', 60], [-5, 60], [45.9, 45], [3600, 600]]) assert.equal(cooldown(given), want, String(given));
  assert.equal(get('authCodeDigits')('ab 12 3456789'), '123456');

  const problem = get('authSubmitProblem');
  const valid = { mode: 'register', agreed: true, email: 'u@example.com', password: 'secret1', confirm: 'secret1', code: '123456' };
  const forms = [
    [{ ...valid, agreed: false }, '请先勾选同意《用户协议》与《隐私政策》'],
    [{ ...valid, agreed: false, email: '' }, '请先勾选同意《用户协议》与《隐私政策》'],
    [{ ...valid, email: '  ' }, '请输入邮箱'],
    [{ ...valid, email: 'u@example' }, '请输入有效的邮箱地址'],
    [{ ...valid, password: '' }, '请输入密码'],
    [{ ...valid, password: 'abc', confirm: 'abc' }, '密码至少 6 位'],
    [{ ...valid, confirm: 'secret2' }, '两次输入的密码不一致'],
    [{ ...valid, code: ' ' }, '请先获取并填写验证码'],
    [valid, ''],
    [{ mode: 'login', email: 'u@example.com', password: 'abc' }, ''],
  ];
  for (const [form, want] of forms) assert.equal(problem(form), want, JSON.stringify(form));

  const matches = get('deleteEmailMatches');
  for (const [typed, want] of [['  U@EXAMPLE.COM ', true], ['u@example.co', false], ['', false]]) assert.equal(matches(typed, 'u@example.com'), want, typed);

  const nice = get('niceCeil');
  assert.deepEqual([0, 1, 1.5, 3, 7, 120, 1000, 0.3, -2].map(nice), [1, 1, 2, 5, 10, 200, 1000, 0.5, 1]);
  const fmt = get('fmtCredits');
  const amounts = [[[0, 3, 1000], '0.0030'], [[0.001, 1, 1000], '0.0010'], [[12.345, 12345, 1000], '12.35'], [[0, 0, 1000], '0.00'],
    [[0.01, 10, 1000], '0.01'], [[0, 5, 100], '0.0500']];
  for (const [args, want] of amounts) assert.equal(fmt(...args), want, JSON.stringify(args));

  const layout = get('creditsChartLayout');
  const day = (i, t, c) => ({ date: `2026-11-${String(i).padStart(2, '0')}`, by_category: { translate: { cost_unit: t, credits: t / 1000 }, chat: { cost_unit: c, credits: c / 1000 } } });
  const month = Array.from({ length: 30 }, (_, i) => day(i + 1, i === 3 ? 0 : 30, i === 3 ? 0 : 20));
  const l30 = layout(month, 320);
  assert.ok(Math.abs(l30.slot - 10.667) < 0.01, String(l30.slot));
  assert.ok(Math.abs(l30.barW - 6.4) < 0.01, String(l30.barW));
  assert.equal(l30.top, 50);
  assert.equal(l30.bars[3], null, 'a day without use gets no bar');
  assert.deepEqual(plain(l30.labels), [{ i: 0, align: 'left', text: '11-01' }, { i: 14, align: 'center', text: '11-15' }, { i: 29, align: 'right', text: '11-30' }]);
  assert.equal(l30.bars[0].tH + l30.bars[0].cH, 100, 'the largest day fills the bar area');
  assert.deepEqual(plain(layout([day(1, 5, 0), day(2, 0, 7)], 0).labels), [{ i: 0, align: 'left', text: '11-01' }]);
  assert.equal(layout([day(1, 5, 0)], 0).width, 320, 'no width: 320 px');
  assert.equal(layout([day(1, 5, 0)], 80).width, 120, 'never under 120 px');
  assert.equal(layout([day(1, 9, 0)], 1000).barW, 18);
  assert.equal(layout(Array.from({ length: 90 }, (_, i) => day(1 + (i % 28), 1, 0)), 120).barW, 2);
  assert.equal(layout([day(1, 0, 0)], 320).hasUse, false);

  const months = get('creditsMonthOptions');
  const at = new Date(2026, 1, 10);
  assert.deepEqual(plain(months('2026-02', at)), ['2026-02'], 'registered this month');
  assert.deepEqual(plain(months('2025-11', at)), ['2026-02', '2026-01', '2025-12', '2025-11']);
  assert.deepEqual(plain(months(null, at)), ['2026-02']);
  assert.deepEqual(plain(months('2027-01', at)), ['2026-02'], 'a first month in the future offers only this one');

  const wait = get('feedbackWaitMinutes');
  assert.deepEqual([30000, 50 * 60000, 50 * 60000 + 1, 0].map(wait), [1, 50, 51, 1]);
  assert.equal(get('escHtml')(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
});

test('the legal addresses come from the cloud client\'s address', () => {
  const { get, page } = pageWith({ origins: { cloud: 'https://cloud.example.test/' } });
  const url = get('authDocUrl');
  assert.deepEqual(['terms', 'privacy', 'beta', 'other'].map(url),
    ['https://cloud.example.test/terms', 'https://cloud.example.test/privacy', 'https://cloud.example.test/beta', 'https://cloud.example.test/']);
  page.run("BackendClient.configure('http://127.0.0.1:5/x//')");
  assert.equal(url('terms'), 'http://127.0.0.1:5/x/terms');
  assert.equal(pageWith().get('authDocUrl')('terms'), '', 'no address: nothing to open');
});

// A stand-in controller: every facade method records its call and answers from `answers` (a function of the
// arguments, or a value).
function standIn(answers = {}) {
  const calls = [];
  const c = { calls, account: null, opened: [] };
  const answer = (name, args) => {
    calls.push([name, ...args]);
    const a = answers[name];
    return Promise.resolve(typeof a === 'function' ? a(...args) : a);
  };
  for (const name of ['sendVerifyCode', 'registerAccount', 'loginAccount', 'deleteAccount', 'listMyDevices', 'revokeDevice', 'logoutAccount',
    'getCreditsPanel', 'getCreditsUsage', 'getCreditsLog', 'sendFeedback']) c[name] = (...args) => answer(name, args);
  c.getAccount = () => (c.account ? { ...c.account } : null);
  c.getBackendConfig = () => ({ account: c.getAccount(), lastSyncAt: 0 });
  c.openExternalUrl = (u) => { c.opened.push(u); };
  c.of = (name) => calls.filter(([n]) => n === name).map(([, ...args]) => args);
  return c;
}

function uiOn(controller) {
  const p = pageWith();
  const UIManager = p.get('UIManager');
  const ui = new UIManager(controller);
  const byId = (id) => p.dom.document.getElementById(id);
  const type = (id, value) => {
    byId(id).value = value;
    byId(id).fire('input');
  };
  return { ...p, ui, byId, type };
}

test('the sign-in modal: the code input, the cooldown, a code request and the order of the checks', async () => {
  const c = standIn({
    sendVerifyCode: (email) => (email === 'old@example.com' ? { ok: false, reason: 'POW_REQUIRED', httpStatus: 0 }
      : email === 'gone@example.com' ? { ok: false, reason: 'HTTP_404', httpStatus: 404 } : { ok: true, cooldownLeft: 3600 }),
    loginAccount: { ok: false, reason: 'BAD_CREDENTIALS', httpStatus: 0 },
  });
  const { ui, byId, type, timers, dom } = uiOn(c);
  ui.openAccountAuthModal('register');
  assert.equal(byId('accountAuthTitle').textContent, '注册新账号');
  assert.equal(byId('accountAuthOk').textContent, '注册');
  assert.equal(byId('accountAuthPassword').getAttribute('autocomplete'), 'new-password');
  assert.equal(dom.document.activeElement, byId('accountAuthIdentifier'));

  type('accountAuthCode', 'ab 12 3456789');
  assert.equal(byId('accountAuthCode').value, '123456');

  // the agreement link opens the document and leaves the box alone
  byId('accountAuthModal').querySelector('.aa-agree-link').fire('click');
  assert.equal(byId('accountAuthAgree').checked, false);

  // a refused request (no proof of work here: no widget) re-enables the button with the service's text
  type('accountAuthIdentifier', 'old@example.com');
  assert.equal(byId('accountAuthCode').value, '', 'another address empties the code');
  byId('accountAuthSendCode').fire('click');
  await settle();
  assert.deepEqual(c.of('sendVerifyCode'), [['old@example.com', '']]);
  assert.equal(byId('accountAuthHint').textContent, '请重新完成安全验证');
  assert.deepEqual([byId('accountAuthSendCode').disabled, byId('accountAuthSendCode').textContent], [false, '获取验证码']);
  type('accountAuthIdentifier', 'gone@example.com');
  byId('accountAuthSendCode').fire('click');
  await settle();
  assert.equal(byId('accountAuthHint').textContent, '当前版本不支持邮箱验证，请更新软件');

  // a sent code: the cooldown is the service's, capped at 600 s; typing another address ends it at once
  type('accountAuthIdentifier', 'new@example.com');
  byId('accountAuthSendCode').fire('click');
  await settle();
  assert.equal(byId('accountAuthHint').textContent, '验证码已发送，请查收邮件');
  assert.equal(byId('accountAuthSendCode').textContent, '重新获取(600s)');
  assert.equal(dom.document.activeElement, byId('accountAuthCode'));
  timers.tick(3000);
  assert.deepEqual([byId('accountAuthSendCode').disabled, byId('accountAuthSendCode').textContent], [true, '重新获取(597s)']);
  type('accountAuthCode', '654321');
  type('accountAuthIdentifier', 'new2@example.com');
  assert.deepEqual([byId('accountAuthCode').value, byId('accountAuthSendCode').disabled, byId('accountAuthSendCode').textContent], ['', false, '获取验证码']);
  ui._startAuthCodeCooldown(0);
  assert.equal(byId('accountAuthSendCode').textContent, '重新获取(60s)');
  timers.tick(60000);
  assert.deepEqual([byId('accountAuthSendCode').disabled, byId('accountAuthSendCode').textContent], [false, '获取验证码']);
  // an invalid address is checked before anything is asked
  type('accountAuthIdentifier', 'nope');
  byId('accountAuthSendCode').fire('click');
  assert.equal(byId('accountAuthHint').textContent, '请输入有效的邮箱地址');
  assert.equal(c.of('sendVerifyCode').length, 3);

  // every field valid but the agreement unticked: only the agreement text, nothing sent
  type('accountAuthIdentifier', 'new@example.com');
  for (const [id, v] of [['accountAuthCode', '123456'], ['accountAuthPassword', 'secret1'], ['accountAuthConfirm', 'secret1']]) type(id, v);
  byId('accountAuthOk').fire('click');
  assert.equal(byId('accountAuthHint').textContent, '请先勾选同意《用户协议》与《隐私政策》');
  assert.equal(c.of('registerAccount').length, 0);

  // login mode: a 3-character password goes to the service as typed; the passwords are emptied afterwards
  ui.openAccountAuthModal('login');
  assert.equal(byId('accountAuthCodeField').style.display, 'none');
  type('accountAuthIdentifier', ' me@example.com ');
  type('accountAuthPassword', 'abc');
  byId('accountAuthPassword').fire('keydown', { key: 'Enter' });
  await settle();
  assert.deepEqual(c.of('loginAccount'), [['me@example.com', 'abc']]);
  assert.equal(byId('accountAuthHint').textContent, '账号或密码错误');
  assert.deepEqual([byId('accountAuthPassword').value, byId('accountAuthOk').disabled, byId('accountAuthOk').textContent], ['', false, '登录']);
  // the service's own words for a status, the status alone without them, a time-out in Chinese
  const failures = [
    [{ ok: false, reason: 'BAD_INPUT', httpStatus: 400, message: '邮箱格式不正确' }, '邮箱格式不正确'],
    [{ ok: false, reason: 'HTTP_400', httpStatus: 400 }, '服务返回错误（HTTP 400）'],
    [{ ok: false, reason: 'TIMEOUT', httpStatus: 0 }, '连接超时，请稍后再试'],
    [{ ok: false, reason: 'NETWORK', httpStatus: 0 }, '网络连接失败，请检查网络或地址'],
  ];
  for (const [answer, hint] of failures) {
    c.loginAccount = () => Promise.resolve(answer);
    type('accountAuthPassword', 'abc');
    byId('accountAuthPassword').fire('keydown', { key: 'Enter' });
    await settle();
    assert.equal(byId('accountAuthHint').textContent, hint);
  }
  ui.closeAccountAuthModal();
  assert.equal(byId('accountAuthModal').style.display, 'none');
});

test('the deletion modal enables its button only for the account\'s address', () => {
  const c = standIn();
  c.account = { uid: 'u1', token: 't', email: 'me@example.com', phone: null, nickname: '' };
  const { ui, byId, type } = uiOn(c);
  ui.openAccountDeleteModal();
  assert.equal(byId('accountDeleteOk').disabled, true);
  for (const [typed, enabled] of [['me@example.co', false], ['  ME@EXAMPLE.COM ', true], ['me@example.comm', false]]) {
    type('accountDeleteEmail', typed);
    assert.equal(byId('accountDeleteOk').disabled, !enabled, typed);
  }
});

// A panel reply like the service's: 30 days, a ledger page of `rows` of `total`.
function panelReply({ rows = 16, total = 40, frozen = 0.5, signup = null } = {}) {
  const items = Array.from({ length: 30 }, (_, i) => ({ date: `2026-11-${String(i + 1).padStart(2, '0')}`,
    by_category: { translate: { cost_unit: 10 + i, credits: 0.01 }, chat: { cost_unit: i, credits: 0 } } }));
  const log = Array.from({ length: rows }, (_, i) => ({ ts: Date.UTC(2026, 10, 1) + i * 60000, note: `第 ${i + 1} 条`, type: 'grant',
    amount: { credits: i % 2 ? -0.001 : 1, cost_unit: i % 2 ? -1 : 1000 } }));
  return { ok: true, credit_scale: 1000, balance: { available: { credits: 12.34, cost_unit: 12340 }, frozen: { credits: frozen, cost_unit: frozen * 1000 } },
    signup_month: signup, usage: { month: null, items }, log: { ok: true, items: log, total } };
}

test('the credits centre: one panel request, cached ranges, the ledger pages and a failed page', async () => {
  let logAnswer = () => ({ ok: true, items: [], total: 40 });
  const c = standIn({
    getCreditsPanel: () => panelReply(),
    getCreditsUsage: (days, month) => ({ ok: true, month: month || null, items: [] }),
    getCreditsLog: (...args) => logAnswer(...args),
  });
  c.account = { uid: 'u1', token: 't', email: 'me@example.com', phone: null, nickname: '' };
  const { ui, dom } = uiOn(c);
  const body = dom.document.body;
  const build = async () => {
    body.textContent = '';
    const sec = ui._buildCreditsSection();
    body.appendChild(sec);
    await settle();
    return sec;
  };
  let sec = await build();
  const q = (sel) => sec.querySelector(sel);
  assert.equal(q('.credits-balance').textContent, '12.34 积分');
  assert.deepEqual([q('.credits-frozen').textContent, q('.credits-frozen').style.display], ['冻结中 0.50 积分', '']);
  const rows = () => sec.querySelectorAll('.credits-log-row');
  assert.equal(rows().length, 16);
  assert.deepEqual([rows()[1].querySelector('.credits-log-amount').textContent, rows()[1].querySelector('.credits-log-amount').className],
    ['-0.0010', 'credits-log-amount minus']);
  assert.equal(rows()[0].querySelector('.credits-log-amount').textContent, '+1.00');
  assert.equal(rows()[0].querySelector('.credits-log-note').textContent, '第 1 条');

  // redrawn (the settings reopened): no second panel request
  sec = await build();
  assert.equal(c.of('getCreditsPanel').length, 1);
  assert.deepEqual(c.of('getCreditsPanel')[0], ['30d', null, 16]);

  // 7天 asks for 7 days; 30天 is cached; month, 7天, month again asks once
  const range = (r) => sec.querySelector(`.credits-range[data-range="${r}"]`).fire('click');
  range('7d');
  await settle();
  range('30d');
  range('month');
  await settle();
  range('7d');
  range('month');
  await settle();
  const month = c.of('getCreditsUsage');
  assert.equal(month.length, 2);
  assert.deepEqual(month[0], [7]);
  assert.equal(month[1][0], null);
  assert.match(month[1][1], /^\d{4}-\d{2}$/);
  assert.equal(sec.querySelector('.credits-month').style.display, '');
  assert.equal(sec.querySelectorAll('.credits-month option').length, 1, 'without a first month only this month is offered');

  // scrolling the ledger asks for the next 16 grants; a failed page keeps the rows and says so; the next scroll retries
  const log = sec.querySelector('.credits-log');
  Object.defineProperties(log, { clientHeight: { value: 248 }, scrollHeight: { value: 16 * 31 } });
  logAnswer = () => ({ ok: false, error: 'NETWORK' });
  log.scrollTop = 16 * 31 - 248 - 4;
  log.fire('scroll');
  assert.equal(sec.querySelector('.credits-log-foot').textContent, '加载中…');
  await settle();
  assert.deepEqual(c.of('getCreditsLog'), [[16, 16, null, 'grants']]);
  assert.equal(rows().length, 16);
  assert.equal(sec.querySelector('.credits-log-foot').textContent, '加载失败，滚动重试');
  logAnswer = (offset) => ({ ok: true, items: [{ ts: 1, note: '', type: 'refund', amount: { credits: 2, cost_unit: 2000 } }], total: 17 + offset - 16 });
  log.fire('scroll');
  await settle();
  assert.equal(rows().length, 17);
  assert.equal(rows()[16].querySelector('.credits-log-note').textContent, 'refund', 'the type stands in for a missing note');
  log.fire('scroll');
  await settle();
  assert.equal(c.of('getCreditsLog').length, 2, 'all 17 rows loaded: no further page');

  // a balance change while the section is off the page only drops the cache; the next drawing asks once
  body.textContent = '';
  ui._onCreditsChanged();
  await settle();
  assert.equal(c.of('getCreditsPanel').length, 1);
  sec = await build();
  assert.equal(c.of('getCreditsPanel').length, 2);
  ui._onCreditsChanged();
  await settle();
  assert.equal(c.of('getCreditsPanel').length, 3, 'on the page: refreshed at once');

  // another account drops everything at once
  c.account = { ...c.account, uid: 'u2' };
  c.getCreditsPanel = () => Promise.resolve({ ok: false, reason: 'NETWORK' });
  sec = await build();
  assert.equal(sec.querySelector('.credits-balance').textContent, '—');
  assert.equal(sec.querySelector('.credits-log').textContent, '明细加载失败');
  assert.equal(sec.querySelector('.credits-range.active').getAttribute('data-range'), '30d');
});

test('a ledger whose total is its first page asks for no more; a frozen amount of 0 stays hidden', async () => {
  const c = standIn({ getCreditsPanel: () => panelReply({ rows: 16, total: 16, frozen: 0 }), getCreditsLog: { ok: true, items: [], total: 16 } });
  c.account = { uid: 'u1', token: 't', email: 'me@example.com', phone: null, nickname: '' };
  const { ui, dom } = uiOn(c);
  const sec = ui._buildCreditsSection();
  dom.document.body.appendChild(sec);
  await settle();
  assert.equal(sec.querySelector('.credits-frozen').style.display, 'none');
  const log = sec.querySelector('.credits-log');
  Object.defineProperties(log, { clientHeight: { value: 248 }, scrollHeight: { value: 16 * 31 } });
  log.scrollTop = 10000;
  log.fire('scroll');
  await settle();
  assert.equal(c.of('getCreditsLog').length, 0);
});

test('feedback: the quota text, a failure keeps the text, success closes', async () => {
  const answers = [{ ok: false, error: 'RATE_LIMITED', retryAfterMs: 30000 }, { ok: false, error: 'NETWORK', message: '网络错误' }, { ok: true }];
  const c = standIn({ sendFeedback: () => answers.shift() });
  const { ui, byId, type } = uiOn(c);
  const row = ui._buildFeedbackRow();
  row.querySelector('.feedback-open').fire('click');
  assert.equal(byId('zqFeedbackModal').style.display, 'flex');
  byId('zqFeedbackSend').fire('click');
  assert.equal(byId('aiToast').textContent, '先写点内容');
  assert.equal(c.of('sendFeedback').length, 0);
  type('zqFeedbackInput', '按钮太小');
  assert.equal(byId('zqFeedbackCount').textContent, '4');
  byId('zqFeedbackSend').fire('click');
  await settle();
  assert.equal(byId('aiToast').textContent, '1 小时最多 3 次，约 1 分钟后可以再发');
  byId('zqFeedbackSend').fire('click');
  await settle();
  assert.equal(byId('aiToast').textContent, '发送失败：网络连接失败，请检查网络或地址');
  assert.deepEqual([byId('zqFeedbackInput').value, byId('zqFeedbackSend').textContent, byId('zqFeedbackSend').disabled], ['按钮太小', '发送', false]);
  byId('zqFeedbackSend').fire('click');
  await settle();
  assert.equal(byId('aiToast').textContent, '已收到，谢谢你的反馈');
  assert.equal(byId('zqFeedbackModal').style.display, 'none');
  assert.deepEqual(c.of('sendFeedback')[0], ['按钮太小', '']);
});

test('the proof of work waits for the widget\'s script, which the page loads after its first frame', async () => {
  const dom = htmlDom('<body><div id="powWidget"></div><div id="aiToast"></div></body>');
  let loaded;
  dom.window.__zqLateScripts = () => new Promise((resolve) => { loaded = resolve; });
  const timers = manualTimers();
  const page = loadPage([...SCRIPTS, ...UI_SCRIPTS], { console: quiet, document: dom.document, window: dom.window, ...timers });
  const ui = new (page.get('UIManager'))(standIn());
  let answer;
  ui._solvePow().then((v) => { answer = v; });
  await settle();
  assert.equal(answer, undefined, 'still waiting for the widget');
  // the script defines the element: the page's element becomes the widget
  const widget = dom.document.getElementById('powWidget');
  widget.verify = () => {
    widget.fire('verified', { detail: { payload: 'cG93' } });
    return Promise.resolve();
  };
  loaded();
  await settle();
  assert.equal(answer, 'cG93');
  assert.equal(widget.getAttribute('challenge').endsWith('/api/v1/auth/pow/challenge'), true);
});
