// A stand-in for the back end's file commands, for node tests of the page's
// persistence: files live in a Map (absolute path → bytes) and the commands
// keep the back end's semantics: atomic writes replace a file whole and create
// its folders, appends add bytes (and move a ".log" past 2 MiB to ".log.1"),
// zq_read_text answers null for a missing file and rejects bytes that are not
// UTF-8, listings never show ".tmp-" names. Calls run in the order issued.
//
//   const bridge = fakeBridge();
//   const page = loadPage(['kestova-core.js'], { window: { __vorelinInvoke: bridge.invoke } });
//   bridge.text('wal.jsonl')            // a data-directory file as text, or null
//   bridge.failNext('zq_append_line', '追加失败: 磁盘已满')
//   const release = bridge.hold('zq_secret_seal')   // calls wait until release()
//   bridge.host                          // what the shell commands were told (autostart, close behaviour, …)
//
// Sealing stands in for the per-user key: the sealed text names the bridge's
// `sealKey` and carries the plain text encoded, never as is; unsealing under
// another key (another user or machine) or damaged text rejects.
import { loadPage } from './load.mjs';

export const DATA_DIR = '/home/tester/.local/share/com.vorelin.app/Vorelin';
export const BACKUPS_DIR = '/home/tester/.local/share/com.vorelin.app/backups';
const ROTATE_BYTES = 2 * 1024 * 1024;

export function fakeBridge({ dataDir = DATA_DIR, writable = true, files = {}, sealKey = 'key-1' } = {}) {
  const store = new Map();
  const calls = [];
  const failures = new Map();
  const holds = new Map();
  const host = { autostart: [], closeBehavior: [], quickCaptureLogo: [], windowReady: 0, resolveClose: [] };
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

  const commands = {
    zq_data_dir: () => ({ path: dataDir, writable, source: 'default', location: dataDir.replace(/\/[^/]+$/, '') }),
    zq_ensure_dir: () => null,
    zq_app_version: () => '0.3.0',
    zq_read_text: ({ root, name }) => {
      const bytes = store.get(join(root, name));
      if (!bytes) return null;
      try {
        return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      } catch {
        throw `读取 ${join(root, name)} 失败: stream did not contain valid UTF-8`;
      }
    },
    zq_read_binary: ({ path }) => {
      const bytes = store.get(path);
      if (!bytes) throw `文件不存在: ${path}`;
      return bytes.toString('base64');
    },
    zq_write_atomic: ({ root, name, content }) => { put(join(root, name), content); return null; },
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
    zq_window_ready: () => { host.windowReady++; return null; },
    zq_resolve_close: ({ action }) => { host.resolveClose.push(action); return null; },
    zq_image_dir: () => '/home/tester/Pictures/Vorelin_images',
    zq_backup_get_dir: () => ({ ok: true, path: BACKUPS_DIR }),
    zq_backup_archive_current: ({ name, root }) => {
      const src = store.get(join(root, `saves/${name}.json`));
      if (!src) return { ok: false, reason: '当前存档文件不存在' };
      const dir = join(BACKUPS_DIR, '_emergency');
      let target = join(dir, `${name}_corrupted.json`);
      for (let i = 2; store.has(target); i++) target = join(dir, `${name}_corrupted(${i}).json`);
      store.set(target, Buffer.from(src));
      return { ok: true, archivedTo: target };
    },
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
    dataDir,
    files: store,
    calls,
    host,
    sealKey,
    // Runs one command the way the host does: asynchronously, in call order.
    invoke(cmd, args = {}) {
      calls.push([cmd, structuredClone(args)]);
      const hold = holds.get(cmd);
      if (hold) return hold.gate.then(() => run(cmd, args));
      return run(cmd, args);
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
    sequence: (keep = () => true) => calls.filter(keep).map(([cmd, args]) => (args && args.name ? `${cmd} ${args.name}` : cmd)),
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
  const page = loadPage(['kestova-core.js'], { window: win, console: con, atob, ...extra });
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
