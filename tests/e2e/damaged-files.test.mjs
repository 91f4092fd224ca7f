// Damaged and hostile files at start, through the real program: a main.json
// that is valid JSON but no save, a settings file that does not parse beside
// intact sealed credentials, a write-ahead log far too large to read, a backup
// name linked to a device, log lines from far ahead of the main save, and a
// data directory that can be read but not written. The program starts, answers
// the control channel throughout, shows what it can, keeps copies of what it
// could not read and says so in its start-up banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  existsSync, mkdirSync, readFileSync, readdirSync, statSync, symlinkSync, truncateSync, writeFileSync, chmodSync,
} from 'node:fs';
import path from 'node:path';
import {
  startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, pagePointer, pixelAt, artifactPath, repoRoot,
} from './harness.mjs';

const json = (file) => JSON.parse(readFileSync(file, 'utf8'));
const nodes = (n, prefix) => Array.from({ length: n }, (_, i) => ({ id: i + 1, text: `${prefix}${i + 1}`, x: (i % 8) * 120, y: Math.floor(i / 8) * 120 }));
const saveText = (n, prefix, extra = {}) => JSON.stringify({ version: 3, nodes: nodes(n, prefix), connections: [], ...extra });

function writeData(dir, files) {
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    writeFileSync(path.join(dir, rel), content);
  }
}

// The banner's text and whether it is on screen, as the page shows it.
const BANNER = `const el = document.getElementById('errBanner');
  if (!el || el.style.display === 'none' || getComputedStyle(el).opacity !== '1') return null;
  const r = el.getBoundingClientRect();
  return { text: el.querySelector('.err-banner-text').textContent, top: r.top, height: r.height };`;

// Starts the program and checks, while it boots, that the control channel keeps answering.
async function startAnswering(display, home, env = {}) {
  const app = await startApp({ display, home, env });
  let answered = 0;
  await waitFor(async () => {
    assert.equal(await app.eval('main', 'return 1 + 1'), 2);
    answered += 1;
    return app.eval('main', 'return window.__zqAppReady === true');
  }, { what: 'the application ready', timeout: 30000, interval: 50 });
  assert.ok(answered > 0);
  return app;
}

test('damaged and hostile files at start', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  let app = null;
  t.after(async () => {
    if (app) await app.stop();
    await display.stop();
    home.remove();
  });
  const data = home.dataDir;
  const backups = path.join(home.base, 'backups');
  const archive = path.join(backups, '_emergency');
  const notASave = '{"version":3,"nodes":"四十个节点"}';
  const damagedSettings = '{"secretsEnc":true,"nodeStyle":';
  const sealed = 'sealed-credentials-that-must-stay';
  writeData(data, {
    'main.json': notASave,
    'saves/默认存档.json': saveText(40, '存'),
    'manifest.json': '{"formatVersion":1,"activeSave":"默认存档"}',
    'appSettings.json': damagedSettings,
    'secrets.json': sealed,
    'wal.jsonl': '',
  });
  const walSize = 600 * 1024 * 1024;
  truncateSync(path.join(data, 'wal.jsonl'), walSize);  // sparse: reports 600 MiB, takes no room
  mkdirSync(backups, { recursive: true });
  symlinkSync('/dev/zero', path.join(backups, '默认存档.json'));

  await t.test('the notes of the active save are shown and kept; the damaged files are copied aside', async () => {
    app = await startAnswering(display, home);
    assert.deepEqual(await app.eval('main', 'return [App.getStats().nodes, App._lastRecovery.source]'), [40, 'save']);
    assert.equal(readFileSync(path.join(archive, 'main_corrupted.json'), 'utf8'), notASave);
    assert.equal(json(path.join(data, 'main.json')).nodes.length, 40, 'main.json gets the save\'s nodes back');
    assert.equal(json(path.join(data, 'saves', '默认存档.json')).nodes.length, 40);
    assert.equal(readFileSync(path.join(data, 'appSettings_damaged.json'), 'utf8'), damagedSettings);
    assert.equal(statSync(path.join(data, 'wal.jsonl')).size, walSize, 'the log it could not read is left as it was');
  });

  await t.test('the start-up banner says what was damaged and where its copy is', async () => {
    const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
    const first = await waitFor(() => app.eval('main', BANNER), { what: 'the banner' });
    assert.equal(first.text, `main.json 读不出来（存档没有节点列表），原文件已封存到 ${path.join(archive, 'main_corrupted.json')}`);
    assert.equal(first.top, 36 + 8);
    assert.equal(first.height, 40);
    // On screen: the banner's amber edge 12 px from the window's left, below the title bar.
    const g = await windowGeometry(display, id);
    const shot = artifactPath('startup-notice.png');
    await waitFor(async () => (await pixelAt(await display.screenshot(shot), g.X + 13, g.Y + first.top + 20)) === '#d69e2e',
      { what: 'the banner drawn', timeout: 10000 });
    t.diagnostic(`screenshot: ${shot}`);

    // Each closing (a real click on "×") brings the next notice.
    const moveTo = await pagePointer(display, app, g);
    const seen = [first.text];
    for (;;) {
      const x = await app.eval('main', `const r = document.querySelector('#errBanner .err-banner-x').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];`);
      await moveTo(...x);
      await display.exec('xdotool', ['click', '1']);
      const before = seen.at(-1);
      const next = await waitFor(async () => {
        const b = await app.eval('main', BANNER);
        const gone = await app.eval('main', "return document.getElementById('errBanner').style.display === 'none'");
        return (b && b.text !== before && b) || (gone && 'none');
      }, { what: 'the next notice' });
      if (next === 'none') break;
      seen.push(next.text);
    }
    assert.equal(seen[1], '已改用存档「默认存档」的文件（40 个节点）');
    assert.ok(seen.some((s) => s.startsWith('操作日志 wal.jsonl 读不出来（读取 ') && s.includes('已原样保留')), seen.join('\n'));
    assert.ok(seen.some((s) => s.startsWith('设置文件 appSettings.json 读不出来') &&
      s.includes(path.join(data, 'appSettings_damaged.json')) && s.includes('secrets.json')), seen.join('\n'));
  });

  await t.test('a preference change writes fresh settings and leaves the sealed credentials', async () => {
    await app.eval('main', "App.setSetting('mouseScheme', 'default'); await App._settingsSaving;");
    await waitFor(() => {
      try {
        return json(path.join(data, 'appSettings.json')).mouseScheme === 'default';
      } catch {
        return false;
      }
    }, { what: 'the settings written' });
    assert.equal(readFileSync(path.join(data, 'secrets.json'), 'utf8'), sealed);
  });

  await t.test('log lines from far ahead of the main save are archived, not replayed', async () => {
    await app.stop();
    const gen = json(path.join(data, 'main.json')).saveGeneration;
    writeFileSync(path.join(data, 'wal.jsonl'),
      JSON.stringify({ type: 'updateNode', id: 1, text: '日志里的', gen: gen + 1, ts: 1 }) + '\n' +
      JSON.stringify({ type: 'replaceState', nodes: [], connections: [], gen: gen + 1000, ts: 2 }) + '\n');
    app = await startAnswering(display, home);
    assert.deepEqual(await app.eval('main', 'return [App.getStats().nodes, App.graphStore.getNode(1).text]'), [40, '日志里的']);
    await waitFor(() => json(path.join(data, 'main.json')).nodes[0].text === '日志里的', { what: 'the start-up save' });
    assert.equal(json(path.join(data, 'main.json')).nodes.length, 40);
    assert.equal(json(path.join(data, 'saves', '默认存档.json')).nodes.length, 40);
    assert.match(readFileSync(path.join(archive, 'wal_ahead.jsonl'), 'utf8'), /"replaceState"/);
    const banner = await waitFor(() => app.eval('main', BANNER), { what: 'the banner' });
    assert.equal(banner.text, `操作日志里有 1 条记录远远新于主存档，不是它之后写下的，没有重放；日志已封存到 ${path.join(archive, 'wal_ahead.jsonl')}`);
    await app.stop();
    app = null;
  });
});

// Makes a folder read-only for the program: a read-only bind mount when we run
// as root (root writes through permission bits), else the permission bits.
function makeReadOnly(dir) {
  if (process.getuid() === 0) {
    execFileSync('mount', ['--bind', dir, dir]);
    execFileSync('mount', ['-o', 'remount,bind,ro', dir]);
    return () => execFileSync('umount', [dir]);
  }
  const modes = [];
  const walk = (p) => {
    const st = statSync(p);
    modes.push([p, st.mode]);
    if (st.isDirectory()) for (const e of readdirSync(p)) walk(path.join(p, e));
  };
  walk(dir);
  for (const [p, mode] of modes) chmodSync(p, mode & ~0o222);
  return () => { for (const [p, mode] of modes.reverse()) chmodSync(p, mode); };
}

test('a data directory that can only be read is shown, never replaced', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  const data = home.dataDir;
  writeData(data, {
    'main.json': saveText(5, '只读'),
    'saves/默认存档.json': saveText(5, '只读'),
    'manifest.json': '{"formatVersion":1,"activeSave":"默认存档"}',
  });
  // Every entry below the data directory with its modification time.
  const listing = (dir = data) => readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))
    .flatMap((e) => {
      const p = path.join(dir, e.name);
      return [[p, statSync(p).mtimeMs], ...(e.isDirectory() ? listing(p) : [])];
    });
  const before = listing();
  const exeCandidate = path.join(repoRoot, 'build', 'Vorelin');
  const exeCandidateBefore = existsSync(exeCandidate);
  const restore = makeReadOnly(data);
  let app = null;
  t.after(async () => {
    if (app) await app.stop();
    restore();
    await display.stop();
    home.remove();
  });
  app = await startAnswering(display, home);
  assert.deepEqual(await app.eval('main', 'return [App.getStats().nodes, App.getDataDir(), App.storageManager.isReadOnly]'),
    [5, data, true]);
  const banner = await waitFor(() => app.eval('main', BANNER), { what: 'the banner' });
  assert.equal(banner.text, `数据目录只读（${data}）：可以查看其中的笔记，但改动无法保存到这里`);
  // Ctrl+S as a person presses it: the page says it cannot save there.
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  await display.exec('xdotool', ['windowactivate', '--sync', id]);
  await app.eval('main', 'App.graphStore.updateNodeText(1, "只在内存里"); return true');
  await display.exec('xdotool', ['key', 'ctrl+s']);
  await waitFor(() => app.eval('main', "const t = document.getElementById('uiToast'); return Boolean(t && t.textContent.includes('数据目录只读'))"),
    { what: 'the read-only notice' });
  assert.deepEqual(listing(), before, 'nothing in the data directory changed');
  assert.equal(existsSync(exeCandidate), exeCandidateBefore, 'no folder beside the program took its place');
});
