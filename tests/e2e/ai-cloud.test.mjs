// The AI data and the cloud client in the real program: the service origins the page receives, the files of a
// first start, the network warm-up reaching the cloud fake, uploads and downloads through the page's own network
// stack, the sealed API key on disk and over a restart, and the AI write that tray "退出" must not lose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, waitFor } from './harness.mjs';
import { startCloudFake, TINY_PNG } from '../fakes/cloud.mjs';

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

// Every file under a folder, as text.
// Every file's bytes below `dir`; a file that goes between the listing and the read (a save's temporary, renamed
// over its target meanwhile) is skipped.
function allText(dir) {
  let out = '';
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    try {
      out += statSync(p).isDirectory() ? allText(p) : readFileSync(p, 'latin1') + '\n';
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
  }
  return out;
}

test('AI data and the cloud client', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const cloud = await startCloudFake();
  t.after(() => cloud.stop());
  const home = makeHome();
  const file = (name) => path.join(home.dataDir, name);

  const started = Date.now();
  const app = await startApp({ display, home, env: cloud.env });
  t.after(() => app.stop());
  await app.waitForReady();

  await t.test('the page receives the service origins at document start, frozen', async () => {
    const seen = await app.eval('main', `const o = window.__VORELIN_ORIGINS__;
      return { o, frozen: Object.isFrozen(o), base: BackendClient.getBaseUrl(), configured: BackendClient.isConfigured(),
        platform: platformChatUrl() };`);
    assert.deepEqual(seen, {
      o: { cloud: cloud.origin, site: 'http://127.0.0.1:9', ai: 'http://127.0.0.1:9', updates: 'http://127.0.0.1:9', components: 'http://127.0.0.1:9' },
      frozen: true,
      base: cloud.origin,
      configured: true,
      platform: 'http://127.0.0.1:9/api/v1/ai/chat/completions',
    });
  });

  await t.test('a first start writes the AI files, with one empty session', async () => {
    await waitFor(() => ['aiConfig.json', 'aiChat.json', 'aiFiles.json', 'aiConversations.json'].every((n) => existsSync(file(n))),
      { what: 'the AI files' });
    assert.equal(readJson(file('aiConfig.json')).apiKey, '');
    assert.equal(readJson(file('aiChat.json')).version, 1);
    assert.deepEqual(readJson(file('aiFiles.json')), {});
    const conv = readJson(file('aiConversations.json'));
    assert.equal(conv.version, 2);
    assert.deepEqual(conv.sessions.map((s) => s.name), ['新对话']);
  });

  await t.test('the warm-up reaches the cloud about 2.5 s after start', async () => {
    const head = await cloud.waitForRequest((r) => r.method === 'HEAD', 20000);
    assert.equal(head.path, '/api/v1/health');
    assert.ok(Date.now() - started >= 2500, 'not before 2.5 s');
  });

  await t.test('uploads report progress; downloads come back as bytes; failures as failure objects', async () => {
    cloud.clearLog();
    const run = (js) => app.eval('main', `BackendClient.setToken('tok-e2e');
      try { ${js} } finally { BackendClient.setToken(''); }`);
    const upload = await run(`const progress = [];
      const r = await BackendClient.blueprintCreate(new Blob([new Uint8Array(300000).fill(7)]), '图谱.zqbp',
        { onProgress: (sent, total) => progress.push([sent, total]) });
      return { r, progress };`);
    assert.equal(upload.r.ok, true);
    assert.equal(upload.r.id, 'bp_fake_1');
    assert.ok(upload.progress.length > 0, 'progress was reported');
    const [sent, total] = upload.progress.at(-1);
    assert.equal(sent, total);
    assert.ok(total > 300000);
    const post = cloud.calls().find((r) => r.method === 'POST');
    assert.equal(post.path, '/api/v1/blueprints');
    assert.equal(post.headers.authorization, 'Bearer tok-e2e');
    assert.deepEqual(post.body.parts.map((p) => [p.name, p.filename, p.size]), [['zqbp', '图谱.zqbp', 300000]]);
    assert.match(post.headers['content-type'], /^multipart\/form-data; boundary=/);

    const down = await run(`const thumb = await BackendClient.blueprintThumb('bp 1');
      const pkg = await BackendClient.blueprintDownload('bp 1');
      return { thumb, size: pkg.ok ? pkg.blob.size : null };`);
    assert.deepEqual(down, { thumb: { ok: true, base64: TINY_PNG.toString('base64') }, size: 22 });
    assert.ok(cloud.calls().some((r) => r.path === '/api/v1/blueprints/bp%201/thumb' && r.headers.authorization === 'Bearer tok-e2e'));

    cloud.scenario('GET /blueprints/:id/thumb', [{ json: { ok: false, error: 'NOT_FOUND' } }]);
    cloud.scenario('PUT /blueprints/:id', [{ status: 401, json: { detail: { message: '登录已失效' } } }]);
    const failed = await run(`return {
      thumb: await BackendClient.blueprintThumb('bp_other'),
      update: await BackendClient.blueprintUpdate('bp_fake_1', new Blob(['x']), '', {}),
      updated: await BackendClient.blueprintUpdate('bp_fake_1', new Blob(['x'])),
    };`);
    assert.deepEqual(failed, {
      thumb: { ok: false, error: 'NOT_FOUND', httpStatus: 200 },
      update: { ok: false, error: 'UNAUTHORIZED', message: '登录已失效', httpStatus: 401 },
      updated: { ok: true, version: 2 },
    });
    const put = cloud.calls().filter((r) => r.method === 'PUT').at(-1);
    assert.equal(put.body.parts[0].filename, 'blueprint.zqbp');
    assert.ok(cloud.requests.some((r) => r.method === 'OPTIONS'), 'the page\'s preflights were answered');
  });

  let sealed;
  await t.test('the API key reaches the disk only sealed', async () => {
    await app.eval('main', "saveConfig({ ...loadConfig(), apiKey: 'sk-' + 'test', model: 'm-e2e' }); return true;");
    await waitFor(() => readJson(file('aiConfig.json')).model === 'm-e2e', { what: 'the configuration written' });
    const config = readJson(file('aiConfig.json'));
    assert.equal(config.apiKey, '');
    assert.ok(typeof config.apiKeySealed === 'string' && config.apiKeySealed.length > 20);
    sealed = config.apiKeySealed;
    assert.equal(allText(home.dataDir).includes('sk-test'), false, 'nowhere under the data directory');
  });

  await t.test('a configuration saved just before tray "退出" is on disk', async () => {
    await app.eval('main', "saveConfig({ ...loadConfig(), model: '退出前' }); return true;");
    await app.tray('quit');
    const { code } = await app.exit;
    assert.equal(code, 0);
    assert.equal(readJson(file('aiConfig.json')).model, '退出前');
    assert.equal(readJson(file('aiConfig.json')).apiKeySealed, sealed);
    assert.equal((app.stdout + app.stderr).includes('sk-test'), false, 'nowhere in the program\'s output');
  });

  await t.test('after a restart the key is back, a blank key keeps it, and an outside origin is refused', async () => {
    const again = await startApp({ display, home, env: { VORELIN_SITE_ORIGIN: 'http://192.168.1.5:8' } });
    try {
      await again.waitForReady();
      const r = await again.eval('main', `const before = loadConfig().apiKey === 'sk-' + 'test';
        saveConfig({ ...loadConfig(), apiKey: '  ', model: 'blank-key' });
        await ZqAiStore.flush();
        return { before, after: loadConfig().apiKey === 'sk-' + 'test', mode: resolveChatMode(loadConfig()),
          site: window.__VORELIN_ORIGINS__.site };`);
      assert.deepEqual(r, { before: true, after: true, mode: 'native', site: 'https://www.vorelin.app' });
      const config = readJson(file('aiConfig.json'));
      assert.equal(config.model, 'blank-key');
      assert.equal(config.apiKeySealed, sealed);
      assert.equal(again.stderr.split('\n').filter((l) => l.includes('VORELIN_SITE_ORIGIN=http://192.168.1.5:8')).length, 1);
      assert.equal((again.stdout + again.stderr).includes('sk-test'), false);
    } finally {
      await again.stop();
    }
    assert.equal(allText(home.dataDir).includes('sk-test'), false);
  });
});
