// The controller's account facade against the cloud fake: the account record and its cleaning, what the settings
// file, the secrets store and the "settings:changed" broadcast hold, signing up, in and out, devices, the credits
// reads, and the feedback quota on a clock the test moves. The page's cloud client speaks to the fake with node's
// fetch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf } from './app-harness.mjs';
import { startCloudFake } from '../../tests/fakes/cloud.mjs';

let cloud;
before(async () => {
  cloud = await startCloudFake({ state: { powOptional: true } });
});
after(() => cloud.stop());

const HOUR = 3600000;
const T0 = Date.UTC(2026, 11, 1, 8, 0, 0);

function start(more = {}) {
  return startController({
    files: seededFiles(),
    globals: { fetch, AbortController, __VORELIN_ORIGINS__: Object.freeze({ cloud: cloud.origin }) },
    ...more,
  });
}

const account = (token, more = {}) => ({ uid: 'u1', token, email: 'a@example.org', phone: '', nickname: '甲', ...more });
const settingsFile = (h) => JSON.parse(h.bridge.text('appSettings.json'));
const calls = (route) => cloud.calls().filter((r) => `${r.method} ${r.path}`.startsWith(route));

// Registers through the fake: a code is "mailed" and typed back.
async function register(h, email, password = 'secret-1') {
  assert.deepEqual(plainOf(await h.app.sendVerifyCode(email, '')), { ok: true, cooldownLeft: 60 });
  const code = cloud.state.codes.get(email);
  assert.match(code, /^\d{6}$/);
  return h.app.registerAccount(email, password, ' 小明 ', code);
}

test('the account record: cleaning, the sync time and what setBackendConfig keeps', async () => {
  const h = await start();
  const app = h.app;
  assert.deepEqual(plainOf(app.getBackendConfig()), { account: null, lastSyncAt: 0 });
  const clean = (v) => plainOf(app._cleanAccount(v));
  const cases = [
    [account(' tok '), { uid: 'u1', token: 'tok', email: 'a@example.org', phone: '', nickname: '甲' }],
    [account('tok', { phone: 13, nickname: 7, extra: 1 }), { uid: 'u1', token: 'tok', email: 'a@example.org', phone: null, nickname: '' }],
    [account('tok', { phone: ' 139 ' }), { uid: 'u1', token: 'tok', email: 'a@example.org', phone: '139', nickname: '甲' }],
    [account('   '), null],
    [account('tok', { uid: '' }), null],
    [account('tok', { email: 5 }), null],
    ['tok', null],
    [null, null],
  ];
  for (const [given, want] of cases) assert.deepEqual(clean(given), want, JSON.stringify(given));

  const syncCases = [['abc', 0], [12.7, 12], [-3, 0], [Infinity, 0], [1700000000000.9, 1700000000000]];
  for (const [given, want] of syncCases) {
    assert.equal(app.setBackendConfig({ lastSyncAt: given }).lastSyncAt, want, String(given));
  }
  app.setBackendConfig({ account: account('tok-1'), lastSyncAt: 5 });
  const kept = app.setBackendConfig({ lastSyncAt: 9 });
  assert.equal(kept.account.token, 'tok-1', 'without account the account stays');
  assert.equal(app.setBackendConfig({ account: account('   ') }).account, null, 'a token of spaces signs out');
  assert.deepEqual(plainOf(app.requireLogin('上传')), { ok: false, reason: 'NEED_LOGIN', action: '上传' });
  // the copy handed out cannot change the stored record
  app.setBackendConfig({ account: account('tok-2') });
  app.getBackendConfig().account.token = 'changed';
  app.getAccount().uid = 'changed';
  assert.equal(app.getAccount().token, 'tok-2');
  assert.equal(app.getAccount().uid, 'u1');
  assert.deepEqual(plainOf(app.requireLogin()), { ok: true });
  await h.idle();
});

test('the token is sealed, never broadcast and never logged; a settings file without a valid account signs out', async () => {
  const h = await start();
  const token = 'tok-秘密-0042';
  h.app.setBackendConfig({ account: account(token), lastSyncAt: 77.9 });
  await h.idle();
  const file = settingsFile(h);
  assert.equal(file.backendConfig.account.token, '');
  assert.equal(file.backendConfig.lastSyncAt, 77);
  assert.ok(!h.bridge.text('secrets.json').includes(token));
  const broadcasts = h.ui.emitted('settings:changed').filter((p) => p.key === 'backendConfig');
  assert.ok(broadcasts.length > 0);
  for (const p of broadcasts) assert.ok(!JSON.stringify(p).includes(token) && !('token' in (p.value.account || {})), 'no token in the broadcast');
  assert.deepEqual(plainOf(broadcasts.at(-1).value), { account: { uid: 'u1', email: 'a@example.org', phone: '', nickname: '甲' }, lastSyncAt: 77 });
  assert.equal(h.get('BackendClient').getToken(), token, 'the cloud client holds the token');

  const again = await h.restart();
  assert.equal(again.app.getAccount().token, token);
  assert.equal(again.get('BackendClient').getToken(), token);
  assert.ok(!again.console.text().includes(token) && !h.console.text().includes(token));

  // stored accounts that clean to null void the whole record, lastSyncAt included
  for (const stored of [{ account: null, lastSyncAt: 50 }, { account: { uid: 'u1', token: '', email: 'a@b.cd' }, lastSyncAt: 50 }, { lastSyncAt: 50 }]) {
    h.bridge.write('appSettings.json', JSON.stringify({ backendConfig: stored }));
    const h2 = await h.restart();
    assert.deepEqual(plainOf(h2.app.getBackendConfig()), { account: null, lastSyncAt: 0 }, JSON.stringify(stored));
    assert.equal(h2.get('BackendClient').getToken(), '');
  }
});

test('register, sign in, devices, sign out and delete against the fake', async () => {
  const h = await start();
  const app = h.app;
  const client = h.get('BackendClient');
  cloud.clearLog();

  // signed out: nothing is asked
  assert.deepEqual(plainOf(await app.listMyDevices()), { ok: false, reason: 'UNAUTHORIZED', httpStatus: 0 });
  assert.deepEqual(plainOf(await app.revokeDevice('d1')), { ok: false, reason: 'UNAUTHORIZED', httpStatus: 0 });
  assert.deepEqual(plainOf(await app.deleteAccount()), { ok: false, reason: 'NEED_LOGIN', httpStatus: 0 });
  assert.deepEqual(cloud.calls(), []);

  // failures keep the user signed out, in the facade's form
  assert.deepEqual(plainOf(await app.registerAccount('new@example.com', 'secret-1', '', '000000')),
    { ok: false, reason: 'CODE_INVALID', httpStatus: 0 });
  cloud.scenario('POST /auth/register', [{ status: 503, text: 'down' }]);
  assert.deepEqual(plainOf(await app.registerAccount('new@example.com', 'secret-1', '', '1')), { ok: false, reason: 'HTTP_503', httpStatus: 503 });
  assert.equal(app.getAccount(), null);

  const r = await register(h, 'new@example.com');
  assert.equal(r.ok, true);
  const me = app.getAccount();
  assert.deepEqual([me.uid, me.email, me.phone, me.nickname], [r.uid, 'new@example.com', null, '小明']);
  assert.equal(client.getToken(), me.token);
  assert.equal(calls('POST /api/v1/auth/register').at(-1).body.nickname, ' 小明 ', 'the facade sends what it is given');

  // a second device signs in from elsewhere; this one lists both and revokes the other
  const other = await fetch(`${cloud.origin}/api/v1/auth/login`, { method: 'POST', headers: { 'content-type': 'application/json', 'user-agent': 'Mozilla/5.0 (Linux; Android 14)' },
    body: JSON.stringify({ email: 'new@example.com', password: 'secret-1' }) }).then((x) => x.json());
  assert.equal(other.ok, true);
  const list = await app.listMyDevices();
  assert.equal(list.ok, true);
  assert.deepEqual(plainOf(list.devices.map((d) => d.current)), [true, false]);
  const otherId = list.devices[1].id;
  h.ui.events.length = 0;
  assert.deepEqual(plainOf(await app.revokeDevice(otherId)), { ok: true, loggedOutSelf: false });
  assert.equal(h.ui.emitted('account:devicesChanged').length, 1);
  assert.deepEqual(plainOf(await app.revokeDevice(otherId)), { ok: false, reason: 'NOT_FOUND', httpStatus: 0 });

  // revoking this very device signs out here, without a device event
  h.ui.events.length = 0;
  const own = (await app.listMyDevices()).devices[0].id;
  assert.deepEqual(plainOf(await app.revokeDevice(own)), { ok: true, loggedOutSelf: true });
  assert.equal(app.getAccount(), null);
  assert.equal(h.ui.emitted('account:devicesChanged').length, 0);

  // signing in replaces the account whole; a wrong password is the service's code
  assert.deepEqual(plainOf(await app.loginAccount('new@example.com', 'nope')), { ok: false, reason: 'BAD_CREDENTIALS', httpStatus: 0 });
  // a refusal in the service's own words keeps them; one without words is only its status
  cloud.scenario('POST /auth/login', [{ status: 400, json: { detail: { error: 'BAD_INPUT', message: '邮箱格式不正确' } } },
    { status: 400, text: 'bad' }]);
  assert.deepEqual(plainOf(await app.loginAccount('new@example.com', 'x')), { ok: false, reason: 'BAD_INPUT', httpStatus: 400, message: '邮箱格式不正确' });
  assert.deepEqual(plainOf(await app.loginAccount('new@example.com', 'x')), { ok: false, reason: 'HTTP_400', httpStatus: 400 });
  assert.equal((await app.loginAccount('new@example.com', 'secret-1')).ok, true);
  assert.notEqual(app.getAccount().token, me.token);
  app.setBackendConfig({ lastSyncAt: 1234 });

  // two sign-outs at once: the second is BUSY, one logout request, the sync time stays
  cloud.clearLog();
  const [first, second] = await Promise.all([app.logoutAccount(), app.logoutAccount()]);
  assert.deepEqual(plainOf(second), { ok: false, reason: 'BUSY' });
  assert.deepEqual(plainOf(first), { account: null, lastSyncAt: 1234 });
  assert.equal(calls('POST /api/v1/auth/logout').length, 1);
  assert.equal(client.getToken(), '');
  // signed out, no logout request is made at all
  await app.logoutAccount();
  assert.equal(calls('POST /api/v1/auth/logout').length, 1);

  // a failed logout request never keeps the user signed in
  await app.loginAccount('new@example.com', 'secret-1');
  cloud.scenario('POST /auth/logout', [{ drop: true }]);
  await app.logoutAccount();
  assert.equal(app.getAccount(), null);

  // deletion signs out
  await app.loginAccount('new@example.com', 'secret-1');
  const del = await app.deleteAccount();
  assert.equal(del.ok, true);
  assert.ok(del.recoverableUntil - del.deletedAt === 7 * 86400000);
  assert.equal(app.getAccount(), null);
  await h.idle();
  assert.equal(h.bridge.text('secrets.json'), null);
});

test('credits: reads need an account; only a read without silent announces a change', async () => {
  const h = await start();
  const app = h.app;
  cloud.clearLog();
  for (const [name, args] of [['getCredits', []], ['getCreditsLog', [0, 16]], ['getCreditsUsage', [7]], ['getCreditsPanel', ['30d']]]) {
    assert.deepEqual(plainOf(await app[name](...args)), { ok: false, reason: 'NEED_LOGIN' }, name);
  }
  assert.deepEqual(cloud.calls(), []);
  app.setBackendConfig({ account: account('tok-c') });
  h.ui.events.length = 0;
  const silent = await app.getCredits({ silent: true });
  assert.equal(silent.available.credits, 100);
  assert.equal(h.ui.emitted('credits:changed').length, 0);
  await app.getCredits();
  assert.deepEqual(plainOf(h.ui.emitted('credits:changed')), [{ usage: null }]);
  cloud.scenario('GET /me/credits', [{ status: 401, json: { error: '登录已失效' } }]);
  assert.deepEqual(plainOf(await app.getCredits()), { ok: false, reason: 'UNAUTHORIZED' });
  assert.equal(h.ui.emitted('credits:changed').length, 1);

  const panel = await app.getCreditsPanel('7d', null, 16);
  assert.equal(panel.usage.items.length, 7);
  assert.equal(panel.log.items.length, 16);
  assert.equal(panel.log.total, 40);
  assert.equal((await app.getCreditsUsage(30, '2026-02')).items.length, 28, 'the month wins over the days');
  assert.deepEqual(cloud.calls().at(-1).query, { month: '2026-02' });

  h.ui.events.length = 0;
  app._emitCreditsChanged();
  app._emitCreditsChanged(null);
  app._emitCreditsChanged({ cost: 3, balance: 97 });
  assert.deepEqual(plainOf(h.ui.emitted('credits:changed')), [{ usage: { cost: 3, balance: 97 } }]);
  const reasons = [['no-dedicated-config', true], ['not-implemented', true], ['backend-NETWORK', true], ['backend', false],
    ['RATE_LIMITED', false], [null, false], [7, false]];
  for (const [reason, want] of reasons) assert.equal(app._isEngineInvalidReason(reason), want, String(reason));
});

test('feedback: three in a row, then an hour of rest; failures use nothing', async () => {
  const h = await start({ clock: T0 });
  const app = h.app;
  const sent = () => (cloud.state.feedback || []).length;
  cloud.state.feedback = [];
  const at = (ms) => h.advance(ms - h.timers.now());

  assert.deepEqual(plainOf(await app.sendFeedback('   ', 'x')), { ok: false, error: 'EMPTY_CONTENT' });
  assert.equal(sent(), 0);
  assert.deepEqual(plainOf(await app.sendFeedback(' 按钮太小 ', ' ')), { ok: true });
  assert.deepEqual(plainOf(cloud.state.feedback[0]), { content: '按钮太小', contact: '', version: '0.3.0', os: cloud.state.feedback[0].os });
  // a failure between the second and the third uses nothing
  assert.equal((await app.sendFeedback('二', 'me@example.com')).ok, true);
  cloud.scenario('POST /feedback', [{ status: 500, json: { detail: { error: 'MAIL_DOWN' } } }]);
  const failed = await app.sendFeedback('失败', '');
  assert.deepEqual([failed.ok, failed.error], [false, 'MAIL_DOWN']);
  assert.equal(app.getFeedbackCount(), 2);
  assert.equal((await app.sendFeedback('三', '')).ok, true);
  assert.deepEqual([app.getFeedbackCount(), app.getFeedbackAnchor()], [0, T0]);

  await at(10 * 60000);
  assert.deepEqual(plainOf(await app.sendFeedback('四', '')), { ok: false, error: 'RATE_LIMITED', retryAfterMs: 50 * 60000 });
  await at(HOUR - 30000);
  assert.equal((await app.sendFeedback('四', '')).retryAfterMs, 30000);
  assert.equal(sent(), 3);
  await at(61 * 60000);
  for (const text of ['五', '六', '七']) assert.equal((await app.sendFeedback(text, '')).ok, true, text);
  assert.equal((await app.sendFeedback('八', '')).error, 'RATE_LIMITED');
  assert.equal(sent(), 6);
  await h.idle();
  const file = settingsFile(h);
  assert.deepEqual([file.feedbackCount, file.feedbackAnchor], [0, T0 + 61 * 60000]);
  const again = await h.restart();
  assert.equal(again.app.getFeedbackAnchor(), T0 + 61 * 60000, 'the rest survives a restart');

  // the quota's own cleaning
  const cleanCases = [[[2.9, 5.5], [2, 5]], [[3, -1], [0, 0]], [['2', NaN], [0, 0]], [[-1, 1e12], [0, 1e12]]];
  for (const [[count, anchor], want] of cleanCases) {
    app.setFeedbackQuota(count, anchor);
    assert.deepEqual([app.getFeedbackCount(), app.getFeedbackAnchor()], want, JSON.stringify([count, anchor]));
  }
  await h.idle();
});

test('the system named in feedback', async () => {
  const h = await start({ init: false });
  const label = h.get('feedbackOsLabel');
  const cases = [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15', '', 'Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', '', 'Windows 10/11 · 64 位'],
    ['Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36', '', 'Windows 10/11'],
    ['anything', 'Windows', 'Windows 10/11'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36', '', 'Android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', '', 'iOS'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', '', 'macOS'],
    ['Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)', '', 'ChromeOS'],
    ['Mozilla/5.0 (X11; Linux aarch64; arm64)', '', 'Linux · 64 位'],
    ['x'.repeat(80), '', 'x'.repeat(64)],
  ];
  for (const [ua, hint, want] of cases) assert.equal(label(ua, hint), want, ua);
});
