// The main window boots and keeps its data, in the real program: a fresh home
// shows the factory save; an edit reaches the log at once and the saves 3 s
// later; undo and redo leave no stale log lines; a SIGKILL right after an edit
// loses nothing; a damaged main.json is archived and the save's own file
// loaded; credentials come back sealed after a restart; the scripts run in
// order when an early one arrives last; a missing global stops the boot; an
// initialisation that throws still shows the window and leaves one report.
//
// The page scheme's test switches VORELIN_TEST_PAGE_DELAY / VORELIN_TEST_PAGE_MISSING
// (see README.md) make a script arrive late or never.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, pixelAt, artifactPath, repoRoot } from './harness.mjs';

const SEED = path.join(repoRoot, 'seed', 'saves', '前言.json');
const seedDoc = JSON.parse(readFileSync(SEED, 'utf8'));
const ABORT_LINE = '[启动中止] 关键全局缺失（检查 kestova.html 脚本加载顺序）：';

// Page console lines: WebKit writes some to standard output, others (errors among them) to standard error.
const consoleText = (app) => app.stdout + app.stderr;
const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : null);
// Colours equal within a small tolerance per channel (the canvas blends the body's edge shading).
const near = (a, b, tol = 3) => [1, 3, 5].every((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)) <= tol);
const ready = (app) => app.waitForReady();
const shown = (display, timeout = 15000) =>
  waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown', timeout });

// A relaunch in the same home (the previous run's control socket is removed first).
async function restart(display, home, env) {
  rmSync(path.join(home.root, 'control.sock'), { force: true });
  const app = await startApp({ display, home, env });
  await ready(app);
  return app;
}

test('a fresh home, edits, undo and redo, a kill, credentials', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  const started = Date.now();
  let app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const file = (rel) => path.join(home.dataDir, rel);
  const walLines = () => (read(file('wal.jsonl')) || '').split('\n').filter(Boolean);
  const docNode = (rel, id) => JSON.parse(read(file(rel))).nodes.find((n) => n.id === id);

  await t.test('the factory save is seeded and drawn; the app reports ready and main is shown by it', async () => {
    await ready(app);
    const [id] = await shown(display);
    assert.ok(Date.now() - started < 8000, 'shown by the ready report, before the 8-second fallback');
    assert.deepEqual(await app.eval('main', 'return [App.getStats(), App._lastRecovery.source, typeof window.App.init]'),
      [{ nodes: seedDoc.nodes.length, connections: seedDoc.connections.length }, 'main', 'function']);
    assert.equal(read(file('manifest.json')), '{"formatVersion":1,"activeSave":"前言"}');

    // a node of the factory save shows its colour at its place on the screen
    const node = seedDoc.nodes.find((n) => !n.coreLevel && n.color === '#FF7EAA');
    const at = await app.eval('main', `return App.getNodeScreenPosition(${node.id})`);
    const g = await windowGeometry(display, id);
    const x = Math.round(g.X + at.x);
    const y = Math.round(g.Y + at.y - 0.35 * node.radius * seedDoc.scale);  // above the name, inside the body
    const shot = artifactPath('boot-first-run.png');
    await waitFor(async () => near(await pixelAt(await display.screenshot(shot), x, y), node.color.toLowerCase()),
      { what: `${node.text} drawn in ${node.color} at (${x}, ${y})`, timeout: 15000 });
    t.diagnostic(`screenshot: ${shot}`);
    assert.equal(await pixelAt(shot, g.X + 5, g.Y + g.HEIGHT - 5), seedDoc.backgroundColor.toLowerCase(), 'the canvas background');
  });

  const target = seedDoc.nodes[2];
  await t.test('an edit appends one log line at once; 3 s later main.json and the save hold it and the log is empty', async () => {
    await app.eval('main', `App.historyManager.push(App.snapshot()); App.graphStore.updateNodeText(${target.id}, '端到端改名');`);
    // (the full save empties the log: one line seen is one line before it, however long the page took)
    await waitFor(() => walLines().length === 1, { what: 'one log line', timeout: 15000 });
    assert.equal(JSON.parse(walLines()[0]).text, '端到端改名');
    assert.notEqual(docNode('main.json', target.id).text, '端到端改名', 'not saved in full yet');
    // main.json first, then the same text to the save's file
    await waitFor(() => docNode('main.json', target.id).text === '端到端改名' && walLines().length === 0 &&
      docNode('saves/前言.json', target.id).text === '端到端改名', { what: 'the full save', timeout: 15000 });
  });

  await t.test('undo and redo save at once and leave no log lines', async () => {
    await app.eval('main', 'App.undo();');
    await waitFor(() => docNode('main.json', target.id).text === target.text, { what: 'undo saved', timeout: 8000 });
    assert.deepEqual(walLines(), []);
    await app.eval('main', 'App.redo();');
    await waitFor(() => docNode('main.json', target.id).text === '端到端改名', { what: 'redo saved', timeout: 8000 });
    assert.deepEqual(walLines(), []);
  });

  await t.test('killed within a second of an edit, the next start shows the edit', async () => {
    await app.eval('main', `App.graphStore.updateNodeText(${target.id}, '崩溃之前');
      App.graphStore.addNode({ id: 77, text: '崩溃前新增', x: 0, y: 500 });`);
    await waitFor(() => walLines().length === 2, { what: 'two log lines', timeout: 15000 });
    app.control.close();
    app.proc.kill('SIGKILL');
    assert.equal((await app.exit).signal, 'SIGKILL');
    assert.notEqual(docNode('main.json', target.id).text, '崩溃之前');

    app = await restart(display, home);
    // the first frame after the start draws the replayed edit
    await waitFor(() => app.eval('main', `return Boolean(App._lastRenderData && App._lastRenderData.nodes.some((n) => n.text === '崩溃之前'))`),
      { what: 'the replayed edit drawn' });
    const r = await app.eval('main', `return { text: App.graphStore.getNode(${target.id}).text, added: !!App.graphStore.getNode(77),
      replayed: App._lastRecovery.replayed, drawn: App._lastRenderData && App._lastRenderData.nodes.some((n) => n.text === '崩溃之前') }`);
    assert.deepEqual(r, { text: '崩溃之前', added: true, replayed: 2, drawn: true });
    assert.equal(docNode('main.json', target.id).text, '崩溃之前');
    assert.deepEqual(walLines(), []);
  });

  await t.test('a credential is sealed into secrets.json and comes back after a restart; signing out removes it', async () => {
    const token = 'tok-端到端-0123456789';
    await app.eval('main', `App.setBackendConfig({ account: { uid: 'u1', token: '${token}', email: 'a@example.org' } });
      await App.whenSettingsSaved();`);
    const settings = JSON.parse(read(file('appSettings.json')));
    assert.equal(settings.secretsEnc, true);
    assert.equal(settings.backendConfig.account.token, '');
    const sealed = read(file('secrets.json'));
    assert.ok(sealed && !sealed.includes(token) && !read(file('appSettings.json')).includes(token));

    await app.stop();
    app = await restart(display, home);
    assert.equal(await app.eval('main', 'return App.backendConfig.account.token'), token);
    await app.eval('main', 'App.setBackendConfig({ account: null }); await App.whenSettingsSaved();');
    assert.equal(existsSync(file('secrets.json')), false);
    assert.equal('secretsEnc' in JSON.parse(read(file('appSettings.json'))), false);
  });
});

test('a damaged main.json is archived and the active save\'s file is loaded', async (t) => {
  const display = await startDisplay({ wm: false });
  const home = makeHome();
  mkdirSync(path.join(home.dataDir, 'saves'), { recursive: true });
  copyFileSync(SEED, path.join(home.dataDir, 'saves', '前言.json'));
  writeFileSync(path.join(home.dataDir, 'manifest.json'), '{"formatVersion":1,"activeSave":"前言"}');
  mkdirSync(path.join(home.base, 'backups'), { recursive: true });  // an installation that has made backups
  const damaged = '{"version":3,"nodes":[{"id":1,"text":"断电时只写了一半';
  writeFileSync(path.join(home.dataDir, 'main.json'), damaged);
  const app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  await ready(app);
  assert.deepEqual(await app.eval('main', 'return [App._lastRecovery.source, App.getStats().nodes]'), ['save', seedDoc.nodes.length]);
  const archive = path.join(home.base, 'backups', '_emergency', 'main_corrupted.json');
  assert.deepEqual(await app.eval('main', 'return App._lastRecovery.archived'), [archive]);
  assert.equal(read(archive), damaged);
  await waitFor(() => {
    try {
      return JSON.parse(read(path.join(home.dataDir, 'main.json'))).nodes.length === seedDoc.nodes.length;
    } catch {
      return false;
    }
  }, { what: 'main.json rewritten from the save', timeout: 5000 });
  assert.equal(JSON.parse(read(path.join(home.dataDir, 'saves', '前言.json'))).nodes.length, seedDoc.nodes.length);
});

test('the boot\'s edge cases', { concurrency: 2 }, async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());

  await t.test('the scripts execute in list order although an early one arrives last', async () => {
    // held back long enough for a busy machine's page to be asked while it is still held
    const app = await startApp({ display, connect: false, env: { VORELIN_TEST_PAGE_DELAY: 'kestova-core.js=6000' } });
    try {
      await app.control.connect();
      // while kestova-core.js is held back, later files are served at once, yet none of them has run: the held
      // file runs first once it comes, so a later file fetched before it ran arrived before it
      const held = await waitFor(() => app.eval('main', `
        if (!document.querySelector('script[src^="kestova.js"]')) return null;
        const later = await fetch('kestova-layout.js?probe=1').then((r) => r.ok);
        return { later, core: typeof Logger, layout: typeof LayoutEngine, app: typeof AppController };`),
      { what: 'the loader ran', timeout: 5000, interval: 50 });
      assert.equal(held.later, true);
      assert.deepEqual([held.core, held.layout, held.app], ['undefined', 'undefined', 'undefined']);
      await ready(app);
      assert.equal(consoleText(app).includes(ABORT_LINE), false);
      assert.equal(await app.eval('main', 'return App.getStats().nodes > 0'), true);
    } finally {
      await app.stop();
    }
  });

  await t.test('the real-time session loads after the first frame; tray toggles that come before it run after it, once each', async () => {
    const app = await startApp({ display, lateScripts: false, env: { VORELIN_TEST_PAGE_DELAY: 'realtime.js=6000' } });
    try {
      await ready(app);
      // the session's toggle is counted instead of starting real-time translation
      assert.equal(await app.eval('main', `if (window.RealtimeSession) return false;
        let session;
        window.__toggles = 0;
        Object.defineProperty(window, 'RealtimeSession', { configurable: true, get: () => session, set: (s) => {
          session = s;
          s.toggle = async () => { window.__toggles++; };
        } });
        window.__early = 0;
        window.__VORELIN__.event.listen('realtime:toggle', () => { if (session === undefined) window.__early++; });
        return true;`), true, 'shown before the session script has run');
      await app.tray('rt-toggle');
      await app.tray('rt-toggle');
      await waitFor(() => app.eval('main', 'return window.__toggles === 2'), { what: 'both toggles run', timeout: 15000 });
      await app.tray('rt-toggle');
      await waitFor(() => app.eval('main', 'return window.__toggles === 3'), { what: 'a later toggle', timeout: 5000 });
      assert.equal(await app.eval('main', 'return typeof ZQComponent === "object" && typeof OcrEngine === "object"'), true);
      assert.equal(await app.eval('main', 'return window.__toggles'), 3, 'none delivered twice');
      assert.equal(await app.eval('main', 'return window.__early'), 2, 'both presses came before the session script ran');
    } finally {
      await app.stop();
    }
  });

  // The last two cases mostly wait for the 8-second fallback and the 20-second report: the fallback's case runs on a
  // display of its own while the report's case waits for its time to pass, after its own timed steps are done.
  let reportWaiting;
  const waiting = new Promise((resolve) => { reportWaiting = resolve; });
  const second = await startDisplay();
  t.after(() => second.stop());
  const fallback = t.test('a missing global stops the boot with its console line; only the fallback shows the window', async () => {
    await waiting;
    const started = Date.now();
    const app = await startApp({ display: second, env: { VORELIN_TEST_PAGE_MISSING: 'kestova-note.js' } });
    try {
      await waitFor(() => consoleText(app).includes(ABORT_LINE), { what: 'the abort line', timeout: 10000 });
      const line = consoleText(app).split('\n').find((l) => l.includes(ABORT_LINE));
      assert.match(line, /NoteWindow/);
      assert.deepEqual(await app.eval('main', 'return [typeof window.App, window.__zqAppReady === true]'), ['undefined', false]);
      assert.deepEqual(await visibleWindows(second, 'Vorelin'), [], 'not reported ready');
      await shown(second, 12000);
      assert.ok(Date.now() - started >= 7500, 'shown by the 8-second fallback');
    } finally {
      await app.stop();
    }
  });

  const report = t.test('an initialisation that throws still shows the window and leaves exactly one report after 20 s', async () => {
    const home = makeHome();
    const started = Date.now();
    const app = await startApp({ display, home, connect: false, env: { VORELIN_TEST_PAGE_DELAY: 'kestova.js=4000' } });
    try {
      await app.control.connect();
      // the boot script is held back: make opening the storage fail before it runs
      await waitFor(() => app.eval('main', `if (typeof StorageManager !== 'function' || typeof AppController !== 'function') return false;
        StorageManager.prototype.init = async () => { throw new Error('测试：存储打不开'); };
        const invoke = FileBackend._invoke.bind(FileBackend);
        FileBackend._invoke = async (cmd, args) => {
          const r = await invoke(cmd, args);
          if (cmd === 'zq_window_ready') window.__readyReported = true;
          return r;
        };
        return true;`), { what: 'the page scripts before the boot script', timeout: 3900, interval: 50 });
      await waitFor(() => consoleText(app).includes('应用初始化失败:'), { what: 'the failure logged', timeout: 10000 });
      // shown by the page's ready report, not left to the 8-second fallback
      await waitFor(() => app.eval('main', 'return window.__readyReported === true'), { what: 'the ready report', timeout: 4000 });
      await shown(display, 4000);
      assert.deepEqual(await app.eval('main', 'return [typeof window.App, window.__zqAppReady === true, App._initializing]'),
        ['object', false, false]);
      const logs = path.join(home.dataDir, 'logs');
      const reports = () => (existsSync(logs) ? readdirSync(logs).filter((n) => /^boot-fail-.*\.txt$/.test(n)) : []);
      reportWaiting();
      await sleep(Math.max(0, started + 17000 - Date.now()));
      assert.deepEqual(reports(), [], 'nothing before 20 s');
      await waitFor(() => reports().length === 1, { what: 'one report', timeout: 10000 });
      await sleep(2000);
      const [name] = reports();
      assert.equal(reports().length, 1);
      const lines = read(path.join(logs, name)).split('\n');
      assert.deepEqual([lines[0], lines[1], lines[5], lines.length], ['启动兜底卡片', '版本：0.3.0', `数据目录：${home.dataDir}`, 7]);
    } finally {
      reportWaiting();
      await app.stop();
    }
  });
  await Promise.all([fallback, report]);
});
