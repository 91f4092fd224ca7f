// 页面内 OCR：OcrEngine 包住 PaddleOCR 的 JS 流水线（文字检测 + 识别两个 ONNX 模型，由 onnxruntime-web 推理）。
// 所有文件都来自页面资源 /vendor/ocr，不走网络。脚本载入时什么都不做：第一次用到才创建流水线，
// 创建（载入模型、第一次推理建图）要好几秒，所以另有两种预热——启动后等用户歇下来，和截图层打开时（"ocr:arming"）。
// 载入的模型不能同时跑两次推理，所以 predict 排成一条队，一个接一个。
// 流水线（运行时、OpenCV 的前后处理、推理）跑在本脚本起的模块工作线程里，主页面线程只收发图像和结果，
// 一次几秒的推理不会卡住窗口；工作线程起不来时才退回到页面线程里跑。
//
// 控制器一侧（AppOcrPrewarm）装到 AppController.prototype：启动预热的调度。

const OCR_PREWARM_MIN_DELAY = 6000; // 调度开始后至少等这么久
const OCR_PREWARM_IDLE_AFTER_INTERACT = 3000; // 最后一次输入之后要歇这么久
const OCR_PREWARM_IDLE_TIMEOUT = 2000; // 交给 requestIdleCallback 的超时
const OCR_PREWARM_RECHECK_SLACK = 50; // 定时复查比门槛晚一点，免得差一毫秒没到
const OCR_PREWARM_RETRY_MS = 3050; // 手势进行中等情况下再看的间隔
const OCR_MAX_THREADS = 4;
const OCR_WORKER_PROBE_TIMEOUT_MS = 5000;
const OCR_WARMUP_CANVAS_SIZE = 32;
// How far the detection grows each text box before the recognition reads the
// line. The pipeline's own 1.5 crops at the letters' tops and bottoms, and the
// recognition then runs words together ("HelloWorld2025" for "Hello World 2025",
// three lines in four at 24 to 40 px; at 2 still one in eight, most of all where
// the line touches the image's edge); from 3 the crops start lines with a space.
const OCR_DET_UNCLIP_RATIO = 2.5;
// The boxes handed out are grown by the pipeline's own ratio: they hug the
// letters, and line grouping and font sizes are read from them.
const OCR_BOX_UNCLIP_RATIO = 1.5;

// The detection finds a text kernel of w × h and grows it by
// d = w·h·ratio / (2(w + h)) on every side, then clips the box to the image.
// Returns the item with its box grown by OCR_BOX_UNCLIP_RATIO instead of
// OCR_DET_UNCLIP_RATIO; a side the clipping left on the image's edge (size:
// the image's width and height, null when unknown, then only the top and left
// edges are known) stays there. An item whose box is not four [x, y] corners
// stays as it is.
function ocrTextBox(item, size) {
  const p = item && item.poly;
  if (!Array.isArray(p) || p.length !== 4 || !p.every((q) => Array.isArray(q) && Number.isFinite(q[0]) && Number.isFinite(q[1]))) return item;
  const len = (a, b) => Math.hypot(b[0] - a[0], b[1] - a[1]);
  const w = (len(p[0], p[1]) + len(p[3], p[2])) / 2;
  const h = (len(p[0], p[3]) + len(p[1], p[2])) / 2;
  if (!(w > 0 && h > 0)) return item;
  const grow = (kw, kh, ratio) => (kw * kh * ratio) / (2 * (kw + kh));
  // the kernel's height: the grown box is the kernel plus d on each side
  let lo = 0;
  let hi = Math.min(w, h);
  for (let i = 0; i < 40; i++) {
    const kh = (lo + hi) / 2;
    const d = (h - kh) / 2;
    if (grow(w - 2 * d, kh, OCR_DET_UNCLIP_RATIO) > d) hi = kh;
    else lo = kh;
  }
  const kh = (lo + hi) / 2;
  const kw = w - (h - kh);
  const cut = (h - kh) / 2 - grow(kw, kh, OCR_BOX_UNCLIP_RATIO);
  if (!(cut > 0)) return item;
  // each side moves inwards by `cut`, along the box's own axes, unless it lies on the image's edge
  const low = (...v) => v.every((c) => c <= 1);
  const high = (limit, ...v) => Number.isFinite(limit) && v.every((c) => c >= limit - 2);
  const W = size && size.w, H = size && size.h;
  const left = low(p[0][0], p[3][0]) ? 0 : cut;
  const right = high(W, p[1][0], p[2][0]) ? 0 : cut;
  const top = low(p[0][1], p[1][1]) ? 0 : cut;
  const bottom = high(H, p[2][1], p[3][1]) ? 0 : cut;
  const along = (a, b) => {
    const n = len(a, b) || 1;
    return [(b[0] - a[0]) / n, (b[1] - a[1]) / n];
  };
  const ux = along(p[0], p[1]);
  const uy = along(p[0], p[3]);
  const move = (q, sx, sy) => [Math.round(q[0] + sx * ux[0] + sy * uy[0]), Math.round(q[1] + sx * ux[1] + sy * uy[1])];
  return { ...item, poly: [move(p[0], left, top), move(p[1], -right, top), move(p[2], -right, -bottom), move(p[3], left, -bottom)] };
}

// The width and height of an image source, or null (a Blob's are not known before it is decoded).
function ocrImageSize(source) {
  const w = source && (source.naturalWidth || source.width);
  const h = source && (source.naturalHeight || source.height);
  return Number.isFinite(w) && Number.isFinite(h) && w > 0 && h > 0 ? { w, h } : null;
}
// the script's own address, for starting it again as the pipeline's worker
const OCR_ENGINE_SCRIPT = 'kestova-ocr-engine.js';

// An ONNX model of one Identity node over a float tensor [1]: the smallest
// session there is, to set the runtime up.
function identityModel() {
  const varint = (n) => {
    const out = [];
    for (; n > 127; n >>>= 7) out.push((n & 127) | 128);
    out.push(n);
    return out;
  };
  const bytes = (field, body) => [...varint((field << 3) | 2), ...varint(body.length), ...body];
  const number = (field, n) => [...varint(field << 3), ...varint(n)];
  const text = (field, s) => bytes(field, Array.from(s, (c) => c.charCodeAt(0)));
  // ValueInfoProto { name, type { tensor_type { elem_type FLOAT, shape { dim { dim_value 1 } } } } }
  const value = (name) => [...text(1, name), ...bytes(2, bytes(1, [...number(1, 1), ...bytes(2, bytes(1, number(1, 1)))]))];
  // GraphProto { node { input, output, op_type }, name, input, output }
  const graph = [...bytes(1, [...text(1, 'x'), ...text(2, 'y'), ...text(4, 'Identity')]), ...text(2, 'g'),
    ...bytes(11, value('x')), ...bytes(12, value('y'))];
  // ModelProto { ir_version 8, graph, opset_import { version 13 } }
  return new Uint8Array([...number(1, 8), ...bytes(7, graph), ...bytes(8, number(2, 13))]);
}

// A failure's text as it goes between the page and the pipeline's worker; the
// engine's callers show their own texts and log this one.
const ocrErrorText = (err) => String((err && err.message) || err || '未知错误');

// Creation's steps as performance marks ("ocr:create", "ocr:runtime",
// "ocr:pipeline-module", "ocr:sessions"): the benchmark prints them.
// In the pipeline's worker they are posted to the page instead.
function markOcr(name) {
  if (typeof OcrEngine !== 'undefined' && OcrEngine._markTo) {
    OcrEngine._markTo(name);
    return;
  }
  if (typeof performance !== 'undefined' && performance && typeof performance.mark === 'function') performance.mark(name);
}

const OcrEngine = {
  _base: '/vendor/ocr',
  _instance: null,
  _loading: null,
  _chain: undefined,
  // 推理用的线程数（创建之后才有）；基准与诊断读它
  threads: 0,
  lastMetrics: null,

  // 模块载入走这里，测试换成假的
  _import(url) {
    return import(url);
  },

  // 流水线实例的 promise。参数收下不用。创建失败会拒绝且不缓存，下次再试。
  ensureReady(onProgress) {
    if (this._instance) return Promise.resolve(this._instance);
    if (this._loading) return this._loading;
    const loading = this._create().then((instance) => {
      this._instance = instance;
      return instance;
    }, (err) => {
      if (this._loading === loading) this._loading = null;
      throw err;
    });
    this._loading = loading;
    return loading;
  },

  // In the page: the pipeline lives in a worker, and the instance kept here is
  // its stand-in. Without workers (or when the worker cannot start) the
  // pipeline is created on this thread.
  async _create() {
    markOcr('ocr:create');
    const threads = this._threadCount(this._processorCount());
    if (this._workerWanted()) {
      try {
        return await this._createInWorker(threads);
      } catch (err) {
        if (!(err && err.workerDidNotStart)) throw err;
        if (typeof Logger !== 'undefined') Logger.warn('[OCR] 识别工作线程起不来，改在页面线程里识别:', err.message);
      }
    }
    return this._createPipeline(threads);
  },

  _workerWanted() {
    return typeof Worker === 'function' && typeof document !== 'undefined';
  },

  // The pipeline created on this thread. threads: the runtime's thread count
  // or its promise, learnt while the runtime module loads.
  async _createPipeline(threads) {
    const base = this._base;
    const detUrl = `${base}/models/PP-OCRv5_mobile_det_onnx_infer.tar`;
    const recUrl = `${base}/models/PP-OCRv5_mobile_rec_onnx_infer.tar`;
    // The model tars load while the runtime and OpenCV start up (the pipeline
    // would only ask for them afterwards); each early answer is used once.
    const early = new Map();
    if (typeof fetch === 'function') {
      for (const url of [detUrl, recUrl]) {
        const pending = fetch(url);
        pending.catch(() => {}); // the pipeline sees the failure when it asks
        early.set(url, pending);
      }
    }
    const fetchModel = (url, init) => {
      const pending = early.get(url);
      if (!pending) return fetch(url, init);
      early.delete(url);
      return pending;
    };
    const ort = await this._import(`${base}/ort.js`);
    let runtime = null;
    if (ort && ort.env) {
      // 没分到执行提供者的节点会报一堆无害的警告
      ort.env.logLevel = 'error';
      // 我们的页面方案下 crossOriginIsolated 为假，运行时自己只会挑一个线程；这里按核数明说
      this.threads = await threads;
      if (ort.env.wasm) {
        ort.env.wasm.numThreads = this.threads;
        ort.env.wasm.wasmPaths = this._wasmPaths();
      }
      runtime = this._startRuntime(ort);
      runtime.catch(() => {}); // awaited below
    }
    // The pipeline module (OpenCV.js inside) loads, and OpenCV compiles its
    // WebAssembly, while the runtime gets ready.
    const [mod] = await Promise.all([
      this._import(`${base}/paddleocr-js.js`).then((m) => (markOcr('ocr:pipeline-module'), m)),
      runtime && runtime.then(() => markOcr('ocr:runtime')),
    ]);
    const PaddleOCR = mod && (mod.PaddleOCR || (mod.default && mod.default.PaddleOCR) || mod.default);
    if (!PaddleOCR || typeof PaddleOCR.create !== 'function') throw new Error('OCR 流水线模块缺少 PaddleOCR.create');
    this._cv = mod.cv || null;
    const options = {
      textDetectionModelName: 'PP-OCRv5_mobile_det',
      textDetectionModelAsset: { url: detUrl },
      textRecognitionModelName: 'PP-OCRv5_mobile_rec',
      textRecognitionModelAsset: { url: recUrl },
      ortOptions: { backend: 'auto', wasmPaths: `${base}/ort/dist/` },
      textDetUnclipRatio: OCR_DET_UNCLIP_RATIO,
    };
    if (early.size) options.fetch = fetchModel;
    const instance = await PaddleOCR.create(options);
    markOcr('ocr:sessions');
    this.runtimeThreads = ort && ort.env && ort.env.wasm ? ort.env.wasm.numThreads : 0;
    return instance;
  },

  // Starts this script again as a module worker, which creates the pipeline
  // (see OcrWorkerSide below), and answers with the stand-in whose predict
  // posts the image there. Creation's steps come back as marks. A worker that
  // fails before it answers at all rejects with workerDidNotStart set.
  _createInWorker(threads) {
    return new Promise((resolve, reject) => {
      let worker;
      try {
        worker = new Worker(OCR_ENGINE_SCRIPT, { type: 'module' });
      } catch (err) {
        reject(Object.assign(new Error(ocrErrorText(err)), { workerDidNotStart: true }));
        return;
      }
      let started = false;
      let ready = false;
      let nextId = 1;
      const pending = new Map();
      const proxy = {
        worker,
        predict: async (source) => {
          const image = await this._toTransferable(source);
          if (!ready) throw new Error('OCR 工作线程已经退出');
          const id = nextId++;
          return new Promise((res, rej) => {
            pending.set(id, { res, rej });
            const transfer = typeof ImageBitmap === 'function' && image instanceof ImageBitmap ? [image] : [];
            worker.postMessage({ type: 'predict', id, image }, transfer);
          });
        },
      };
      const fail = (err) => {
        for (const p of pending.values()) p.rej(err);
        pending.clear();
        if (!ready) {
          try { worker.terminate(); } catch (_) { /* 已经没了 */ }
          reject(err);
          return;
        }
        // a worker lost later takes its pipeline with it: the next call creates a new one
        ready = false;
        if (this._instance === proxy) {
          this._instance = null;
          this._loading = null;
        }
      };
      worker.onmessage = (e) => {
        const m = e && e.data;
        if (!m) return;
        started = true;
        if (m.type === 'mark') markOcr(m.name);
        else if (m.type === 'ready') {
          ready = true;
          this.threads = m.threads;
          this.runtimeThreads = m.runtimeThreads;
          resolve(proxy);
        } else if (m.type === 'failed') {
          try { worker.terminate(); } catch (_) { /* 已经没了 */ }
          reject(new Error(m.message));
        } else if (m.type === 'result' || m.type === 'error') {
          const p = pending.get(m.id);
          if (!p) return;
          pending.delete(m.id);
          if (m.type === 'result') p.res([{ items: m.items, metrics: m.metrics }]);
          else p.rej(new Error(m.message));
        }
      };
      worker.onerror = (e) => {
        if (e && typeof e.preventDefault === 'function') e.preventDefault();
        const err = new Error(`OCR 工作线程出错：${ocrErrorText(e)}`);
        if (!started) err.workerDidNotStart = true;
        fail(err);
      };
      worker.postMessage({ type: 'create', base: this._base });
      Promise.resolve(threads).then((n) => worker.postMessage({ type: 'threads', threads: n }));
    });
  },

  // What the worker can take: an image bitmap (already the engine's copy of
  // the caller's) moved over, a Blob or ImageData as they are (the worker
  // decodes), anything else drawable as a bitmap of it.
  async _toTransferable(source) {
    if (typeof ImageBitmap === 'function' && source instanceof ImageBitmap) return source;
    if (typeof Blob === 'function' && source instanceof Blob) return source;
    if (typeof ImageData === 'function' && source instanceof ImageData) return source;
    return createImageBitmap(source);
  },

  // In the worker: the pipeline takes the image as an OpenCV matrix (its own
  // image paths draw on page canvases, which a worker has none of).
  async _workerPredict(image) {
    const instance = await this.ensureReady();
    const cv = this._cv;
    if (!cv || typeof cv.matFromImageData !== 'function') throw new Error('OCR 流水线模块没有导出 OpenCV');
    let data = image;
    if (typeof Blob === 'function' && image instanceof Blob) data = await createImageBitmap(image);
    if (typeof ImageBitmap === 'function' && data instanceof ImageBitmap) {
      const bitmap = data;
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(bitmap, 0, 0);
      data = ctx.getImageData(0, 0, bitmap.width, bitmap.height);
      bitmap.close();
    }
    const mat = cv.matFromImageData(data);
    try {
      const out = await instance.predict(mat);
      const first = Array.isArray(out) ? out[0] : out;
      return { items: first && Array.isArray(first.items) ? first.items : [], metrics: first && first.metrics ? { ...first.metrics } : null };
    } finally {
      mat.delete();
    }
  },

  // The runtime's WebAssembly build. Without WebGPU in the web view the build
  // without the WebGPU provider does the same work and is half the size to
  // compile; with WebGPU the full build, which serves both providers.
  _wasmPaths() {
    const dir = `${this._base}/ort/dist/`;
    const nav = typeof navigator !== 'undefined' ? navigator : null;
    if (nav && nav.gpu) return dir;
    return { mjs: `${dir}ort-wasm-simd-threaded.mjs`, wasm: `${dir}ort-wasm-simd-threaded.wasm` };
  },

  // The runtime compiles its WebAssembly, starts its threads and sets itself up
  // on its first session. A session of a one-node model does that now, beside
  // the pipeline's loading, rather than after it; its failure is creation's.
  async _startRuntime(ort) {
    if (!ort.InferenceSession || typeof ort.InferenceSession.create !== 'function') return;
    const session = await ort.InferenceSession.create(identityModel(), { executionProviders: ['wasm'] });
    if (session && typeof session.release === 'function') await session.release();
  },

  // Processors the program may use. The back end reads the affinity (a cpuset
  // or taskset limit); navigator.hardwareConcurrency counts the whole machine.
  async _processorCount() {
    try {
      if (typeof FileBackend !== 'undefined' && FileBackend && typeof FileBackend._invoke === 'function') {
        const info = await FileBackend._invoke('zq_env_info');
        if (info && Number.isInteger(info.processors) && info.processors > 0) return info.processors;
      }
    } catch (_) { /* the page's own count below */ }
    const nav = typeof navigator !== 'undefined' ? navigator : null;
    return nav && Number.isFinite(nav.hardwareConcurrency) && nav.hardwareConcurrency > 0 ? nav.hardwareConcurrency : 1;
  },

  // min(4, ⌈核数/2⌉)；工作线程起不来就退到一个线程
  // cores: the processor count or its promise; the probe worker starts meanwhile.
  async _threadCount(cores) {
    const started = Promise.resolve().then(() => this._workersStart()).catch(() => false);
    const wanted = Math.min(OCR_MAX_THREADS, Math.ceil((await cores) / 2));
    if (wanted <= 1) return 1;
    const ok = await started;
    if (!ok) {
      if (typeof Logger !== 'undefined') Logger.warn('[OCR] 推理工作线程起不来，改用单线程');
      return 1;
    }
    return wanted;
  },

  // 从页面自己的来源起一个模块工作线程，看它能不能回话
  _workersStart() {
    if (typeof Worker !== 'function' || typeof SharedArrayBuffer !== 'function') return Promise.resolve(false);
    return new Promise((resolve) => {
      let worker = null;
      let timer = null;
      const done = (ok) => {
        if (timer) clearTimeout(timer);
        timer = null;
        if (worker) {
          try { worker.terminate(); } catch (_) { /* 已经没了 */ }
          worker = null;
        }
        resolve(ok);
      };
      try {
        worker = new Worker(`${this._base}/worker-probe.mjs`, { type: 'module' });
      } catch (_) {
        done(false);
        return;
      }
      worker.onmessage = (e) => done(Boolean(e && e.data && e.data.ok === true));
      worker.onerror = () => done(false);
      timer = setTimeout(() => done(false), OCR_WORKER_PROBE_TIMEOUT_MS);
    });
  },

  // OCR 条目数组的 promise（poly、text、score）。图像可以是画布、ImageBitmap 或 Blob；
  // data URL 字符串先解成 Blob；调用方的 ImageBitmap 复制一份再交出去（流水线用完会关掉它）。排队：前一个结束（成功或失败）之后才开始；出错只拒绝这一次调用。
  predict(imageSource) {
    const job = async () => {
      const instance = await this.ensureReady();
      const size = ocrImageSize(imageSource);
      const input = await this._toInput(imageSource);
      const out = await instance.predict(input);
      const first = Array.isArray(out) ? out[0] : out;
      // detection and recognition times of the last prediction, for logs and the benchmarks
      this.lastMetrics = first && first.metrics ? { ...first.metrics } : null;
      return first && Array.isArray(first.items) ? first.items.map((item) => ocrTextBox(item, size)) : [];
    };
    const prev = this._chain || Promise.resolve();
    const run = prev.then(job, job);
    this._chain = run.then(() => undefined, () => undefined);
    return run;
  },

  // The pipeline closes the bitmap it is given once it is done: a caller's own
  // bitmap goes in as a copy, so that the caller can still draw or read it.
  async _toInput(source) {
    if (typeof ImageBitmap === 'function' && source instanceof ImageBitmap) return createImageBitmap(source);
    // a data URL is text, not an image: callers decode it into a bitmap first
    if (typeof source === 'string') throw new Error('OCR 只接受画布、图像位图或 Blob，不接受字符串（data URL 请先解码）');
    return source;
  },

  // 开始用之前先建好流水线：空白 32 × 32 画布推理一次，结果本来就是空的。
  // 跟别的预测一样排队，真正的识别排在它后面。
  warmUp() {
    return this.ensureReady().then(() => this.predict(this._blankCanvas()));
  },

  // the pipeline takes page canvases, not OffscreenCanvas
  _blankCanvas() {
    const n = OCR_WARMUP_CANVAS_SIZE;
    const canvas = document.createElement('canvas');
    canvas.width = n;
    canvas.height = n;
    return canvas;
  },

  // 条目按位置拼回成行：中心 y 相差不到最高框一半的归一行（以行首框为准），行内按 x 排，空格相连。
  itemsToText(items) {
    if (!Array.isArray(items)) return '';
    const boxes = [];
    for (const item of items) {
      if (!item || typeof item.text !== 'string' || item.text === '' || !Array.isArray(item.poly)) continue;
      const flat = [];
      for (const p of item.poly) {
        if (Array.isArray(p)) flat.push(p[0], p[1]);
        else flat.push(p);
      }
      let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
      let used = 0;
      for (let i = 0; i + 1 < flat.length; i += 2) {
        const x = flat[i], y = flat[i + 1];
        if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) continue;
        used++;
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
      }
      if (!used) continue;
      boxes.push({ text: item.text, cx: (minX + maxX) / 2, cy: (minY + maxY) / 2, h: maxY - minY });
    }
    if (!boxes.length) return '';
    let maxH = 0;
    for (const b of boxes) if (b.h > maxH) maxH = b.h;
    const threshold = maxH * 0.5;
    boxes.sort((a, b) => a.cy - b.cy);
    const lines = [];
    let line = null;
    for (const b of boxes) {
      if (!line || Math.abs(b.cy - line.cy) >= threshold) {
        line = { cy: b.cy, boxes: [] };
        lines.push(line);
      }
      line.boxes.push(b);
    }
    return lines.map((l) => l.boxes.sort((a, b) => a.cx - b.cx).map((b) => b.text).join(' ')).join('\n');
  },
};

if (typeof window !== 'undefined' && window) window.OcrEngine = OcrEngine;

// The worker's side: the same engine object creates the pipeline on this
// thread and runs the page's predictions one at a time, as they come.
const OcrWorkerSide = {
  listen(scope, engine) {
    let setThreads;
    const threads = new Promise((resolve) => { setThreads = resolve; });
    // creation's marks go to the page, where the benchmarks read them
    engine._markTo = (name) => scope.postMessage({ type: 'mark', name });
    scope.onmessage = (e) => {
      const m = e && e.data;
      if (!m) return;
      if (m.type === 'threads') setThreads(m.threads);
      else if (m.type === 'create') {
        if (m.base) engine._base = m.base;
        engine._loading = engine._createPipeline(threads).then((instance) => {
          engine._instance = instance;
          scope.postMessage({ type: 'ready', threads: engine.threads, runtimeThreads: engine.runtimeThreads });
          return instance;
        }, (err) => {
          scope.postMessage({ type: 'failed', message: ocrErrorText(err) });
          throw err;
        });
        engine._loading.catch(() => {});
      } else if (m.type === 'predict') {
        const job = () => engine._workerPredict(m.image).then(
          (r) => scope.postMessage({ type: 'result', id: m.id, items: r.items, metrics: r.metrics }),
          (err) => scope.postMessage({ type: 'error', id: m.id, message: ocrErrorText(err) }));
        const prev = engine._chain || Promise.resolve();
        engine._chain = prev.then(job, job);
      }
    };
  },
};

if (typeof window === 'undefined' && typeof WorkerGlobalScope !== 'undefined' && typeof self !== 'undefined' &&
    self instanceof WorkerGlobalScope) {
  OcrWorkerSide.listen(self, OcrEngine);
}

// 启动预热：至少过 6 s、用户按过鼠标键或键盘或滚过滚轮、最后一次输入之后歇了 3 s 且没有手势、浏览器报空闲——
// 四条齐了才建流水线，免得几秒钟打断不了的模型载入跟用户第一次拖画布抢时间。每次启动只跑一次，失败不再试。
const AppOcrPrewarm = {
  _gestureActive() {
    return typeof this.isGestureActive === 'function' ? Boolean(this.isGestureActive()) : false;
  },

  _scheduleOcrPrewarm() {
    if (this._resetting || this._isAIOperating) return;
    if (this._ocrPrewarm) return;
    const state = {
      startedAt: Date.now(),
      lastInput: 0,
      started: false,
      idlePending: false,
      timer: null,
      listeners: [],
    };
    this._ocrPrewarm = state;
    const schedule = (ms) => {
      if (state.timer) clearTimeout(state.timer);
      state.timer = setTimeout(() => {
        state.timer = null;
        this._ocrPrewarmCheck();
      }, ms);
    };
    state.schedule = schedule;
    const onInput = () => {
      state.lastInput = Date.now();
      schedule(OCR_PREWARM_IDLE_AFTER_INTERACT + OCR_PREWARM_RECHECK_SLACK);
    };
    if (typeof window !== 'undefined' && window && typeof window.addEventListener === 'function') {
      const add = (type, options) => {
        window.addEventListener(type, onInput, options);
        state.listeners.push([type, options]);
      };
      add('mousedown', { capture: true });
      add('keydown', { capture: true });
      add('wheel', { capture: true, passive: true });
      state.onInput = onInput;
    }
    schedule(OCR_PREWARM_MIN_DELAY + OCR_PREWARM_RECHECK_SLACK);
  },

  _ocrPrewarmBusy() {
    return Boolean(this._resetting || this._isAIOperating);
  },

  _ocrPrewarmCheck() {
    const state = this._ocrPrewarm;
    if (!state || state.started || state.idlePending) return;
    if (this._ocrPrewarmBusy()) return;
    const now = Date.now();
    if (now - state.startedAt < OCR_PREWARM_MIN_DELAY) return;
    if (!state.lastInput) return;
    if (now - state.lastInput < OCR_PREWARM_IDLE_AFTER_INTERACT) return;
    if (this._gestureActive()) {
      state.schedule(OCR_PREWARM_RETRY_MS);
      return;
    }
    state.idlePending = true;
    const onIdle = () => {
      state.idlePending = false;
      this._ocrPrewarmOnIdle();
    };
    if (typeof requestIdleCallback === 'function') requestIdleCallback(onIdle, { timeout: OCR_PREWARM_IDLE_TIMEOUT });
    else setTimeout(onIdle, 0);
  },

  _ocrPrewarmOnIdle() {
    const state = this._ocrPrewarm;
    if (!state || state.started) return;
    if (this._ocrPrewarmBusy() || this._gestureActive() || Date.now() - state.lastInput < OCR_PREWARM_IDLE_AFTER_INTERACT) {
      state.schedule(OCR_PREWARM_RETRY_MS);
      return;
    }
    state.started = true;
    if (state.timer) clearTimeout(state.timer);
    state.timer = null;
    if (state.onInput && typeof window !== 'undefined' && window && typeof window.removeEventListener === 'function') {
      for (const [type, options] of state.listeners) window.removeEventListener(type, state.onInput, options);
    }
    state.listeners = [];
    const engine = typeof window !== 'undefined' && window ? window.OcrEngine : undefined;
    if (!engine) return;
    state.promise = Promise.resolve()
      .then(() => engine.warmUp())
      .catch((err) => Logger.warn('OCR 预热失败:', err));
  },
};

// 这份脚本在控制器建好之后才载入：控制器上已经有的方法（它自己的手势判断等）保持不换
if (typeof AppController === 'function') {
  for (const [name, fn] of Object.entries(AppOcrPrewarm)) {
    if (typeof AppController.prototype[name] === 'function') continue;
    AppController.prototype[name] = fn;
  }
}
