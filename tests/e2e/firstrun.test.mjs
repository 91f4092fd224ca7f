// First run and the back end's own files through the real program: the
// factory save on an empty home, a second start that finds it in place, a
// program copy without a seed beside it, the autostart entry, and the
// backup, secret and data-directory commands through the bridge; then the
// first screen a new user sees (the welcome graph beside the open tool panel,
// at a zoom where names read) and the gestures its notes teach, done by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, waitFor, repoRoot, programPath, settledWindow, pagePointer, installUrlRecorder, artifactPath,
  canvasPixel, pixelAt } from './harness.mjs';

const SUMMARY = /^\[Vorelin\] 出厂存档落地：.*$/gm;
// The page's boot held off (its script answered "not found"), so that only the back end's own files
// are observed: the application rewrites main.json and the active save at every start.
const NO_BOOT = { VORELIN_TEST_PAGE_MISSING: 'kestova.js' };
const seedDir = path.join(repoRoot, 'seed');
const seedImages = readdirSync(path.join(seedDir, 'images'));

// Every file below a folder with its size and modification time.
function stamps(dir) {
  const out = {};
  const walk = (p) => {
    const st = lstatSync(p, { throwIfNoEntry: false });
    if (!st) return;
    if (st.isDirectory()) for (const name of readdirSync(p)) walk(path.join(p, name));
    else out[path.relative(dir, p)] = `${st.size} ${st.mtimeMs}`;
  };
  walk(dir);
  return out;
}

function expectSeeded(home) {
  const save = readFileSync(path.join(seedDir, 'saves', '前言.json'));
  assert.deepEqual(readFileSync(path.join(home.dataDir, 'saves', '前言.json')), save);
  assert.deepEqual(readFileSync(path.join(home.dataDir, 'main.json')), save);
  assert.equal(readFileSync(path.join(home.dataDir, 'manifest.json'), 'utf8'), '{"formatVersion":1,"activeSave":"前言"}');
  const images = path.join(home.HOME, 'Pictures', 'Vorelin_images', 'images');
  for (const name of seedImages)
    assert.deepEqual(readFileSync(path.join(images, name)), readFileSync(path.join(seedDir, 'images', name)), name);
}

test('first run and the back end\'s own files', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());

  await t.test('an empty home gets the factory save once, and a second start copies and prints nothing', async () => {
    const home = makeHome();
    const first = await startApp({ display, home, env: NO_BOOT });
    try {
      expectSeeded(home);
      // The page reads the seeded save through the ordinary file commands.
      const listed = await first.invoke('main', 'zq_list_dir', { root: path.join(home.dataDir, 'saves') });
      assert.deepEqual(listed, { ok: true, value: ['前言.json'] });
      await waitFor(() => first.stderr.match(SUMMARY), { what: 'summary line' });
      assert.deepEqual(first.stderr.match(SUMMARY), [`[Vorelin] 出厂存档落地：存档=true 图片=${seedImages.length} 张`]);
    } finally {
      await first.stop();
    }
    const before = { ...stamps(home.dataDir), ...stamps(path.join(home.HOME, 'Pictures')) };
    const second = await startApp({ display, home, env: NO_BOOT });
    try {
      await second.invoke('main', 'zq_app_version');
      assert.equal(second.stderr.match(SUMMARY), null);
      const after = { ...stamps(home.dataDir), ...stamps(path.join(home.HOME, 'Pictures')) };
      for (const [rel, stamp] of Object.entries(before)) assert.equal(after[rel], stamp, rel);
    } finally {
      await second.stop();
    }
  });

  await t.test('a program copy in an odd folder seeds from the development folder and starts itself with --autostart', async () => {
    const home = makeHome();
    const dir = path.join(home.root, 'my "apps" $HOME');
    mkdirSync(dir);
    const program = path.join(dir, 'vorelin');
    copyFileSync(programPath, program);
    chmodSync(program, 0o755);
    const app = await startApp({ display, home, program, env: NO_BOOT });
    try {
      expectSeeded(home);
      const autostart = path.join(home.XDG_CONFIG_HOME, 'autostart');
      const entry = path.join(autostart, 'Vorelin.desktop');
      mkdirSync(autostart, { recursive: true });
      writeFileSync(path.join(autostart, 'Orbisk.desktop'), '[Desktop Entry]\nExec=orbisk\n');

      assert.deepEqual(await app.invoke('main', 'zq_set_autostart', { enabled: true }), { ok: true, value: null });
      const text = readFileSync(entry, 'utf8');
      const exec = text.split('\n').find((l) => l.startsWith('Exec='));
      assert.equal(exec, `Exec="${home.root}/my \\\\"apps\\\\" \\\\$HOME/vorelin" --autostart`);
      assert.equal(existsSync(path.join(autostart, 'Orbisk.desktop')), false);

      assert.deepEqual(await app.invoke('main', 'zq_set_autostart', { enabled: false }), { ok: true, value: null });
      assert.equal(existsSync(entry), false);
      assert.deepEqual(await app.invoke('main', 'zq_set_autostart', { enabled: false }), { ok: true, value: null });
      mkdirSync(path.join(entry, 'inside'), { recursive: true });
      assert.deepEqual(await app.invoke('main', 'zq_set_autostart', { enabled: false }),
        { ok: false, error: '删除开机启动项失败：是一个目录 (os error 21)' });
      assert.deepEqual(await app.invoke('main', 'zq_set_autostart', {}),
        { ok: false, error: 'invalid args `enabled` for command `zq_set_autostart`: command zq_set_autostart missing required key enabled' });
    } finally {
      await app.stop();
    }
  });

  await t.test('the first screen: every node and name on bare canvas beside the tool panel, names of 11 px or more', async (t) => {
    const home = makeHome();
    const opened = installUrlRecorder(home);
    const app = await startApp({ display, home });
    t.after(() => app.stop());
    await app.waitForReady();
    const { winId, g } = await settledWindow(display);
    const page = (js) => app.eval('main', js);
    assert.equal(await page("return document.getElementById('sidebar').classList.contains('open')"), true, 'the tool panel is open');
    // the points that must show canvas for each node: the ends of its circle (or the corners of its image) and of
    // its name, as the renderer places them; whatever covers one (the panel, the bars, the window's edge) is named
    const covered = await page(`
      const v = App.viewState, canvas = App.renderer.canvas, ctx = canvas.getContext('2d');
      ctx.font = v.fontSize + 'px ' + NODE_NAME_FONT_FAMILY;
      const out = [];
      for (const n of App.graphStore.nodes) {
        const c = App.getNodeScreenPosition(n.id), s = v.scale, rect = getImageNodeRect(n);
        const hw = rect ? rect.w / 2 : n.radius, hh = rect ? rect.h / 2 : n.radius;
        const nameY = CanvasRenderer.nameAnchorY(n, rect, v.fontSize) - n.y, half = ctx.measureText(n.text).width / 2;
        const points = [[-hw, -hh], [hw, -hh], [-hw, hh], [hw, hh], [-half, nameY], [half, nameY]];
        for (const [dx, dy] of points) {
          const x = c.x + dx * s, y = c.y + dy * s, at = document.elementFromPoint(x, y);
          if (!at || at.id !== 'networkCanvas') out.push([n.text, Math.round(x), Math.round(y), at ? at.id || at.className : 'outside']);
        }
      }
      return { out, names: v.fontSize * v.scale, count: App.graphStore.nodes.length };`);
    assert.equal(covered.count, 40);
    assert.deepEqual(covered.out, [], 'nothing of the graph lies under the panel or off the canvas');
    assert.ok(covered.names >= 11, `names drawn at ${covered.names} px`);
    // the screenshot once the window shows what the canvas holds where the centre node is
    const centre = await page("return App.getNodeScreenPosition(App.graphStore.nodes[0].id)");
    const shot = artifactPath('first-screen.png');
    await waitFor(async () => {
      await display.exec('import', ['-window', 'root', '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', shot]);
      const want = await canvasPixel(app, centre.x + 20, centre.y);
      return want !== null && (await pixelAt(shot, Math.round(centre.x + 20), Math.round(centre.y))) === want;
    }, { what: 'the first screen painted', timeout: 20000, interval: 300 });

    // the gestures the notes name, with the factory mouse scheme
    const pointerTo = await pagePointer(display, app, g);
    const xdo = (...args) => display.exec('xdotool', args.map(String));
    const idOf = (text) => page(`return App.graphStore.nodes.find((n) => n.text === ${JSON.stringify(text)}).id`);
    const onNode = async (text) => {
      const id = await idOf(text);
      const p = await page(`return App.getNodeScreenPosition(${JSON.stringify(id)})`);
      await pointerTo(p.x, p.y);
      await waitFor(() => page(`return App.viewState.hoveredNodeId === ${JSON.stringify(id)}`), { what: `the pointer on ${text}` });
      return id;
    };
    const noteWindows = () => page('return [...App.ui._noteWindows.keys()]');
    await t.test('hovering a node previews its note', async () => {
      await onNode('欢迎使用 Vorelin');
      await waitFor(() => page(`const tip = document.querySelector('.node-tooltip');
        return Boolean(tip && tip.style.display === 'block' && tip.textContent.startsWith('# 欢迎使用 Vorelin'))`), { what: 'the note preview' });
    });
    await t.test('"笔记窗口": a double click only selects; B opens the note window', async () => {
      await page("window.__dbl = 0; document.addEventListener('dblclick', () => { window.__dbl++; }, true); return true;");
      const id = await onNode('笔记窗口');
      await xdo('click', '--repeat', 2, '--delay', 80, 1);
      await waitFor(() => page('return window.__dbl === 1'), { what: 'the double click on the page' });
      assert.deepEqual(await noteWindows(), [], 'a double click opens nothing');
      assert.deepEqual(await page('return [...App.viewState.selectedNodeIds]'), [id]);
      await xdo('key', 'b');
      await waitFor(async () => JSON.stringify(await noteWindows()) === JSON.stringify([id]), { what: 'the note window of 笔记窗口' });
      await page('App.ui.closeAllNoteWindows(); return true;');
    });
    await t.test('"链接": Ctrl + click opens the link; the option box of a right click holds 核心等级 and 链接', async () => {
      const id = await idOf('链接');
      await page(`App.setNodeLink(${JSON.stringify(id)}, { type: 'web', value: 'https://example.org/welcome' }); return true;`);
      await onNode('链接');
      await xdo('keydown', 'ctrl', 'click', 1, 'keyup', 'ctrl');
      await waitFor(() => opened().includes('https://example.org/welcome'), { what: 'the link in the system handler' });
      await onNode('核心等级');
      await xdo('click', 3);
      await waitFor(() => page(`const box = document.getElementById('nodeOptions');
        return Boolean(box && box.style.display !== 'none' && box.querySelector('#nodeCoreRow') && box.querySelector('#nodeLinkRow'))`),
      { what: 'the option box with 核心等级 and 链接' });
    });
  });

  await t.test('backups, sealed secrets and a data-directory move through the bridge', async () => {
    const home = makeHome();
    const app = await startApp({ display, home });
    const inv = (cmd, args) => app.invoke('main', cmd, args);
    try {
      // the page's start-up save rewrites the seeded preface; the archive below must see the file it leaves
      await app.waitForReady();
      const backups = path.join(home.base, 'backups');
      assert.deepEqual(await inv('zq_backup_get_dir'), { ok: true, value: { ok: true, path: backups } });
      assert.deepEqual(await inv('zq_backup_write', { name: ' 前言 ', content: '{"v":1}' }), { ok: true, value: { ok: true } });
      assert.deepEqual(await inv('zq_backup_write', { name: 'a:b', content: '' }),
        { ok: true, value: { ok: false, reason: '名称含非法字符' } });
      assert.deepEqual(await inv('zq_backup_rename', { oldName: '前言', newName: '前言' }),
        { ok: true, value: { ok: false, reason: '已存在同名备份' } });
      const emergency = path.join(backups, '_emergency');
      assert.deepEqual(await inv('zq_backup_archive', { name: '前言' }),
        { ok: true, value: { ok: true, archivedTo: path.join(emergency, '前言.json') } });
      // The page's root is not where the archive reads: the resolved data directory is.
      assert.deepEqual(await inv('zq_backup_archive_current', { name: '前言', root: '/etc' }),
        { ok: true, value: { ok: true, archivedTo: path.join(emergency, '前言_corrupted.json') } });
      assert.deepEqual(readFileSync(path.join(emergency, '前言_corrupted.json')),
        readFileSync(path.join(home.dataDir, 'saves', '前言.json')));

      const plain = JSON.stringify({ 'backendConfig.account.token': 'tok-😀-𠀀-中' });
      const sealed = await inv('zq_secret_seal', { plain });
      assert.equal(sealed.ok, true);
      assert.notEqual((await inv('zq_secret_seal', { plain })).value, sealed.value);
      assert.deepEqual(await inv('zq_secret_unseal', { sealed: sealed.value }), { ok: true, value: plain });
      assert.ok(statSync(path.join(home.XDG_CONFIG_HOME, 'com.vorelin.app', 'secret.key')).isFile());

      const target = path.join(home.root, 'elsewhere');
      assert.deepEqual(await inv('zq_set_data_dir', { newPath: `${target}/` }), { ok: true, value: null });
      const moved = path.join(target, 'Vorelin');
      assert.deepEqual(await inv('zq_data_dir'),
        { ok: true, value: { path: moved, writable: true, source: 'custom', location: target } });
      assert.ok(existsSync(path.join(moved, 'saves', '前言.json')));
      assert.equal(existsSync(home.dataDir), false);
      assert.deepEqual(await inv('zq_set_data_dir', { newPath: target }), { ok: false, error: '与当前存档位置相同' });
      // Sealed secrets do not travel with the data: the key stays in the configuration folder.
      assert.equal(existsSync(path.join(moved, 'secret.key')), false);
      assert.deepEqual(await inv('zq_secret_unseal', { sealed: sealed.value }), { ok: true, value: plain });
    } finally {
      await app.stop();
    }
  });
});
