// OcrEngine (line rebuilding, the prediction queue, creation and its retry,
// the runtime's thread count) and the start-up warm-up's scheduling, over a
// fake pipeline and a manual clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { manualTimers } from './app-harness.mjs';
import { settle } from './fake-bridge.mjs';

function loadEngine(globals = {}) {
  const warnings = [];
  const page = loadPage(['kestova-ocr-engine.js'], {
    Logger: { warn: (...v) => warnings.push(v.map(String).join(' ')), error() {}, debug() {} },
    ...globals,
  });
  return { page, engine: page.get('OcrEngine'), warnings };
}

// A pipeline whose predictions finish when the test says so.
function fakePipeline() {
  const calls = [];
  const instance = {
    predict(input) {
      return new Promise((resolve, reject) => calls.push({ input, resolve, reject }));
    },
  };
  return { instance, calls };
}

const box = (text, x, y, w = 20, h = 20) => ({ text, poly: [[x, y], [x + w, y], [x + w, y + h], [x, y + h]], score: 0.9 });
// an item whose centre is (cx, cy)
const at = (text, cx, cy, h = 20) => box(text, cx - 10, cy - h / 2, 20, h);

test('itemsToText rebuilds lines from the boxes', () => {
  const { engine } = loadEngine();
  const cases = [
    ['centres at y 10 and 15 share a line in x order; y 40 starts the next',
      [at('c', 10, 40), at('b', 50, 15), at('a', 5, 10)], 'a b\nc'],
    ['one 100 px box raises the threshold to 50 for every line',
      [at('big', 0, 100, 100), at('near', 50, 149), at('far', 0, 150), at('farther', 60, 160)], 'big near\nfar farther'],
    ['the line keeps the centre of its first box as its reference',
      [at('a', 0, 0), at('b', 10, 9), at('c', 20, 18)], 'a b\nc'],
    ['a flat poly counts like the same points as pairs',
      [{ text: 'flat', poly: [100, 0, 110, 0, 110, 10, 100, 10] }, { text: 'pairs', poly: [[0, 0], [10, 0], [10, 10], [0, 10]] }], 'pairs flat'],
    ['empty text and all-non-finite points are ignored; a non-finite pair is skipped',
      [{ text: '', poly: [[0, 0], [5, 5]] }, { text: 'nan', poly: [[NaN, 1], [Infinity, 2]] },
        { text: 'kept', poly: [[0, 0], [NaN, 500], [10, 10]] }, { text: 'nopoly' }, null], 'kept'],
    ['zero-height boxes make a line each', [at('a', 0, 5, 0), at('b', 10, 5, 0), at('c', 0, 6, 0)], 'a\nb\nc'],
    ['an empty list', [], ''],
    ['not a list', { text: 'x' }, ''],
  ];
  for (const [name, items, want] of cases) assert.equal(engine.itemsToText(items), want, name);
});

test('predictions run one at a time in call order, and a failed one does not block the next', async () => {
  const { engine } = loadEngine();
  const { instance, calls } = fakePipeline();
  engine._instance = instance;
  const p1 = engine.predict('data:image/png;base64,AAAA');
  const p2 = engine.predict({ id: 2 });
  const p3 = engine.predict({ id: 3 });
  await settle();
  // a data URL is a string, not an image: it fails without reaching the pipeline
  await assert.rejects(p1, /data URL/);
  await settle();
  assert.equal(calls.length, 1, 'the third waits for the second');
  assert.deepEqual(calls[0].input, { id: 2 });
  calls[0].reject(new Error('model busy'));
  await assert.rejects(p2, /model busy/);
  await settle();
  assert.equal(calls.length, 2);
  assert.deepEqual(calls[1].input, { id: 3 });
  const items = [{ poly: [[0, 0]], text: 'x', score: 1 }];
  calls[1].resolve([{ items }, { items: [] }]);
  assert.deepEqual(await p3, items, 'the first result of the array');
  const p4 = engine.predict({ id: 4 });
  await settle();
  calls[2].resolve([{}]);
  assert.equal(JSON.stringify(await p4), '[]', 'no items gives an empty list');
});

test('boxes come back grown as the pipeline grows them, though the recognition read wider crops', async () => {
  // a text kernel of kw × kh at (100, 50), grown by d = kw·kh·ratio / (2(kw + kh)) on every side
  const grown = (kw, kh, ratio) => {
    const d = (kw * kh * ratio) / (2 * (kw + kh));
    return [[100 - d, 50 - d], [100 + kw + d, 50 - d], [100 + kw + d, 50 + kh + d], [100 - d, 50 + kh + d]];
  };
  const cases = [
    // kernel: a long line, a short word, a square
    [300, 12],
    [40, 16],
    [30, 30],
  ];
  const { engine } = loadEngine();
  const { instance, calls } = fakePipeline();
  engine._instance = instance;
  for (const [kw, kh] of cases) {
    const odd = { text: 'flat', poly: [0, 0, 10, 0, 10, 10, 0, 10], score: 0.8 };
    const pending = engine.predict({ id: kw });
    await settle();
    calls.at(-1).resolve([{ items: [{ text: 'line', poly: grown(kw, kh, 2.5), score: 0.9 }, odd] }]);
    const [item, other] = await pending;
    const want = grown(kw, kh, 1.5);
    assert.deepEqual([item.text, item.score, item.poly.length], ['line', 0.9, 4]);
    item.poly.forEach((q, i) => assert.ok(Math.abs(q[0] - want[i][0]) <= 1 && Math.abs(q[1] - want[i][1]) <= 1,
      `${kw} x ${kh}: corner ${i} at ${q}, want ${want[i].map(Math.round)}`));
    assert.deepEqual(other, odd, 'a flat list of points stays as it is');
  }
  // a line at the top of a 600 x 40 image, and one at its bottom right: the pipeline clipped their boxes at the
  // image's edges, where they stay; their other sides come in (within 3 px: a clipped box tells its kernel less well)
  const top = grown(300, 12, 2.5).map(([x, y]) => [x, Math.max(0, y - 50)]);
  const corner = grown(300, 12, 2.5).map(([x, y]) => [Math.min(600, x + 200), Math.min(40, y - 30)]);
  const tight = grown(300, 12, 1.5);
  const pending = engine.predict({ width: 600, height: 40 });
  await settle();
  calls.at(-1).resolve([{ items: [{ text: 'top', poly: top, score: 1 }, { text: 'corner', poly: corner, score: 1 }] }]);
  const [a, b] = (await pending).map((item) => item.poly);
  const near = (got, want, what) => assert.ok(Math.abs(got - want) <= 3, `${what}: ${got}, want ${Math.round(want)}`);
  near(a[0][1], 0, 'top line: its top');
  near(a[3][1], tight[3][1] - 50, 'top line: its bottom');
  near(a[0][0], tight[0][0], 'top line: its left');
  near(b[1][0], 600, 'corner line: its right');
  near(b[2][1], 40, 'corner line: its bottom');
  near(b[0][1], tight[0][1] - 30, 'corner line: its top');
  near(b[0][0], tight[0][0] + 200, 'corner line: its left');
});

test("a caller's bitmap reaches the pipeline as a copy, which the pipeline may close", async () => {
  class ImageBitmap {
    constructor(from) { this.from = from; this.closed = false; }
    close() { this.closed = true; }
  }
  const { engine } = loadEngine({ ImageBitmap, createImageBitmap: async (src) => new ImageBitmap(src) });
  const seen = [];
  engine._instance = { predict: async (input) => { seen.push(input); if (input instanceof ImageBitmap) input.close(); return [{ items: [] }]; } };
  const mine = new ImageBitmap(null);
  await engine.predict(mine);
  await engine.predict(mine);
  assert.equal(mine.closed, false);
  assert.equal(seen.length, 2);
  assert.ok(seen.every((b) => b.from === mine && b.closed));
  const canvas = { width: 32, height: 32 };
  await engine.predict(canvas);
  assert.equal(seen[2], canvas, 'other sources go as they are');
});

test('creation is shared, and a failed one is tried again on the next call', async () => {
  let attempts = 0;
  const { instance, calls } = fakePipeline();
  const { engine } = loadEngine();
  engine._create = async () => {
    attempts++;
    await settle(1);
    if (attempts === 1) throw new Error('model missing');
    return instance;
  };
  const a = engine.ensureReady();
  const queued = engine.predict({ id: 1 });
  assert.equal(engine.ensureReady(), a, 'concurrent callers share one creation');
  await assert.rejects(a, /model missing/);
  await assert.rejects(queued, /model missing/);
  assert.equal(engine._loading, null);
  assert.equal(engine._instance, null);
  assert.equal(await engine.ensureReady(() => {}), instance);
  assert.equal(attempts, 2);
  assert.equal(await engine.ensureReady(), instance, 'kept once created');
  assert.equal(attempts, 2);
  const p = engine.predict({ id: 2 });
  await settle();
  calls[0].resolve([{ items: [] }]);
  assert.equal(JSON.stringify(await p), '[]');
});

// The real _create over fake modules: what it tells the runtime and the pipeline.
function fakeModules({ failCreate = false, failRuntime = false } = {}) {
  const seen = { imports: [], options: null, sessions: [], released: 0, order: [] };
  const ort = {
    env: { logLevel: 'warning', wasm: { numThreads: 0 } },
    InferenceSession: {
      async create(bytes, options) {
        seen.order.push('runtime');
        seen.sessions.push({ bytes, options, wasm: JSON.stringify(ort.env.wasm) });
        if (failRuntime) throw new Error('no SIMD');
        return { release: async () => { seen.released++; } };
      },
    },
  };
  const PaddleOCR = {
    async create(options) {
      seen.order.push('pipeline');
      seen.options = options;
      if (failCreate) throw new Error('no wasm');
      return { predict: async () => [{ items: [] }] };
    },
  };
  const importer = async (url) => {
    seen.imports.push(url);
    if (url.endsWith('/ort.js')) return ort;
    if (url.endsWith('/paddleocr-js.js')) return { PaddleOCR };
    throw new Error(`unexpected import ${url}`);
  };
  return { ort, seen, importer };
}

test('creation loads the assets from the page and sets up the runtime', async () => {
  const cases = [
    // cores, workers start, threads wanted
    [12, true, 4],
    [3, true, 2],
    [1, true, 1],
    [8, false, 1],
  ];
  for (const [cores, workersStart, want] of cases) {
    const { engine, warnings } = loadEngine({ navigator: { hardwareConcurrency: cores } });
    const { ort, seen, importer } = fakeModules();
    engine._import = importer;
    engine._workersStart = async () => workersStart;
    await engine.ensureReady();
    assert.equal(ort.env.wasm.numThreads, want, `${cores} cores`);
    assert.equal(engine.threads, want);
    assert.equal(ort.env.logLevel, 'error');
    assert.equal(warnings.length, workersStart ? 0 : 1, 'a fallback to one thread is logged');
    assert.deepEqual(seen.imports, ['/vendor/ocr/ort.js', '/vendor/ocr/paddleocr-js.js']);
    assert.equal(JSON.stringify(seen.options), JSON.stringify({
      textDetectionModelName: 'PP-OCRv5_mobile_det',
      textDetectionModelAsset: { url: '/vendor/ocr/models/PP-OCRv5_mobile_det_onnx_infer.tar' },
      textRecognitionModelName: 'PP-OCRv5_mobile_rec',
      textRecognitionModelAsset: { url: '/vendor/ocr/models/PP-OCRv5_mobile_rec_onnx_infer.tar' },
      ortOptions: { backend: 'auto', wasmPaths: '/vendor/ocr/ort/dist/' },
      textDetUnclipRatio: 2.5,
    }));
  }
  const { engine } = loadEngine();
  const { importer } = fakeModules({ failCreate: true });
  engine._import = importer;
  await assert.rejects(engine.ensureReady(), /no wasm/);
  assert.equal(engine._instance, null);
});

test('the thread count follows the processors the back end allows, else the page\'s count', async () => {
  const cases = [
    // back end's answer, navigator's count, threads
    ['a cpuset of 2 on a machine of 8', async () => ({ processors: 2 }), 8, 1],
    ['a cpuset of 6', async () => ({ processors: 6 }), 8, 3],
    ['an answer without the count', async () => ({ system: 'Debian' }), 8, 4],
    ['a failing bridge', async () => { throw new Error('closed'); }, 3, 2],
  ];
  for (const [name, invoke, cores, want] of cases) {
    const asked = [];
    const { engine } = loadEngine({
      navigator: { hardwareConcurrency: cores },
      FileBackend: { _invoke: (cmd) => { asked.push(cmd); return invoke(); } },
    });
    const { ort, importer } = fakeModules();
    engine._import = importer;
    engine._workersStart = async () => true;
    await engine.ensureReady();
    assert.deepEqual(asked, ['zq_env_info']);
    assert.equal(ort.env.wasm.numThreads, want, name);
  }
});

test('the runtime starts on a one-node session before the pipeline, with the build that fits the web view', async () => {
  const plain = { mjs: '/vendor/ocr/ort/dist/ort-wasm-simd-threaded.mjs', wasm: '/vendor/ocr/ort/dist/ort-wasm-simd-threaded.wasm' };
  const cases = [
    ['no WebGPU: the build without it', { hardwareConcurrency: 8 }, plain],
    ['WebGPU: the full build from the directory', { hardwareConcurrency: 8, gpu: {} }, '/vendor/ocr/ort/dist/'],
  ];
  for (const [name, navigator, wasmPaths] of cases) {
    const { engine } = loadEngine({ navigator });
    const { seen, importer } = fakeModules();
    engine._import = importer;
    engine._workersStart = async () => true;
    await engine.ensureReady();
    assert.deepEqual(seen.order, ['runtime', 'pipeline'], name);
    assert.equal(seen.sessions.length, 1);
    const [{ bytes, options, wasm }] = seen.sessions;
    assert.deepEqual(JSON.parse(wasm), { numThreads: 4, wasmPaths }, `${name}: set before the runtime starts`);
    assert.equal(JSON.stringify(options), JSON.stringify({ executionProviders: ['wasm'] }));
    assert.equal(seen.released, 1, 'the one-node session is let go');
    // ModelProto: ir_version 8 first, an Identity node in the graph, opset 13 last
    assert.equal(Object.prototype.toString.call(bytes), '[object Uint8Array]');
    assert.deepEqual([...bytes.subarray(0, 2)], [0x08, 8]);
    assert.ok(Buffer.from(bytes).includes('Identity'));
    assert.deepEqual([...bytes.subarray(-4)], [0x42, 2, 0x10, 13]);
  }

  // a runtime that cannot start fails creation with its own error; the next call starts afresh
  const { engine } = loadEngine({ navigator: { hardwareConcurrency: 2 } });
  const failing = fakeModules({ failRuntime: true });
  engine._import = failing.importer;
  engine._workersStart = async () => true;
  await assert.rejects(engine.ensureReady(), /no SIMD/);
  assert.deepEqual(failing.seen.order, ['runtime'], 'the pipeline is not created');
  const working = fakeModules();
  engine._import = working.importer;
  await engine.ensureReady();
  assert.deepEqual(working.seen.order, ['runtime', 'pipeline']);
});

test('the model tars are fetched before the runtime starts, and each early answer serves the pipeline once', async () => {
  const fetched = [];
  const fetch = (url) => {
    fetched.push(url);
    return url.endsWith('det_onnx_infer.tar') ? Promise.reject(new Error('det 404')) : Promise.resolve({ url, n: fetched.length });
  };
  const { engine } = loadEngine({ fetch });
  const { seen, importer } = fakeModules();
  const importsAtFetch = [];
  engine._import = (url) => {
    importsAtFetch.push(fetched.length);
    return importer(url);
  };
  engine._workersStart = async () => true;
  const det = '/vendor/ocr/models/PP-OCRv5_mobile_det_onnx_infer.tar';
  const rec = '/vendor/ocr/models/PP-OCRv5_mobile_rec_onnx_infer.tar';
  await engine.ensureReady();
  assert.deepEqual(fetched, [det, rec]);
  assert.deepEqual(importsAtFetch, [2, 2], 'both requests are out before the first import');
  const load = seen.options.fetch;
  assert.equal((await load(rec)).n, 2, 'the early answer');
  await assert.rejects(load(det), /det 404/, 'a failed early fetch reaches the pipeline');
  assert.equal((await load(rec)).n, 3, 'asked again: a new request');
});

// The warm-up scheduler on a bare controller: a window that records its
// listeners, a manual clock, and an engine that records warm-ups.
function prewarmRig({ idleCallback = false, warmUpFails = false } = {}) {
  const clock = manualTimers({ start: 1_700_000_000_000 });
  const listeners = new Map();
  const idleRequests = [];
  const win = {
    addEventListener: (type, fn, options) => listeners.set(type, { fn, options }),
    removeEventListener: (type, fn) => { if (listeners.get(type)?.fn === fn) listeners.delete(type); },
  };
  const globals = {
    window: win,
    Date: clock.Date,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    AppController: class AppController {},
  };
  if (idleCallback) {
    globals.requestIdleCallback = (fn, options) => {
      idleRequests.push(options);
      clock.setTimeout(fn, 500);
    };
  }
  const { page, engine, warnings } = loadEngine(globals);
  win.OcrEngine = engine;
  let warmUps = 0;
  engine.warmUp = async () => {
    warmUps++;
    if (warmUpFails) throw new Error('tar missing');
    return [];
  };
  const app = page.run('new AppController()');
  app._gesture = false;
  app.isGestureActive = () => app._gesture;
  const input = (type = 'mousedown') => listeners.get(type)?.fn({ type });
  return { clock, app, listeners, idleRequests, input, warnings, warmUps: () => warmUps };
}

test('the start-up warm-up waits for 6 s, a first input and 3 s of rest', async () => {
  const rig = prewarmRig();
  rig.app._scheduleOcrPrewarm();
  assert.deepEqual([...rig.listeners.keys()].sort(), ['keydown', 'mousedown', 'wheel']);
  assert.equal(rig.listeners.get('wheel').options.passive, true);
  assert.equal(rig.listeners.get('mousedown').options.capture, true);
  await rig.clock.advance(20_000);
  assert.equal(rig.warmUps(), 0, 'no input yet: no warm-up');
  // continuous activity keeps it off
  for (let t = 0; t < 10; t++) {
    rig.input(t % 2 ? 'keydown' : 'wheel');
    await rig.clock.advance(1000);
  }
  assert.equal(rig.warmUps(), 0);
  rig.input();
  await rig.clock.advance(2900);
  assert.equal(rig.warmUps(), 0, 'under 3 s of rest');
  await rig.clock.advance(200);
  assert.equal(rig.warmUps(), 1);
  assert.equal(rig.listeners.size, 0, 'the listeners are removed');
  rig.app._scheduleOcrPrewarm();
  await rig.clock.advance(20_000);
  assert.equal(rig.warmUps(), 1, 'once per boot');
});

test('an early input waits for the sixth second; a gesture or AI work holds the warm-up back', async () => {
  const rig = prewarmRig({ idleCallback: true, warmUpFails: true });
  rig.app._scheduleOcrPrewarm();
  await rig.clock.advance(500);
  rig.input('keydown');
  await rig.clock.advance(4000);
  assert.equal(rig.warmUps(), 0, 'rested 3 s but not 6 s since the start');
  rig.app._gesture = true;
  await rig.clock.advance(1600);
  assert.equal(rig.idleRequests.length, 0, 'a gesture in progress: no idle request');
  rig.app._gesture = false;
  rig.app._isAIOperating = true;
  await rig.clock.advance(3050);
  assert.equal(rig.idleRequests.length, 0, 'AI work: nothing');
  rig.app._isAIOperating = false;
  rig.input();
  await rig.clock.advance(3050);
  assert.deepEqual(rig.idleRequests.map((o) => o.timeout), [2000]);
  // input while the idle request is pending sends the check round again
  rig.input();
  await rig.clock.advance(500);
  assert.equal(rig.warmUps(), 0);
  await rig.clock.advance(3100 + 500);
  assert.equal(rig.warmUps(), 1);
  assert.equal(rig.warnings.length, 1);
  assert.match(rig.warnings[0], /^OCR 预热失败:/);
  await rig.clock.advance(30_000);
  assert.equal(rig.warmUps(), 1, 'a failed warm-up is not retried');
});

test('the warm-up does not start while the controller resets', async () => {
  const rig = prewarmRig();
  rig.app._resetting = true;
  rig.app._scheduleOcrPrewarm();
  assert.equal(rig.listeners.size, 0);
  rig.app._resetting = false;
  await rig.clock.advance(20_000);
  assert.equal(rig.warmUps(), 0);
});

// The page's side of the pipeline worker: a fake Worker class that records
// what the engine posts and lets the test answer as the worker would.
function workerRig({ failToStart = false } = {}) {
  const workers = [];
  class Worker {
    constructor(url, options) {
      if (failToStart === 'throw') throw new Error('blocked by policy');
      this.url = url;
      this.options = options;
      this.posted = [];
      this.terminated = false;
      workers.push(this);
    }
    postMessage(data, transfer) { this.posted.push({ data, transfer }); }
    terminate() { this.terminated = true; }
    answer(data) { this.onmessage({ data }); }
  }
  class ImageBitmap {
    constructor(from) { this.from = from; }
    close() {}
  }
  class Blob {}
  const marks = [];
  const { engine, warnings } = loadEngine({
    Worker, ImageBitmap, Blob,
    document: {},
    createImageBitmap: async (src) => new ImageBitmap(src),
    navigator: { hardwareConcurrency: 4 },
    performance: { mark: (name) => marks.push(name) },
  });
  engine._workersStart = async () => true;
  return { engine, warnings, workers, marks, ImageBitmap, Blob };
}

test('in the page the pipeline is created in a module worker of this script, and predictions go there', async () => {
  const rig = workerRig();
  const { engine, workers } = rig;
  const ready = engine.ensureReady();
  await settle();
  assert.equal(workers.length, 1);
  const [w] = workers;
  assert.equal(w.url, 'kestova-ocr-engine.js');
  assert.equal(w.options.type, 'module');
  assert.equal(JSON.stringify(w.posted.map((p) => p.data)), JSON.stringify([{ type: 'create', base: '/vendor/ocr' }, { type: 'threads', threads: 2 }]));
  w.answer({ type: 'mark', name: 'ocr:runtime' });
  w.answer({ type: 'ready', threads: 2, runtimeThreads: 2 });
  await ready;
  assert.deepEqual(rig.marks, ['ocr:create', 'ocr:runtime'], "the worker's steps are marked in the page");
  assert.equal(engine.threads, 2);
  assert.equal(engine.runtimeThreads, 2);

  // a caller's bitmap goes over as a copy, moved; a Blob goes as it is
  const mine = new rig.ImageBitmap('screen');
  const first = engine.predict(mine);
  const blob = new rig.Blob();
  const second = engine.predict(blob);
  await settle();
  const sent = w.posted.slice(2);
  assert.equal(sent.length, 1, 'one prediction at a time');
  assert.ok(sent[0].data.image instanceof rig.ImageBitmap && sent[0].data.image !== mine && sent[0].data.image.from === mine);
  assert.ok(sent[0].transfer.length === 1 && sent[0].transfer[0] === sent[0].data.image, 'moved, not copied again');
  const items = [{ poly: [[0, 0], [4, 0], [4, 4], [0, 4]], text: 'Hello World', score: 0.9 }];
  w.answer({ type: 'result', id: sent[0].data.id, items, metrics: { detMs: 5, recMs: 7 } });
  assert.equal(JSON.stringify(await first), JSON.stringify(items));
  assert.equal(JSON.stringify(engine.lastMetrics), JSON.stringify({ detMs: 5, recMs: 7 }));
  await settle();
  const next = w.posted.at(-1);
  assert.equal(next.data.image, blob);
  assert.equal(next.transfer.length, 0);
  w.answer({ type: 'error', id: next.data.id, message: 'det failed' });
  await assert.rejects(second, /det failed/);

  // a worker that dies takes its pending predictions and its pipeline with it
  const lost = engine.predict(blob);
  await settle();
  w.onerror({ message: 'out of memory', preventDefault() {} });
  await assert.rejects(lost, /out of memory/);
  assert.equal(engine._instance, null);
  const again = engine.ensureReady();
  await settle();
  assert.equal(workers.length, 2, 'the next call starts a new worker');
  workers[1].answer({ type: 'ready', threads: 2, runtimeThreads: 2 });
  await again;
});

test('a pipeline that fails in the worker rejects; a worker that cannot start leaves the pipeline to the page', async () => {
  const failing = workerRig();
  const ready = failing.engine.ensureReady();
  await settle();
  failing.workers[0].answer({ type: 'failed', message: 'model missing' });
  await assert.rejects(ready, /model missing/);
  assert.ok(failing.workers[0].terminated);
  assert.equal(failing.engine._loading, null, 'tried again on the next call');

  for (const how of ['throw', 'error event']) {
    const rig = workerRig({ failToStart: how === 'throw' ? 'throw' : false });
    const { importer, seen } = fakeModules();
    rig.engine._import = importer;
    const made = rig.engine.ensureReady();
    await settle();
    if (how === 'error event') rig.workers[0].onerror({ message: 'script not found' });
    await made;
    assert.deepEqual(seen.order, ['runtime', 'pipeline'], `${how}: created in the page`);
    assert.equal(rig.warnings.length, 1);
    assert.match(rig.warnings[0], /识别工作线程起不来/);
  }
});

test("the worker's side creates the pipeline with the page's thread count and runs predictions in order", async () => {
  const { page, engine } = loadEngine();
  const posted = [];
  const scope = { postMessage: (m) => posted.push(m) };
  let threadsSeen = null;
  let release;
  engine._createPipeline = async (threads) => {
    markOcr('ocr:sessions');
    threadsSeen = await threads;
    engine.threads = threadsSeen;
    engine.runtimeThreads = threadsSeen;
    return { predict: () => new Promise((res) => { release = res; }) };
  };
  const markOcr = page.get('markOcr');
  // the matrices the pipeline gets, and their release
  const mats = [];
  engine._cv = { matFromImageData: (data) => { const m = { data, deleted: false, delete() { m.deleted = true; } }; mats.push(m); return m; } };
  page.get('OcrWorkerSide').listen(scope, engine);
  scope.onmessage({ data: { type: 'create', base: '/vendor/ocr' } });
  await settle();
  assert.equal(JSON.stringify(posted), JSON.stringify([{ type: 'mark', name: 'ocr:sessions' }]));
  scope.onmessage({ data: { type: 'threads', threads: 3 } });
  await settle();
  assert.equal(threadsSeen, 3);
  assert.equal(JSON.stringify(posted.at(-1)), JSON.stringify({ type: 'ready', threads: 3, runtimeThreads: 3 }));

  const image = { width: 2, height: 2, data: new Uint8ClampedArray(16) };
  scope.onmessage({ data: { type: 'predict', id: 1, image } });
  scope.onmessage({ data: { type: 'predict', id: 2, image } });
  await settle();
  assert.equal(mats.length, 1, 'the second waits for the first');
  release([{ items: [{ text: 'a', poly: [], score: 1 }], metrics: { recMs: 3 } }]);
  await settle();
  assert.equal(JSON.stringify(posted.at(-1)), JSON.stringify({ type: 'result', id: 1, items: [{ text: 'a', poly: [], score: 1 }], metrics: { recMs: 3 } }));
  assert.ok(mats[0].deleted);
  assert.equal(mats.length, 2);
  release([{}]);
  await settle();
  assert.equal(JSON.stringify(posted.at(-1)), JSON.stringify({ type: 'result', id: 2, items: [], metrics: null }));
  assert.ok(mats[1].deleted);
});
