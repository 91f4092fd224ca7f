// A stand-in for the back end's file commands, for node tests of the page's
// persistence: files live in a Map (absolute path → bytes) and the commands
// keep the back end's semantics: atomic writes (and zq_copy_file) replace a file
// whole and create its folders, appends add bytes (and move a ".log" past 2 MiB to ".log.1"),
// zq_read_text answers null for a missing file and rejects bytes that are not
// UTF-8 (zq_read_text_tail and zq_read_text_head read such a file in two parts), listings never show ".tmp-" names. Calls run in the order issued.
//
//   const bridge = fakeBridge();
//   const page = loadPage(['kestova-core.js'], { window: { __vorelinInvoke: bridge.invoke } });
//   bridge.text('wal.jsonl')            // a data-directory file as text, or null
//   bridge.failNext('zq_append_line', '追加失败: 磁盘已满')
//   bridge.define('zq_cursor_pos', () => ({ x: 10, y: 20 }))   // a body for one test
//   const release = bridge.hold('zq_secret_seal')   // calls wait until release()
//   bridge.host                          // what the shell commands were told (autostart, close behaviour, global
//                                        // accelerators, …); host.globalShortcutFailures is what the next apply answers
//   bridge.dialog.save.push('/x/y.json')  // the next save dialogs' answers (null: cancelled); likewise .folder
//   bridge.backups                       // the backups folder's files (name → text), with bridge.backupMtime
//   bridge.localTranslate                // the local translation service: its status and its replies
//   bridge.clipboard = 'text'            // the system clipboard's text (null: none) for zq_clipboard_read_text
//   bridge.dialog.open.push('/x/y.zqbp')  // the next open dialogs' answers (null: cancelled)
//   bridge.host.ghostPayload             // the drag-out payload the page stored last (zq_set_ghost_payload)
//   bridge.host.quickCapturePayload      // the quick-capture snapshot's text (whole, or spliced from its columns)
//
// The backup commands keep the back end's replies ({ok, …}); the export writes only to
// the path the save dialog answered last or inside a folder picked with purpose
// "exportDir"; zq_set_data_dir moves every data-directory file under newPath/Vorelin.
//
// Blueprint packages are stood in for by JSON text {zqbp: 1, document, thumbnail} (the library's data file as
// text, the thumbnail's Base64 or null), with the real commands' rules on ids, output paths and damaged packages;
// the bytes import draws ids "bp_1700000000000_fake01", "…fake02", …. zq_encode_webp answers "RIFF" + the PNG's
// length + "WEBP" + the PNG's bytes.
//
// The local translation commands answer from `bridge.localTranslate`: `status` is what zq_translate_status
// replies (by default ready, reason "ok", the tier "base"); zq_translate and zq_translate_batch answer each text
// with `reply({text, from, to})`, by default {ok: true, text: "[from>to] text", engine: "fake", ms: 1,
// truncated: false}; a batch replies {ok: true, results} with one such reply per item, in order.
//
// Sealing stands in for the per-user key: the sealed text names the bridge's
// `sealKey` and carries the plain text encoded, never as is; unsealing under
// another key (another user or machine) or damaged text rejects.
import { loadPage } from './load.mjs';
import { CORE_SCRIPTS } from './page-scripts.mjs';

export const DATA_DIR = '/home/tester/.local/share/com.vorelin.app/Vorelin';
export const BACKUPS_DIR = '/home/tester/.local/share/com.vorelin.app/backups';
const ROTATE_BYTES = 2 * 1024 * 1024;

export function fakeBridge({ dataDir: initialDataDir = DATA_DIR, writable = true, files = {}, sealKey = 'key-1' } = {}) {
  let dataDir = initialDataDir;
  const store = new Map();
  const dialog = { save: [], folder: [], open: [], lastSave: null, exportDirs: [] };
  const backupFile = (name) => join(BACKUPS_DIR, `${String(name).trim()}.json`);
  const badBackupName = (name) => {
    const n = String(name).trim();
    if (n === '') return '名称不能为空';
    if (n === '.' || n === '..' || [...n].length > 80) return '名称不合法';
    return /["*/:<>?\\|]/.test(n) ? '名称含非法字符' : null;
  };
  const archiveTarget = (stem) => {
    const dir = join(BACKUPS_DIR, '_emergency');
    let target = join(dir, `${stem}.json`);
    for (let i = 2; store.has(target); i++) target = join(dir, `${stem}(${i}).json`);
    return target;
  };
  const localTranslate = {
    status: { ready: true, reason: 'ok', tier: null, tiers: ['base'], running: false, port: null, pairs: [], version: '1.0.0',
      root: null, error: null },
    reply: ({ text, from, to }) => ({ ok: true, text: `[${from}>${to}] ${text}`, engine: 'fake', ms: 1, truncated: false }),
  };
  const calls = [];
  const failures = new Map();
  const holds = new Map();
  const host = { autostart: [], closeBehavior: [], quickCaptureLogo: [], windowReady: 0, resolveClose: [], saveDialogs: [],
    folderDialogs: [], dataDirMoves: [], globalShortcuts: [], globalShortcutFailures: [], globalShortcutPauses: [] };
  const join = (root, name) => (root.endsWith('/') ? root + name : `${root}/${name}`);
  const put = (p, v) => store.set(p, Buffer.isBuffer(v) ? Buffer.from(v) : Buffer.from(String(v), 'utf8'));
  for (const [rel, content] of Object.entries(files)) put(join(dataDir, rel), content);
  // Names directly inside a folder (files and sub-folders), sorted.
  const children = (dir) => {
    const prefix = dir.endsWith('/') ? dir : dir + '/';
    const names = new Set();
    for (const p of store.keys()) if (p.startsWith(prefix)) names.add(p.slice(prefix.length).split('/')[0]);
    return [...names].filter((n) => !n.startsWith('.tmp-')).sort();
  };
  const isDir = (dir) => [...store.keys()].some((p) => p.startsWith(dir.endsWith('/') ? dir : dir + '/'));

  const blueprintDir = () => join(dataDir, 'blueprints');
  const checkBlueprintId = (id) => {
    const t = String(id).trim();
    if (!/^[A-Za-z0-9_-]{1,64}$/.test(t)) throw '蓝图 id 非法';
    return t;
  };
  const packBlueprint = (rawId) => {
    const id = checkBlueprintId(rawId);
    const doc = store.get(join(blueprintDir(), `${id}.json`));
    if (!doc) throw `读取蓝图数据失败: ${id}.json 不存在`;
    const thumb = store.get(join(blueprintDir(), `${id}.webp`));
    return JSON.stringify({ zqbp: 1, document: doc.toString('utf8'), thumbnail: thumb ? thumb.toString('base64') : null });
  };
  const unpackBlueprint = (text, id, cloudId) => {
    let pkg = null;
    try {
      pkg = JSON.parse(text);
    } catch { /* below */ }
    if (!pkg || pkg.zqbp !== 1) throw '蓝图包损坏: 不是有效的 zip 压缩包（Not a zip archive）';
    const doc = JSON.parse(pkg.document);
    if (!doc || !doc.graph || !Array.isArray(doc.graph.nodes)) throw '蓝图数据缺少 graph.nodes';
    const now = 1700000000000 + bridge.blueprintImports;
    if (doc.meta && typeof doc.meta === 'object') {
      doc.meta.id = id;
      doc.meta.updatedAt = now;
      if (!('createdAt' in doc.meta)) doc.meta.createdAt = now;
      if (cloudId) doc.meta.cloudId = cloudId;
    }
    put(join(blueprintDir(), `${id}.json`), JSON.stringify(doc));
    if (pkg.thumbnail) put(join(blueprintDir(), `${id}.webp`), Buffer.from(pkg.thumbnail, 'base64'));
    return { id, meta: doc.meta ?? null, dataFile: `${id}.json`, thumbFile: pkg.thumbnail ? `${id}.webp` : null,
      nodeCount: doc.graph.nodes.length, connectionCount: Array.isArray(doc.graph.connections) ? doc.graph.connections.length : 0,
      imagesCopied: 0, imagesReused: 0 };
  };

  const utf8Text = (bytes, path) => {
    try {
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      throw `读取 ${path} 失败: stream did not contain valid UTF-8`;
    }
  };

  const commands = {
    zq_data_dir: () => ({ path: dataDir, writable, source: dataDir === initialDataDir ? 'default' : 'custom',
      location: dataDir.replace(/\/[^/]+$/, '') }),
    zq_ensure_dir: () => null,
    zq_app_version: () => '0.3.0',
    zq_read_text: ({ root, name }) => {
      const bytes = store.get(join(root, name));
      return bytes ? utf8Text(bytes, join(root, name)) : null;
    },
    // the back end's split read of a line-oriented file: the lines beginning within the last maxBytes bytes (else
    // the last line) from the byte `start`, and the bytes before such a start
    zq_read_text_tail: ({ root, name, maxBytes }) => {
      const bytes = store.get(join(root, name));
      if (!bytes) return null;
      let start = 0;
      if (bytes.length > maxBytes) {
        let at = bytes.indexOf(10, bytes.length - maxBytes - 1);
        if (at < 0 || at + 1 === bytes.length) at = bytes.lastIndexOf(10, bytes.length - 2);
        start = at + 1;
      }
      return { text: utf8Text(bytes.subarray(start), join(root, name)), start };
    },
    zq_read_text_head: ({ root, name, end }) => {
      const bytes = store.get(join(root, name));
      if (!bytes || bytes.length < end || (end > 0 && bytes[end - 1] !== 10)) throw `读取 ${join(root, name)} 失败: 文件在两次读取之间变了`;
      return utf8Text(bytes.subarray(0, end), join(root, name));
    },
    zq_read_image: ({ path }) => {
      if (!/\.(webp|png|jpe?g|gif|bmp)$/i.test(String(path))) throw '只允许读取图片文件（.webp/.png/.jpg/.jpeg/.gif/.bmp）';
      const bytes = store.get(path);
      if (!bytes) throw `图片不存在: ${path}`;
      return bytes.toString('base64');
    },
    zq_read_binary: ({ path }) => {
      const bytes = store.get(path);
      if (!bytes) throw `文件不存在: ${path}`;
      return bytes.toString('base64');
    },
    zq_write_atomic: ({ root, name, content, size }) => {
      if (size !== undefined && size !== null && Buffer.byteLength(String(content), 'utf8') !== size) throw '写入的内容与给定的大小不符';
      put(join(root, name), content);
      return null;
    },
    zq_copy_file: ({ root, from, to }) => {
      const bytes = store.get(join(root, from));
      if (!bytes) throw `读取 ${join(root, from)} 失败: No such file or directory (os error 2)`;
      put(join(root, to), bytes);
      return null;
    },
    // a damaged store copied aside as the back end does: "<name>.damaged-<YYYYMMDD-HHmmss>" by local time, then
    // "-2", "-3", … while the name is taken; answers the copy's name relative to root
    zq_keep_damaged_copy: ({ root, name }) => {
      const bytes = store.get(join(root, name));
      if (!bytes) throw `另存 ${join(root, name)} 失败: No such file or directory (os error 2)`;
      const d = new Date();
      const p = (v) => String(v).padStart(2, '0');
      const stamp = `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
      let copy = `${name}.damaged-${stamp}`;
      for (let n = 2; store.has(join(root, copy)); n++) copy = `${name}.damaged-${stamp}-${n}`;
      store.set(join(root, copy), Buffer.from(bytes));
      return copy;
    },
    zq_write_binary: ({ path, data }) => { put(path, Buffer.from(data, 'base64')); return null; },
    zq_append_line: ({ root, name, line }) => {
      const p = join(root, name);
      let old = store.get(p) || Buffer.alloc(0);
      if (name.endsWith('.log') && old.length > ROTATE_BYTES) {
        store.set(p + '.1', old);
        old = Buffer.alloc(0);
      }
      store.set(p, Buffer.concat([old, Buffer.from(line, 'utf8')]));
      return null;
    },
    zq_remove_file: ({ root, name }) => { store.delete(join(root, name)); return null; },
    // emptied in place; a missing file stays missing
    zq_truncate_file: ({ root, name }) => {
      const p = join(root, name);
      if (store.has(p)) store.set(p, Buffer.alloc(0));
      return null;
    },
    zq_list_dir: ({ root }) => children(root),
    zq_list_subdir: ({ root, sub }) => children(join(root, sub)).filter((n) => !isDir(join(join(root, sub), n))),
    zq_list_files: ({ dir }) => {
      const prefix = dir.endsWith('/') ? dir : dir + '/';
      return [...store.keys()].filter((p) => p.startsWith(prefix) && !p.split('/').pop().startsWith('.tmp-')).sort()
        .map((p) => ({ rel: p.slice(prefix.length), size: store.get(p).length }));
    },
    zq_secret_seal: ({ plain }) => `sealed:${bridge.sealKey}:${Buffer.from(plain, 'utf8').toString('base64').split('').reverse().join('')}`,
    zq_secret_unseal: ({ sealed }) => {
      const m = /^sealed:([^:]+):(.*)$/.exec(String(sealed));
      if (!m || m[1] !== bridge.sealKey) throw '解密失败：无法用当前用户的密钥解开';
      return Buffer.from(m[2].split('').reverse().join(''), 'base64').toString('utf8');
    },
    zq_set_autostart: ({ enabled }) => { host.autostart.push(enabled); return null; },
    zq_set_close_behavior: ({ closeToTray, closeToTrayAsked }) => { host.closeBehavior.push({ closeToTray, closeToTrayAsked }); return null; },
    zq_set_quick_capture_logo: ({ show }) => { host.quickCaptureLogo.push(show); return null; },
    zq_set_quick_capture_payload: ({ json }) => { host.quickCapturePayload = json; return null; },
    // the back end splices the columns into the whole snapshot's text
    zq_set_quick_capture_columns: ({ columns }) => {
      const parts = String(columns).split('\n');
      const [head, ids, names, notes] = parts.map((t) => JSON.parse(t));
      if (parts.length !== 4 || names.length !== ids.length || notes.length !== ids.length) throw '快照分列的节点列不齐';
      host.quickCapturePayload = JSON.stringify({ ...head, nodes: ids.map((id, i) => ({ id, name: names[i], note: notes[i] })) });
      return null;
    },
    zq_window_ready: () => { host.windowReady++; return null; },
    zq_resolve_close: ({ action }) => { host.resolveClose.push(action); return null; },
    zq_image_dir: () => '/home/tester/Pictures/Vorelin_images',
    zq_backup_get_dir: () => ({ ok: true, path: BACKUPS_DIR }),
    zq_backup_archive_current: ({ name, root }) => {
      const bad = badBackupName(name);
      if (bad) return { ok: false, reason: bad };
      if (String(root).trim() === '') return { ok: false, reason: '数据目录未知' };
      const src = store.get(join(dataDir, `saves/${String(name).trim()}.json`));
      if (!src) return { ok: false, reason: '当前存档文件不存在' };
      const target = archiveTarget(`${String(name).trim()}_corrupted`);
      store.set(target, Buffer.from(src));
      return { ok: true, archivedTo: target };
    },
    zq_backup_read: ({ name }) => {
      const bad = badBackupName(name);
      if (bad) return { ok: false, reason: bad };
      const bytes = store.get(backupFile(name));
      if (!bytes) return { ok: false, reason: 'notFound' };
      return { ok: true, content: bytes.toString('utf8'), size: bytes.length, mtime: bridge.backupMtime };
    },
    zq_backup_write: ({ name, content }) => {
      const bad = badBackupName(name);
      if (bad) return { ok: false, reason: bad };
      put(backupFile(name), content);
      return { ok: true };
    },
    zq_backup_delete: ({ name }) => {
      const bad = badBackupName(name);
      if (bad) return { ok: false, reason: bad };
      store.delete(backupFile(name));
      return { ok: true };
    },
    zq_backup_exists: ({ name }) => {
      const bad = badBackupName(name);
      return bad ? { ok: false, reason: bad } : { ok: true, exists: store.has(backupFile(name)) };
    },
    zq_backup_rename: ({ oldName, newName }) => {
      const bad = badBackupName(oldName) || badBackupName(newName);
      if (bad) return { ok: false, reason: bad };
      const bytes = store.get(backupFile(oldName));
      if (!bytes) return { ok: false, reason: 'notFound' };
      if (store.has(backupFile(newName))) return { ok: false, reason: '已存在同名备份' };
      store.set(backupFile(newName), bytes);
      store.delete(backupFile(oldName));
      return { ok: true };
    },
    zq_backup_archive: ({ name }) => {
      const bad = badBackupName(name);
      if (bad) return { ok: false, reason: bad };
      const bytes = store.get(backupFile(name));
      if (!bytes) return { ok: false, reason: 'notFound' };
      const target = archiveTarget(String(name).trim());
      store.set(target, bytes);
      store.delete(backupFile(name));
      return { ok: true, archivedTo: target };
    },
    zq_pick_save_path: ({ defaultName, defaultDir }) => {
      host.saveDialogs.push({ defaultName, defaultDir });
      const answer = dialog.save.length > 0 ? dialog.save.shift() : null;
      if (answer) dialog.lastSave = answer;
      return answer;
    },
    zq_pick_folder: ({ defaultDir, purpose } = {}) => {
      host.folderDialogs.push({ defaultDir, purpose });
      const answer = dialog.folder.length > 0 ? dialog.folder.shift() : null;
      if (answer && purpose === 'exportDir') dialog.exportDirs.unshift(answer);
      return answer;
    },
    zq_export_file: ({ path, content }) => {
      const inside = dialog.exportDirs.some((d) => path.startsWith(d.endsWith('/') ? d : d + '/'));
      if (path !== dialog.lastSave && !inside) throw '导出路径必须来自本次「另存为」对话框';
      const parent = path.replace(/\/[^/]*$/, '');
      if (!bridge.folders.has(parent) && !isDir(parent)) throw `导出目录不存在: ${parent}`;
      put(path, content);
      return null;
    },
    zq_pick_open_path: () => (dialog.open.length > 0 ? dialog.open.shift() : null),
    zq_blueprint_dir: () => join(dataDir, 'blueprints'),
    zq_blueprint_pack: ({ id, outputPath }) => {
      const inside = dialog.exportDirs.some((d) => outputPath.startsWith(d.endsWith('/') ? d : d + '/'));
      if (outputPath !== dialog.lastSave && !inside) throw '导出路径必须来自本次「另存为」对话框';
      put(outputPath, packBlueprint(id));
      return { path: outputPath, imagesCopied: 0, imagesMissing: [] };
    },
    zq_blueprint_pack_bytes: ({ id }) => Buffer.from(packBlueprint(id), 'utf8').toString('base64'),
    zq_blueprint_unpack: ({ zipPath, newId }) => {
      const bytes = store.get(zipPath);
      if (!bytes) throw `蓝图包不存在: ${zipPath}`;
      return unpackBlueprint(bytes.toString('utf8'), checkBlueprintId(newId), null);
    },
    zq_blueprint_unpack_bytes: ({ data, cloudId }) => {
      const id = `bp_1700000000000_fake${String(++bridge.blueprintImports).padStart(2, '0')}`;
      const cloud = typeof cloudId === 'string' && cloudId !== '' ? cloudId : null;
      return { ...unpackBlueprint(Buffer.from(data, 'base64').toString('utf8'), id, cloud), cloudId: cloud };
    },
    zq_encode_webp: ({ data }) => {
      const png = Buffer.from(data, 'base64');
      const size = Buffer.alloc(4);
      size.writeUInt32LE(png.length + 4);
      return Buffer.concat([Buffer.from('RIFF'), size, Buffer.from('WEBP'), png]).toString('base64');
    },
    zq_set_data_dir: ({ newPath }) => {
      const location = String(newPath).trim().replace(/\/+$/, '');
      if (!location.startsWith('/')) throw '路径必须为绝对路径';
      const target = `${location}/Vorelin`;
      if (target === dataDir || location === dataDir.replace(/\/[^/]+$/, '')) throw '与当前存档位置相同';
      if (isDir(target)) throw `目标位置已存在存档目录: ${target}`;
      for (const p of [...store.keys()]) {
        if (p.startsWith(dataDir + '/')) {
          store.set(target + p.slice(dataDir.length), store.get(p));
          store.delete(p);
        }
      }
      host.dataDirMoves.push({ from: dataDir, to: target });
      dataDir = target;
      return null;
    },
    // the maps of global accelerators the page sent; answers host.globalShortcutFailures
    zq_apply_global_shortcuts: ({ map }) => {
      host.globalShortcuts.push(structuredClone(map));
      return structuredClone(host.globalShortcutFailures);
    },
    zq_pause_global_shortcuts: ({ paused }) => {
      host.globalShortcutPauses.push(paused);
      return null;
    },
    zq_translate_status: () => structuredClone(localTranslate.status),
    zq_translate: ({ text, from, to }) => localTranslate.reply({ text, from, to }),
    zq_translate_batch: ({ items }) => ({ ok: true, results: items.map((it) => localTranslate.reply(it)) }),
    zq_clipboard_read_text: () => (typeof bridge.clipboard === 'string' ? bridge.clipboard : ''),
    zq_set_ghost_payload: ({ json }) => { host.ghostPayload = json; return null; },
    zq_ghost_drag_start: () => null,
    zq_ghost_cancel: () => null,
    zq_env_info: () => ({ system: 'Debian GNU/Linux 12 (bookworm)', kernel: '6.1.0-18-amd64', arch: 'x64', desktop: 'XFCE',
      session: 'x11', webkit: '2.50.1', gtk: '3.24.38', scale: 1 }),
  };

  const run = (cmd, args) => {
    const failure = failures.get(cmd);
    if (failure && failure.count > 0) {
      failure.count--;
      return Promise.reject(failure.error);
    }
    const body = commands[cmd];
    if (!body) return Promise.reject(`unknown command: ${cmd}`);
    try {
      return Promise.resolve(body(args));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  const bridge = {
    get dataDir() { return dataDir; },
    files: store,
    dialog,
    clipboard: null,
    backupMtime: 1700000000000,
    // folders outside the data directory that exist though empty (export targets)
    folders: new Set(),
    backups: {
      text: (name) => { const b = store.get(backupFile(name)); return b ? b.toString('utf8') : null; },
      write: (name, text) => put(backupFile(name), text),
      names: () => children(BACKUPS_DIR).filter((n) => n.endsWith('.json')).map((n) => n.slice(0, -5)),
      archived: () => children(join(BACKUPS_DIR, '_emergency')),
    },
    calls,
    commands,
    host,
    sealKey,
    localTranslate,
    blueprintImports: 0,
    // Runs one command the way the host does: asynchronously, in call order.
    invoke(cmd, args = {}) {
      // as on the host, a text argument may come as its UTF-8 bytes (a save the page encoded itself)
      if (cmd === 'zq_write_atomic' && args && ArrayBuffer.isView(args.content)) {
        args = { ...args, content: Buffer.from(args.content.buffer, args.content.byteOffset, args.content.byteLength).toString('utf8') };
      }
      calls.push([cmd, structuredClone(args)]);
      const hold = holds.get(cmd);
      if (hold) return hold.gate.then(() => run(cmd, args));
      return run(cmd, args);
    },
    // Adds or replaces a command's body for one test (a command the fake does not keep, or a scripted reply).
    define(cmd, body) {
      commands[cmd] = body;
    },
    failNext(cmd, error = `${cmd} 失败`, count = 1) {
      failures.set(cmd, { error, count });
    },
    // Calls of `cmd` from now on wait (each runs its body only after the release); returns release().
    hold(cmd) {
      let open;
      const gate = new Promise((resolve) => { open = resolve; });
      holds.set(cmd, { gate });
      return () => {
        holds.delete(cmd);
        open();
      };
    },
    // Marks a point in the call record (a test's own step), to order it against the commands.
    mark(name) {
      calls.push(['#' + name, null]);
    },
    // The names of the calls recorded so far, optionally only those matching a predicate.
    sequence: (keep = () => true) => calls.filter(keep).map(([cmd, args]) =>
      (args && args.name ? `${cmd} ${args.name}` : args && args.to ? `${cmd} ${args.from} ${args.to}` : cmd)),
    path: (rel) => join(dataDir, rel),
    text: (rel) => {
      const b = store.get(rel.startsWith('/') ? rel : join(dataDir, rel));
      return b ? b.toString('utf8') : null;
    },
    write: (rel, content) => put(rel.startsWith('/') ? rel : join(dataDir, rel), content),
    has: (rel) => store.has(rel.startsWith('/') ? rel : join(dataDir, rel)),
    names: (dirRel = '') => children(dirRel.startsWith('/') ? dirRel : dirRel ? join(dataDir, dirRel) : dataDir),
    count: (cmd) => calls.filter((c) => c[0] === cmd).length,
  };
  return bridge;
}

// A console that keeps what the page printed instead of showing it.
export function quietConsole() {
  const lines = [];
  // errors of the page's realm are not instances of this realm's Error: recognise them by shape
  const isError = (a) => a instanceof Error || (a !== null && typeof a === 'object' && typeof a.message === 'string' && typeof a.stack === 'string');
  const keep = (level) => (...args) => lines.push([level, args.map((a) => (isError(a) ? a.message : typeof a === 'string' ? a : JSON.stringify(a))).join(' ')]);
  return { lines, debug: keep('debug'), log: keep('log'), info: keep('info'), warn: keep('warn'), error: keep('error'),
    text: () => lines.map((l) => l[1]).join('\n') };
}

// The core script on a fake bridge, with a quiet console. `extra` adds page globals
// (localStorage, indexedDB, Date, …).
export function loadWithBridge(bridge, extra = {}) {
  const con = quietConsole();
  const listeners = {};
  const win = {
    __vorelinInvoke: bridge ? bridge.invoke : undefined,
    addEventListener: (type, fn) => { (listeners[type] ||= []).push(fn); },
    dispatch: (type, ev = {}) => { for (const fn of listeners[type] || []) fn(ev); },
  };
  const page = loadPage(CORE_SCRIPTS, { window: win, console: con, atob, ...extra });
  return { page, console: con, window: win, get: page.get };
}

// Waits until every promise the page started has settled (a few macrotask turns).
export const settle = async (turns = 5) => {
  for (let i = 0; i < turns; i++) await new Promise((r) => setImmediate(r));
};

// A small in-memory IndexedDB for the storage tests: open with an upgrade on
// first use, one key-path store, transactions that complete asynchronously.
// `control.failOpen` makes the next opens fail; `control.failWrites` /
// `control.failReads` make transactions abort with that error.
export function memoryIndexedDB() {
  const dbs = new Map();
  const control = { failOpen: null, failWrites: null, failReads: null, opens: 0 };
  const later = (fn) => setImmediate(fn);
  const request = () => ({ result: undefined, error: null, onsuccess: null, onerror: null, onupgradeneeded: null, onblocked: null });
  const connection = (db) => ({
    objectStoreNames: { contains: (n) => db.has(n) },
    createObjectStore: (n) => db.set(n, new Map()),
    transaction(storeName, mode) {
      const data = db.get(storeName);
      const steps = [];
      const tx = { oncomplete: null, onerror: null, onabort: null, error: null };
      const step = (fn) => { const r = request(); steps.push([fn, r]); return r; };
      tx.objectStore = () => ({
        put: (rec) => step(() => { data.set(rec.key, structuredClone(rec)); }),
        delete: (key) => step(() => { data.delete(key); }),
        get: (key) => step(() => structuredClone(data.get(key))),
        getAllKeys: () => step(() => [...data.keys()]),
      });
      later(() => {
        const failure = mode === 'readwrite' ? control.failWrites : control.failReads;
        if (failure) {
          tx.error = new Error(failure);
          if (tx.onerror) tx.onerror();
          if (tx.onabort) tx.onabort();
          return;
        }
        for (const [fn, r] of steps) {
          r.result = fn();
          if (r.onsuccess) r.onsuccess();
        }
        if (tx.oncomplete) tx.oncomplete();
      });
      return tx;
    },
  });
  const factory = {
    control,
    databases: dbs,
    open(name) {
      control.opens++;
      const req = request();
      later(() => {
        if (control.failOpen) {
          req.error = new Error(control.failOpen);
          if (req.onerror) req.onerror();
          return;
        }
        let db = dbs.get(name);
        const fresh = !db;
        if (fresh) dbs.set(name, (db = new Map()));
        req.result = connection(db);
        if (fresh && req.onupgradeneeded) req.onupgradeneeded();
        if (req.onsuccess) req.onsuccess();
      });
      return req;
    },
  };
  return factory;
}

// A Map-backed localStorage; `quota` (characters of all values) makes setItem throw when passed.
export function memoryLocalStorage({ quota = Infinity } = {}) {
  const items = new Map();
  const used = () => [...items.values()].reduce((n, v) => n + v.length, 0);
  return {
    items,
    get length() { return items.size; },
    key: (i) => [...items.keys()][i] ?? null,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem(k, v) {
      const s = String(v);
      if (used() - (items.get(k)?.length ?? 0) + s.length > quota) {
        const e = new Error('The quota has been exceeded.');
        e.name = 'QuotaExceededError';
        throw e;
      }
      items.set(k, s);
    },
    removeItem: (k) => { items.delete(k); },
  };
}
