// 可选组件的管理（ZQComponent，也发布为 window.ZQComponent）：组件清单、各组件的安装状态和正在跑的下载。
// 下载用页面自己的 fetch，放在专用 Worker 里读（component-download-worker.js）：知道包的大小时按 8 MiB 的
// Range 窗口一窗窗地要，从 part 文件的大小接着下；收到的字节整块以二进制交给后端追加到 .part 文件，写完一块才读
// 下一块，写进去的永远不超过清单里的大小；
// 下完再让后端校验（大小与 SHA-256 来自清单）、解压、激活。下载状态放在这个对象里而不在设置面板，
// 所以关掉面板下载照常继续；设置面板只画 state、调方法。
'use strict';

// 清单条目是否齐全：搜索组件要有大于 0 的 size、非空 sha256 和至少一个地址；运行环境和翻译档位
// 只要 sha256 和地址（没有 size 时照样能下，只是不显示百分比）。
function componentEntryComplete(entry, needsSize) {
  if (!entry || typeof entry !== 'object') return false;
  const sha = typeof entry.sha256 === 'string' ? entry.sha256.trim() : '';
  const urls = Array.isArray(entry.urls) ? entry.urls : [];
  if (sha === '' || urls.length === 0) return false;
  return !needsSize || componentEntrySize(entry) > 0;
}

// 条目的包大小（字节）；没有或不是正数时为 0
function componentEntrySize(entry) {
  const n = entry ? Number(entry.size) : NaN;
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// 清单条目的副本：地址整理成 urls（urls 为空时退回 url），版本取 version（给了 versionOverride 就用它），
// 再记下是否齐全（_complete）。不是对象时为 null。
function componentNormalizeEntry(entry, { needsSize = false, version } = {}) {
  if (!entry || typeof entry !== 'object' || Array.isArray(entry)) return null;
  const listed = Array.isArray(entry.urls) ? entry.urls.filter((u) => typeof u === 'string' && u.trim() !== '') : [];
  const single = typeof entry.url === 'string' && entry.url.trim() !== '' ? [entry.url] : [];
  const out = { ...entry, urls: (listed.length > 0 ? listed : single).map((u) => u.trim()) };
  const v = version !== undefined && version !== null && version !== '' ? version : entry.version;
  out.version = typeof v === 'string' || typeof v === 'number' ? String(v) : '';
  out._complete = componentEntryComplete(out, needsSize);
  return out;
}

const ZQComponent = (() => {
  const INDEX_PATH = '/components/index.json';
  const INDEX_CACHE = 'components/index.json';
  const INDEX_TIMEOUT_MS = 8000;
  const INDEX_BODY_LIMIT = 1024 * 1024;
  const TIER_IDS = Object.freeze(['base', 'zh-ja', 'ja-zh']);
  const TIER_NAMES = Object.freeze({ base: '中 ↔ 英', 'zh-ja': '中 → 日', 'ja-zh': '日轻 / 游戏' });
  const LABELS = Object.freeze({ search: '搜索组件', runtime: '翻译运行环境', translate: '本地翻译组件' });
  const COMPONENT_IDS = Object.freeze(['search', 'runtime', 'translate']);
  const WORKER_SCRIPT = 'component-download-worker.js';
  // 读取端最多领先页面这么多块：一块正在写，一块已经攒好等着写
  const PULL_AHEAD = 2;
  // 知道包的大小时，一次 Range 请求要这么多
  const RANGE_WINDOW_BYTES = 8 * 1024 * 1024;
  const PAST_SIZE_TEXT = '下载内容超出声明大小';
  const MISPLACED_TEXT = '服务器给的内容不在所要的位置（Content-Range 不符），已停止下载';
  const RUNNING = ['downloading', 'installing'];
  const KEEP_ON_REFRESH = ['downloading', 'installing', 'paused', 'error'];
  const TIER_KEEP_ON_REFRESH = [...KEEP_ON_REFRESH, 'runtime'];
  const TIER_RUNNING = ['downloading', 'installing', 'runtime'];

  const state = { byId: {}, indexSource: null };
  const jobs = new Map();
  const lastPercent = new Map();
  const listeners = new Set();
  let refreshing = null;
  let tierBusy = null;

  const newSlot = () => ({ phase: 'idle', percent: 0, installed: false, version: '', sizeBytes: 0, remote: null, error: null });

  function slotOf(id) {
    if (!state.byId[id]) {
      state.byId[id] = newSlot();
      if (id === 'translate') {
        state.byId[id].tiers = {};
        for (const t of TIER_IDS) state.byId[id].tiers[t] = newSlot();
      }
    }
    return state.byId[id];
  }

  const tierSlot = (tier) => slotOf('translate').tiers[tier];

  function isDesktop() {
    const app = typeof window !== 'undefined' && window ? window.App : null;
    return Boolean(app && typeof app.isDesktopMode === 'function' && app.isDesktopMode());
  }

  const invoke = (cmd, args) => FileBackend._invoke(cmd, args || {});

  const messageOf = (err) => userFailureText(err, '未知原因');

  function toast(text, duration = 3000) {
    const ui = typeof window !== 'undefined' && window && window.App ? window.App.ui : null;
    if (ui && typeof ui.notify === 'function') ui.notify(text, { duration });
    else console.info('[component]', text);
  }

  function notify() {
    for (const fn of [...listeners]) {
      try {
        fn(state);
      } catch (err) {
        console.warn('[component] 监听器出错:', err);
      }
    }
  }

  function onChange(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  // ----- 清单

  function componentOrigin() {
    return typeof SERVICE_ORIGINS !== 'undefined' && SERVICE_ORIGINS ? SERVICE_ORIGINS.components : '';
  }

  const hasComponents = (v) => Boolean(v && typeof v === 'object' && Array.isArray(v.components));

  async function fetchIndex() {
    const origin = componentOrigin();
    if (!origin) return null;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), INDEX_TIMEOUT_MS);
    try {
      const res = await fetch(`${origin}${INDEX_PATH}?t=${Date.now()}`, { cache: 'no-store', signal: controller.signal });
      if (!res.ok) return null;
      const text = await readBoundedText(res, INDEX_BODY_LIMIT, '组件清单');
      const index = parseOutsideJson(text);
      return hasComponents(index) ? { index, text } : null;
    } catch (err) {
      // 连不上、超时、不是 JSON、过大、嵌套过深：退回缓存
      if (err && (err.code === 'too-large' || err.code === 'too-deep')) console.warn('[component]', err.message);
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  async function dataRoot() {
    const info = await invoke('zq_data_dir');
    if (!info || typeof info.path !== 'string' || info.path === '') throw new Error('没有数据目录');
    return info.path;
  }

  let cacheChecked = false;
  async function loadIndex() {
    const fetched = await fetchIndex();
    if (fetched) {
      try {
        await invoke('zq_write_atomic', { root: await dataRoot(), name: INDEX_CACHE, content: fetched.text });
      } catch (_) { /* 缓存写不进去不影响这次使用 */ }
      return { index: fetched.index, source: 'remote' };
    }
    try {
      const root = await dataRoot();
      let cached;
      if (!cacheChecked) {
        // 这次运行头一回读缓存时按 DamagedStores 的规矩检查：读坏了的先原样另存、告诉用户，读得出的条目照用
        cacheChecked = true;
        cached = (await DamagedStores.openFile({ label: '组件列表缓存', root, name: INDEX_CACHE, shape: componentIndexShape,
          rewrite: (v) => (v ? JSON.stringify(v) : null) })).value;
      } else {
        const text = await invoke('zq_read_text', { root, name: INDEX_CACHE });
        cached = typeof text === 'string' ? parseOutsideJson(text) : null;
      }
      if (hasComponents(cached)) return { index: cached, source: 'cache' };
    } catch (_) { /* 没有缓存或坏了 */ }
    return { index: null, source: null };
  }

  // 缓存的形状（readStoreDocument 的 shape）：{components: [对象]}，别的条目不收。
  function componentIndexShape(v) {
    if (v === undefined) return { value: null, lost: false };
    if (!hasComponents(v) || Array.isArray(v)) return { value: null, lost: true };
    const components = v.components.filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e));
    return { value: { ...v, components }, lost: components.length !== v.components.length };
  }

  const findEntry = (index, id) => (index ? index.components.find((e) => e && typeof e === 'object' && e.id === id) || null : null);
  const tierNameOf = (entry) => (entry && typeof entry === 'object' ? (typeof entry.id === 'string' ? entry.id : entry.tier) : undefined);

  // 后端记的安装状态；读不到时槽位不变
  async function reloadInfo(slot, id, tier) {
    try {
      const info = await invoke('zq_component_info', tier ? { id, tier } : { id });
      if (!info || typeof info !== 'object') return;
      slot.installed = info.installed === true;
      slot.version = typeof info.version === 'string' ? info.version : '';
      slot.sizeBytes = Number.isFinite(info.sizeBytes) ? info.sizeBytes : 0;
    } catch (_) { /* 留着原样 */ }
  }

  function settlePhase(slot, keep) {
    if (!keep.includes(slot.phase)) slot.phase = slot.installed ? 'installed' : 'idle';
  }

  // 拉清单和每个组件的安装状态。答复 {ok, source}：source 为 "remote"（刚从服务器取到）、"cache"（用的本地缓存）或 null。
  function refresh() {
    if (!isDesktop()) return Promise.resolve({ ok: false, source: null });
    if (refreshing) return refreshing;
    refreshing = (async () => {
      const { index, source } = await loadIndex();
      state.indexSource = source;
      for (const id of ['search', 'runtime']) {
        const slot = slotOf(id);
        slot.remote = componentNormalizeEntry(findEntry(index, id), { needsSize: id === 'search' });
        await reloadInfo(slot, id);
        settlePhase(slot, KEEP_ON_REFRESH);
      }
      const tr = slotOf('translate');
      const trEntry = findEntry(index, 'translate');
      tr.remote = trEntry;
      await reloadInfo(tr, 'translate');
      settlePhase(tr, KEEP_ON_REFRESH);
      const tierEntries = trEntry && Array.isArray(trEntry.tiers) ? trEntry.tiers : [];
      for (const tier of TIER_IDS) {
        const slot = tierSlot(tier);
        const entry = tierEntries.find((e) => tierNameOf(e) === tier) || null;
        slot.remote = componentNormalizeEntry(entry, { version: trEntry && trEntry.version });
        await reloadInfo(slot, 'translate', tier);
        settlePhase(slot, TIER_KEEP_ON_REFRESH);
      }
      notify();
      return { ok: index !== null, source };
    })().finally(() => {
      refreshing = null;
    });
    return refreshing;
  }

  // ----- 下载

  function setPercent(slot, key, value) {
    slot.percent = Math.max(0, Math.min(1, value));
    const whole = Math.floor(slot.percent * 100);
    if (lastPercent.get(key) === whole) return;
    lastPercent.set(key, whole);
    notify();
  }

  // 只认 http/https 地址；相对地址按组件服务器解析
  function packageUrl(remote) {
    const url = new URL(remote.urls[0], componentOrigin() || undefined);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('组件下载地址无效');
    return url.href;
  }

  const tierArg = (tier) => (tier ? { tier } : { tier: null });

  // 后端记下包的大小：part 文件写不过它
  async function beginPart(id, tier, size) {
    try {
      const n = await invoke('zq_component_begin', { id, ...tierArg(tier), ...(size > 0 ? { size } : {}) });
      return Number.isFinite(n) ? n : 0;
    } catch (_) {
      return 0;
    }
  }

  async function restartPart(id, tier, size) {
    try {
      await invoke('zq_component_remove_part', { id, ...tierArg(tier) });
    } catch (_) { /* 下面的 begin 会说明问题 */ }
    return beginPart(id, tier, size);
  }

  // 组件包的读取端（component-download-worker.js）的一端：{postMessage, terminate, onmessage, onerror}。
  // 能起专用 Worker 就在 Worker 里读；起不来（没有 Worker、构造时出错）时，同一段读取代码放在页面线程里跑。
  function startReader() {
    if (typeof Worker === 'function') {
      try {
        return { worker: new Worker(WORKER_SCRIPT), own: true };
      } catch (_) { /* 下面在页面里读 */ }
    }
    return { worker: readerInPage(), own: false };
  }

  function readerInPage() {
    if (typeof componentDownloadWorker !== 'function') throw new Error('下载模块未加载');
    let closed = false;
    const end = { onmessage: null, onerror: null };
    const scope = {
      postMessage: (data) => setTimeout(() => {
        if (!closed && end.onmessage) end.onmessage({ data });
      }, 0),
    };
    componentDownloadWorker(scope);
    end.postMessage = (data) => setTimeout(() => {
      if (!closed) scope.onmessage({ data });
    }, 0);
    end.terminate = () => {
      if (closed) return;
      closed = true;
      scope.onmessage({ data: { type: 'stop' } });
    };
    return end;
  }

  // 组件包的响应：{status, ok, pipe(write), cancel()}。pipe 把响应体按顺序一块块交给 write（等它写完才交下一块），
  // 读完、暂停或连接断开时结束（断开时抛出，已收到的都写过了），答复 {misplaced}：服务器给的不是要的那一段，
  // 该从 0 重来；给的比包大时抛出"下载内容超出声明大小"。cancel 不要响应体了。
  // request：{url, offset, size, window}，见读取端的说明。Worker 在第一个响应之前就出错时，改在页面里再来一次。
  function openBody(job, request, inPage = false) {
    let reader;
    try {
      reader = inPage ? { worker: readerInPage(), own: false } : startReader();
    } catch (err) {
      return Promise.reject(err);
    }
    const worker = reader.worker;
    const inbox = [];
    let wake = null;
    const deliver = (m) => {
      inbox.push(m);
      if (wake) {
        const w = wake;
        wake = null;
        w();
      }
    };
    const next = async () => {
      while (inbox.length === 0) await new Promise((resolve) => { wake = resolve; });
      return inbox.shift();
    };
    const close = () => {
      job.stopBody = null;
      worker.onmessage = null;
      worker.onerror = null;
      worker.terminate();
    };
    return new Promise((resolve, reject) => {
      let head = false;
      worker.onmessage = (e) => {
        const m = e && e.data ? e.data : {};
        if (head) {
          deliver(m);
        } else if (m.type === 'head') {
          head = true;
          resolve({
            status: m.status,
            ok: m.ok === true,
            async pipe(write) {
              try {
                for (let i = 0; i < PULL_AHEAD; i++) worker.postMessage({ type: 'pull' });
                for (;;) {
                  const msg = await next();
                  if (msg.type === 'chunk') {
                    await write(new Uint8Array(msg.buffer, 0, msg.length));
                    // 这块已经写完（交给后端时复制过了），缓冲区还给读取端重用
                    worker.postMessage({ type: 'pull', buffer: msg.buffer }, [msg.buffer]);
                  } else if (msg.type === 'end') {
                    if (job.aborted) return { misplaced: false };
                    if (msg.code === 'overflow') throw new Error(PAST_SIZE_TEXT);
                    if (msg.error) throw new Error(msg.error);
                    return { misplaced: msg.code === 'misplaced' };
                  }
                }
              } finally {
                close();
              }
            },
            cancel: close,
          });
        } else if (m.type === 'end') {
          close();
          reject(new Error(m.error || '下载已停止'));
        }
      };
      worker.onerror = (e) => {
        if (e && typeof e.preventDefault === 'function') e.preventDefault();
        if (head) {
          deliver({ type: 'end', error: userFailureText(e, '下载线程出错') });
        } else {
          close();
          if (reader.own) openBody(job, request, true).then(resolve, reject);
          else reject(new Error(userFailureText(e, '下载线程出错')));
        }
      };
      job.stopBody = () => worker.postMessage({ type: 'stop' });
      worker.postMessage({ type: 'start', ...request });
    });
  }

  // 一个组件（或档位）的下载、校验、解压与激活。答复是否装好了。
  async function runDownload({ slot, key, id, tier, remote, label, reloadSearch }) {
    if (!remote || !remote._complete) {
      toast('组件清单不完整，暂时无法下载');
      return false;
    }
    const previous = jobs.get(key);
    if (previous) {
      // 刚暂停的那次还在把收到的字节写完：等它写完再从 part 的大小接着下
      if (!previous.aborted) return false;
      await previous.done;
      if (jobs.has(key)) return false;
    }
    let finished = null;
    const job = { aborted: false, stopBody: null, done: new Promise((r) => { finished = r; }) };
    jobs.set(key, job);
    slot.phase = 'downloading';
    slot.error = null;
    lastPercent.delete(key);
    notify();
    try {
      const size = componentEntrySize(remote);
      let offset = await beginPart(id, tier, size);
      if (size > 0 && offset > size) offset = await restartPart(id, tier, size);
      if (size > 0 && offset > 0) setPercent(slot, key, offset / size);
      const write = async (bytes) => {
        const received = await invoke('zq_component_write_chunk', { id, data: bytes, ...tierArg(tier) });
        if (size > 0 && Number.isFinite(received)) setPercent(slot, key, received / size);
      };
      // 服务器给错位置的内容时从 0 重来一次；再错就停下
      for (let restarted = false; ;) {
        // 上次已经收全了（part 与清单大小一样）：不必再请求，直接去校验
        if (size > 0 && offset === size) break;
        if (job.aborted) return false;
        let body;
        try {
          body = await openBody(job, { url: packageUrl(remote), offset, size, window: RANGE_WINDOW_BYTES });
        } catch (err) {
          if (job.aborted) return false;
          throw err;
        }
        if (job.aborted) {
          body.cancel();
          return false;
        }
        if (body.status === 416 && offset > 0) {
          // 服务器说 part 之后已没有字节：照样交给校验，不对就由校验删掉 part 重来
          body.cancel();
          break;
        }
        if (!body.ok) {
          body.cancel();
          throw new Error(`HTTP ${body.status}`);
        }
        if (offset > 0 && body.status !== 206) {
          // 服务器没理 Range，给的是整个包：part 从头来
          offset = await restartPart(id, tier, size);
          if (offset !== 0) {
            body.cancel();
            throw new Error('无法清空下载文件');
          }
          if (size > 0) setPercent(slot, key, 0);
        }
        const { misplaced } = await body.pipe(write);
        if (!misplaced || job.aborted) break;
        if (restarted) throw new Error(MISPLACED_TEXT);
        restarted = true;
        offset = await restartPart(id, tier, size);
        if (offset !== 0) throw new Error('无法清空下载文件');
        if (size > 0) setPercent(slot, key, 0);
      }
      if (job.aborted) return false;
      slot.phase = 'installing';
      slot.percent = 1;
      notify();
      await invoke('zq_component_finish', { id, expectSha256: String(remote.sha256 || ''), ...tierArg(tier) });
      await invoke('zq_component_unpack', { id, version: remote.version, ...tierArg(tier) });
      await invoke('zq_component_activate', { id, version: remote.version });
      if (reloadSearch) {
        try {
          await invoke('zq_search_reload');
        } catch (_) { /* 搜索客户端下次用时自己再试 */ }
      }
      await reloadInfo(slot, id, tier);
      slot.percent = 1;
      slot.phase = 'installed';
      toast(`${label}${remote.version ? ` v${remote.version}` : ''} 已安装`);
      return true;
    } catch (err) {
      if (job.aborted) return false;
      // 写入失败时响应可能还在往下流：停掉它
      if (job.stopBody) job.stopBody();
      const msg = messageOf(err);
      slot.phase = 'error';
      slot.error = msg;
      toast(`${label}下载失败：${msg}`, 4000);
      return false;
    } finally {
      if (jobs.get(key) === job) jobs.delete(key);
      finished();
      notify();
    }
  }

  function download(id) {
    if (!isDesktop()) return Promise.resolve(false);
    const slot = slotOf(id);
    if (RUNNING.includes(slot.phase)) return Promise.resolve(false);
    const label = id === 'search' || id === 'runtime' ? LABELS[id] : '组件';
    return runDownload({ slot, key: id, id, tier: null, remote: slot.remote, label, reloadSearch: id === 'search' });
  }

  function stopJob(key, slot) {
    const job = jobs.get(key);
    if (!job || slot.phase !== 'downloading') return;
    job.aborted = true;
    if (job.stopBody) job.stopBody();
    slot.phase = 'paused';
    notify();
  }

  const pause = (id) => stopJob(id, slotOf(id));

  function resume(id) {
    if (RUNNING.includes(slotOf(id).phase)) return Promise.resolve(false);
    return download(id);
  }

  // ----- 翻译档位

  const tierLabel = (tier) => `本地翻译（${TIER_NAMES[tier]}）`;

  // 装档位之前先保证有 Python：运行环境组件或搜索组件里的都行
  async function ensureRuntime(tier) {
    const usable = async () => {
      try {
        const st = await invoke('zq_translate_status', {});
        return Boolean(st && st.reason !== 'no-runtime');
      } catch (_) {
        return false;
      }
    };
    if (await usable()) return true;
    const rt = slotOf('runtime');
    if (rt.installed) return true;
    if (!rt.remote || !rt.remote._complete) {
      toast('运行环境清单不完整，暂时无法安装翻译组件');
      return false;
    }
    const slot = tierSlot(tier);
    slot.phase = 'runtime';
    slot.percent = 0;
    notify();
    toast('首次安装翻译组件，先装运行环境（便携 Python）', 4000);
    await runDownload({ slot: rt, key: 'runtime', id: 'runtime', tier: null, remote: rt.remote, label: LABELS.runtime, reloadSearch: false });
    await reloadInfo(rt, 'runtime');
    if (!rt.installed) return false;
    return usable();
  }

  async function downloadTier(tier) {
    if (!isDesktop() || !TIER_IDS.includes(tier)) return false;
    const slot = tierSlot(tier);
    if (TIER_RUNNING.includes(slot.phase)) return false;
    if (tierBusy && tierBusy !== tier) {
      toast('正在下载另一档，请先暂停或等它完成');
      return false;
    }
    if (!slot.remote || !slot.remote._complete) {
      toast('组件清单不完整，暂时无法下载');
      return false;
    }
    tierBusy = tier;
    try {
      if (!(await ensureRuntime(tier))) {
        slot.phase = 'error';
        slot.error = '运行环境安装失败';
        notify();
        toast('运行环境安装失败，请稍后重试', 4000);
        return false;
      }
      return await runDownload({ slot, key: `translate:${tier}`, id: 'translate', tier, remote: slot.remote, label: tierLabel(tier),
        reloadSearch: false });
    } finally {
      if (tierBusy === tier) tierBusy = null;
    }
  }

  function pauseTier(tier) {
    if (TIER_IDS.includes(tier)) stopJob(`translate:${tier}`, tierSlot(tier));
  }

  function resumeTier(tier) {
    if (!TIER_IDS.includes(tier) || TIER_RUNNING.includes(tierSlot(tier).phase)) return Promise.resolve(false);
    return downloadTier(tier);
  }

  async function removeTier(tier) {
    if (!TIER_IDS.includes(tier)) return false;
    const slot = tierSlot(tier);
    if (TIER_RUNNING.includes(slot.phase) || tierBusy === tier) return false;
    try {
      await invoke('zq_component_remove', { id: 'translate', tier });
    } catch (err) {
      toast(`删除失败：${messageOf(err)}`);
      return false;
    }
    await reloadInfo(slot, 'translate', tier);
    slot.percent = 0;
    slot.phase = 'idle';
    notify();
    toast(`已删除「${TIER_NAMES[tier]}」档位`);
    return true;
  }

  // ----- 删除与从文件安装

  async function remove(id) {
    const slot = slotOf(id);
    if (RUNNING.includes(slot.phase)) return false;
    try {
      await invoke('zq_component_remove', { id });
    } catch (err) {
      toast(`删除失败：${messageOf(err)}`);
      return false;
    }
    try {
      await invoke('zq_search_reload');
    } catch (_) { /* 下次搜索时再连 */ }
    slot.installed = false;
    slot.version = '';
    slot.sizeBytes = 0;
    slot.percent = 0;
    slot.phase = 'idle';
    if (id === 'translate') for (const t of TIER_IDS) Object.assign(tierSlot(t), { installed: false, version: '', sizeBytes: 0, percent: 0, phase: 'idle' });
    notify();
    toast(`已删除${LABELS[id] || '组件'}`);
    return true;
  }

  async function installFromFile(id) {
    if (!isDesktop()) return false;
    const slot = slotOf(id);
    if (RUNNING.includes(slot.phase)) return false;
    const remote = slot.remote;
    if (!remote || !remote.version) {
      toast('暂时获取不到组件列表，无法确定版本');
      return false;
    }
    let zipPath = null;
    try {
      zipPath = await invoke('zq_component_pick_zip', {});
    } catch (_) {
      return false;
    }
    if (typeof zipPath !== 'string' || zipPath === '') return false;
    slot.phase = 'installing';
    slot.percent = 1;
    slot.error = null;
    notify();
    try {
      await invoke('zq_component_install_file', { id, version: remote.version, zipPath, sha256: String(remote.sha256 || '') });
    } catch (err) {
      slot.phase = 'idle';
      slot.percent = 0;
      notify();
      toast(`从文件安装失败：${messageOf(err)}`, 4000);
      return false;
    }
    try {
      await invoke('zq_search_reload');
    } catch (_) { /* 下次搜索时再连 */ }
    await reloadInfo(slot, id);
    slot.percent = 1;
    slot.phase = 'installed';
    notify();
    toast(`${LABELS[id] || '组件'}已从文件安装`);
    return true;
  }

  return Object.freeze({
    state,
    TIER_IDS,
    TIER_NAMES,
    refresh,
    download,
    pause,
    resume,
    remove,
    installFromFile,
    downloadTier,
    pauseTier,
    resumeTier,
    removeTier,
    onChange,
  });
})();

if (typeof window !== 'undefined' && window) window.ZQComponent = ZQComponent;
