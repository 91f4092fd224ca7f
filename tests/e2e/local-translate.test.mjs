// The local translation engine in the real program: the page's Translator through zq_translate to the service's
// fake (launched by the program from the components in its data directory), the fallback to an OpenAI-compatible
// provider when the service has no model, a portable runtime whose bin/python3 is a link to python3.11 downloaded
// by the component manager from the component server's fake and the service started from it, and the tray's "quit"
// ending the service's whole process group when the service ignores its shutdown request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, waitFor, repoRoot } from './harness.mjs';
import { startChatFake } from '../fakes/chat.mjs';
import { startComponentFake } from '../fakes/components.mjs';
import { installTranslateFake, processAlive } from '../fakes/translate-service/install.mjs';

const filesBelow = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
  const p = path.join(dir, e.name);
  return e.isDirectory() ? filesBelow(p) : e.isFile() ? [p] : [];
});

test('local translation', async (t) => {
  const display = await startDisplay({ wm: false });
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const components = await startComponentFake();
  t.after(() => components.stop());
  const home = makeHome();
  const fake = installTranslateFake(home.dataDir, { logFile: path.join(home.root, 'translate-service.log') });
  const app = await startApp({ display, home, env: components.env });
  t.after(() => app.stop());
  await app.waitForReady();
  const page = (js) => app.eval('main', js);

  await t.test('Translator.translateOne with the local engine gives the service\'s text', async () => {
    const r = await page(`return Translator.translateOne('Hello world', { engine: { type: 'local' }, source: 'en', target: 'zh' });`);
    assert.deepEqual(r, { ok: true, text: '本地:Hello world', engine: 'fake-local', ms: 3, truncated: false });
    const [sent] = fake.requests('/translate');
    assert.equal(sent.raw, '{"text":"Hello world","from":"en","to":"zh"}');
    assert.match(sent.headers['x-zq-token'], /^[0-9a-f]{32}$/);
  });

  await t.test('a service without the model falls back to a complete OpenAI-compatible provider', async () => {
    fake.setControl({ routes: { '/translate': { json: { ok: false, reason: 'no-model', detail: 'base' } } } });
    // the translation settings are not kept by the controller yet: it is given the engines the settings would hold
    await page(`App.getTranslateConfig = () => ({ activeIndex: 0, localFallback: true, engines: [
      { type: 'local' },
      { type: 'dedicated', provider: 'openai-compatible', providers: { 'openai-compatible':
        { endpoint: ${JSON.stringify(chat.url)}, key: 'sk-e2e-local', model: 'm-e2e' } } },
    ] }); return true;`);
    const r = await page(`return Translator.translateOne('Hello world', { engine: { type: 'local' }, source: 'en', target: 'zh', noCache: true });`);
    assert.deepEqual(r, { ok: true, text: '你好，世界', localFallback: true });
    assert.equal(fake.requests('/translate').length, 2, 'the service was asked first');
    assert.equal(fake.events('start').length, 1, 'and not restarted: its answer was a reply');
  });

  await t.test('a runtime whose bin/python3 links to python3.11 installs from the component server and runs the service', async () => {
    const pkg = path.join(home.root, 'runtime.zip');
    execFileSync('python3', [path.join(repoRoot, 'tests', 'fakes', 'translate-service', 'make_runtime.py'), pkg]);
    components.setIndex([{ id: 'runtime', version: '3.11.9', ...components.addPackage('runtime-3.11.9.zip', readFileSync(pkg)) }]);
    fake.setControl({});
    const before = fake.events('start').length;
    assert.equal(await page("await ZQComponent.refresh(); return await ZQComponent.download('runtime')"), true);
    const bin = path.join(home.dataDir, 'components', 'runtime', '3.11.9', 'py', 'bin');
    assert.ok(lstatSync(path.join(bin, 'python3')).isSymbolicLink());
    assert.equal(readlinkSync(path.join(bin, 'python3')), 'python3.11');
    assert.equal((await app.invoke('main', 'zq_translate_status', {})).value.ready, true);
    const r = await page(`return Translator.translateOne('From the new runtime', { engine: { type: 'local' }, source: 'en', target: 'zh', noCache: true });`);
    assert.equal(r.text, '本地:From the new runtime');
    // activation stopped the service of the old runtime; the one that answered started from the new folder
    const starts = fake.events('start');
    assert.equal(starts.length, before + 1);
    assert.equal(starts.at(-1).argv[0], path.join(home.dataDir, 'components', 'runtime', '3.11.9', 'run.py'));
  });

  await t.test('the tray\'s "quit" ends a service that ignores /shutdown, and its child', async () => {
    // the next launch forks a child, ignores /shutdown and does not end with the program on its own
    fake.setControl({ child: true, ignoreShutdown: true, outliveLauncher: true });
    const first = fake.events('start').at(-1);
    process.kill(first.pid, 'SIGKILL');
    await waitFor(() => !processAlive(first.pid), { what: 'the first service gone' });
    assert.equal((await app.invoke('main', 'zq_translate', { text: 'a', from: 'en', to: 'zh' })).ok, true);
    const second = fake.events('start').at(-1);
    t.after(() => [second.pid, second.child].forEach((pid) => { try { process.kill(pid, 'SIGKILL'); } catch {} }));
    assert.ok(processAlive(second.pid) && processAlive(second.child));

    const started = Date.now();
    await app.tray('quit').catch(() => {});
    assert.equal((await app.exit).code, 0);
    const took = Date.now() - started;
    assert.ok(took >= 2900 && took < 8000, `quitting waited about 3 s for the service (${took} ms)`);
    assert.ok(!processAlive(second.pid), 'the service is gone');
    assert.ok(!processAlive(second.child), 'its child is gone');
    const log = readFileSync(path.join(home.dataDir, 'logs', 'translate.log'), 'utf8').trim().split('\n');
    assert.equal(log.at(-1).split('\t')[1], '翻译服务未响应 /shutdown，已强制结束');
    for (const token of [first.argv.at(-1), second.argv.at(-1)]) {
      for (const f of filesBelow(home.base)) assert.ok(!readFileSync(f).includes(token), `${f} holds no token`);
    }
  });
});
