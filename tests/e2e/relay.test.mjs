// The pages' HTTP relay (zq_http_proxy) through the real bridge, against the echo fake: statuses and bodies,
// charsets, methods and headers as sent, what never reaches the wire, redirects, the 30 s limit, both size caps and
// parallel calls; the page's digests in the real web view; every translation vendor through the translator
// against its fake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, startApp, waitFor } from './harness.mjs';
import { startEchoFake } from '../fakes/echo.mjs';
import { startVendorFakes, VENDOR_KEYS } from '../fakes/vendors.mjs';
import { KNOWN_ANSWERS, KNOWN_ANSWERS_BODY } from '../../dist/tests/vendor-known-answers.mjs';

// A relay call from the page, answered as {ok, value} or {ok: false, error}.
const RELAY = `async function relay(url, method = 'GET', headers = {}, body = null) {
  try {
    return { ok: true, value: await FileBackend._invoke('zq_http_proxy', { url, method, headers, body }) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}`;

test('HTTP relay and vendor engines', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const echo = await startEchoFake();
  t.after(() => echo.stop());
  const other = await startEchoFake();
  t.after(() => other.stop());

  const vendors = await startVendorFakes();
  t.after(() => vendors.stop());

  const app = await startApp({ display, env: vendors.env });
  t.after(() => app.stop());
  await app.waitForReady();
  const relay = (...args) => app.eval('main', `${RELAY}\nreturn relay(...${JSON.stringify(args)});`);

  // The two calls that run into the 30 s limit start first and are judged last, so the other checks run meanwhile.
  await app.eval('main', `${RELAY}
    window.__slowRelays = {};
    for (const [name, path] of [['late', '/delay?ms=31000'], ['trickle', '/trickle?ms=36000&every=500']]) {
      const started = Date.now();
      relay(${JSON.stringify(echo.origin)} + path).then((r) => { window.__slowRelays[name] = { ...r, ms: Date.now() - started }; });
    }`);

  await t.test('every status is a reply, with its body', async () => {
    const r = await relay(`${echo.origin}/status?code=403`);
    assert.deepEqual(r, { ok: true, value: { status: 403, body: '{"error":{"code":403,"message":"denied"}}' } });
    assert.deepEqual(Object.keys(r.value), ['status', 'body']);
  });

  await t.test('bodies are decoded by their charset, a byte-order mark first', async () => {
    const bytes = (hex, type) => relay(`${echo.origin}/bytes?hex=${hex}${type ? `&type=${encodeURIComponent(type)}` : ''}`)
      .then((r) => r.value.body);
    assert.equal(await bytes('d6d0cec4', 'text/plain; charset=GBK'), '中文');
    assert.equal(await bytes('61ff62', null), 'a\uFFFDb');
    assert.equal(await bytes('61ff62', 'application/json'), 'a\uFFFDb');
    assert.equal(await bytes('fffe2d4e8765', 'text/plain'), '中文');
  });

  await t.test('methods, headers and bodies arrive as given; a POST without a body sends an empty one', async () => {
    for (const method of ['get', 'PATCH']) {
      const r = await relay(`${echo.origin}/echo?m=${method}`, method, { 'X-Trace': 'a\tb' }, 'payload 中');
      assert.equal(r.ok, true, r.error);
      const seen = await echo.waitForRequest((q) => q.query.m === method);
      assert.equal(seen.method, method);
      assert.equal(seen.headers['x-trace'], 'a\tb');
      assert.equal(seen.body, 'payload 中');
    }
    await relay(`${echo.origin}/echo?m=post`, 'POST', {}, null);
    const post = await echo.waitForRequest((q) => q.query.m === 'post');
    assert.equal(post.method, 'POST');
    assert.equal(post.headers['content-length'], '0');
    assert.equal(post.headers['content-type'], undefined);
    assert.equal(post.headers.expect, undefined);
  });

  await t.test('bad methods, headers, addresses and bodies reject without a connection', async () => {
    const before = echo.connectionCount();
    const cases = [
      [[`${echo.origin}/echo`, 'GE T'], /^invalid HTTP method$/],
      [[`${echo.origin}/echo`, ''], /^invalid HTTP method$/],
      [[`${echo.origin}/echo`, 'GET', { 'X-A': 'a\nInjected: 1' }], /invalid HTTP header value/],
      [['file:///etc/passwd'], /not allowed/],
      [[`ftp://127.0.0.1:${echo.port}/x`], /not allowed/],
      [[`${echo.origin}/echo`, 'POST', {}, 'x'.repeat(1024 * 1024 + 1)], /^请求体过大（上限 1 MiB）$/],
      [[`${echo.origin}/echo`, 'GET', { 'X-A': 1 }], /invalid args `headers`/],
    ];
    for (const [args, error] of cases) {
      const r = await relay(...args);
      assert.equal(r.ok, false, `${args[1]} ${args[0]}`);
      assert.match(r.error, error);
    }
    assert.equal(echo.connectionCount(), before);
  });

  await t.test('redirects are followed to http only; a reply over 8 MiB is cut off', async () => {
    const followed = await relay(`${echo.origin}/redirect?to=${encodeURIComponent(`${other.origin}/status?code=201`)}`);
    assert.equal(followed.value.status, 201);
    await other.waitForRequest((q) => q.path === '/status');
    const toFile = await relay(`${echo.origin}/redirect?to=${encodeURIComponent('file:///etc/passwd')}`);
    assert.equal(toFile.ok, false);
    const big = await relay(`${echo.origin}/big?bytes=${8 * 1024 * 1024 + 1}&chunked=1`);
    assert.deepEqual(big, { ok: false, error: '响应体过大（上限 8 MiB）' });
    const fits = await relay(`${echo.origin}/big?bytes=${8 * 1024 * 1024}`);
    assert.equal(fits.value.body.length, 8 * 1024 * 1024);
  });

  await t.test('eight calls at once all answer', async () => {
    const r = await app.eval('main', `${RELAY}
      const all = await Promise.all([...Array(8).keys()].map((i) => relay(${JSON.stringify(echo.origin)} + '/delay?ms=500&n=' + i)));
      return all.map((x) => x.ok && x.value.status);`);
    assert.deepEqual(r, Array(8).fill(200));
  });

  await t.test('the page computes the known digests and signatures in the web view', async () => {
    assert.deepEqual(await app.eval('main', `const T = window.Translator;\n${KNOWN_ANSWERS_BODY}`), KNOWN_ANSWERS);
  });

  // The translator's dedicated engine for one vendor, with the fakes' credentials unless `fields` says otherwise.
  const TRANSLATE = `const keys = ${JSON.stringify(VENDOR_KEYS)};
    const fieldsOf = { volcengine: keys.volcengine, baidu: keys.baidu, deepl: { apiKey: keys.deepl.free, plan: 'free' }, azure: keys.azure,
      aliyun: keys.aliyun };
    const one = async (provider, opts, fields) => {
      const providers = { [provider]: { ...fieldsOf[provider], ...fields } };
      const r = await Translator.translateOne('Hello world', { engine: { type: 'dedicated', provider, providers }, noCache: true, ...opts });
      return r.ok ? r.text : r.reason;
    };`;

  await t.test('every vendor translates through the relay to its fake', async () => {
    vendors.clearLogs();
    const r = await app.eval('main', `${TRANSLATE}
      return [await one('volcengine', { source: 'en', target: 'zh' }), await one('baidu', { target: 'ja' }),
        await one('deepl', { target: 'zh' }), await one('azure', { source: 'en', target: 'zh' }), await one('aliyun', { target: 'ko' })];`);
    assert.deepEqual(r, ['[zh] Hello world', '[jp] Hello world', '[ZH] Hello world', '[zh-Hans] Hello world', '[ko] Hello world']);
    const [volc] = vendors.volcengine.calls();
    assert.equal(volc.headers.host, 'translate.volcengineapi.com');
    assert.equal(volc.raw, '{"TargetLanguage":"zh","TextList":["Hello world"],"SourceLanguage":"en"}');
    assert.equal(vendors.deepl.calls()[0].headers.host, 'api-free.deepl.com');
    assert.deepEqual(Object.keys(vendors.deepl.calls()[0].body), ['text', 'target_lang']);
    assert.match(vendors.baidu.calls()[0].raw, /^q=Hello\+world&from=auto&to=jp&appid=\d+&salt=\d+&sign=[0-9a-f]{32}$/);
    assert.equal(vendors.aliyun.calls()[0].body, null);
  });

  await t.test('vendor errors become their reasons through the relay', async () => {
    const r = await app.eval('main', `${TRANSLATE}
      return [await one('volcengine', {}, { secretAccessKey: 'wrong' }), await one('aliyun', {}, { accessKeySecret: 'wrong' }),
        await one('baidu', {}, { appKey: 'wrong' }), await one('deepl', {}, { plan: 'pro' }), await one('azure', {}, { key: 'wrong' })];`);
    assert.deepEqual(r, ['provider-SignatureDoesNotMatch', 'provider-SignatureDoesNotMatch', 'provider-54001',
      'provider-Wrong endpoint. Use https://api-free.deepl.com', 'provider-401000']);
    await vendors.baidu.down();
    const down = await app.eval('main', `${TRANSLATE}\nreturn one('baidu', {});`);
    await vendors.baidu.up();
    assert.equal(down, 'network');
  });

  await t.test('a reply later than 30 s, and a body still arriving at 30 s, reject', async () => {
    const slow = await waitFor(() => app.eval('main', 'const s = window.__slowRelays; return s.late && s.trickle ? s : null'),
      { timeout: 45000, what: 'the slow relay calls' });
    for (const name of ['late', 'trickle']) {
      assert.equal(slow[name].ok, false, name);
      assert.match(slow[name].error, /timed out|Timeout/i, name);
      assert.ok(slow[name].ms >= 29000 && slow[name].ms < 33000, `${name} took ${slow[name].ms} ms`);
    }
  });
});
