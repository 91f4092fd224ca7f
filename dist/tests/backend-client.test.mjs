// The cloud client against the cloud fake: what each route sends, and how every kind of answer (a business
// failure, an error status, an HTML page, a body that is not an object, silence) comes back. The client runs in a
// vm context with node's own fetch; the multipart and blob routes are checked in the real page (tests/e2e/ai.test.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { startCloudFake } from '../../tests/fakes/cloud.mjs';
import { floodReply } from '../../tests/fakes/fake-server.mjs';
import { CORE_SCRIPTS } from './page-scripts.mjs';

let cloud;
before(async () => {
  cloud = await startCloudFake();
});
after(() => cloud.stop());

// A fresh client whose default address is the fake's. `clock.scale` shrinks its timers (the time-out case), and
// while `clock.gate` is a promise, their time starts only once it has settled.
function newClient(origins = { cloud: cloud.origin }) {
  const clock = { scale: 1, gate: null };
  const page = loadPage([...CORE_SCRIPTS, 'backend-client.js'], {
    window: { __VORELIN_ORIGINS__: Object.freeze(origins) },
    fetch, AbortController, Blob, FormData, btoa,
    setTimeout: (fn, ms, ...args) => {
      const timer = { cleared: false, id: null };
      const start = () => { if (!timer.cleared) timer.id = setTimeout(fn, ms * clock.scale, ...args); };
      if (clock.gate) clock.gate.then(start, start);
      else start();
      return timer;
    },
    clearTimeout: (timer) => {
      if (!timer) return;
      timer.cleared = true;
      clearTimeout(timer.id);
    },
  });
  return { client: page.get('BackendClient'), clock };
}

const plain = (v) => JSON.parse(JSON.stringify(v));
const lastCall = () => cloud.calls().at(-1);

// Every route with arguments that make a request.
const ROUTES = [
  ['health'], ['translate', 'hi', 'en', 'zh'], ['translateBatch', [{ id: 1, text: 'a' }]], ['getUsage'], ['meCredits'],
  ['meCreditsLog', 0, 10], ['meCreditsUsage', 7], ['meCreditsPanel'], ['authRegister', 'a@b.c', 'secret1', 'n', '123456'],
  ['authMe'], ['listTokens'], ['revokeToken', 't1'], ['feedbackSend', { content: 'x' }], ['authSendCode', 'a@b.c'],
  ['authVerifyCode', 'a@b.c', '123456'], ['authLogin', 'a@b.c', 'secret1'], ['authDelete'], ['authLogout'], ['notesList'],
  ['notesGetByName', 'n'], ['notesPutByName', 'n', { nodes: [] }], ['notesDeleteByName', 'n'], ['blueprintList'],
  ['blueprintGet', 'bp1'], ['blueprintThumb', 'bp1'], ['blueprintDownload', 'bp1'], ['blueprintDelete', 'bp1'],
];

test('before configure nothing is sent, while the default address is known', async () => {
  const { client } = newClient();
  cloud.clearLog();
  assert.equal(client.getBaseUrl(), cloud.origin);
  assert.equal(client.isConfigured(), false);
  const multipart = [['blueprintCreate', new Blob(['x'])], ['blueprintUpdate', 'bp1', new Blob(['x'])]];
  for (const [name, ...args] of [...ROUTES, ...multipart]) {
    assert.deepEqual(plain(await client[name](...args)), { ok: false, error: 'NOT_CONFIGURED' }, name);
  }
  assert.deepEqual(cloud.requests, []);
});

test('configure: the default address for an empty one; the token changes only when passed', () => {
  const { client } = newClient();
  const cases = [
    [['  '], cloud.origin, ''],
    [[null, ' tok-1 '], cloud.origin, 'tok-1'],
    [[null], cloud.origin, 'tok-1'],                         // no token argument: kept
    [[' http://127.0.0.1:9/ '], 'http://127.0.0.1:9/', 'tok-1'],
    [[undefined, ''], cloud.origin, ''],
    [[null, 'tok-2'], cloud.origin, 'tok-2'],
    [[null, null], cloud.origin, ''],                        // null clears it
  ];
  for (const [args, base, token] of cases) {
    client.configure(...args);
    assert.equal(client.getBaseUrl(), base, JSON.stringify(args));
    assert.equal(client.getToken(), token, JSON.stringify(args));
    assert.equal(client.isConfigured(), true);
  }
});

test('what each route sends', async () => {
  const { client } = newClient();
  client.configure(null, null);
  const cases = [
    [['meCreditsUsage', 365], 'GET', '/me/credits/usage', { days: '90' }],
    [['meCreditsUsage', 0], 'GET', '/me/credits/usage', { days: '1' }],
    [['meCreditsUsage', Number.NaN], 'GET', '/me/credits/usage', { days: '30' }],
    [['meCreditsUsage', 12, '2026-03'], 'GET', '/me/credits/usage', { month: '2026-03' }],
    [['meCreditsLog', -5, 0], 'GET', '/me/credits/log', { offset: '0', limit: '1' }],
    [['meCreditsLog', 2.7, undefined, 'chat', ['a', 'b']], 'GET', '/me/credits/log', { offset: '2', limit: '20', category: 'chat', kinds: 'a,b' }],
    [['meCreditsPanel'], 'GET', '/me/credits/panel', { range: '30d', log_limit: '16' }],
    [['meCreditsPanel', '7d', '2026-01', 5.9], 'GET', '/me/credits/panel', { range: '7d', month: '2026-01', log_limit: '5' }],
    [['blueprintList', 'x', 0], 'GET', '/blueprints', { page: '1', pageSize: '20' }],
    [['notesGetByName', 'a/b c'], 'GET', '/notes/a%2Fb%20c', {}],
    [['revokeToken', '设备 1'], 'DELETE', '/me/tokens/%E8%AE%BE%E5%A4%87%201', {}],
  ];
  for (const [[name, ...args], method, path, query] of cases) {
    await client[name](...args);
    const r = lastCall();
    assert.equal(`${r.method} ${r.path}`, `${method} /api/v1${path}`, name);
    assert.deepEqual(r.query, query, `${name}(${args.join(', ')})`);
  }
  // the query keeps the documented order
  await client.meCreditsLog(1, 2, 'c', 'k');
  assert.deepEqual(Object.keys(lastCall().query), ['offset', 'limit', 'category', 'kinds']);

  const bodies = [
    [['translate', null], { text: '', from: 'auto', to: 'zh' }],
    [['translateBatch', [{ id: 7, text: 'a' }, { id: 'x', text: null }], 'en', 'ja'], { items: [{ id: '7', text: 'a' }, { id: 'x', text: '' }], from: 'en', to: 'ja' }],
    [['authSendCode', 'a@b.c', '', ''], { email: 'a@b.c', purpose: 'register' }],
    [['authSendCode', 'a@b.c', 'reset', 'pow-payload'], { email: 'a@b.c', purpose: 'reset', pow: 'pow-payload' }],
    [['authRegister', 'a@b.c', null, undefined, 123456], { email: 'a@b.c', password: '', nickname: '', code: '123456' }],
    [['feedbackSend', { content: '好用', contact: null, version: '0.3.0', os: 'Linux', extra: 1 }], { content: '好用', contact: '', version: '0.3.0', os: 'Linux' }],
    [['notesPutByName', 'n', { protocolVersion: 1 }], { data: { protocolVersion: 1 } }],
  ];
  for (const [[name, ...args], body] of bodies) {
    await client[name](...args);
    assert.deepEqual(lastCall().body, body, name);
    assert.equal(lastCall().headers['content-type'], 'application/json', name);
  }
  await client.authLogout();
  assert.equal(lastCall().body, null);
  assert.equal(lastCall().headers['content-type'], undefined, 'no body, no content type');
});

test('the bearer token rides on every route once it is set, and only then', async () => {
  const { client } = newClient();
  client.configure(null);
  cloud.clearLog();
  await client.health();
  assert.equal(lastCall().headers.authorization, undefined);
  client.setToken('  tok-x ');
  cloud.clearLog();
  for (const [name, ...args] of ROUTES) await client[name](...args);
  const calls = cloud.calls();
  assert.equal(calls.length, ROUTES.length);
  for (const r of calls) assert.equal(r.headers.authorization, 'Bearer tok-x', `${r.method} ${r.path}`);
});

test('answers: business failures pass through, errors become failure objects', async () => {
  const { client } = newClient();
  client.configure(null, 'tok');
  const cases = [
    ['a business failure comes back unchanged', 'PUT /notes/:name', { json: { ok: false, error: 'QUOTA_EXCEEDED', extra: [1] } },
      ['notesPutByName', 'n', {}], { ok: false, error: 'QUOTA_EXCEEDED', extra: [1] }],
    ['an error wrapped in detail', 'PUT /notes/:name', { status: 413, json: { detail: { error: 'PAYLOAD_TOO_LARGE' } } },
      ['notesPutByName', 'n', {}], { ok: false, error: 'PAYLOAD_TOO_LARGE', message: 'HTTP 413', httpStatus: 413 }],
    ['an error with its own message', 'GET /notes/:name', { status: 404, json: { error: 'NOT_FOUND', message: '没有这个存档' } },
      ['notesGetByName', 'n'], { ok: false, error: 'NOT_FOUND', message: '没有这个存档', httpStatus: 404 }],
    ['a proxy\'s HTML page', 'GET /me/credits', { status: 502, html: '<html><body>Bad Gateway</body></html>' },
      ['meCredits'], { ok: false, error: 'HTTP_502', message: 'HTTP 502', httpStatus: 502 }],
    ['401 carries the service\'s text', 'GET /me', { status: 401, json: { error: '令牌已过期' } },
      ['authMe'], { ok: false, error: 'UNAUTHORIZED', message: '令牌已过期', httpStatus: 401 }],
    ['401 with the text in detail', 'GET /me', { status: 401, json: { detail: { error: 'TOKEN_REVOKED' } } },
      ['authMe'], { ok: false, error: 'UNAUTHORIZED', message: 'TOKEN_REVOKED', httpStatus: 401 }],
    ['401 without a body', 'GET /me', { status: 401, text: '' },
      ['authMe'], { ok: false, error: 'UNAUTHORIZED', message: 'HTTP 401', httpStatus: 401 }],
    ['a body of null', 'GET /health', { json: 'null' }, ['health'], { ok: false, error: 'PARSE', message: '响应结构异常' }],
    ['a body of 3', 'GET /health', { json: '3' }, ['health'], { ok: false, error: 'PARSE', message: '响应结构异常' }],
    ['an array', 'GET /health', { json: '[]' }, ['health'], { ok: false, error: 'PARSE', message: '响应结构异常' }],
    ['a body that is not JSON', 'GET /health', { text: 'OK' }, ['health'], { ok: false, error: 'PARSE', message: '响应不是合法 JSON' }],
    ['a body nested 65 levels', 'GET /health', { json: `{"ok":${'['.repeat(64)}${']'.repeat(64)}}` }, ['health'],
      { ok: false, error: 'TOO_DEEP', message: '数据嵌套过深（超过 64 层）' }],
  ];
  for (const [what, route, reply, [name, ...args], expected] of cases) {
    cloud.scenario(route, [reply]);
    assert.deepEqual(plain(await client[name](...args)), expected, what);
  }
  cloud.clearScenarios();
});

test('a body is read up to 16 MiB: a longer one is refused from its length, or once 16 MiB have come', async () => {
  const { client } = newClient();
  client.configure(null);
  const LIMIT = 16 * 1024 * 1024;
  const refused = { ok: false, error: 'TOO_LARGE', message: '云端服务的回答超过 16 MiB 上限，已停止读取', httpStatus: 200 };
  for (const declare of [true, false]) {
    const flood = floodReply(300e6, { declare });
    cloud.scenario('GET /health', [flood]);
    assert.deepEqual(plain(await client.health()), refused, `declared: ${declare}`);
    assert.equal(await flood.ended, 'closed', `declared: ${declare}`);
    // what the connection's buffers took beyond what was read, at most
    assert.ok(flood.sent < (declare ? 8 : 24) * 1024 * 1024, `declared: ${declare}: ${flood.sent} bytes sent`);
  }
  const whole = '{"ok":true,"pad":""}';
  cloud.scenario('GET /health', [{ json: whole.replace('""', `"${'x'.repeat(LIMIT - whole.length)}"`) }]);
  const r = await client.health();
  assert.equal(r.ok, true, 'exactly 16 MiB is read');
  assert.equal(r.pad.length, LIMIT - whole.length);
});

test('silence past the time limit is TIMEOUT; a refused connection is NETWORK', async () => {
  const { client, clock } = newClient();
  client.configure(null);
  cloud.scenario('GET /health', [{ delay: 9000 }]);
  // the client's 8 s pass in 8 ms, counted from when the fake has the request (which it then holds for 9 s)
  clock.scale = 1 / 1000;
  cloud.clearLog();
  clock.gate = cloud.waitForRequest((e) => e.path === '/api/v1/health', 20000);
  assert.deepEqual(plain(await client.health()), { ok: false, error: 'TIMEOUT', message: '请求超时' });
  clock.scale = 1;
  clock.gate = null;
  assert.equal((await client.health()).ok, true, 'the next request is answered');

  client.configure('http://127.0.0.1:9');
  const r = plain(await client.health());
  assert.equal(r.error, 'NETWORK');
  assert.equal(typeof r.message, 'string');
  assert.notEqual(r.message, '');
});

test('without the host\'s origins the client has no address and stays unconfigured', async () => {
  const page = loadPage([...CORE_SCRIPTS, 'backend-client.js'], { window: {} });
  const client = page.get('BackendClient');
  client.configure(null, 'tok');
  assert.equal(client.getBaseUrl(), '');
  assert.equal(client.isConfigured(), false);
  assert.deepEqual(plain(await client.health()), { ok: false, error: 'NOT_CONFIGURED' });
  assert.deepEqual(plain(page.get('SERVICE_ORIGINS')), { cloud: '', site: '', ai: '', updates: '', components: '' });
});
