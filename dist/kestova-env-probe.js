// 环境探测（EnvProbe）。
// 依赖 kestova-core.js（FileBackend、Logger）。
'use strict';

// ---------------------------------------------------------------------------
// 环境探测（EnvProbe）：版本、系统与桌面、WebKitGTK 版本、显示缩放、数据目录的风险特征、
// 图形、存储模式、时钟与错误计数。第一次的快照留作基线（logs/env-baseline.json，只写一次），
// 之后的差异记进错误日志；另外监视显示缩放的变化。一切只在本机，什么都不上传。
// 每一项各自兜底（出错为 null），整个收集也兜底：从不抛错。
// ---------------------------------------------------------------------------

const ENV_BASELINE_NAME = 'logs/env-baseline.json';
const ENV_SCALE_STEPS = Object.freeze([1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 3]);
const ENV_VOLATILE_KEYS = new Set(['clock.now', 'clock.skewMs', 'clock.mainTs', 'session.startedAt', 'session.uptimeMs']);
// 桌面程序的页面协议与它的标记词
const ENV_BUILD_WORD = 'vorelin';

class EnvProbe {
  static get BASELINE_NAME() {
    return ENV_BASELINE_NAME;
  }

  static _win() {
    return typeof window !== 'undefined' && window ? window : null;
  }

  static _size(w, h) {
    return _isNum(w) && _isNum(h) ? `${w}×${h}` : null;
  }

  static _dpr() {
    const w = EnvProbe._win();
    const r = w ? Number(w.devicePixelRatio) : NaN;
    return Number.isFinite(r) && r > 0 ? r : 1;
  }

  // 离比例最近的常见缩放档；一样近时取小的。
  static scaleStep(ratio) {
    let best = ENV_SCALE_STEPS[0];
    for (const step of ENV_SCALE_STEPS) if (Math.abs(step - ratio) < Math.abs(best - ratio)) best = step;
    return best;
  }

  // 数据目录路径的风险特征（在脱敏之前的原路径上算）。
  static pathFeatures(path) {
    const p = String(path ?? '');
    return {
      oneDrive: /onedrive/i.test(p),
      cjk: /[\u4e00-\u9fff]/.test(p),
      space: /\s/.test(p),
      programFiles: /program files/i.test(p),
      unc: p.startsWith('\\\\'),
      longPath: p.length > 200,
      nonAscii: /[^\u0000-\u007f]/.test(p),
    };
  }

  // 后端给的本机事实（系统、桌面、WebKitGTK 版本、窗口缩放）；浏览器里为 null。
  static async _hostFacts() {
    try {
      const info = await FileBackend._invoke('zq_env_info');
      return _isObj(info) ? info : null;
    } catch (_) {
      return null;
    }
  }

  // 一个从不挂到文档上的画布要 webgl2；拿到后读渲染器名，随即交还上下文。
  static _probeGfx() {
    const out = { webgl2: null, renderer: null };
    try {
      if (typeof document === 'undefined' || !document || typeof document.createElement !== 'function') return out;
      const canvas = document.createElement('canvas');
      const gl = canvas.getContext('webgl2');
      out.webgl2 = Boolean(gl);
      if (gl) {
        try {
          const ext = gl.getExtension('WEBGL_debug_renderer_info');
          const name = ext ? gl.getParameter(ext.UNMASKED_RENDERER_WEBGL) : null;
          out.renderer = typeof name === 'string' && name !== '' ? name : null;
        } catch (_) { /* 读不到渲染器名就是 null */ }
        try {
          const lose = gl.getExtension('WEBGL_lose_context');
          if (lose) lose.loseContext();
        } catch (_) { /* 交还失败也无妨 */ }
      }
      canvas.width = 1;
      canvas.height = 1;
    } catch (_) {
      out.webgl2 = null;
    }
    return out;
  }

  // options：rootDir（数据目录）、mainTs（主存档的时间戳）、backendProbe（{backend, writable}）。
  static async collect(options) {
    const started = Date.now();
    try {
      const o = _isObj(options) ? options : {};
      const w = EnvProbe._win();
      const nav = w && w.navigator ? w.navigator : (typeof navigator !== 'undefined' ? navigator : null);
      const ua = nav && typeof nav.userAgent === 'string' ? nav.userAgent : '';
      const probe = _isObj(o.backendProbe) ? o.backendProbe : {};
      const host = await EnvProbe._hostFacts();
      const fact = (k) => (host && host[k] !== undefined && host[k] !== null && host[k] !== '' ? host[k] : null);
      const guard = (fn) => {
        try {
          const v = fn();
          return v === undefined ? null : v;
        } catch (_) {
          return null;
        }
      };
      const dpr = EnvProbe._dpr();
      const screen = w && w.screen ? w.screen : null;
      const now = Date.now();
      const mainTs = _isNum(o.mainTs) && o.mainTs > 0 ? o.mainTs : 0;
      const startedAt = _isNum(ErrorLog.sessionStart) ? ErrorLog.sessionStart : null;
      const gfx = guard(() => EnvProbe._probeGfx()) || { webgl2: null, renderer: null };
      const rootDir = typeof o.rootDir === 'string' ? o.rootDir : '';
      const snapshot = {
        app: {
          version: guard(() => (typeof APP_VERSION === 'string' && APP_VERSION ? APP_VERSION : '未知')) || '未知',
          build: guard(() => {
            const scheme = w && w.location && typeof w.location.protocol === 'string' ? w.location.protocol : '';
            return (scheme + ' ' + ua).toLowerCase().includes(ENV_BUILD_WORD) ? ENV_BUILD_WORD : 'http';
          }),
        },
        os: {
          name: fact('system'),
          kernel: fact('kernel'),
          arch: guard(() => fact('arch') || (/aarch64|arm64/i.test(ua) ? 'arm64' : /x86_64|x64/i.test(ua) ? 'x64' : null)),
          desktop: fact('desktop'),
          session: fact('session'),
        },
        webview: {
          version: fact('webkit') || 'missing',
          gtk: fact('gtk'),
        },
        display: {
          dpr,
          hostScale: guard(() => (_isNum(fact('scale')) ? fact('scale') : null)),
          screen: guard(() => (screen ? EnvProbe._size(screen.width, screen.height) : null)),
          avail: guard(() => (screen ? EnvProbe._size(screen.availWidth, screen.availHeight) : null)),
          winOuter: guard(() => (w ? EnvProbe._size(w.outerWidth, w.outerHeight) : null)),
          winInner: guard(() => (w ? EnvProbe._size(w.innerWidth, w.innerHeight) : null)),
          scaleIsInteger: Number.isInteger(dpr),
          scaleStep: EnvProbe.scaleStep(dpr),
        },
        data: {
          path: guard(() => (rootDir ? ErrorLog.scrub(rootDir) : null)),
          features: guard(() => EnvProbe.pathFeatures(rootDir)),
          writable: typeof probe.writable === 'boolean' ? probe.writable : null,
        },
        gfx: { webgl2: gfx.webgl2, renderer: gfx.renderer },
        store: {
          backend: typeof probe.backend === 'string' && probe.backend ? probe.backend : 'idb',
          degraded: guard(() => ErrorLog.marks.has('degraded')),
        },
        clock: {
          now,
          mainTs,
          skewMs: now - mainTs,
          suspect: mainTs > 0 && (now < mainTs - 60000 || Math.abs(now - mainTs) > 604800000),
        },
        session: {
          startedAt,
          uptimeMs: startedAt === null ? null : now - startedAt,
        },
        errCount: guard(() => ErrorLog.stats()),
        lang: guard(() => (nav && typeof nav.language === 'string' && nav.language ? nav.language : null)),
        tz: guard(() => Intl.DateTimeFormat().resolvedOptions().timeZone || null),
        tzOffsetMin: guard(() => new Date().getTimezoneOffset()),
      };
      snapshot._ms = Math.round(Date.now() - started);
      return snapshot;
    } catch (_) {
      return { _ms: Math.round(Date.now() - started) };
    }
  }

  // 点分键 → 标量；以 "_" 开头的键不进平面形式。
  static _flatten(snapshot) {
    const out = {};
    const walk = (value, prefix) => {
      for (const key of Object.keys(value)) {
        if (key.startsWith('_')) continue;
        const v = value[key];
        const k = prefix ? `${prefix}.${key}` : key;
        if (v !== null && typeof v === 'object' && !Array.isArray(v)) walk(v, k);
        else out[k] = v === undefined ? null : v;
      }
    };
    if (_isObj(snapshot)) walk(snapshot, '');
    return out;
  }

  static _valueText(v) {
    if (v === null || v === undefined) return 'null';
    if (typeof v === 'object') {
      try {
        return JSON.stringify(v);
      } catch (_) {
        return String(v);
      }
    }
    return String(v);
  }

  static toText(snapshot) {
    const flat = EnvProbe._flatten(snapshot);
    return Object.keys(flat).map((k) => `${k}: ${EnvProbe._valueText(flat[k])}`).join('\n');
  }

  static _volatile(key) {
    return ENV_VOLATILE_KEYS.has(key) || key.startsWith('errCount.');
  }

  // 变了的平面键：快照的键在前（基线没有或文本不同），然后是基线有而快照没有的。
  static diffBaseline(snapshot, baseline) {
    const now = EnvProbe._flatten(snapshot);
    const then = EnvProbe._flatten(baseline);
    const changed = [];
    for (const k of Object.keys(now)) {
      if (EnvProbe._volatile(k)) continue;
      if (!Object.prototype.hasOwnProperty.call(then, k) || EnvProbe._valueText(now[k]) !== EnvProbe._valueText(then[k])) {
        changed.push(k);
      }
    }
    for (const k of Object.keys(then)) {
      if (!EnvProbe._volatile(k) && !Object.prototype.hasOwnProperty.call(now, k)) changed.push(k);
    }
    return changed;
  }

  static async loadBaseline(dataDir) {
    try {
      if (!dataDir) return null;
      const text = await FileBackend._invoke('zq_read_text', { root: dataDir, name: ENV_BASELINE_NAME });
      if (typeof text !== 'string' || text === '') return null;
      const obj = JSON.parse(text);
      return _isObj(obj) ? obj : null;
    } catch (_) {
      return null;
    }
  }

  // 只在没有（或读不出来的）基线时写；写失败就算了。
  static async saveBaseline(dataDir, snapshot) {
    try {
      if (!dataDir || (await EnvProbe.loadBaseline(dataDir))) return;
      await FileBackend._invoke('zq_write_atomic', {
        root: dataDir, name: ENV_BASELINE_NAME, content: JSON.stringify(snapshot, null, 2),
      });
    } catch (_) { /* 基线写不进去，下次再写 */ }
  }

  // 缩放监视：窗口尺寸变化与"当前比例"的媒体查询变化都来问一次，1 秒内只认第一次；
  // 比例真变了才记一行。每页只装一次，没有常驻计时器。
  static armDpiWatch() {
    try {
      const w = EnvProbe._win();
      if (EnvProbe._dpiArmed || !w || typeof document === 'undefined' || !document) return false;
      if (typeof w.addEventListener !== 'function') return false;
      EnvProbe._dpiArmed = true;
      let ratio = EnvProbe._dpr();
      let last = -Infinity;
      let query = null;
      const sizes = () => ({
        winOuter: EnvProbe._size(w.outerWidth, w.outerHeight),
        winInner: EnvProbe._size(w.innerWidth, w.innerHeight),
        avail: w.screen ? EnvProbe._size(w.screen.availWidth, w.screen.availHeight) : null,
      });
      const onChange = () => {
        try {
          const now = Date.now();
          if (now - last < 1000) return;
          last = now;
          const next = EnvProbe._dpr();
          if (next === ratio) return;
          ErrorLog.report('L1', 'dpi', '窗口缩放比例变了', { from: ratio, to: next, ...sizes() },
            { silent: true, dedup: `dpi:${ratio}>${next}` });
          ratio = next;
          follow();
        } catch (_) { /* 监视从不抛错 */ }
      };
      const follow = () => {
        if (query && typeof query.removeEventListener === 'function') query.removeEventListener('change', onChange);
        query = typeof w.matchMedia === 'function' ? w.matchMedia(`(resolution: ${ratio}dppx)`) : null;
        if (query && typeof query.addEventListener === 'function') query.addEventListener('change', onChange);
      };
      w.addEventListener('resize', onChange);
      follow();
      return true;
    } catch (_) {
      return false;
    }
  }
}
EnvProbe._dpiArmed = false;

// 绝对目录与相对名拼成一个路径，中间恰好一个分隔符。
function _joinPath(dir, rel) {
  const d = String(dir);
  return /[\\/]$/.test(d) ? d + rel : d + '/' + rel;
}
