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
  startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, pagePointer, pixelAt, artifactPath, repoRoot, focusWindow,
} from './harness.mjs';
import { startChatFake } from '../fakes/chat.mjs';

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

// Every start-up notice in turn, as a person reads them: the banner's text, then a real click on its "×" brings
// the next one, until none is left.
async function readAllBanners(display, app, g) {
  const moveTo = await pagePointer(display, app, g);
  const seen = [(await waitFor(() => app.eval('main', BANNER), { what: 'the banner' })).text];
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
    if (next === 'none') return seen;
    seen.push(next.text);
  }
}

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
  await app.waitForReady();  // and its start-up save done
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
  // the settings file's copy beside it
  const settingsCopy = () => {
    const names = readdirSync(data).filter((n) => /^appSettings\.json\.damaged-\d{8}-\d{6}$/.test(n));
    assert.equal(names.length, 1, names.join());
    return names[0];
  };

  await t.test('the notes of the active save are shown and kept; the damaged files are copied aside', async () => {
    app = await startAnswering(display, home);
    assert.deepEqual(await app.eval('main', 'return [App.getStats().nodes, App._lastRecovery.source]'), [40, 'save']);
    assert.equal(readFileSync(path.join(archive, 'main_corrupted.json'), 'utf8'), notASave);
    assert.equal(json(path.join(data, 'main.json')).nodes.length, 40, 'main.json gets the save\'s nodes back');
    assert.equal(json(path.join(data, 'saves', '默认存档.json')).nodes.length, 40);
    assert.equal(readFileSync(path.join(data, settingsCopy()), 'utf8'), damagedSettings);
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
    const seen = await readAllBanners(display, app, g);
    assert.equal(seen[0], first.text);
    assert.equal(seen[1], '已改用存档「默认存档」的文件（40 个节点）');
    assert.ok(seen.some((s) => s.startsWith('操作日志 wal.jsonl 读不出来（读取 ') && s.includes('已原样保留')), seen.join('\n'));
    assert.ok(seen.includes(`应用设置已损坏，已另存为 ${settingsCopy()}，其余内容照常可用`), seen.join('\n'));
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

// A chat history of three sessions, cut in half, and a blueprint index cut short beside two intact blueprints: the
// program keeps copies beside them, says so, and carries on with what it could read, across two restarts.
test('a half-cut chat history and a truncated blueprint index', async (t) => {
  const display = await startDisplay();
  const chat = await startChatFake();
  const home = makeHome();
  let app = null;
  t.after(async () => {
    if (app) await app.stop();
    await chat.stop();
    await display.stop();
    home.remove();
  });
  const data = home.dataDir;
  const library = path.join(data, 'blueprints');
  const session = (id, name, text) => ({ id, name, createdAt: 1, updatedAt: 1, currentLeafId: `${id}-a`,
    tokenUsage: { prompt: 0, completion: 0 }, nodes: {
      [`${id}-q`]: { id: `${id}-q`, role: 'user', content: text, parentId: null, createdAt: 1 },
      [`${id}-a`]: { id: `${id}-a`, role: 'assistant', content: `答：${text}`, parentId: `${id}-q`, createdAt: 2 },
    } });
  // the second session far longer than the others: the cut falls inside it
  const conversations = JSON.stringify({ version: 2, currentSessionId: 's1', sessions: [session('s1', '第一个会话', '短的问题'),
    session('s2', '第二个会话', '长'.repeat(1000)), session('s3', '第三个会话', '也短')] });
  const halfCut = conversations.slice(0, Math.floor(conversations.length / 2));
  const blueprint = (id, name) => ({ version: 1, meta: { id, name, description: '', tags: [], createdAt: id === 'bp_1' ? 1 : 2, updatedAt: 2 },
    graph: { nodes: [{ hexId: '0001', x: 0, y: 0, radius: 40, color: '#E53935', text: name }], connections: [] } });
  const index = JSON.stringify({ version: 1, blueprints: ['bp_1', 'bp_2'].map((id, i) => ({ id, name: `蓝图${i + 1}`, description: '',
    tags: [], nodeCount: 1, connectionCount: 0, createdAt: i + 1, updatedAt: 2, thumbFile: null, dataFile: `${id}.json`, source: 'local' })) });
  const truncatedIndex = index.slice(0, index.indexOf('"id":"bp_2"') + 4);
  writeData(data, {
    'main.json': saveText(3, '节点'),
    'saves/默认存档.json': saveText(3, '节点'),
    'manifest.json': '{"formatVersion":1,"activeSave":"默认存档"}',
    'aiConversations.json': halfCut,
    'blueprints/manifest.json': truncatedIndex,
    'blueprints/bp_1.json': JSON.stringify(blueprint('bp_1', '蓝图1')),
    'blueprints/bp_2.json': JSON.stringify(blueprint('bp_2', '蓝图2')),
  });
  const copyOf = (dir, name) => readdirSync(dir).filter((n) => n.startsWith(`${name}.damaged-`));
  // the library opened with a real click on its title-bar button: the names on its cards
  const libraryCards = async (g) => {
    const moveTo = await pagePointer(display, app, g);
    const at = await waitFor(() => app.eval('main', `const r = document.getElementById('blueprintToggle').getBoundingClientRect();
      return r.width > 0 && [r.left + r.width / 2, r.top + r.height / 2];`), { what: 'the library button' });
    await moveTo(...at);
    await display.exec('xdotool', ['click', '1']);
    return waitFor(() => app.eval('main', `const cards = [...document.querySelectorAll('#blueprintGrid .bp-card-name')];
      return cards.length > 0 && cards.map((e) => e.textContent).sort();`), { what: 'the library cards' });
  };
  const shown = async () => {
    const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
    return { id, g: await windowGeometry(display, id) };
  };

  await t.test('first start: both copied aside byte for byte, both told, the chat answers, the library lists both', async () => {
    app = await startAnswering(display, home, chat.aiEnv);
    const [chatCopy] = copyOf(data, 'aiConversations.json');
    const [indexCopy] = copyOf(library, 'manifest.json');
    assert.match(chatCopy, /^aiConversations\.json\.damaged-\d{8}-\d{6}$/);
    assert.equal(readFileSync(path.join(data, chatCopy), 'utf8'), halfCut);
    assert.equal(readFileSync(path.join(library, indexCopy), 'utf8'), truncatedIndex);
    const { id, g } = await shown();
    const seen = await readAllBanners(display, app, g);
    assert.ok(seen.includes(`AI 对话记录已损坏，已另存为 ${chatCopy}，其余内容照常可用`), seen.join('\n'));
    assert.ok(seen.includes(`蓝图库索引已损坏，已另存为 blueprints/${indexCopy}，其余内容照常可用`), seen.join('\n'));
    assert.deepEqual(await app.eval('main', 'return App.agent.listSessions().map((s) => s.name)'), ['第一个会话']);

    // the chat panel: a question typed and sent as a person does, the reply from the chat fake
    await app.eval('main', `saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e', apiKey: 'sk-e2e',
      chatMode: 'native' }); return true;`);
    chat.next('script', { content: '记录还在，可以继续聊。' });
    const moveTo = await pagePointer(display, app, g);
    // an element's centre once nothing slides any more (the assistant's panel slides in)
    const centre = (sel) => waitFor(() => app.eval('main', `const r = document.querySelector(${JSON.stringify(sel)}).getBoundingClientRect();
      if (document.getAnimations().some((a) => a.playState === 'running')) return false;
      return r.width > 0 && r.right <= innerWidth && [r.left + r.width / 2, r.top + r.height / 2];`), { what: `${sel} in place` });
    await moveTo(...(await centre('#toggleRightSidebar')));
    await display.exec('xdotool', ['click', '1']);
    await waitFor(() => app.eval('main', "return document.getElementById('rightSidebar').classList.contains('open')"), { what: 'the assistant open' });
    await moveTo(...(await centre('#aiUserInput')));
    await display.exec('xdotool', ['click', '1']);
    await focusWindow(display, id);
    await waitFor(() => app.eval('main', "return document.activeElement === document.getElementById('aiUserInput')"), { what: 'the input focused' });
    await display.exec('xdotool', ['type', '--delay', '30', 'hello']);
    await waitFor(() => app.eval('main', "return document.getElementById('aiUserInput').value === 'hello'"), { what: 'the question typed' });
    await display.exec('xdotool', ['key', 'Return']);
    const reply = await waitFor(() => app.eval('main', `const rows = document.querySelectorAll('#aiChatHistory .ai-msg-row.assistant');
      const row = rows[rows.length - 1];
      return Boolean(row) && !row.classList.contains('streaming') && !App.agent.isProcessing && row.textContent.includes('记录还在') && row.textContent;`),
    { what: 'the reply', timeout: 30000 });
    assert.match(reply, /记录还在，可以继续聊。/);
    assert.deepEqual(await libraryCards(g), ['蓝图1', '蓝图2']);
    await app.eval('main', 'await App.flushAllPendingWrites(); return true;');
  });

  await t.test('second start: nothing to tell, and a third blueprint saved', async () => {
    await app.stop();
    app = await startAnswering(display, home, chat.aiEnv);
    const { g } = await shown();
    assert.equal(copyOf(data, 'aiConversations.json').length, 1, 'no second copy');
    assert.equal(copyOf(library, 'manifest.json').length, 1, 'no second copy');
    const notices = await app.eval('main', `const ui = App.ui; return [ui._bannerShown, ...(ui._bannerQueue || [])].filter(Boolean).map((b) => b.text);`);
    assert.deepEqual(notices.filter((n) => n.includes('已损坏')), []);
    assert.deepEqual(await app.eval('main', 'return App.agent.listSessions().map((s) => s.name)'), ['第一个会话']);
    assert.deepEqual(await app.eval('main', 'return App.agent.getHistory().map((m) => m.content)'),
      ['短的问题', '答：短的问题', 'hello', '记录还在，可以继续聊。']);
    assert.deepEqual(await libraryCards(g), ['蓝图1', '蓝图2']);
    const r = await app.eval('main', "App.selectNodes([1, 2]); return App.saveAsBlueprint({ name: '蓝图3' });");
    assert.equal(r.ok, true, JSON.stringify(r));
  });

  await t.test('third start: the library holds all three', async () => {
    await app.stop();
    app = await startAnswering(display, home, chat.aiEnv);
    const { g } = await shown();
    assert.deepEqual(await libraryCards(g), ['蓝图1', '蓝图2', '蓝图3']);
    const onDisk = JSON.parse(readFileSync(path.join(library, 'manifest.json'), 'utf8')).blueprints.map((e) => e.name).sort();
    assert.deepEqual(onDisk, ['蓝图1', '蓝图2', '蓝图3']);
    await app.stop();
    app = null;
  });
});
