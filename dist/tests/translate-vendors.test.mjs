// The dedicated engine's five vendors: the page's digests and signatures against published and fixed known answers,
// the relay wrapper, and every vendor's request through translateOne against its fake of tests/fakes/ (which checks
// the signature with node's crypto). The relay stands in as a small node client that maps the vendors' hosts to
// their fakes as the program does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { webcrypto } from 'node:crypto';
import { loadPage } from './load.mjs';
import { quietConsole } from './fake-bridge.mjs';
import { startVendorFakes, VENDOR_KEYS } from '../../tests/fakes/vendors.mjs';
import { KNOWN_ANSWERS, KNOWN_ANSWERS_BODY } from './vendor-known-answers.mjs';
import { CORE_SCRIPTS } from './page-scripts.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

// zq_http_proxy in node: the vendor's host goes to its fake with the vendor's Host header; the reply is {status, body}.
function nodeRelay(hostMap) {
  const calls = [];
  const relay = (args) => new Promise((resolve, reject) => {
    calls.push(args);
    const u = new URL(args.url);
    const target = hostMap[u.hostname] ? new URL(hostMap[u.hostname]) : u;
    const req = http.request({
      host: target.hostname, port: target.port, method: args.method, path: u.pathname + u.search,
      headers: { Host: u.host, ...args.headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', (e) => reject(`error sending request: ${e.message}`));
    req.end(args.body === null ? undefined : args.body);
  });
  return { relay, calls };
}

function translator(invoke) {
  const page = loadPage([...CORE_SCRIPTS, 'translate.js'], {
    window: invoke ? { __vorelinInvoke: invoke } : {}, console: quietConsole(), crypto: webcrypto,
  });
  return page.get('Translator');
}

let vendors;
let relay;
test.before(async () => {
  vendors = await startVendorFakes();
  const map = Object.fromEntries(vendors.env.VORELIN_TEST_VENDOR_HOSTS.split(',').map((e) => e.split('=')));
  relay = nodeRelay(map);
});
test.after(() => vendors.stop());

const withRelay = () => translator((cmd, args) => (cmd === 'zq_http_proxy' ? relay.relay(args) : Promise.reject(`unexpected ${cmd}`)));
const engine = (provider, fields) => ({ type: 'dedicated', provider, providers: { [provider]: { ...fields } } });
const ENGINES = {
  volcengine: engine('volcengine', VENDOR_KEYS.volcengine),
  baidu: engine('baidu', VENDOR_KEYS.baidu),
  deepl: engine('deepl', { apiKey: VENDOR_KEYS.deepl.free, plan: 'free' }),
  azure: engine('azure', VENDOR_KEYS.azure),
  aliyun: engine('aliyun', VENDOR_KEYS.aliyun),
};

test('digests and signatures give the known answers', async () => {
  const T = translator();
  const compute = new Function('T', `return (async () => {${KNOWN_ANSWERS_BODY}})();`);
  assert.deepEqual(plain(await compute(T)), KNOWN_ANSWERS);
  // The X-Date of an instant, and the Volcengine canonical request line by line.
  assert.equal(T._volcXDate(Date.UTC(2024, 0, 1, 8, 9, 10)), '20240101T080910Z');
  const hash = KNOWN_ANSWERS.volcBodyHash;
  const volc = await T._volcSign({
    accessKeyId: 'AK', secretAccessKey: 'SK', method: 'POST', path: '/', query: 'Action=TranslateText&Version=2020-06-01',
    xDate: '20240101T080910Z', bodyHash: hash, region: 'cn-north-1', service: 'translate',
    headers: { 'x-date': '20240101T080910Z', host: 'translate.volcengineapi.com', 'content-type': ' application/json ', 'x-content-sha256': hash },
  });
  assert.deepEqual(volc.canonicalRequest.split('\n'), ['POST', '/', 'Action=TranslateText&Version=2020-06-01',
    'content-type:application/json', 'host:translate.volcengineapi.com', `x-content-sha256:${hash}`, 'x-date:20240101T080910Z', '',
    'content-type;host;x-content-sha256;x-date', hash]);
});

test('the relay wrapper: its call, a fetch-like reply, and no bridge', async () => {
  const seen = [];
  const T = translator(async (cmd, args) => {
    seen.push([cmd, plain(args)]);
    return { status: 404, body: 'not json' };
  });
  const res = await T._proxyFetch('https://x.example/a', { headers: { 'X-N': 5, 'X-S': 's' }, body: '' });
  assert.deepEqual(seen, [['zq_http_proxy', { url: 'https://x.example/a', method: 'GET', headers: { 'X-N': '5', 'X-S': 's' }, body: null }]]);
  assert.deepEqual([res.ok, res.status, await res.text()], [false, 404, 'not json']);
  await assert.rejects(res.json(), (e) => e.name === 'SyntaxError');

  const ok = await translator(async () => ({ status: 200, body: '{"a":1}' }))._proxyFetch('https://x.example', { method: 'POST', body: 'b' });
  assert.deepEqual([ok.ok, plain(await ok.json())], [true, { a: 1 }]);

  await assert.rejects(translator()._proxyFetch('https://x.example'), { message: 'proxy-fetch-unavailable' });
  await assert.rejects(translator(() => Promise.reject('error sending request'))._proxyFetch('https://x.example'), (e) => e === 'error sending request');
  // without a bridge every vendor gives "network"
  const none = translator();
  for (const e of Object.values(ENGINES)) {
    const r = await none.translateOne('Hello', { engine: e, noCache: true });
    assert.deepEqual([r.ok, r.reason, String(r.error && r.error.message)], [false, 'network', 'proxy-fetch-unavailable'], e.provider);
  }
});

test('every vendor translates through its fake, which checks the signature, headers and key order', async () => {
  const T = withRelay();
  T._now = () => Date.UTC(2024, 0, 1, 8, 9, 10);
  T._rand = (n) => n - 1;
  vendors.clearLogs();
  const cases = [
    ['volcengine', { source: 'en', target: 'zh' }, '[zh] Hello world'],
    ['baidu', { source: 'en', target: 'ja' }, '[jp] Hello world'],
    ['deepl', { source: 'en', target: 'zh' }, '[ZH] Hello world'],
    ['azure', { source: 'en', target: 'zh' }, '[zh-Hans] Hello world'],
    ['aliyun', { source: 'en', target: 'ko' }, '[ko] Hello world'],
  ];
  for (const [provider, langs, text] of cases) {
    assert.deepEqual(plain(await T.translateOne('Hello world', { engine: ENGINES[provider], noCache: true, ...langs })), { ok: true, text }, provider);
  }

  const [volc] = vendors.volcengine.calls();
  assert.equal(volc.headers['x-date'], '20240101T080910Z');
  assert.equal(volc.raw, '{"TargetLanguage":"zh","TextList":["Hello world"],"SourceLanguage":"en"}');
  assert.deepEqual([volc.path, volc.query], ['/', { Action: 'TranslateText', Version: '2020-06-01' }]);
  assert.equal(volc.headers.authorization.startsWith('HMAC-SHA256 Credential=AKLTtestaccesskey/20240101/cn-north-1/translate/request'), true);
  const [baidu] = vendors.baidu.calls();
  assert.equal(baidu.headers['content-type'], 'application/x-www-form-urlencoded');
  assert.match(baidu.raw, /^q=Hello\+world&from=en&to=jp&appid=20240101000000001&salt=1704096550000999&sign=[0-9a-f]{32}$/);
  const [deepl] = vendors.deepl.calls();
  assert.deepEqual([deepl.headers.host, deepl.headers.authorization], ['api-free.deepl.com', `DeepL-Auth-Key ${VENDOR_KEYS.deepl.free}`]);
  assert.deepEqual(deepl.body, { text: ['Hello world'], target_lang: 'ZH', source_lang: 'EN' });
  const [azure] = vendors.azure.calls();
  assert.equal(azure.path, '/translate');
  assert.deepEqual(azure.query, { 'api-version': '3.0', to: 'zh-Hans', from: 'en' });
  assert.deepEqual([azure.headers['ocp-apim-subscription-key'], azure.headers['ocp-apim-subscription-region']], ['fake-azure-key', 'eastasia']);
  const [aliyun] = vendors.aliyun.calls();
  assert.deepEqual([aliyun.query.SignatureNonce, aliyun.query.Timestamp, aliyun.query.SourceLanguage, aliyun.body],
    ['17040965500009999', '2024-01-01T08:09:10Z', 'en', null]);
});

test('language codes, automatic sources, the DeepL plan and Baidu paragraphs', async () => {
  const T = withRelay();
  const one = (provider, text, opts, fields) =>
    T.translateOne(text, { engine: fields ? engine(provider, fields) : ENGINES[provider], noCache: true, ...opts }).then(plain);
  vendors.clearLogs();

  assert.equal((await one('baidu', 'Hello', { target: 'ko' })).text, '[kor] Hello');
  assert.equal(vendors.baidu.calls()[0].raw.includes('&from=auto&to=kor&'), true, 'source auto, ko → kor');
  assert.equal((await one('baidu', 'Hello', { source: 'xx', target: 'es' })).text, '[spa] Hello', 'an unknown source is auto');
  assert.deepEqual(await one('baidu', 'first\nsecond', { source: 'en', target: 'zh' }), { ok: true, text: '[zh] first\n[zh] second' });

  await one('deepl', 'Hello', { source: 'auto', target: 'zh' });
  assert.deepEqual(vendors.deepl.calls().at(-1).body, { text: ['Hello'], target_lang: 'ZH' });
  await one('azure', 'Hello', { source: 'auto', target: 'ja' });
  assert.deepEqual(vendors.azure.calls().at(-1).query, { 'api-version': '3.0', to: 'ja' });
  await one('aliyun', 'Hello', { target: 'zh' });
  assert.equal(vendors.aliyun.calls().at(-1).query.SourceLanguage, 'auto');
  await one('volcengine', 'Hello', { source: 'auto', target: 'ja' });
  assert.equal(vendors.volcengine.calls().at(-1).raw, '{"TargetLanguage":"ja","TextList":["Hello"]}');

  for (const [plan, host] of [['pro', 'api.deepl.com'], ['free', 'api-free.deepl.com'], [undefined, 'api-free.deepl.com'], ['PRO', 'api-free.deepl.com']]) {
    const fields = { apiKey: plan === 'pro' ? VENDOR_KEYS.deepl.pro : VENDOR_KEYS.deepl.free, ...(plan === undefined ? {} : { plan }) };
    assert.equal((await one('deepl', 'Hi', { target: 'de' }, fields)).ok, true, String(plan));
    assert.equal(vendors.deepl.calls().at(-1).headers.host, host, String(plan));
  }

  // Nothing is sent for an unsupported target or a blank field.
  relay.calls.length = 0;
  for (const provider of ['baidu', 'deepl', 'azure', 'aliyun']) {
    assert.deepEqual(await one(provider, 'Hello', { target: 'xx' }), { ok: false, reason: 'provider-unsupported-target' }, provider);
  }
  assert.deepEqual(await one('baidu', 'Hello', { target: 'auto' }), { ok: false, reason: 'provider-unsupported-target' });
  for (const [provider, fields] of [['volcengine', { accessKeyId: 'AK', secretAccessKey: ' ' }], ['baidu', { appid: '', appKey: 'k' }],
    ['deepl', { apiKey: '  ', plan: 'pro' }], ['azure', { key: 'k', region: '' }], ['aliyun', { accessKeyId: 'id' }]]) {
    assert.deepEqual(await one(provider, 'Hello', {}, fields), { ok: false, reason: 'no-dedicated-config' }, provider);
  }
  assert.deepEqual(relay.calls, []);
});

test('vendor errors become their reasons', async () => {
  const T = withRelay();
  const run = (provider, fields) =>
    T.translateOne('Hello world', { engine: fields ? engine(provider, fields) : ENGINES[provider], noCache: true, source: 'en', target: 'zh' })
      .then((r) => ({ ok: r.ok, reason: r.reason, httpStatus: r.httpStatus, text: r.text }));
  const cases = [
    ['a wrong Volcengine secret (200 with an error)', () => run('volcengine', { ...VENDOR_KEYS.volcengine, secretAccessKey: 'wrong' }),
      { reason: 'provider-SignatureDoesNotMatch' }],
    ['a wrong Aliyun secret (400)', () => run('aliyun', { ...VENDOR_KEYS.aliyun, accessKeySecret: 'wrong' }),
      { reason: 'provider-SignatureDoesNotMatch' }],
    ['Volcengine answers 401', () => {
      vendors.volcengine.scenario('POST /', [{ status: 401, json: { ResponseMetadata: { Error: { Code: 'Unauthorized' } } } }]);
      return run('volcengine');
    }, { reason: 'http-401', httpStatus: 401 }],
    ['a wrong Baidu key', () => run('baidu', { ...VENDOR_KEYS.baidu, appKey: 'wrong' }), { reason: 'provider-54001' }],
    ['a DeepL Free key on the Pro host', () => run('deepl', { apiKey: VENDOR_KEYS.deepl.free, plan: 'pro' }),
      { reason: 'provider-Wrong endpoint. Use https://api-free.deepl.com' }],
    ['a DeepL message is cut at 60 characters', () => {
      vendors.deepl.scenario('POST /v2/translate', [{ status: 456, json: { message: 'Quota exceeded. '.repeat(6) } }]);
      return run('deepl');
    }, { reason: 'provider-' + 'Quota exceeded. '.repeat(6).slice(0, 60) }],
    ['a wrong Microsoft key', () => run('azure', { ...VENDOR_KEYS.azure, key: 'wrong' }), { reason: 'provider-401000' }],
    ['Baidu answers something not JSON', () => {
      vendors.baidu.scenario('POST /api/trans/vip/translate', [{ text: '<html>busy</html>' }]);
      return run('baidu');
    }, { reason: 'exception' }],
    ['Volcengine answers something not JSON', () => {
      vendors.volcengine.scenario('POST /', [{ text: '<html>busy</html>' }]);
      return run('volcengine');
    }, { reason: 'network' }],
    ['Microsoft answers 500 without JSON', () => {
      vendors.azure.scenario('POST /translate', [{ status: 500, text: 'oops' }]);
      return run('azure');
    }, { reason: 'http-500', httpStatus: 500 }],
    ['Aliyun with a numeric Code 200 succeeds', () => {
      vendors.aliyun.state.numericCode = true;
      return run('aliyun').finally(() => { vendors.aliyun.state.numericCode = false; });
    }, { ok: true, text: '[zh] Hello world' }],
    ['an empty Volcengine translation', () => {
      vendors.volcengine.scenario('POST /', [{ json: { TranslationList: [{ Translation: '  ' }], ResponseMetadata: {} } }]);
      return run('volcengine');
    }, { reason: 'empty-response' }],
  ];
  for (const [what, act, want] of cases) {
    const r = await act();
    assert.deepEqual(plain(r), plain({ ok: false, ...want }), what);
  }

  for (const provider of Object.keys(ENGINES)) {
    await vendors[provider].down();
    const r = await run(provider);
    await vendors[provider].up();
    assert.equal(r.reason, 'network', `${provider} down`);
  }
});
