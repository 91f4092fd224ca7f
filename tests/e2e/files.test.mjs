// The file commands through the real bridge: the data directory, writes and
// reads inside the allowed roots, Base64, refusals that leave the disk as it
// was, the native dialogs, the export and files dropped on a window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash } from 'node:crypto';
import {
  existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { spawn, startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, repoRoot, artifactPath, fileDialogs, focusWindow } from './harness.mjs';

const execFileP = promisify(execFile);
const OUTSIDE = '路径不在允许范围内';
const NOT_RELATIVE = 'name 必须为相对路径';
const NOT_FROM_DIALOG = '导出路径必须来自本次「另存为」对话框';

// Every file below the folders, with its kind, size and content hash. The web view's own data folder and the
// page's AI data files (written on the page's own schedule after start, later on a slow machine) change by
// themselves and are left out.
const PAGE_AI_DATA = /^(\.tmp-)?ai[A-Z]\w*\.json(-[\w-]+)?$/;  // with the temporaries of their atomic writes
function snapshot(dirs) {
  const out = {};
  const walk = (p) => {
    if (path.basename(p) === 'webview' || PAGE_AI_DATA.test(path.basename(p))) return;
    const st = lstatSync(p, { throwIfNoEntry: false });
    if (!st) return;
    if (st.isSymbolicLink()) out[p] = `link ${readlinkSync(p)}`;
    else if (st.isDirectory()) {
      out[p] = 'dir';
      for (const name of readdirSync(p)) walk(path.join(p, name));
    } else out[p] = `file ${st.size} ${createHash('sha256').update(readFileSync(p)).digest('hex')}`;
  };
  for (const d of dirs) walk(d);
  return out;
}


// Drags the files from a helper window onto the main window, as a file
// manager would, and waits for the page to hear of the drop.
async function dropFiles(display, app, mainId, files) {
  await app.eval('main', `window.__drops = [];
    await window.__VORELIN__.event.listen('host:file-drop', (e) => window.__drops.push(e.payload.paths));`);
  const source = spawn(path.join(repoRoot, 'build', 'e2e', 'e2e_drag_source'), ['10', '10', ...files],
    { env: display.env, stdio: 'ignore' });
  try {
    await waitFor(() => visibleWindows(display, 'drag-source').then((w) => w.length > 0), { what: 'drag source' });
    const g = await windowGeometry(display, mainId);
    await display.exec('xdotool', ['mousemove', '80', '80', 'mousedown', '1']);
    for (let i = 1; i <= 10; i++) {
      await display.exec('xdotool', ['mousemove', String(80 + ((g.X + 400 - 80) * i) / 10), String(80 + ((g.Y + 300 - 80) * i) / 10)]);
      await sleep(50);
    }
    await sleep(200);
    await display.exec('xdotool', ['mouseup', '1']);
    return await waitFor(() => app.eval('main', 'return window.__drops.length && window.__drops[0]'), { what: 'drop event' });
  } finally {
    source.kill();
  }
}

test('file commands', async (t) => {
  const display = await startDisplay();
  const app = await startApp({ display });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const [mainId] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const inv = (cmd, args) => app.invoke('main', cmd, args);
  const home = app.home;
  const data = home.dataDir;
  const outside = path.join(home.root, 'outside');
  mkdirSync(outside);
  writeFileSync(path.join(outside, 'secret.txt'), 'secret');

  await t.test('the data directory of an empty home', async () => {
    const keys = await app.eval('main', 'return Object.keys(await FileBackend._invoke("zq_data_dir"))');
    assert.deepEqual(keys, ['path', 'writable', 'source', 'location']);
    assert.deepEqual(await inv('zq_data_dir'), { ok: true, value: { path: data, writable: true, source: 'default', location: home.base } });
    assert.ok(statSync(data).isDirectory());
    assert.ok(!existsSync(path.join(data, '.tmp-writeprobe')));
  });

  await t.test('text files round-trip inside the data directory', async () => {
    const content = '\uFEFF{"名":"笔记 🌿"}\r\nline 2\n';
    assert.deepEqual(await inv('zq_write_atomic', { root: data, name: 'saves/笔记.json', content }), { ok: true, value: null });
    assert.equal(readFileSync(path.join(data, 'saves', '笔记.json'), 'utf8'), content);
    assert.deepEqual(await inv('zq_read_text', { root: data, name: 'saves\\笔记.json' }), { ok: true, value: content });
    assert.deepEqual(await inv('zq_read_text', { root: data, name: 'saves/never.json' }), { ok: true, value: null });
    assert.deepEqual(await inv('zq_write_atomic', { root: path.join(data, 'saves'), name: 'B.json', content: '' }), { ok: true, value: null });
    writeFileSync(path.join(data, 'saves', '.tmp-a.json-12-34'), 'left by a crash');
    // The first run seeded the factory save "前言" beside them.
    assert.deepEqual(await inv('zq_list_dir', { root: path.join(data, 'saves') }), { ok: true, value: ['B.json', '前言.json', '笔记.json'] });
    assert.deepEqual(await inv('zq_list_subdir', { root: data, sub: 'saves' }), { ok: true, value: ['B.json', '前言.json', '笔记.json'] });
    assert.deepEqual(await inv('zq_list_dir', { root: path.join(data, 'missing') }), { ok: true, value: [] });

    assert.deepEqual(await inv('zq_ensure_dir', { root: path.join(data, 'logs', '2024') }), { ok: true, value: null });
    await inv('zq_append_line', { root: data, name: 'logs/2024/a.log', line: 'abc\n' });
    const listed = await inv('zq_list_files', { dir: data });
    // main.json and the active save were rewritten by the page's start-up save; the page's own
    // log folder entries (the error log's marker, day files), its AI data files and the update client's
    // state file are left out here
    const size = (rel) => statSync(path.join(data, rel)).size;
    listed.value = listed.value.filter((f) => (!f.rel.startsWith('logs/') || f.rel === 'logs/2024/a.log') && !PAGE_AI_DATA.test(f.rel)
      && f.rel !== 'update.json');
    assert.deepEqual(listed, {
      ok: true,
      value: [
        { rel: 'logs/2024/a.log', size: 4 },
        { rel: 'main.json', size: size('main.json') },
        { rel: 'manifest.json', size: Buffer.byteLength('{"formatVersion":1,"activeSave":"前言"}') },
        { rel: 'saves/B.json', size: 0 },
        { rel: 'saves/前言.json', size: size('saves/前言.json') },
        { rel: 'saves/笔记.json', size: Buffer.byteLength(content) },
        { rel: 'wal.jsonl', size: 0 },  // the operation log, emptied by the start-up save
      ],
    });
    assert.deepEqual(await inv('zq_remove_file', { root: data, name: 'saves/B.json' }), { ok: true, value: null });
    assert.ok(!existsSync(path.join(data, 'saves', 'B.json')));
    assert.deepEqual(await inv('zq_remove_file', { root: data, name: 'saves/B.json' }), { ok: true, value: null });

    assert.deepEqual(await inv('zq_blueprint_dir'), { ok: true, value: path.join(data, 'blueprints') });
    assert.ok(statSync(path.join(data, 'blueprints')).isDirectory());
    const images = path.join(home.HOME, 'Pictures', 'Vorelin_images');
    assert.deepEqual(await inv('zq_image_dir'), { ok: true, value: images });
    assert.ok(statSync(images).isDirectory());
  });

  await t.test('appends add the line as given and rotate logs past 2 MiB, never the operation log', async () => {
    const big = 2 * 1024 * 1024 + 1;
    mkdirSync(path.join(data, 'logs'), { recursive: true });
    writeFileSync(path.join(data, 'logs', 'realtime.log'), Buffer.alloc(big, 'r'));
    writeFileSync(path.join(data, 'logs', 'realtime.log.1'), 'an older rotation');
    writeFileSync(path.join(data, 'wal.jsonl'), Buffer.alloc(big, 'w'));
    assert.deepEqual(await inv('zq_append_line', { root: data, name: 'logs/realtime.log', line: '{"n":1}\n' }), { ok: true, value: null });
    assert.equal(readFileSync(path.join(data, 'logs', 'realtime.log'), 'utf8'), '{"n":1}\n');
    assert.equal(statSync(path.join(data, 'logs', 'realtime.log.1')).size, big);
    await inv('zq_append_line', { root: data, name: 'wal.jsonl', line: 'x' });
    await inv('zq_append_line', { root: data, name: 'wal.jsonl', line: 'x' });
    assert.equal(statSync(path.join(data, 'wal.jsonl')).size, big + 2);
    assert.ok(!existsSync(path.join(data, 'wal.jsonl.1')));
  });

  await t.test('a failed write leaves the old file and no temporary', async () => {
    writeFileSync(path.join(data, 'main.json'), '{"old":true}');
    // The rename over a folder is refused; the folder and its file stay.
    mkdirSync(path.join(data, 'busy.json'));
    writeFileSync(path.join(data, 'busy.json', 'inside'), 'kept');
    const before = snapshot([data]);
    const r = await inv('zq_write_atomic', { root: data, name: 'busy.json', content: '{"new":true}' });
    // the system's own words follow the interface language too
    assert.deepEqual(r, { ok: false, error: `替换 ${path.join(data, 'busy.json')} 失败: 是一个目录 (os error 21)` });
    assert.deepEqual(snapshot([data]), before);
    assert.ok(!readdirSync(data).some((n) => n.startsWith('.tmp-')));
    assert.deepEqual(await inv('zq_write_atomic', { root: data, name: 'main.json', content: '{"new":true}' }), { ok: true, value: null });
    assert.equal(readFileSync(path.join(data, 'main.json'), 'utf8'), '{"new":true}');
  });

  await t.test('the image and binary commands take canonical Base64 only', async () => {
    const bytes = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0x10]);
    const b64 = bytes.toString('base64');
    const png = path.join(data, 'images', 'a.png');
    assert.deepEqual(await inv('zq_write_image', { path: png, data: b64 }), { ok: true, value: null });
    assert.deepEqual(readFileSync(png), bytes);
    assert.deepEqual(await inv('zq_read_image', { path: png }), { ok: true, value: b64 });
    assert.deepEqual(await inv('zq_read_binary', { path: png }), { ok: true, value: b64 });
    const bin = path.join(data, 'blob.bin');
    assert.deepEqual(await inv('zq_write_binary', { path: bin, data: '' }), { ok: true, value: null });
    assert.equal(statSync(bin).size, 0);

    const before = snapshot([data]);
    for (const bad of [`data:image/png;base64,${b64}`, `${b64}\n`, b64.replace(/=+$/, ''), 'QR==', 'Zg=', '4pyT 4pyT']) {
      for (const cmd of ['zq_write_image', 'zq_write_binary']) {
        const r = await inv(cmd, { path: png, data: bad });
        assert.equal(r.ok, false, `${cmd} ${bad}`);
        assert.match(r.error, /^base64 解码失败: ./);
      }
    }
    assert.deepEqual(await inv('zq_write_image', { path: path.join(data, 'a.txt'), data: b64 }),
      { ok: false, error: '只允许写入图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）' });
    assert.deepEqual(await inv('zq_read_image', { path: path.join(data, 'main.json') }),
      { ok: false, error: '只允许读取图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）' });
    assert.deepEqual(await inv('zq_read_binary', { path: path.join(data, 'none.bin') }),
      { ok: false, error: `文件不存在: ${path.join(data, 'none.bin')}` });
    assert.deepEqual(snapshot([data]), before);
  });

  await t.test('bad input from a page is refused and changes nothing on disk', async () => {
    symlinkSync(outside, path.join(data, 'link-out'));
    symlinkSync(path.join(outside, 'planted.txt'), path.join(data, 'dangling-out'));
    const watched = [home.base, outside, path.join(home.HOME, 'Pictures')];
    const before = snapshot(watched);
    const cases = [
      ['zq_write_atomic', { root: data, name: '../zq_config.json', content: '{}' }, NOT_RELATIVE],
      ['zq_write_atomic', { root: data, name: '/etc/x', content: '' }, NOT_RELATIVE],
      ['zq_write_atomic', { root: data, name: 'C:x', content: '' }, NOT_RELATIVE],
      ['zq_write_atomic', { root: data, name: '  ', content: '' }, NOT_RELATIVE],
      ['zq_write_atomic', { root: outside, name: 'x.json', content: '' }, OUTSIDE],
      ['zq_write_atomic', { root: path.join(data, 'link-out'), name: 'x.json', content: '' }, OUTSIDE],
      ['zq_write_atomic', { root: data, name: 'link-out/secret.txt', content: 'owned' }, OUTSIDE],
      ['zq_append_line', { root: data, name: 'dangling-out', line: 'planted' }, OUTSIDE],
      ['zq_append_line', { root: '/', name: 'tmp/x.log', line: 'x' }, OUTSIDE],
      ['zq_remove_file', { root: data, name: 'link-out/secret.txt' }, OUTSIDE],
      ['zq_remove_file', { root: data, name: 'saves/../../zq_config.json' }, NOT_RELATIVE],
      ['zq_read_text', { root: data, name: 'link-out/secret.txt' }, OUTSIDE],
      ['zq_read_binary', { path: path.join(outside, 'secret.txt') }, OUTSIDE],
      ['zq_read_binary', { path: `${data}/../zq_config.json` }, OUTSIDE],
      ['zq_read_image', { path: path.join(outside, 'x.png') }, OUTSIDE],
      ['zq_write_binary', { path: path.join(outside, 'x.bin'), data: 'AAAA' }, OUTSIDE],
      ['zq_write_binary', { path: 'relative.bin', data: 'AAAA' }, OUTSIDE],
      ['zq_write_image', { path: `${data}/../x.png`, data: 'AAAA' }, OUTSIDE],
      ['zq_write_image', { path: `${data}/x.png\u0000/../../../../../../../../../../tmp/y.png`, data: 'AAAA' }, OUTSIDE],
      ['zq_ensure_dir', { root: path.join(outside, 'new') }, OUTSIDE],
      ['zq_list_files', { dir: outside }, OUTSIDE],
      ['zq_export_file', { path: path.join(outside, 'x.json'), content: 'x' }, NOT_FROM_DIALOG],
      ['zq_export_file', { path: path.join(data, 'main.json'), content: 'x' }, NOT_FROM_DIALOG],
      ['zq_export_file', { path: 'x.json', content: 'x' }, '导出路径必须为绝对路径'],
    ];
    for (const [cmd, args, error] of cases) {
      assert.deepEqual(await inv(cmd, args), { ok: false, error }, `${cmd} ${JSON.stringify(args)}`);
    }
    // Arguments of the wrong kind are refused by the argument reader.
    for (const [cmd, args] of [
      ['zq_write_atomic', { root: data, name: 'a.json' }],
      ['zq_write_atomic', { root: data, name: 'a.json', content: 42 }],
      ['zq_read_text_file', { path: '/x', maxBytes: -1 }],
      ['zq_read_text_file', { path: '/x', maxBytes: 1.5 }],
      ['zq_read_text_file', { path: '/x', maxBytes: '10' }],
    ]) {
      const r = await inv(cmd, args);
      assert.equal(r.ok, false, `${cmd} ${JSON.stringify(args)}`);
      assert.match(r.error, new RegExp(`^invalid args \`\\w+\` for command \`${cmd}\``));
    }
    assert.deepEqual(snapshot(watched), before);
    assert.equal(readFileSync(path.join(outside, 'secret.txt'), 'utf8'), 'secret');
    assert.ok(!existsSync(path.join(outside, 'planted.txt')));
  });

  await t.test('a dialog opens without blocking the interface and a key press cancels it', async () => {
    await app.eval('main', `window.__pick = null;
      FileBackend._invoke('zq_pick_open_path', {}).then((v) => { window.__pick = { value: v }; });`);
    const [dialog] = await waitFor(() => fileDialogs(display).then((d) => d.length && d), { what: 'open dialog' });
    // The page and the synchronous commands still answer while it is open.
    assert.deepEqual(await inv('zq_app_version'), { ok: true, value: '0.3.0' });
    assert.equal(await app.eval('main', 'return window.__pick'), null);
    await focusWindow(display, dialog);
    // The dialog is dark like the program: its area is dark on average on screen.
    await sleep(400);
    const g = await windowGeometry(display, dialog);
    const shot = artifactPath('files-open-dialog.png');
    await display.screenshot(shot);
    const mean = Number(await execFileP('convert', [shot, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage',
      '-colorspace', 'gray', '-format', '%[fx:mean]', 'info:']).then((r) => r.stdout));
    assert.ok(mean < 0.35, `the open dialog is dark (mean brightness ${mean.toFixed(2)}, ${shot})`);
    await display.exec('xdotool', ['key', 'Escape']);
    assert.deepEqual(await waitFor(() => app.eval('main', 'return window.__pick'), { what: 'dialog answer' }), { value: null });
    await waitFor(async () => (await fileDialogs(display)).length === 0, { what: 'dialog closed' });
  });

  await t.test('an export is refused until the save dialog chose its path', async () => {
    const exportDir = path.join(home.root, 'exports');
    mkdirSync(exportDir);
    const target = path.join(exportDir, '导出.json');
    assert.deepEqual(await inv('zq_export_file', { path: target, content: 'x' }), { ok: false, error: NOT_FROM_DIALOG });
    assert.ok(!existsSync(target));

    const pickSave = async (key) => {
      await app.eval('main', `window.__save = null;
        FileBackend._invoke('zq_pick_save_path', { defaultName: '导出.json', defaultDir: ${JSON.stringify(` ${exportDir}\t`)} })
          .then((v) => { window.__save = { value: v }; });`);
      const [dialog] = await waitFor(() => fileDialogs(display).then((d) => d.length && d), { what: 'save dialog' });
      await focusWindow(display, dialog);
      await sleep(300);
      await display.exec('xdotool', ['key', key]);
      const answer = await waitFor(() => app.eval('main', 'return window.__save'), { what: 'save answer' });
      await waitFor(async () => (await fileDialogs(display)).length === 0, { what: 'dialog closed' });
      return answer.value;
    };
    // Enter accepts the suggested name in the suggested folder.
    assert.equal(await pickSave('Return'), target);
    assert.deepEqual(await inv('zq_export_file', { path: target, content: '第一次' }), { ok: true, value: null });
    assert.equal(readFileSync(target, 'utf8'), '第一次');
    assert.deepEqual(await inv('zq_export_file', { path: `${exportDir}//./导出.json`, content: '第二次' }), { ok: true, value: null });
    assert.equal(readFileSync(target, 'utf8'), '第二次');
    for (const other of [path.join(exportDir, '导出.JSON'), path.join(exportDir, 'other.json'), path.join(data, 'main.json')]) {
      assert.deepEqual(await inv('zq_export_file', { path: other, content: 'x' }), { ok: false, error: NOT_FROM_DIALOG });
    }
    // A cancelled dialog leaves the path chosen before.
    assert.equal(await pickSave('Escape'), null);
    assert.deepEqual(await inv('zq_export_file', { path: target, content: '第三次' }), { ok: true, value: null });
    assert.equal(readFileSync(target, 'utf8'), '第三次');
    assert.deepEqual(readdirSync(exportDir), ['导出.json']);
  });

  await t.test('files just dropped on a window are readable from outside the roots', async () => {
    const dir = path.join(home.root, 'drop');
    mkdirSync(path.join(dir, 'folder'), { recursive: true });
    const files = {
      'bom.md': Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('# 标题\n')]),
      'exact.txt': Buffer.from('0123456789'),
      'over.txt': Buffer.from('0123456789A'),
      'empty.txt': Buffer.alloc(0),
      'utf16.txt': Buffer.from('\ufeffhi', 'utf16le'),
      'latin1.txt': Buffer.from([0x63, 0x61, 0x66, 0xe9]),
      'photo.png': Buffer.from([0x89, 0x50, 0x4e, 0x47]),
    };
    for (const [name, bytes] of Object.entries(files)) writeFileSync(path.join(dir, name), bytes);
    writeFileSync(path.join(dir, 'not-dropped.txt'), 'x');
    writeFileSync(path.join(dir, 'not-dropped.png'), 'x');
    const dropped = [...Object.keys(files), 'folder'].map((n) => path.join(dir, n));
    assert.deepEqual(await dropFiles(display, app, mainId, dropped), dropped);

    const read = (name, maxBytes = 10) => inv('zq_read_text_file', { path: path.join(dir, name), maxBytes }).then((r) => r.value);
    assert.deepEqual(await read('bom.md', 100), { ok: true, reason: null, content: '# 标题\n', size: 12 });
    assert.deepEqual(await read('exact.txt'), { ok: true, reason: null, content: '0123456789', size: 10 });
    assert.deepEqual(await read('over.txt'), { ok: false, reason: 'tooLarge', content: null, size: 11 });
    assert.deepEqual(await read('empty.txt', 0), { ok: true, reason: null, content: '', size: 0 });
    assert.deepEqual(await read('utf16.txt'), { ok: false, reason: 'binary', content: null, size: 6 });
    assert.deepEqual(await read('latin1.txt'), { ok: false, reason: 'notUtf8', content: null, size: 4 });
    assert.deepEqual(await read('folder'), { ok: false, reason: 'notFile', content: null, size: 0 });
    assert.deepEqual(await read('not-dropped.txt'), { ok: false, reason: 'denied', content: null, size: 0 });
    assert.deepEqual(await read('../outside/secret.txt'), { ok: false, reason: 'denied', content: null, size: 0 });

    assert.deepEqual(await inv('zq_read_image', { path: path.join(dir, 'photo.png') }),
      { ok: true, value: files['photo.png'].toString('base64') });
    assert.deepEqual(await inv('zq_read_image', { path: path.join(dir, 'not-dropped.png') }), { ok: false, error: OUTSIDE });
    assert.deepEqual(await inv('zq_read_binary', { path: path.join(dir, 'photo.png') }), { ok: false, error: OUTSIDE });
  });
});

test('a configured legacy data folder is renamed and the configuration follows', async (t) => {
  const display = await startDisplay({ wm: false });
  const home = makeHome();
  const legacy = path.join(home.root, 'Notes', 'Kestova_save');
  mkdirSync(legacy, { recursive: true });
  writeFileSync(path.join(legacy, 'main.json'), '{"nodes":[]}');
  mkdirSync(home.base, { recursive: true });
  writeFileSync(path.join(home.base, 'zq_config.json'), JSON.stringify({ dataDir: ` ${legacy} ` }));
  const app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const renamed = path.join(home.root, 'Notes', 'Vorelin');
  assert.deepEqual(await app.invoke('main', 'zq_data_dir'),
    { ok: true, value: { path: renamed, writable: true, source: 'custom', location: path.join(home.root, 'Notes') } });
  // the document moved with the folder (the page may already have saved it again, still without nodes)
  assert.deepEqual(JSON.parse(readFileSync(path.join(renamed, 'main.json'), 'utf8')).nodes, []);
  assert.ok(!existsSync(legacy));
  assert.equal(readFileSync(path.join(home.base, 'zq_config.json'), 'utf8'), JSON.stringify({ dataDir: renamed }));
  // The renamed folder is the data directory the guard allows.
  const read = await app.invoke('main', 'zq_read_text', { root: renamed, name: 'main.json' });
  assert.equal(read.ok, true);
  assert.deepEqual(JSON.parse(read.value).nodes, []);
});
