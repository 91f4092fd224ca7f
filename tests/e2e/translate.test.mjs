// The translator in the real program: the page's own fetch to a chat-completions endpoint (the chat fake, with
// its CORS preflight), the cache, every failure the endpoint can give (the 30-s time-out runs beside the later
// checks), and the cloud engine through the cloud client against the cloud fake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, startApp } from './harness.mjs';
import { startChatFake, inputOf } from '../fakes/chat.mjs';
import { startCloudFake } from '../fakes/cloud.mjs';

const KEY = 'sk-e2e-' + 'a1b2c3';

test('translation through the chat and cloud fakes', async (t) => {
  const display = await startDisplay({ wm: false });
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const cloud = await startCloudFake();
  t.after(() => cloud.stop());
  const app = await startApp({ display, env: cloud.env });
  t.after(() => app.stop());
  await app.waitForReady();

  const page = (js) => app.eval('main', js);
  await page(`saveConfig({ ...loadConfig(), apiKey: ${JSON.stringify(' ' + KEY + ' ')}, baseURL: ${JSON.stringify(chat.url)},
    model: 'm-e2e' }); return true;`);
  const postsFor = (text) => chat.posts().filter((r) => inputOf(r.body) === text);

  await t.test('the AI engine: one POST with the key, the body in order and the wrapped text; then the cache', async () => {
    const r = await page(`return Translator.translateOne('Hello world', { source: 'en', target: 'zh' });`);
    assert.deepEqual(r, { ok: true, text: '你好，世界' });
    const posts = postsFor('Hello world');
    assert.equal(posts.length, 1);
    const [post] = posts;
    assert.equal(post.headers.authorization, `Bearer ${KEY}`);
    assert.equal(post.headers['content-type'], 'application/json');
    assert.deepEqual(Object.keys(JSON.parse(post.raw)), ['model', 'messages', 'temperature', 'max_tokens', 'stream', 'thinking']);
    assert.equal(post.body.messages[1].content, '<input>\nHello world\n</input>');
    assert.equal(post.body.max_tokens, 2048);
    const preflight = chat.requests.find((q) => q.method === 'OPTIONS');
    assert.ok(preflight, 'the page asked the preflight first');
    assert.match(preflight.headers['access-control-request-headers'], /authorization/);

    const before = chat.requests.length;
    assert.deepEqual(await page(`return Translator.translateOne('Hello world', { source: 'en', target: 'zh' });`),
      { ok: true, text: '你好，世界', cached: true });
    assert.equal(chat.requests.length, before, 'the fake saw nothing new');
    const test = await page(`return Translator.testConnection({ type: 'ai' });`);
    assert.equal(test.ok, true);
    assert.equal(typeof test.elapsedMs, 'number');
    assert.equal(postsFor('Hello world').length, 2, 'the connection test sends a request');
  });

  await t.test('the endpoint\'s failures become reasons', async () => {
    chat.when('unauthorised', 'status', { status: 401 });
    chat.when('blank', 'whitespace');
    chat.when('garbled', 'not-json');
    const one = (text) => page(`const r = await Translator.translateOne(${JSON.stringify(text)}, { noCache: true });
      return { reason: r.reason, httpStatus: r.httpStatus, hasError: r.error !== undefined };`);
    assert.deepEqual(await one('unauthorised'), { reason: 'http-401', httpStatus: 401, hasError: false });
    assert.deepEqual(await one('blank'), { reason: 'empty-response', hasError: false });
    assert.deepEqual(await one('garbled'), { reason: 'network', hasError: true });
    await chat.down();
    try {
      assert.deepEqual(await one('while down'), { reason: 'network', hasError: true });
    } finally {
      await chat.up();
    }

    // the time-out check runs from here on, beside the others: the fake holds this request longer than 30 s
    chat.when('hold on', 'delay', { ms: 45000 });
    await page(`window.__slow = { started: performance.now() };
      window.__slow.result = Translator.translateOne('hold on', { noCache: true })
        .then((r) => ({ r, ms: performance.now() - window.__slow.started }));
      return true;`);

    chat.when('abort me', 'delay', { ms: 20000 });
    await page(`window.__abort = new AbortController();
      window.__aborted = Translator.translateOne('abort me', { noCache: true, signal: window.__abort.signal });
      return true;`);
    await chat.waitForRequest((r) => r.method === 'POST' && inputOf(r.body) === 'abort me');
    assert.deepEqual(await page(`window.__abort.abort(); return window.__aborted;`), { ok: false, reason: 'aborted' });
  });

  await t.test('the cloud engine, signed in: usage, one request for a batch; the self-hosted engine sends nothing', async () => {
    const run = (js) => page(`BackendClient.setToken('tok-e2e'); try { ${js} } finally { BackendClient.setToken(''); }`);
    assert.deepEqual(await run(`return await Translator.translateOne('Cloud text', { engine: { type: 'backend' }, target: 'ja' });`),
      { ok: true, text: '译:Cloud text', usage: { cost: 1, balance: 99 } });
    const single = cloud.calls().filter((r) => r.path === '/api/v1/translate');
    assert.deepEqual(single.map((r) => [r.headers.authorization, r.body]), [['Bearer tok-e2e', { text: 'Cloud text', from: 'auto', to: 'ja' }]]);

    const batch = await run(`const items = Array.from({ length: 17 }, (_, i) => ({ id: i, text: 'line ' + i }));
      return await Translator.translateBatch(items, { engine: { type: 'backend' } });`);
    assert.equal(batch.ok, true);
    assert.equal(batch.results.length, 17);
    assert.deepEqual(batch.results[16], { id: '16', translated: '译:line 16', ok: true, cost: 1 });
    const batches = cloud.calls().filter((r) => r.path === '/api/v1/translate/batch');
    assert.deepEqual(batches.map((r) => r.body.items.length), [17], 'one request for the 17 items');

    cloud.state.mockTexts = ['placeholder'];
    cloud.scenario('POST /translate', [{ json: { ok: false, error: 'INSUFFICIENT_CREDIT' } }]);
    assert.deepEqual(await run(`return [
      await Translator.translateOne('No credit left', { engine: { type: 'backend' } }),
      await Translator.translateOne('placeholder', { engine: { type: 'backend' } }),
    ];`), [{ ok: false, reason: 'INSUFFICIENT_CREDIT' }, { ok: false, reason: 'mock-response' }]);
    assert.deepEqual(await page(`return Translator.translateOne('Signed out', { engine: { type: 'backend' } });`),
      { ok: false, reason: 'NEED_LOGIN' });

    const seen = chat.requests.length + cloud.requests.length;
    assert.deepEqual(await page(`return Translator.translateOne('Self hosted', { engine: { type: 'selfHosted' } });`),
      { ok: false, reason: 'not-implemented' });
    assert.equal(chat.requests.length + cloud.requests.length, seen, 'no fake saw a request');
  });

  await t.test('a request the endpoint holds times out after 30 s', async () => {
    const { r, ms } = await page(`return window.__slow.result;`);
    assert.deepEqual(r, { ok: false, reason: 'timeout' });
    assert.ok(ms >= 29900 && ms < 40000, `${ms} ms`);
  });

  await t.test('diagnostics reach the console without the key', () => {
    const out = app.stdout + app.stderr;
    assert.match(out, /\[翻译诊断\] chat model=m-e2e max_tokens=2048 status=200/);
    assert.match(out, /\[翻译诊断\] local_cache=hit/);
    assert.equal(out.includes(KEY), false);
  });
});
