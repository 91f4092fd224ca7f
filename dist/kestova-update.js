// 自更新（ZQUpdate，发布在 window 上）：启动后查更新清单，有新版本就在后台悄悄下载安装程序，
// 下次启动时（或用户点"立即重启并更新"时）交给后端校验并安装。
// 页面负责联网和第一道哈希；后端只分块存安装程序，安装前再按 SHA-256 与签名校验一遍。
// 页面自己的状态文件 update.json 在数据目录根下，后端从不读它。
'use strict';

// 版本比较：去掉首尾空白与开头的 v/V，"-" 与 "+" 之后的都不要，前三段按整数读（读不出为 0）。
// 三段都相等不算更新，所以同号的预发布版永远不比正式版新。
function semverGt(a, b) {
  const parts = (v) => {
    let s = String(v ?? '').trim().replace(/^[vV]/, '');
    for (const cut of ['-', '+']) {
      const i = s.indexOf(cut);
      if (i >= 0) s = s.slice(0, i);
    }
    const out = s.split('.').slice(0, 3).map((p) => {
      const n = /^\d+$/.test(p.trim()) ? Number(p.trim()) : 0;
      return Number.isFinite(n) ? n : 0;
    });
    while (out.length < 3) out.push(0);
    return out;
  };
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    if (x[i] !== y[i]) return x[i] > y[i];
  }
  return false;
}

// 程序版本读得出来的样子：以三段点分的数字开头。
function updateVersionValid(v) {
  return typeof v === 'string' && /^\d+\.\d+\.\d+/.test(v);
}

// 状态文件的形状（readStoreDocument 的 shape）→ {lastSeenVersion, pending, notesCache, skippedVersion}：缺的、
// 类型不对的键都当没有，类型不对的算读坏了。skippedVersion 是用户在"关于"里放弃的版本：自动检查不再下载它，
// 手动检查照常下载。
function updateStateShape(v) {
  const isObj = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
  const doc = isObj(v) ? v : {};
  const value = {
    lastSeenVersion: typeof doc.lastSeenVersion === 'string' ? doc.lastSeenVersion : '',
    pending: isObj(doc.pending) ? doc.pending : null,
    notesCache: isObj(doc.notesCache) ? doc.notesCache : {},
    skippedVersion: typeof doc.skippedVersion === 'string' ? doc.skippedVersion : '',
  };
  const wrong = (k, ok) => doc[k] !== undefined && doc[k] !== null && !ok(doc[k]);
  const lost = v !== undefined && (!isObj(v) || wrong('lastSeenVersion', (x) => typeof x === 'string') ||
    wrong('pending', isObj) || wrong('notesCache', isObj) || wrong('skippedVersion', (x) => typeof x === 'string'));
  return { value, lost };
}

// 状态文件的文本 → {lastSeenVersion, pending, notesCache, skippedVersion}。缺、坏、类型不对的键都当没有。
function updateStateFromText(text) {
  return readStoreDocument(typeof text === 'string' && text !== '' ? text : null, updateStateShape).value;
}

const ZQUpdate = (() => {
  const MANIFEST_PATH = '/updates/latest.json';
  const CHUNK = 4 * 1024 * 1024;
  const CHECK_DELAY_MS = 8000;
  const STATE_NAME = 'update.json';
  const FETCH_TIMEOUT_MS = 8000;
  const MANIFEST_BODY_LIMIT = 1024 * 1024;
  const BOOT_APPLY_DELAY_MS = 1200;
  const B64_BLOCK = 8190;  // 3 的倍数：拼起来的 Base64 只有末尾带 "="

  // last：最近一次检查（或放弃）的时间与结果 {at, text}，text 如 "检查：已是最新版本"；没有时为 null
  const state = { phase: 'idle', percent: 0, remote: null, error: null, notesCache: {}, last: null };
  const listeners = new Set();
  let booted = false;

  const win = () => (typeof window !== 'undefined' && window ? window : null);
  const app = () => (win() ? win().App || null : null);
  const errText = (err) => {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  function notify() {
    for (const fn of [...listeners]) {
      try {
        fn(state);
      } catch (err) {
        Logger.warn('[update] 监听者出错:', err);
      }
    }
  }

  function setPhase(phase, extra = {}) {
    Object.assign(state, { phase }, extra);
    notify();
  }

  function toast(text, ms) {
    const a = app();
    const ui = a ? a.ui : null;
    if (ui && typeof ui._showToast === 'function') {
      if (ms === undefined) ui._showToast(text);
      else ui._showToast(text, ms);
      return;
    }
    console.log('[update] ' + text);
  }

  const invoke = (cmd, args) => FileBackend._invoke(cmd, args || {});

  // ----- 状态文件

  async function dataDir() {
    const info = await invoke('zq_data_dir');
    if (!info || typeof info.path !== 'string' || info.path === '') throw new Error('数据目录不可用');
    return info.path;
  }

  // 这次运行头一回读时按 DamagedStores 的规矩检查：读坏了的先原样另存、告诉用户
  let stateChecked = false;
  async function loadState() {
    try {
      const root = await dataDir();
      if (!stateChecked) {
        stateChecked = true;
        return (await DamagedStores.openFile({ label: '更新记录', root, name: STATE_NAME, shape: updateStateShape })).value;
      }
      return updateStateFromText(await invoke('zq_read_text', { root, name: STATE_NAME }));
    } catch (_) {
      return updateStateFromText(null);
    }
  }

  async function saveState(file) {
    await invoke('zq_write_atomic', {
      root: await dataDir(),
      name: STATE_NAME,
      content: JSON.stringify({
        lastSeenVersion: file.lastSeenVersion, pending: file.pending, notesCache: file.notesCache, skippedVersion: file.skippedVersion || '',
      }, null, 2),
    });
  }

  // 写失败只意味着下次启动再做一遍同样的决定
  async function saveQuietly(file) {
    try {
      await saveState(file);
    } catch (err) {
      Logger.warn('[update] 写 update.json 失败:', err);
    }
  }

  async function programVersion() {
    try {
      const a = app();
      const v = a && typeof a.getAppVersion === 'function' ? await a.getAppVersion() : '';
      return typeof v === 'string' ? v : '';
    } catch (_) {
      return '';
    }
  }

  async function packageSize() {
    try {
      const n = await invoke('zq_update_package_size');
      return typeof n === 'number' && Number.isFinite(n) ? n : 0;
    } catch (_) {
      return 0;
    }
  }

  async function discardQuietly() {
    try {
      await invoke('zq_update_discard');
    } catch (_) { /* 没有也无妨 */ }
  }

  // ----- 启动

  async function boot() {
    if (booted) return;
    if (!(await FileBackend.isAvailable())) return;
    if (booted) return;
    booted = true;
    if (!app()) return;

    const file = await loadState();
    state.notesCache = file.notesCache;
    notify();

    const version = await programVersion();
    const valid = updateVersionValid(version);
    const pending = file.pending;

    // 装得上的待装记录：版本必须比正在跑的新，否则新版本头一次启动会把同一个包再装一遍，没完没了地重启
    if (pending && Object.prototype.hasOwnProperty.call(pending, 'size') && valid && semverGt(pending.version, version)) {
      const size = await packageSize();
      if (size === pending.size) {
        toast('正在完成更新到 v' + pending.version + '…', 4000);
        await sleep(BOOT_APPLY_DELAY_MS);
        await applyNow();
        return;
      }
    }
    if (pending) {
      file.pending = null;
      await saveQuietly(file);
    } else if ((await packageSize()) > 0) {
      // 上一次更新留下的安装程序
      await discardQuietly();
    }

    if (file.lastSeenVersion && version && version !== '未知' && file.lastSeenVersion !== version) {
      const entry = file.notesCache[version] || file.notesCache[file.lastSeenVersion];
      if (entry && typeof entry === 'object') showUpdatedCard(version, entry.notes);
    }
    if (version && version !== '未知') {
      file.lastSeenVersion = version;
      await saveQuietly(file);
    }

    const a = app();
    const auto = a && typeof a.getAutoUpdate === 'function' ? a.getAutoUpdate() : true;
    if (auto) setTimeout(() => { check(false); }, CHECK_DELAY_MS);
  }

  // ----- 检查

  async function fetchManifest() {
    const origin = typeof SERVICE_ORIGINS !== 'undefined' ? SERVICE_ORIGINS.updates : '';
    if (!origin) throw new Error('没有更新服务地址');
    const ctrl = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = ctrl ? setTimeout(() => ctrl.abort(), FETCH_TIMEOUT_MS) : null;
    try {
      const res = await fetch(origin + MANIFEST_PATH + '?t=' + Date.now(), { cache: 'no-store', signal: ctrl ? ctrl.signal : undefined });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const m = parseOutsideJson(await readBoundedText(res, MANIFEST_BODY_LIMIT, '更新清单'));
      const has = (k) => m && typeof m[k] === 'string' && m[k].trim() !== '';
      // 没有哈希或签名的清单装不上（后端一定拒绝），也就不必下载
      if (!has('version') || !has('url') || !has('sha256') || !has('sig')) throw new Error('清单格式无效');
      return m;
    } finally {
      if (timer) clearTimeout(timer);
    }
  }

  const happened = (text) => ({ at: Date.now(), text });

  async function check(manual) {
    if (['checking', 'downloading', 'applying'].includes(state.phase)) return;
    const before = state.phase;
    setPhase('checking');
    let manifest;
    try {
      manifest = await fetchManifest();
    } catch (err) {
      Logger.warn('[update] 检查更新失败:', errText(err));
      setPhase('idle', { last: happened('检查：检查失败') });
      const refused = err && (err.code === 'too-large' || err.code === 'too-deep');
      if (manual) toast(refused ? '检查更新失败：' + userFailureText(err, '未知原因') : '检查更新失败，请检查网络后重试');
      return;
    }
    const version = await programVersion();
    // 读不出的程序版本比任何清单都旧
    if (updateVersionValid(version) && !semverGt(manifest.version, version)) {
      setPhase('idle', { last: happened('检查：已是最新版本') });
      if (manual) toast('已是最新版本 v' + version);
      return;
    }
    const file = await loadState();
    if (before === 'ready' && file.pending && file.pending.version === manifest.version) {
      setPhase('ready', { remote: manifest, last: happened('检查：新版本 v' + manifest.version + ' 已就绪') });
      toast('新版本 v' + manifest.version + ' 已就绪，重启即可安装');
      return;
    }
    if (!manual && file.skippedVersion && file.skippedVersion === manifest.version) {
      setPhase('idle', { last: happened('检查：有新版本 v' + manifest.version + '（已放弃；点「检查更新」可重新下载）') });
      return;
    }
    state.last = happened('检查：发现新版本 v' + manifest.version);
    if (manual) file.skippedVersion = '';
    const str = (v) => (typeof v === 'string' ? v : '');
    file.notesCache[manifest.version] = { notes: str(manifest.notes), pubDate: str(manifest.pub_date) };
    await saveQuietly(file);
    state.notesCache = file.notesCache;
    state.remote = manifest;
    await download(manifest, file);
  }

  // ----- 下载

  function toBase64(bytes) {
    let out = '';
    for (let i = 0; i < bytes.length; i += B64_BLOCK) {
      const part = bytes.subarray(i, Math.min(i + B64_BLOCK, bytes.length));
      let bin = '';
      for (let j = 0; j < part.length; j += 0x1000) bin += String.fromCharCode.apply(null, part.subarray(j, j + 0x1000));
      out += btoa(bin);
    }
    return out;
  }

  async function sha256Hex(bytes) {
    const subtle = typeof crypto !== 'undefined' && crypto && crypto.subtle ? crypto.subtle : null;
    if (!subtle) return '';
    try {
      const digest = new Uint8Array(await subtle.digest('SHA-256', bytes));
      return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    } catch (_) {
      return '';
    }
  }

  async function readBody(res) {
    const total = Number(res.headers && res.headers.get ? res.headers.get('content-length') : NaN);
    if (!res.body || typeof res.body.getReader !== 'function') return new Uint8Array(await res.arrayBuffer());
    const reader = res.body.getReader();
    const blocks = [];
    let got = 0;
    let shown = -1;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      blocks.push(value);
      got += value.length;
      if (total > 0) {
        const whole = Math.floor((got / total) * 100);
        if (whole !== shown) {
          shown = whole;
          setPhase('downloading', { percent: Math.min(1, got / total) });
        }
      }
    }
    const all = new Uint8Array(got);
    let at = 0;
    for (const b of blocks) {
      all.set(b, at);
      at += b.length;
    }
    return all;
  }

  async function download(manifest, file) {
    setPhase('downloading', { percent: 0, error: null });
    try {
      const res = await fetch(manifest.url, { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const bytes = await readBody(res);
      const hash = await sha256Hex(bytes);
      const expected = String(manifest.sha256 || '').trim().toLowerCase();
      if (hash && expected && hash !== expected) throw new Error('HASH_MISMATCH');
      for (let i = 0, index = 0; i < bytes.length || index === 0; i += CHUNK, index++) {
        await invoke('zq_update_write_chunk', { index, data: toBase64(bytes.subarray(i, Math.min(i + CHUNK, bytes.length))) });
      }
      file.pending = {
        version: manifest.version,
        size: bytes.length,
        sha256: hash || expected,
        sig: typeof manifest.sig === 'string' ? manifest.sig : '',
        notes: typeof manifest.notes === 'string' ? manifest.notes : '',
        pubDate: typeof manifest.pub_date === 'string' ? manifest.pub_date : '',
      };
      await saveState(file);
      setPhase('ready', { percent: 1 });
      toast('新版本 v' + manifest.version + ' 已就绪，下次启动自动更新', 4000);
    } catch (err) {
      const message = errText(err);
      Logger.warn('[update] 更新下载失败:', message);
      await discardQuietly();
      file.pending = null;
      await saveQuietly(file);
      setPhase('error', { error: message });
      toast('更新下载失败，稍后会自动重试');
    }
  }

  // ----- 安装

  async function applyNow() {
    setPhase('applying');
    // 刚做的编辑先落盘：安装程序一启动，这个程序就结束了
    const a = app();
    if (a && typeof a.flushAllPendingWrites === 'function') {
      try {
        await a.flushAllPendingWrites();
      } catch (err) {
        Logger.warn('[update] 安装前写盘失败:', err);
      }
    }
    // 先把待装记录拿出文件，新版本头一次启动就不会再看到它
    const file = await loadState();
    const record = file.pending;
    file.pending = null;
    await saveQuietly(file);
    try {
      await invoke('zq_update_apply', {
        sha256: record && typeof record.sha256 === 'string' ? record.sha256 : '',
        sig: record && typeof record.sig === 'string' ? record.sig : '',
      });
    } catch (err) {
      // 没通过校验的安装程序后端已经删掉：记录也不放回去，这个提示只有这一次，下次检查重新下载
      if ((await packageSize()) === 0) {
        setPhase('idle', { remote: null, percent: 0, last: happened('发现更新包未通过校验，已丢弃') });
        toast('更新包未通过校验，已丢弃：' + userFailureText(err, '未知原因') + '。下次检查会重新下载', 6000);
        return;
      }
      if (record) {
        const back = await loadState();
        back.pending = record;
        await saveQuietly(back);
      }
      setPhase('ready');
      toast('启动安装程序失败：' + userFailureText(err, '未知原因'));
    }
  }

  // "放弃这个更新"：删掉下好的安装程序和待装记录；自动检查不再下载这个版本
  async function discard() {
    if (state.phase !== 'ready') return false;
    const file = await loadState();
    const version = file.pending && typeof file.pending.version === 'string' ? file.pending.version
      : (state.remote && typeof state.remote.version === 'string' ? state.remote.version : '');
    await discardQuietly();
    file.pending = null;
    file.skippedVersion = version;
    await saveQuietly(file);
    setPhase('idle', { remote: null, percent: 0, last: happened('放弃了 v' + version + '，自动检查不再下载它') });
    toast('已放弃 v' + version + ' 的更新');
    return true;
  }

  // ----- "已更新"卡片

  function hideCard() {
    const overlay = document.getElementById('zqUpdateModal');
    if (overlay) overlay.style.display = 'none';
    document.removeEventListener('keydown', onCardKey, true);
  }

  function onCardKey(e) {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    hideCard();
  }

  function showUpdatedCard(version, notes) {
    const title = '已更新到 v' + version;
    try {
      let overlay = document.getElementById('zqUpdateModal');
      if (!overlay) {
        const el = (tag, props, parent) => {
          const node = document.createElement(tag);
          Object.assign(node, props);
          parent.appendChild(node);
          return node;
        };
        overlay = el('div', { id: 'zqUpdateModal', className: 'modal-overlay zq-update-modal' }, document.body);
        const box = el('div', { className: 'modal-content zq-update-content' }, overlay);
        box.setAttribute('role', 'dialog');
        el('span', { id: 'zqUpdateTitle', className: 'modal-title' }, el('div', { className: 'modal-head' }, box));
        el('pre', { id: 'zqUpdateNotes', className: 'zq-update-notes' }, el('div', { className: 'modal-body' }, box));
        const ok = el('button', { id: 'zqUpdateOk', type: 'button', className: 'btn primary', textContent: '知道了' },
          el('div', { className: 'modal-actions' }, box));
        ok.addEventListener('click', hideCard);
      }
      overlay.querySelector('#zqUpdateTitle').textContent = title;
      // 更新说明来自服务器：只当文字放进去
      overlay.querySelector('#zqUpdateNotes').textContent = typeof notes === 'string' ? notes : '';
      overlay.style.display = 'flex';
      // 开着的时候 Esc 也关掉它（捕获阶段，先于画布的快捷键）
      document.addEventListener('keydown', onCardKey, true);
    } catch (err) {
      toast(title, 4000);
    }
  }

  function onChange(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  return { state, boot, check, applyNow, discard, onChange, showUpdatedCard };
})();

if (typeof window !== 'undefined' && window) window.ZQUpdate = ZQUpdate;
