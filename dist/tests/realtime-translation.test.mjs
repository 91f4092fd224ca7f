// The real-time session's translation under node with a scripted Translator: engine choice and refresh, local
// tiers, the cache and its eviction, selecting new blocks, single-text workers and batches, the local fallback and
// its hold, reason texts and the record chain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadRealtime, settled } from './realtime-fixtures.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// A Translator whose single-text replies come from `one(text, opts)` (a value or a promise) and whose batches from
// `batch(items, opts)`; it counts requests and the most that were in flight at once.
function fakeTranslator({ one = (t) => ({ ok: true, text: '译:' + t }), batch = (items) => ({ ok: true, results: items.map((it) => ({ id: it.id, ok: true, translated: '本地:' + it.text })) }), localEnabled = true, localIssue = null } = {}) {
  const T = {
    single: [], batches: [], inFlight: 0, maxInFlight: 0, issueCalls: 0,
    async translateOne(text, opts) {
      T.single.push({ text, engine: opts.engine.type, source: opts.source, target: opts.target });
      T.inFlight += 1;
      T.maxInFlight = Math.max(T.maxInFlight, T.inFlight);
      try {
        await tick();
        return await one(text, opts);
      } finally {
        T.inFlight -= 1;
      }
    },
    async translateBatch(items, opts) {
      T.batches.push({ items: items.map((i) => ({ ...i })), engine: opts.engine.type });
      return batch(items, opts);
    },
    isLocalEnabled: () => localEnabled,
    async localConfigIssue() {
      T.issueCalls += 1;
      if (localIssue instanceof Error) throw localIssue;
      return localIssue;
    },
    listLangs: () => [],
  };
  return T;
}

function setup(opts = {}, engine = { type: 'ai' }) {
  const T = fakeTranslator(opts);
  const rt = loadRealtime({ translator: T, answer: opts.answer, config: opts.config || (() => ({ activeIndex: 0, engines: [engine, { type: 'local', label: 'L' }] })) });
  rt.S.state.engine = engine;
  const vp = { slot: 0, from: 'en', to: 'zh', statusText: '' };
  const blocks = (n) => Array.from({ length: n }, (_, i) => {
    const text = `Line number ${String.fromCharCode(97 + (i % 26))}${i}`;
    return { text, key: rt.S.cacheKey('en', 'zh', text), skip: false };
  });
  const records = async () => {
    await tick();
    await tick();
    return rt.calls.filter(([c]) => c === 'rt_rec_append').map(([, a]) => a.entry);
  };
  return { ...rt, T, vp, blocks, records };
}

test('single-text engines: one request a block, at most four at a time; partial failures still succeed', async () => {
  for (const [n, most] of [[3, 3], [10, 4]]) {
    const { S, T, vp, blocks, records } = setup();
    const r = plain(await S.translateNew(vp, blocks(n)));
    assert.deepEqual([r.ok, r.hits, T.single.length, T.maxInFlight], [true, n, n, most]);
    assert.equal((await records()).length, n);
  }

  const failing = new Set(['Line number b1', 'Line number d3']);
  const { S, T, vp, blocks, records } = setup({ one: (t) => (failing.has(t) ? { ok: false, reason: 'http-500' } : { ok: true, text: '译:' + t }) });
  const list = blocks(5);
  const r = plain(await S.translateWith(vp, list, { type: 'ai' }));
  assert.deepEqual([r.ok, r.hits, r.reason], [true, 3, 'http-500']);
  const recs = await records();
  assert.deepEqual(recs.map((e) => [e.engine, e.from, e.to, e.text, e.translated]),
    ['Line number a0', 'Line number c2', 'Line number e4'].map((t) => ['cloud', 'en', 'zh', t, '译:' + t]));
  assert.deepEqual(list.filter((b) => !S.state.cache.has(b.key)).map((b) => b.text), [...failing]);
  assert.equal(T.single.length, 5);
});

test('fallback to the local engine: network failures only, when it is usable, then a 30 s hold', async () => {
  const cases = [
    { name: '429 is no network failure', reason: 'http-429', ok: false, batches: 0, status: '' },
    { name: '503 with a usable local engine', reason: 'http-503', ok: true, batches: 1, status: '网络不通，已用本地引擎' },
    { name: 'timeout', reason: 'timeout', ok: true, batches: 1, status: '网络不通，已用本地引擎' },
    { name: 'no local engine in this build', reason: 'network', localEnabled: false, ok: false, batches: 0, status: '' },
    { name: 'local pair not installed', reason: 'network', localIssue: 'no-local-tier', ok: false, batches: 0, status: '' },
    { name: 'local check throws', reason: 'network', localIssue: new Error('boom'), ok: false, batches: 0, status: '' },
  ];
  for (const c of cases) {
    const { S, T, vp, blocks, logs, records } = setup({ one: () => ({ ok: false, reason: c.reason }), localEnabled: c.localEnabled !== false, localIssue: c.localIssue || null });
    const r = plain(await S.translateNew(vp, blocks(5)));
    assert.equal(r.ok, c.ok, c.name);
    if (!c.ok) assert.equal(r.reason, c.reason, c.name);
    assert.equal(T.batches.length, c.batches, c.name);
    assert.equal(vp.statusText, c.status, c.name);
    if (c.ok) {
      assert.ok(Math.abs(S.state.localUntil - (Date.now() + 30000)) < 1000, c.name);
      await settled();
      assert.ok(logs.includes(`fallback local slot=0 reason=${c.reason}`), c.name);
      assert.deepEqual((await records()).map((e) => e.engine), Array(5).fill('local'), c.name);
    }
  }

  // During the hold ticks go to the local engine directly; a failure there ends the hold.
  const { S, T, vp, blocks } = setup({ one: () => ({ ok: false, reason: 'http-503' }) });
  await S.translateNew(vp, blocks(2));
  assert.ok(S.state.localUntil > Date.now());
  const before = T.single.length;
  const more = blocks(4).slice(2);
  assert.equal((await S.translateNew(vp, more)).ok, true);
  assert.equal(T.single.length, before);
  assert.deepEqual(T.batches.map((b) => b.engine), ['local', 'local']);
  T.batches.length = 0;
  const { S: S2, T: T2, vp: vp2, blocks: blocks2 } = setup({ one: () => ({ ok: false, reason: 'http-503' }), batch: () => ({ ok: false, reason: 'local-service-down' }) });
  S2.state.localUntil = Date.now() + 10000;
  const failed = plain(await S2.translateNew(vp2, blocks2(2)));
  assert.deepEqual([failed.ok, failed.reason, S2.state.localUntil, T2.single.length], [false, 'local-service-down', 0, 0]);
  assert.equal((await S2.translateNew(vp2, blocks2(2))).ok, false);
  assert.equal(T2.single.length, 2);

  // The local engine as the chosen one never falls back.
  const local = setup({ batch: () => ({ ok: false, reason: 'network' }) }, { type: 'local' });
  assert.equal((await local.S.translateNew(local.vp, local.blocks(2))).reason, 'network');
  assert.equal(local.T.issueCalls, 0);
});

test('batch engines: one request; no translated result fails with the first reason, partial success succeeds', async () => {
  const results = (...rows) => () => ({ ok: true, results: rows });
  const cases = [
    { name: 'all ok', batch: null, ok: true, hits: 3 },
    { name: 'partial', batch: (items) => ({ ok: true, results: items.map((it, i) => (i === 1 ? { id: it.id, ok: true, translated: 'x' } : { id: it.id, ok: false, reason: 'no-model' })) }), ok: true, hits: 1 },
    { name: 'none ok', batch: (items) => ({ ok: true, results: items.map((it) => ({ id: it.id, ok: false, reason: 'local-service-down' })) }), ok: false, reason: 'local-service-down' },
    { name: 'none ok, no reasons', batch: (items) => ({ ok: true, results: items.map((it) => ({ id: it.id, ok: false })) }), ok: false, reason: 'internal' },
    { name: 'empty result list', batch: results(), ok: false, reason: 'internal' },
    { name: 'reply not ok', batch: () => ({ ok: false, reason: 'mock-response' }), ok: false, reason: 'mock-response' },
    { name: 'reply without reason', batch: () => ({ ok: false }), ok: false, reason: 'internal' },
    { name: 'rejected', batch: () => Promise.reject(new Error('down')), ok: false, reason: 'network' },
  ];
  for (const engine of ['backend', 'local']) {
    for (const c of cases) {
      const { S, T, vp, blocks, records } = setup(c.batch ? { batch: c.batch } : {}, { type: engine });
      const r = plain(await S.translateWith(vp, blocks(3), { type: engine }));
      assert.equal(T.batches.length, 1, c.name);
      assert.equal(T.single.length, 0, c.name);
      assert.equal(r.ok, c.ok, `${engine} ${c.name}`);
      if (c.ok) assert.equal((await records()).length, c.hits, c.name);
      else assert.equal(r.reason, c.reason, `${engine} ${c.name}`);
    }
  }
  const { S, T, vp, blocks } = setup({}, { type: 'backend' });
  const list = blocks(2);
  await S.translateWith(vp, list, { type: 'backend' });
  assert.deepEqual(T.batches[0].items.map((i) => i.id), list.map((b) => b.key));
  assert.equal(S.cacheGet(list[1].key), '本地:' + list[1].text);
});

test('the cache: insertion order evicts, lookups do not move, pairs are separate', () => {
  const { S, vp } = setup();
  for (let i = 0; i < 2000; i += 1) S.remember(`en|zh|t${i}`, `v${i}`);
  assert.equal(S.cacheGet('en|zh|t0'), 'v0');
  S.remember('en|zh|t2000', 'v2000');
  assert.equal(S.state.cache.size, 2000);
  assert.equal(S.cacheGet('en|zh|t0'), '');
  assert.equal(S.cacheGet('en|zh|t1'), 'v1');
  S.remember('', 'x');
  S.remember('en|zh|empty', '');
  assert.equal(S.state.cache.size, 2000);

  S.state.cache.clear();
  S.remember(S.cacheKey('en', 'zh', 'Hello world'), '你好，世界');
  assert.equal(S.cacheGet(S.cacheKey(vp.from, vp.to, 'Hello world。')), '你好，世界');
  assert.equal(S.cacheGet(S.cacheKey(vp.from, 'ja', 'Hello world')), '');
});

test('engine choice and refresh', async () => {
  const cases = [
    { name: 'active', config: { activeIndex: 1, engines: [{ type: 'ai' }, { type: 'dedicated', model: 'm1' }] }, type: 'dedicated' },
    { name: 'active out of range', config: { activeIndex: 5, engines: [{ type: 'backend' }] }, type: 'backend' },
    { name: 'no engines', config: { activeIndex: 0, engines: [] }, type: 'ai' },
    { name: 'no configuration', config: null, type: 'ai' },
    { name: 'throwing', config: new Error('unreadable'), type: 'ai' },
  ];
  for (const c of cases) {
    const { S } = setup({ config: () => { if (c.config instanceof Error) throw c.config; return c.config; } });
    assert.equal(S.currentEngine().type, c.type, c.name);
  }

  let config = { activeIndex: 0, engines: [{ type: 'ai', model: 'a', apiKey: 'k1' }] };
  const { S, logs } = setup({ config: () => config });
  S.state.engine = S.currentEngine();
  assert.equal(S.refreshEngine(), false);
  config = { activeIndex: 0, engines: [{ type: 'ai', model: 'a', apiKey: 'k2' }] };
  assert.equal(S.refreshEngine(), true);
  assert.equal(S.state.engine.apiKey, 'k2');
  config = { activeIndex: 0, engines: [{ type: 'backend' }] };
  S.refreshEngine();
  await settled();
  assert.deepEqual(logs.filter((l) => l.startsWith('engine refresh')), ['engine refresh type=ai model=a', 'engine refresh type=backend model=-']);
  assert.ok(!logs.some((l) => l.includes('k2')));
});

test('local tiers and the pairs they cover', async () => {
  const status = { value: { reason: 'ok', tiers: ['base'] } };
  const { S } = setup({ answer: (cmd) => (cmd === 'zq_translate_status' ? (status.value instanceof Error ? Promise.reject(status.value) : status.value) : null) });
  S.state.engine = { type: 'ai' };
  assert.equal(await S.loadLocalTiers(), null);
  assert.equal(S.tiersCover('ja', 'zh'), true);
  S.state.engine = { type: 'local' };
  assert.deepEqual(plain(await S.loadLocalTiers()), ['base']);
  const pairs = [['en', 'zh', true], ['auto', 'zh', true], ['zh-Hans', 'en', true], ['ja', 'zh', false], ['auto', 'ja', false], ['zh', 'zh', true], ['fr', 'de', false]];
  for (const [from, to, covered] of pairs) assert.equal(S.tiersCover(from, to), covered, `${from}>${to}`);
  for (const value of [{ reason: 'no-local-component', tiers: ['base'] }, { reason: 'ok', tiers: 'base' }, new Error('no service')]) {
    status.value = value;
    assert.deepEqual(plain(await S.loadLocalTiers()), []);
    assert.equal(S.tiersCover('en', 'zh'), false);
  }
});

test('reason texts', () => {
  const { S } = setup();
  const cases = [
    [undefined, '翻译失败'], ['', '翻译失败'],
    ['no-local-tier', '本地引擎没装这一语言对（设置 → 组件）'], ['no-local-component', '本地引擎还没装（设置 → 组件）'],
    ['bad-pair', '本地引擎不支持这个语言方向'], ['local-service-down', '本地翻译服务没起来'], ['empty-response', '翻译返回为空'],
    ['no-api-key', '还没配置 AI 接口 Key'], ['no-endpoint', '还没配置 AI 接口地址'], ['network', '网络异常'],
    ['internal', '翻译服务内部错误'], ['no-dedicated-config', '这个引擎还没配置（设置 → 翻译）'],
    ['provider-unsupported-target', '这个引擎不支持目标语言'], ['unknown-engine', '引擎不可用（设置 → 翻译）'],
    ['not-implemented', '这个引擎还没接上'], ['mock-response', '测试模式返回的不是真译文'], ['empty-input', '这一块没有可翻的文字'],
    ['exception', '翻译出错，稍后重试'], ['http-429', '接口返回 429，检查 Key 或额度'], ['http-503', '接口返回 503，检查 Key 或额度'],
    ['provider-52003', '引擎报错：52003'], ['timeout', '翻译失败：timeout'], ['toString', '翻译失败：toString'],
  ];
  for (const [reason, text] of cases) assert.equal(S.reasonText(reason), text, String(reason));
  const network = ['network', 'timeout', 'http-500', 'http-503', 'http-599'];
  const other = ['http-429', 'http-401', 'http-5000', 'no-api-key', 'local-service-down', undefined];
  for (const r of network) assert.equal(S.isNetworkReason(r), true, r);
  for (const r of other) assert.equal(S.isNetworkReason(r), false, String(r));
});

test('records: id form, one append after another, failures logged and passed over', async () => {
  const pending = [];
  let active = 0;
  let most = 0;
  const { S, logs, calls } = setup({
    answer: (cmd, args) => {
      if (cmd !== 'rt_rec_append') return null;
      active += 1;
      most = Math.max(most, active);
      return new Promise((resolve, reject) => pending.push(() => {
        active -= 1;
        if (args.entry.text === 'bad') reject(new Error('disk full'));
        else resolve(true);
      }));
    },
  });
  const start = Date.now();
  const vp = { slot: 3, from: 'auto', to: 'zh' };
  S.record(vp, 'ai', 'one', '一');
  S.record(vp, 'local', 'bad', '坏');
  const last = S.record(vp, 'dedicated', 'three', '三');
  while (calls.length < 3) {
    await tick();
    if (pending.length) pending.shift()();
  }
  while (pending.length) {
    pending.shift()();
    await tick();
  }
  await last;
  await settled();
  assert.equal(most, 1);
  const entries = calls.map(([, a]) => a.entry);
  assert.deepEqual(entries.map((e) => [e.engine, e.text, e.from, e.to]), [['cloud', 'one', 'auto', 'zh'], ['local', 'bad', 'auto', 'zh'], ['cloud', 'three', 'auto', 'zh']]);
  for (const e of entries) {
    const m = /^r_([0-9a-z]+)_([0-9a-z]{1,6})$/.exec(e.id);
    assert.ok(m, e.id);
    assert.ok(parseInt(m[1], 36) >= start && parseInt(m[1], 36) <= Date.now());
    assert.ok(e.ts >= start && Number.isInteger(e.ts));
  }
  assert.deepEqual(logs, ['rec error slot=3 disk full']);
});

// ---------------------------------------------------------------- the tick after recognition

// An OCR line 20 px high at (0, y).
const line = (text, y, score = 0.95) => ({ text, score, poly: [[0, y], [300, y], [300, y + 20], [0, y + 20]] });
// Lines 50 px apart, so that each is a block of its own.
const lines = (...texts) => texts.map((t, i) => line(t, 10 + i * 70));

// The session with a scripted Translator answering "译:" + text (or `one`), one viewport en → zh, and `run(items)`
// that runs the stage on a tick over those items: it answers what the tick wrote (tick line fields, cool-downs)
// and the overlay paints that went out meanwhile.
function stage(opts = {}) {
  const rt = setup(opts);
  const { S, calls } = rt;
  const vp = S.makeViewport({ rect: { x: 0, y: 0, w: 400, h: 9600 }, from: 'en', to: 'zh' }, 0);
  S.state.viewports = [vp];
  const run = async (items, extra = {}) => {
    const seen = calls.length;
    const out = { lines: [], cools: 0, waits: [], rescans: 0 };
    const tk = {
      vp, items, segments: [], ocrMs: 5, usedBands: false,
      alive: () => true,
      rescan: async () => {
        out.rescans += 1;
        tk.items = extra.rescanItems || [];
        tk.usedBands = false;
        return true;
      },
      refine: async () => {},
      line: (f) => out.lines.push(f),
      cool: (ms) => { out.cools += 1; out.waits.push(ms); },
      ...extra.tk,
    };
    await S.tickStage(tk);
    await settled();
    out.paints = calls.slice(seen).filter(([c]) => c === 'rt_overlay_paint').map(([, a]) => a.units.map((u) => u.text));
    out.line = out.lines[out.lines.length - 1];
    return out;
  };
  return { ...rt, vp, run };
}

test('a tick: new blocks are sent, painted and recorded once; known ones cost nothing', async () => {
  const { S, T, vp, run, records, logs } = stage();
  let tick = await run(lines('Hello world', 'Open the door', '12:30'));
  assert.deepEqual(T.single.map((r) => r.text), ['Hello world', 'Open the door']);
  assert.deepEqual(tick.paints, [['译:Hello world', '译:Open the door']]);
  assert.deepEqual([tick.line.n, tick.line.units, tick.line.state, tick.cools], [3, 2, 'painting', 1]);
  assert.equal((await records()).length, 2);
  assert.deepEqual(plain(vp.layout), { cols: 1 });

  // the same text again (a failsafe tick): no request, no record, the same paint
  tick = await run(lines('Hello world', 'Open the door', '12:30'));
  assert.equal(T.single.length, 2);
  assert.equal((await records()).length, 2);
  assert.deepEqual(tick.paints, [['译:Hello world', '译:Open the door']]);

  // one line changed: exactly one request and one record
  tick = await run(lines('Hello world', 'Close the window', '12:30'));
  assert.deepEqual(T.single.map((r) => r.text).slice(2), ['Close the window']);
  assert.equal((await records()).length, 3);
  assert.deepEqual(tick.paints, [['译:Hello world', '译:Close the window']]);
  assert.equal(vp.statusText, '');
  assert.ok(!logs.some((l) => / empty /.test(l)));
  assert.equal(S.state.cache.size, 3);
});

test('a tick after a misreading: near texts reuse the last translation, changed numbers are sent', async () => {
  const cases = [
    { name: 'number changed', last: 'Price 80 total', now: 'Price 90 total', requests: 1, painted: '译:Price 90 total' },
    { name: 'seven-letter misreading', last: 'Calendr', now: 'Calendar', requests: 0, painted: '译:Calendr' },
    { name: 'one letter misread', last: 'Calendor', now: 'Calendar', requests: 0, painted: '译:Calendor' },
  ];
  for (const c of cases) {
    const { T, run, records } = stage();
    await run(lines(c.last));
    const tick = await run(lines(c.now));
    assert.equal(T.single.length - 1, c.requests, c.name);
    assert.equal((await records()).length - 1, c.requests, c.name);
    assert.deepEqual(tick.paints, [[c.painted]], c.name);
  }
});

test('the empty-tick rule: one empty tick keeps the paint, the second clears it', async () => {
  const { vp, run, logs } = stage();
  await run(lines('Hello world'));
  const first = await run([]);
  assert.deepEqual([first.paints, first.line.state, first.cools], [[], 'keep', 1]);
  assert.equal(vp.units.length, 1);
  const second = await run([]);
  assert.deepEqual([second.paints, second.line.state], [[[]], 'painting']);
  assert.equal(vp.units.length, 0);
  // units reset the streak: after one more painted tick, one empty tick keeps again
  await run(lines('Hello world'));
  assert.equal((await run([])).line.state, 'keep');
  assert.deepEqual(logs.filter((l) => / empty /.test(l)), ['tick slot=0 empty items=0 blocks=0 streak=1',
    'tick slot=0 empty items=0 blocks=0 streak=2', 'tick slot=0 empty items=0 blocks=0 streak=1']);
  // a viewport that shows nothing paints its first empty tick (nothing to keep)
  const fresh = stage();
  assert.equal((await fresh.run([])).line.state, 'painting');
});

test('130 new lines: 120 are translated and painted in the first tick, the rest in the next', async () => {
  const { T, run } = stage();
  const texts = Array.from({ length: 130 }, (_, i) => `Line of text number ${i}`);
  const first = await run(lines(...texts));
  assert.equal(T.single.length, 120);
  assert.equal(first.paints[0].length, 120);
  assert.deepEqual(first.paints[0].slice(-1), ['译:Line of text number 119']);
  const second = await run(lines(...texts));
  assert.equal(T.single.length, 130);
  assert.equal(second.paints[0].length, 130);
});

test('waiting after rate and server answers: which answers, and how long', () => {
  const { S } = stage();
  for (const [reason, want] of [['http-429', true], ['http-500', true], ['http-503', true], ['http-599', true],
    ['http-401', false], ['http-5000', false], ['network', false], ['no-api-key', false], [undefined, false]])
    assert.equal(S.isBackoffReason(reason), want, String(reason));
  const waits = [];
  let ms = 0;
  for (let i = 0; i < 8; i += 1) waits.push((ms = S.nextBackoff(ms)));
  assert.deepEqual(waits, [2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
  for (const odd of [undefined, null, -5, NaN, 'x']) assert.equal(S.nextBackoff(odd), 2000, String(odd));
});

test('a failed tick keeps the old translations, names the reason and tries the area again', async () => {
  let fail = null;
  const { vp, run, records } = stage({ one: (t) => (fail ? { ok: false, reason: fail } : { ok: true, text: '译:' + t }) });
  await run(lines('Hello world'));
  fail = 'http-429';
  vp.lastHash = 'ffff';
  const failed = await run(lines('Hello world', 'Open the door'));
  assert.deepEqual(failed.paints, []);
  assert.deepEqual([failed.line.state, failed.line.units, failed.cools], ['error', 0, 1]);
  assert.deepEqual([vp.statusText, vp.networkFail, vp.lastHash], ['接口返回 429，检查 Key 或额度', true, '']);
  assert.deepEqual(plain(vp.units.map((u) => u.text)), ['译:Hello world']);
  // a 429 makes the viewport wait, longer after each further one
  assert.deepEqual(failed.waits, [2000]);
  assert.equal(vp.backoffMs, 2000);
  assert.ok(vp.backoffUntil > 0);
  assert.deepEqual((await run(lines('Hello world', 'Open the door'))).waits, [4000]);
  fail = null;
  const again = await run(lines('Hello world', 'Open the door'));
  assert.deepEqual(again.paints, [['译:Hello world', '译:Open the door']]);
  assert.deepEqual([vp.statusText, vp.networkFail], ['', false]);
  assert.deepEqual([again.waits, vp.backoffMs, vp.backoffUntil], [[undefined], 0, 0], 'a success ends the waiting');
  assert.equal((await records()).length, 2);

  // a dead batch service fails the tick instead of wiping the paint with an empty success
  const batch = stage({ batch: (items) => ({ ok: true, results: items.map((it) => ({ id: it.id, ok: false, reason: 'local-service-down' })) }) });
  batch.S.state.engine = { type: 'backend' };
  batch.S.state.cache.set(batch.S.cacheKey('en', 'zh', 'Hello world'), '你好，世界');
  await batch.run(lines('Hello world'));
  const dead = await batch.run(lines('Hello world', 'Open the door'));
  assert.equal(dead.line.state, 'error');
  assert.equal(batch.vp.statusText, '本地翻译服务没起来');
  assert.deepEqual(plain(batch.vp.units.map((u) => u.text)), ['你好，世界']);
});

test('a band tick without blocks rescans the whole area; columns are counted', async () => {
  const { vp, run } = stage();
  const cols = [];
  for (let i = 0; i < 3; i += 1) cols.push(line(`left line ${i}`, i * 30), { ...line(`right line ${i}`, i * 30), poly: [[340, i * 30], [540, i * 30], [540, i * 30 + 20], [340, i * 30 + 20]] });
  const tick = await run([], { tk: { usedBands: true }, rescanItems: cols });
  assert.equal(tick.rescans, 1);
  assert.deepEqual(plain(vp.layout), { cols: 2 });
  assert.deepEqual(tick.paints, [['译:left line 0\nleft line 1\nleft line 2', '译:right line 0\nright line 1\nright line 2']]);
  const failedRescan = await run([], { tk: { usedBands: true, rescan: async () => false } });
  assert.deepEqual([failedRescan.lines, failedRescan.paints], [[], []]);
});

test('a band tick whose text runs into a band\'s side rescans the whole area', async () => {
  // a band 200 x 40 of white with black ink from x0 to x1 (exclusive), at the given place in a 400 px wide viewport
  const band = (offsetX, x0, x1) => {
    const data = new Uint8ClampedArray(200 * 40 * 4).fill(255);
    for (let y = 12; y < 28; y += 1) for (let x = x0; x < x1; x += 1) data.set([0, 0, 0, 255], (y * 200 + x) * 4);
    return { imgData: { data, width: 200, height: 40 }, offsetX, offsetY: 0, w: 200, h: 40 };
  };
  const item = { text: 'Open the door', score: 0.95, poly: [[108, 10], [268, 10], [268, 30], [108, 30]] };
  const cases = [
    { name: 'ink inside its band', seg: band(100, 8, 190), rescans: 0 },
    { name: 'ink up to the right side', seg: band(100, 8, 200), rescans: 1 },
    { name: 'ink from the left side', seg: band(100, 0, 150), rescans: 1 },
    { name: 'ink at the viewport\'s own left edge', seg: band(0, 0, 150), rescans: 0 },
    { name: 'ink at the viewport\'s own right edge', seg: band(200, 50, 200), rescans: 0 },
  ];
  for (const c of cases) {
    const { S, run } = stage();
    S.state.viewports[0].rect = { x: 0, y: 0, w: 400, h: 200 };
    const whole = [{ ...item, text: 'Close the window', poly: [[108, 10], [338, 10], [338, 30], [108, 30]] }];
    const tick = await run([item], { tk: { usedBands: true, segments: [c.seg] }, rescanItems: whole });
    assert.equal(tick.rescans, c.rescans, c.name);
    assert.deepEqual(tick.paints, [[c.rescans ? '译:Close the window' : '译:Open the door']], c.name);
  }
});
