// The component manager page object under node: which index entries can be downloaded, the index with its cache,
// and downloads over real HTTP from the component server's fake (tests/fakes/components.mjs) into a small
// in-memory stand-in of the back end's part files (bytes, or Base64 checked as strictly as the back end; SHA-256 at
// finish), through pauses, a server that ignores Range, a cut body, a 416 answer and a part file already complete.
// Downloads run both ways the page reads a body: in the download worker (run here in a vm context of its own) and,
// where no worker can start, in the page itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { loadPage } from './load.mjs';
import { fakeBridge, quietConsole } from './fake-bridge.mjs';
import { startComponentFake } from '../../tests/fakes/components.mjs';
import { CORE_SCRIPTS } from './page-scripts.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const until = async (fn, what, timeout = 5000) => {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

// The back end's component commands over memory: part files, staged packages and active versions by id (and tier),
// with the cap that begin's `size` puts on a part file.
function componentBackend() {
  const parts = new Map();
  const caps = new Map();
  const staged = new Map();
  const active = new Map();
  const calls = [];
  const key = (id, tier) => (tier ? `${id}-${tier}` : id);
  const b64 = (text) => {
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw `base64 解码失败: ${text.slice(0, 16)}`;
    return Buffer.from(text, 'base64');
  };
  const be = {
    parts, staged, active, calls, caps,
    writes: 0,
    pick: [],           // answers of the package dialog, in order (a path or null)
    picked: new Map(),  // path -> bytes of files the dialog can pick
    translateRuntime: true,
    commands: {
      zq_component_begin: ({ id, tier, size }) => {
        if (!parts.has(key(id, tier))) parts.set(key(id, tier), Buffer.alloc(0));
        if (size > 0) caps.set(key(id, tier), size);
        else caps.delete(key(id, tier));
        return parts.get(key(id, tier)).length;
      },
      zq_component_part_size: ({ id, tier }) => (parts.get(key(id, tier)) || Buffer.alloc(0)).length,
      zq_component_write_chunk: ({ id, data, tier }) => {
        be.writes += 1;
        const bytes = ArrayBuffer.isView(data) ? Buffer.from(data.buffer, data.byteOffset, data.byteLength) : b64(data);
        const now = parts.get(key(id, tier)) || Buffer.alloc(0);
        const length = now.length + bytes.length;
        if (caps.has(key(id, tier)) && length > caps.get(key(id, tier))) throw '下载内容超出声明大小';
        // appended in place while the part's backing store has room (copying the whole part per chunk is slow)
        let next;
        if (now.byteOffset === 0 && now.buffer.byteLength >= length) next = Buffer.from(now.buffer, 0, length);
        else {
          next = Buffer.from(new ArrayBuffer(Math.max(length, 2 * now.length)), 0, length);
          next.set(now);
        }
        next.set(bytes, now.length);
        parts.set(key(id, tier), next);
        return next.length;
      },
      zq_component_remove_part: ({ id, tier }) => {
        parts.delete(key(id, tier));
        return null;
      },
      zq_component_finish: ({ id, expectSha256, tier }) => {
        const part = parts.get(key(id, tier));
        if (!part) throw '没有可安装的下载文件';
        const want = String(expectSha256).trim().toLowerCase();
        caps.delete(key(id, tier));
        if (want === '' || want !== sha(part)) {
          parts.delete(key(id, tier));
          throw want === '' ? '组件索引缺少校验值，无法校验，未安装' : '校验失败，请重新下载';
        }
        staged.set(key(id, tier), part);
        parts.delete(key(id, tier));
        return part.length;
      },
      zq_component_unpack: ({ id, version, tier }) => {
        if (!staged.has(key(id, tier))) throw '组件包不存在，请重新下载';
        if (tier) active.set(key(id, tier), version);
        return null;
      },
      zq_component_activate: ({ id, version }) => {
        active.set(id, version);
        staged.delete(id);
        return null;
      },
      zq_component_info: ({ id, tier }) => {
        const v = active.get(key(id, tier)) ?? null;
        return { installed: v !== null, version: v, root: v ? `/c/${id}/${v}` : null, sizeBytes: v ? 1234 : 0 };
      },
      zq_component_remove: ({ id, tier }) => {
        active.delete(key(id, tier));
        return null;
      },
      zq_component_pick_zip: () => be.pick.shift() ?? null,
      zq_component_install_file: ({ id, version, zipPath, sha256 }) => {
        const bytes = be.picked.get(zipPath);
        if (sha(bytes) !== String(sha256).trim().toLowerCase()) throw '校验失败，请重新下载';
        active.set(id, version);
        return null;
      },
      zq_search_reload: () => null,
      zq_translate_status: () => ({ ready: false, reason: be.translateRuntime || active.has('runtime') ? 'broken' : 'no-runtime' }),
    },
  };
  return be;
}

// A stand-in of the page's Worker for the download worker script: the script runs in a vm context of its own with
// `fetch` (or `options.fetch`) and messages cross on later turns, as between threads. `terminate` stops the worker's
// reading as a real termination ends its fetch. `options.chunkBytes` makes its chunks smaller.
function fakeWorker(options = {}) {
  return class Worker {
    constructor(url) {
      assert.equal(url, 'component-download-worker.js');
      this.onmessage = null;
      this.onerror = null;
      this.closed = false;
      this.scope = {
        postMessage: (data) => setImmediate(() => {
          if (!this.closed && this.onmessage) this.onmessage({ data });
        }),
      };
      const code = loadPage(['component-download-worker.js'], {
        window: undefined, fetch: options.fetch || fetch, AbortController, setImmediate,
      });
      code.get('componentDownloadWorker')(this.scope, options.chunkBytes ? { chunkBytes: options.chunkBytes } : {});
    }

    postMessage(data) {
      setImmediate(() => {
        if (!this.closed) this.scope.onmessage({ data });
      });
    }

    terminate() {
      if (this.closed) return;
      this.closed = true;
      this.scope.onmessage({ data: { type: 'stop' } });
    }
  };
}

// The page's scripts over the stand-in back end (the data-directory commands from the shared fake bridge), the
// component origin pointing at `server`, and a recording interface. `worker`: the options of the download worker's
// stand-in, or null for a page without workers (it then reads in its own thread); `fetch` stands in for the page's
// own when there is no worker.
function componentPage(server, { worker = null, fetch: pageFetch = fetch } = {}) {
  const be = componentBackend();
  const files = fakeBridge();
  const notices = [];
  const window = {
    __VORELIN_ORIGINS__: Object.freeze({ components: server ? server.origin : '' }),
    App: { isDesktopMode: () => true, ui: { notify: (text) => notices.push(text) } },
    __vorelinInvoke: async (cmd, args = {}) => {
      be.calls.push(cmd);
      const own = be.commands[cmd];
      return own ? own(args) : files.invoke(cmd, args);
    },
  };
  const page = loadPage(['user-text.js', ...CORE_SCRIPTS, 'backend-client.js', 'component-download-worker.js', 'kestova-component.js'], {
    // node's own btoa is slow; this one answers the same
    window, fetch: pageFetch, btoa: (text) => Buffer.from(text, 'latin1').toString('base64'), AbortController, console: quietConsole(),
    ...(worker ? { Worker: fakeWorker(worker) } : {}),
  });
  const zc = page.get('ZQComponent');
  const changes = [];
  zc.onChange((s) => changes.push(JSON.parse(JSON.stringify(s.byId))));
  return { be, files, notices, zc, page, changes, slot: (id) => zc.state.byId[id] };
}

test('which index entries can be downloaded', () => {
  const normalize = componentPage(null).page.get('componentNormalizeEntry');
  const base = { sha256: 'ab', size: 10 };
  const cases = [
    ['search with urls', { ...base, urls: ['http://h/a.zip'] }, true, true],
    ['search with url and no urls', { ...base, url: 'http://h/a.zip' }, true, true],
    ['an empty urls falls back to url', { ...base, urls: [], url: 'http://h/a.zip' }, true, true],
    ['search without size', { sha256: 'ab', url: 'http://h/a.zip' }, true, false],
    ['search with size 0', { ...base, size: 0, url: 'http://h/a.zip' }, true, false],
    ['search with a blank hash', { ...base, sha256: '  ', url: 'http://h/a.zip' }, true, false],
    ['no address at all', { ...base, urls: [''] }, true, false],
    ['a tier without size', { sha256: 'ab', url: 'http://h/t.zip' }, false, true],
    ['a tier without hash', { url: 'http://h/t.zip', size: 4 }, false, false],
  ];
  for (const [what, entry, needsSize, complete] of cases) {
    const out = normalize(entry, { needsSize });
    assert.equal(out._complete, complete, what);
  }
  assert.deepEqual([...normalize({ urls: [], url: ' http://h/a.zip ' }).urls], ['http://h/a.zip']);
  assert.equal(normalize({ version: '2.0', sha256: 'x' }, { version: '3.1' }).version, '3.1', 'the translate entry\'s version wins');
  assert.equal(normalize({ version: '2.0', sha256: 'x' }, { version: undefined }).version, '2.0');
  assert.equal(normalize(null), null);
});

test('the index: fetched and cached, the cache offline, none at all; tiers named by id or tier', async (t) => {
  const server = await startComponentFake();
  t.after(() => server.stop());
  const tiers = [{ id: 'base', sha256: 'b', url: `${server.origin}/packages/b.zip`, size: 5 },
    { tier: 'zh-ja', sha256: 'z', url: `${server.origin}/packages/z.zip` }, { id: 'xx', sha256: 'x', url: 'http://h/x' }];
  server.setIndex([{ id: 'search', version: '1.0.0', size: 10, sha256: 'aa', url: `${server.origin}/packages/s.zip` },
    { id: 'translate', version: '2.0.0', tiers }]);
  const { zc, files, slot, be } = componentPage(server);
  be.commands.zq_component_activate({ id: 'search', version: '0.9.0' });
  assert.deepEqual(plain(await zc.refresh()), { ok: true, source: 'remote' });
  const index = server.requests.find((r) => r.path === '/components/index.json');
  assert.match(index.query.t, /^\d+$/);
  assert.deepEqual(JSON.parse(files.text('components/index.json')), server.state.index, 'the reply is cached unchanged');
  assert.equal(slot('search').remote._complete, true);
  assert.equal(slot('search').phase, 'installed');
  assert.equal(slot('search').version, '0.9.0');
  const tr = slot('translate');
  assert.equal(tr.tiers.base.remote.version, '2.0.0');
  assert.equal(tr.tiers['zh-ja'].remote._complete, true, 'named in tier, no size');
  assert.equal(tr.tiers['ja-zh'].remote, null);
  assert.equal(tr.remote.tiers.length, 3, 'the translate entry itself is kept unchanged');
  assert.equal('_complete' in tr.remote, false);

  // a reply that is not JSON counts as no index: the cache answers
  server.scenario('GET /components/index.json', { text: '<html>busy</html>' });
  assert.deepEqual(plain(await zc.refresh()), { ok: true, source: 'cache' });
  assert.equal(slot('search').remote.version, '1.0.0');
  await server.down();
  assert.deepEqual(plain(await zc.refresh()), { ok: true, source: 'cache' });

  // no server and no cache: no entries, and installing from a file cannot tell the version
  const bare = componentPage(server);
  assert.deepEqual(plain(await bare.zc.refresh()), { ok: false, source: null });
  assert.equal(bare.slot('search').remote, null);
  assert.equal(bare.slot('search').phase, 'idle');
  assert.equal(await bare.zc.installFromFile('search'), false);
  assert.deepEqual(bare.notices, ['暂时获取不到组件列表，无法确定版本']);
  assert.equal(bare.be.calls.includes('zq_component_pick_zip'), false);
  await bare.zc.download('search');
  assert.deepEqual(bare.notices.slice(1), ['组件清单不完整，暂时无法下载']);
});

// A search package of `size` random bytes served by a new fake, indexed as version 1.0.0.
async function served(t, size = 3 * 1024 * 1024 + 123, worker = null, pageFetch = fetch) {
  const server = await startComponentFake();
  t.after(() => server.stop());
  const bytes = randomBytes(size);
  const entry = server.addPackage('search.zip', bytes);
  server.setIndex([{ id: 'search', version: '1.0.0', ...entry }]);
  const p = componentPage(server, { worker: worker && { ...worker, fetch: pageFetch }, fetch: pageFetch });
  await p.zc.refresh();
  return { server, bytes, ...p };
}

const WINDOW = 8 * 1024 * 1024;
// The Range headers a download of `size` bytes from `from` asks for, window after window.
const windows = (from, size) => {
  const out = [];
  for (let a = from; a < size; a += WINDOW) out.push(`bytes=${a}-${Math.min(a + WINDOW, size) - 1}`);
  return out;
};

// A fetch that counts the requests in flight: from the call until the body has been read to its end or dropped.
function flightCounter() {
  const counter = { now: 0, most: 0 };
  counter.fetch = async (url, init) => {
    if (!String(url).includes('/packages/')) return fetch(url, init);
    counter.most = Math.max(counter.most, ++counter.now);
    let res;
    try {
      res = await fetch(url, init);
    } catch (err) {
      counter.now -= 1;
      throw err;
    }
    let open = true;
    const land = () => {
      if (open) counter.now -= 1;
      open = false;
    };
    if (init && init.signal) init.signal.addEventListener('abort', land);
    if (!res.body) {
      land();
      return res;
    }
    const source = res.body.getReader();
    const body = new ReadableStream({
      async pull(c) {
        try {
          const r = await source.read();
          if (r.done) {
            land();
            c.close();
          } else c.enqueue(r.value);
        } catch (err) {
          land();
          c.error(err);
        }
      },
      cancel: (why) => {
        land();
        return source.cancel(why);
      },
    });
    return new Response(body, { status: res.status, headers: res.headers });
  };
  return counter;
}

for (const [how, worker] of [['read in the download worker', { chunkBytes: 1024 * 1024 }], ['read in the page', null]]) {
  test(`a download asks for 8 MiB windows, two at most in flight, pauses and resumes from the part file (${how})`, async (t) => {
    const flights = flightCounter();
    const { server, bytes, zc, be, slot, notices, changes } = await served(t, 2 * WINDOW + 5 * 1024 * 1024 + 123, worker, flights.fetch);
    const half = Math.floor(bytes.length / 2);
    server.state.stallAt = half;
    const first = zc.download('search');
    await until(() => (be.parts.get('search') || []).length === half, 'the first half written', 15000);
    assert.equal(slot('search').phase, 'downloading');
    assert.equal(Math.floor(slot('search').percent * 100), 49);
    zc.pause('search');
    assert.equal(slot('search').phase, 'paused');
    assert.equal(await first, false);
    assert.deepEqual(notices, [], 'a pause is silent');
    server.state.stallAt = null;
    assert.equal(be.caps.get('search'), bytes.length, 'the back end was given the size');
    assert.equal(await zc.resume('search'), true);
    const ranges = server.packageRequests().map((r) => r.headers.range ?? null);
    // the window after the stalled one was asked for while it was read; the resume starts at the part's size
    assert.deepEqual(ranges, [...windows(0, bytes.length), ...windows(half, bytes.length)]);
    assert.equal(flights.most, 2);
    assert.deepEqual(be.active.get('search'), '1.0.0');
    assert.equal(be.calls.filter((c) => c === 'zq_search_reload').length, 1);
    assert.deepEqual(notices, ['搜索组件 v1.0.0 已安装']);
    assert.equal(slot('search').phase, 'installed');
    assert.equal(slot('search').percent, 1);
    // listeners heard each whole percentage at most once per run, never a step backwards while downloading
    const seen = changes.filter((s) => s.search.phase === 'downloading').map((s) => Math.floor(s.search.percent * 100));
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `progress ${seen}`);
    // finish matched the index hash; what came twice is at most the window asked for ahead of the pause
    assert.ok(server.served('search.zip') <= bytes.length + WINDOW, `served ${server.served('search.zip')}`);
  });

  test(`the server's answers to a resume: Range ignored, a cut body, 416; a part already complete asks nothing (${how})`, async (t) => {
    await t.test('a 200 answer to a Range request starts the part file again from byte 0', async (t) => {
      const { server, bytes, zc, be } = await served(t, undefined, worker);
      be.parts.set('search', bytes.subarray(0, 1000));
      server.state.mode = 'ignore';
      assert.equal(await zc.download('search'), true);
      assert.equal(server.packageRequests()[0].headers.range, `bytes=1000-${bytes.length - 1}`);
      assert.equal(server.answers[0].status, 200);
      assert.equal(be.active.get('search'), '1.0.0', 'the hash matched: nothing was appended to the stale part');
    });

    await t.test('a cut body fails with the part kept; 继续 finishes it', async (t) => {
      const { server, bytes, zc, be, slot, notices } = await served(t, undefined, worker);
      server.state.mode = 'cut';
      server.state.cutAt = 1024 * 1024 + 7;
      assert.equal(await zc.download('search'), false);
      assert.equal(slot('search').phase, 'error');
      assert.equal(notices.length, 1);
      assert.match(notices[0], /^搜索组件下载失败：/);
      const kept = be.parts.get('search').length;
      assert.equal(kept, 1024 * 1024 + 7, 'what arrived before the cut was written');
      assert.equal(await zc.resume('search'), true);
      assert.equal(server.packageRequests()[1].headers.range, `bytes=${kept}-${bytes.length - 1}`);
      assert.equal(be.active.get('search'), '1.0.0');
      assert.equal(server.served('search.zip'), bytes.length);
    });

    await t.test('a refused write fails the download with the back end\'s message and stops the body', async (t) => {
      const { server, bytes, zc, be, slot, notices } = await served(t, 3 * WINDOW, worker);
      const write = be.commands.zq_component_write_chunk;
      be.commands.zq_component_write_chunk = (args) => {
        if ((be.parts.get('search') || []).length > 0) throw '写入下载文件失败: No space left on device';
        return write(args);
      };
      assert.equal(await zc.download('search'), false);
      assert.equal(slot('search').phase, 'error');
      assert.deepEqual(notices, ['搜索组件下载失败：写入下载文件失败（No space left on device）']);
      await until(() => server.answers.length === server.packageRequests().length, 'the answers ended');
      assert.ok(server.packageRequests().length <= 2, 'no window was asked for after the failure');
      assert.ok(server.served('search.zip') < bytes.length, 'the body was not read to its end');
    });

    await t.test('a part as long as the index size goes to the check without a request', async (t) => {
      const { server, bytes, zc, be } = await served(t, undefined, worker);
      be.parts.set('search', bytes);
      assert.equal(await zc.download('search'), true);
      assert.equal(server.packageRequests().length, 0);
      assert.equal(be.active.get('search'), '1.0.0');
    });

    await t.test('a part longer than the index size is thrown away first', async (t) => {
      const { server, bytes, zc, be } = await served(t, undefined, worker);
      be.parts.set('search', Buffer.concat([bytes, Buffer.from('junk')]));
      assert.equal(await zc.download('search'), true);
      assert.equal(server.packageRequests()[0].headers.range, `bytes=0-${bytes.length - 1}`);
      assert.equal(be.active.get('search'), '1.0.0');
    });

    await t.test('416 to a resume goes to the check: a whole part installs, a wrong one fails the check and is gone', async (t) => {
      const server = await startComponentFake();
      t.after(() => server.stop());
      const bytes = randomBytes(4096);
      const entry = server.addPackage('base.zip', bytes);
      delete entry.size;  // a tier without size: no percentage, and the resume cannot know the part is complete
      server.setIndex([{ id: 'runtime', version: '1', ...server.addPackage('rt.zip', randomBytes(10)) },
        { id: 'translate', version: '3.0.0', tiers: [{ id: 'base', ...entry }, { id: 'zh-ja', ...entry }] }]);
      server.state.mode = '416';
      const { zc, be, slot, notices } = componentPage(server, { worker });
      await zc.refresh();
      be.parts.set('translate-base', bytes);
      assert.equal(await zc.downloadTier('base'), true);
      assert.equal(be.active.get('translate-base'), '3.0.0');
      assert.deepEqual(notices, ['本地翻译（中 ↔ 英） v3.0.0 已安装']);
      be.parts.set('translate-zh-ja', bytes.subarray(0, 100));
      assert.equal(await zc.downloadTier('zh-ja'), false);
      assert.equal(slot('translate').tiers['zh-ja'].phase, 'error');
      assert.equal(notices[1], '本地翻译（中 → 日）下载失败：校验失败，请重新下载');
      assert.equal(be.parts.has('translate-zh-ja'), false);
      assert.deepEqual(server.packageRequests().map((r) => r.headers.range), ['bytes=4096-', 'bytes=100-']);
    });
  });
}

test('a server that sends more than it was asked for: the part file never passes the size, the download fails, 继续 finishes it', async (t) => {
  const worker = { chunkBytes: 1024 * 1024 };
  for (const [what, mode, size] of [
    ['windows answered with bodies that run on', 'honour', WINDOW + 3 * 1024 * 1024],
    ['Range ignored: one body that runs on', 'ignore', 3 * 1024 * 1024 + 5],
  ]) {
    await t.test(what, async (t) => {
      const { server, bytes, zc, be, slot, notices } = await served(t, size, worker);
      server.state.mode = mode;
      server.state.overflow = 80 * 1000 * 1000;
      let most = 0;
      const write = be.commands.zq_component_write_chunk;
      be.commands.zq_component_write_chunk = (args) => {
        const n = write(args);
        most = Math.max(most, n);
        return n;
      };
      assert.equal(await zc.download('search'), false);
      assert.equal(slot('search').phase, 'error');
      assert.equal(slot('search').error, '下载内容超出声明大小');
      assert.deepEqual(notices, ['搜索组件下载失败：下载内容超出声明大小']);
      // a window stops at its own end, the single body at the package's
      assert.equal(most, mode === 'honour' ? WINDOW : bytes.length);
      await until(() => server.answers.length === server.packageRequests().length, 'the answers ended');
      assert.ok(server.served('search.zip') < bytes.length + 2 * WINDOW, `served ${server.served('search.zip')}`);
      // what came was the package's own bytes: 继续 takes the rest, and the check passes
      server.state.overflow = 0;
      assert.equal(await zc.resume('search'), true);
      assert.equal(be.active.get('search'), '1.0.0');
    });
  }
});

test('a 206 from another place than asked: the download starts again from byte 0 once, and stops the second time', async (t) => {
  const { server, bytes, zc, be, slot, notices } = await served(t, WINDOW + 1024 * 1024, { chunkBytes: 1024 * 1024 });
  const half = Math.floor(bytes.length / 2);
  be.parts.set('search', bytes.subarray(0, half));
  server.state.mode = 'misplaced';
  server.state.misplacements = 1;
  assert.equal(await zc.download('search'), true);
  assert.deepEqual(server.packageRequests().map((r) => r.headers.range), [`bytes=${half}-${bytes.length - 1}`, ...windows(0, bytes.length)]);
  assert.equal(server.answers.find((a) => a.range === `bytes=${half}-${bytes.length - 1}`).from, 0, 'the first answer came from 0');
  assert.equal(be.active.get('search'), '1.0.0');

  // misplaced again after the new start: a clear stop, nothing of the wrong bytes kept
  server.clearLog();
  be.parts.set('search', bytes.subarray(0, half));
  server.state.mode = 'misplaced';
  server.state.misplacements = 2;
  assert.equal(await zc.download('search'), false);
  assert.equal(slot('search').phase, 'error');
  assert.equal(notices.at(-1), '搜索组件下载失败：服务器给的内容不在所要的位置（Content-Range 不符），已停止下载');
  assert.equal(server.packageRequests().length, 2);
  assert.equal(be.parts.get('search').length, 0);
});

test('the download worker reads no further ahead of the slow writes than the chunks asked for', async (t) => {
  const server = await startComponentFake();
  t.after(() => server.stop());
  const bytes = randomBytes(8 * 1024 * 1024);
  server.setIndex([{ id: 'search', version: '1.0.0', ...server.addPackage('search.zip', bytes) }]);
  // the worker's fetch, counting the bytes it has taken off the network
  let read = 0;
  const counting = async (url, init) => {
    const res = await fetch(url, init);
    const source = res.body.getReader();
    const body = new ReadableStream({
      async pull(c) {
        const r = await source.read();
        if (r.done) c.close();
        else {
          read += r.value.length;
          c.enqueue(r.value);
        }
      },
      cancel: (why) => source.cancel(why),
    });
    return { status: res.status, ok: res.ok, body };
  };
  const chunk = 128 * 1024;
  const { zc, be } = componentPage(server, { worker: { chunkBytes: chunk, fetch: counting } });
  await zc.refresh();
  let ahead = 0;
  const write = be.commands.zq_component_write_chunk;
  be.commands.zq_component_write_chunk = async (args) => {
    await new Promise((r) => setTimeout(r, 5));
    const size = write(args);
    ahead = Math.max(ahead, read - size);
    return size;
  };
  assert.equal(await zc.download('search'), true);
  assert.equal(be.active.get('search'), '1.0.0');
  assert.equal(be.writes, bytes.length / chunk, 'whole chunks');
  // two chunks handed over, one filling, and a network block or two in flight
  assert.ok(ahead <= 3 * chunk + 256 * 1024, `read ${ahead} bytes ahead of the part file`);
});

test('tiers: the runtime comes first, one tier at a time; removal and file installs toast their own label', async (t) => {
  const server = await startComponentFake();
  t.after(() => server.stop());
  const rt = randomBytes(2048);
  const tier = randomBytes(2 * 1024 * 1024);
  const tierEntry = server.addPackage('zh-ja.zip', tier);
  server.setIndex([{ id: 'runtime', version: '3.11', ...server.addPackage('rt.zip', rt) },
    { id: 'translate', version: '1.0.0', tiers: [{ id: 'zh-ja', ...tierEntry }, { id: 'base', ...tierEntry }] },
    { id: 'search', version: '1.0.0', ...server.addPackage('s.zip', rt) }]);
  const { zc, be, slot, notices } = componentPage(server);
  be.translateRuntime = false;
  await zc.refresh();
  server.state.stallAt = 1024 * 1024;
  const running = zc.downloadTier('zh-ja');
  await until(() => slot('translate').tiers['zh-ja'].phase === 'downloading', 'the tier downloading');
  assert.equal(be.active.get('runtime'), '3.11', 'the runtime was installed first');
  assert.deepEqual(notices.slice(0, 2), ['首次安装翻译组件，先装运行环境（便携 Python）', '翻译运行环境 v3.11 已安装']);
  assert.equal(await zc.downloadTier('base'), false);
  assert.equal(notices.at(-1), '正在下载另一档，请先暂停或等它完成');
  assert.equal(slot('translate').tiers.base.phase, 'idle');
  await until(() => (be.parts.get('translate-zh-ja') || []).length === 1024 * 1024, 'half the tier');
  zc.pauseTier('zh-ja');
  await running;
  server.state.stallAt = null;
  assert.equal(await zc.resumeTier('zh-ja'), true);
  assert.equal(be.active.get('translate-zh-ja'), '1.0.0');

  assert.equal(await zc.removeTier('zh-ja'), true);
  assert.equal(notices.at(-1), '已删除「中 → 日」档位');
  assert.equal(await zc.remove('runtime'), true);
  assert.equal(notices.at(-1), '已删除翻译运行环境');
  assert.equal(slot('runtime').phase, 'idle');

  // from a file: the dialog's path with the index's hash and version
  be.picked.set('/tmp/s.zip', rt);
  be.pick.push('/tmp/s.zip');
  assert.equal(await zc.installFromFile('search'), true);
  assert.equal(notices.at(-1), '搜索组件已从文件安装');
  be.picked.set('/tmp/other.zip', tier);
  be.pick.push('/tmp/other.zip');
  assert.equal(await zc.installFromFile('runtime'), false);
  assert.equal(notices.at(-1), '从文件安装失败：校验失败，请重新下载');
  assert.equal(slot('runtime').phase, 'idle');
  be.pick.push(null);
  const before = notices.length;
  assert.equal(await zc.installFromFile('runtime'), false, 'a cancelled dialog ends quietly');
  assert.equal(notices.length, before);
  assert.equal(await zc.remove('search'), true);
  assert.equal(notices.at(-1), '已删除搜索组件');
});
