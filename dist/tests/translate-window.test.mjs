// The editor's translation window: the controller's flow (collecting, the per-item path with its AI fallback, the
// cloud engine's chunks, writing back as one undo step) through the real controller on the fake bridge with the
// translator's two request calls stood in, then the window itself over the main page's markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CORE_SCRIPTS, UI_SCRIPTS, SCRIPTS, startController, seededFiles, smallDocument, plainOf, manualTimers } from './app-harness.mjs';
import { settle } from './fake-bridge.mjs';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';

const PAGE = [...SCRIPTS.slice(0, 2 + CORE_SCRIPTS.length), 'translate.js', ...SCRIPTS.slice(2 + CORE_SCRIPTS.length), 'kestova-translate.js'];

function doc(nodes) {
  return smallDocument({ nodes: nodes.map((n, i) => ({ x: i * 120, y: 0, radius: 40, ...n })), connections: [] });
}

// `one(text, opts)` answers translateOne, `batch(items, opts)` translateBatch; `calls` records both in order.
async function start({ nodes, one, batch, engine = 0, globals } = {}) {
  const h = await startController({ files: seededFiles(doc(nodes || [{ id: 1, text: 'Apple' }])), scripts: PAGE, globals });
  const T = h.get('Translator');
  const calls = [];
  let inFlight = 0;
  h.maxInFlight = 0;
  const track = async (fn) => {
    inFlight += 1;
    h.maxInFlight = Math.max(h.maxInFlight, inFlight);
    try {
      await settle(1);
      return await fn();
    } finally {
      inFlight -= 1;
    }
  };
  T.translateOne = (text, o) => {
    calls.push(['one', text, o.engine.type, o.noCache === true]);
    return track(() => (one ? one(text, o) : { ok: true, text: `译${text}` }));
  };
  T.translateBatch = (items, o) => {
    calls.push(['batch', items.map((it) => it.text), o.engine.type]);
    return track(() => batch(items, o));
  };
  const cfg = T.createDefaultConfig();
  cfg.activeIndex = engine;
  h.app.translateConfig = cfg;
  h.calls = calls;
  h.select = (ids) => {
    h.app._selectionOrder = ids.slice();
    h.app.updateView({ selectedNodeIds: new Set(ids) });
  };
  h.flowEnd = async () => {
    for (let i = 0; i < 200 && h.app._isTranslating; i++) await settle(1);
    assert.equal(h.app._isTranslating, false, 'the flow ended');
  };
  h.items = () => h.app._translateItems.map((it) => [it.kind, it.nodeId, it.targetText, it.status, it.resultText, it.reason]);
  h.node = (id) => h.app.graphStore.getNode(id);
  return h;
}

test('collecting: the page selection first, then names and notes of the selected nodes in selection order', async () => {
  const range = { cloneRange: () => ({ frozen: true, toString: () => ' Page text ' }), commonAncestorContainer: { nodeType: 1, closest: () => null } };
  const selection = { isCollapsed: false, rangeCount: 1, toString: () => ' Page text ', getRangeAt: () => range };
  const h = await start({
    nodes: [{ id: 1, text: 'Alpha', note: 'First note' }, { id: 2, text: 'Beta' }, { id: 3, text: 'Gamma' }],
    globals: { getSelection: () => selection },
  });
  h.select([2, 1]);
  assert.equal(h.app.translateBegin(false), true);
  const open = h.ui.emitted('translate:open');
  assert.equal(open.length, 1);
  assert.deepEqual(plainOf(open[0].lang), { source: 'auto', target: 'zh', listLangs: plainOf(h.get('Translator').listLangs()) });
  assert.deepEqual(plainOf(open[0].items.map((it) => [it.id, it.kind, it.nodeId, it.targetText, it.status])), [
    ['ti1', 'selection', null, ' Page text ', 'pending'], ['ti2', 'node-name', 2, 'Beta', 'pending'],
    ['ti3', 'node-name', 1, 'Alpha', 'pending'], ['ti4', 'node-note', 1, 'First note', 'pending']]);
  assert.equal(open[0].items[0].range.frozen, true, 'the selection is frozen as a copy of its range');
  assert.equal(h.app.translateBegin(false), false, 'a second start while the flow runs does nothing');
  await h.flowEnd();
  assert.deepEqual(plainOf(h.items().map((r) => r.slice(3, 5))), [['done', '译 Page text '], ['done', '译Beta'], ['done', '译Alpha'], ['done', '译First note']]);
  assert.deepEqual(h.ui.emitted('translate:itemUpdated').map((p) => [p.id, p.status]),
    [['ti1', 'done'], ['ti2', 'done'], ['ti3', 'done'], ['ti4', 'done']]);
  assert.equal(h.maxInFlight, 1, 'one request at a time');
  assert.deepEqual(plainOf(h.app.getTranslateHistory().map((e) => [e.origin, e.source, e.target, e.src, e.dst])), [
    ['in', 'auto', 'zh', ' Page text ', '译 Page text '], ['in', 'auto', 'zh', 'Beta', '译Beta'], ['in', 'auto', 'zh', 'Alpha', '译Alpha'],
    ['in', 'auto', 'zh', 'First note', '译First note']], 'each translation recorded as made inside the program');
  assert.equal(h.node(2).text, 'Beta', 'the window writes nothing by itself');

  // ids keep counting; a modal that is open blocks the start; nothing selected shows a notice
  h.app.ui.isModalOpen = () => true;
  assert.equal(h.app.translateBegin(false), false);
  h.app.ui.isModalOpen = () => false;
  selection.isCollapsed = true;
  h.select([]);
  assert.equal(h.app.translateBegin(true), false);
  assert.equal(h.ui.notices.at(-1), '没有可翻译的内容');
  h.select([3]);
  h.app.translateBegin(false);
  assert.equal(h.app._translateItems[0].id, 'ti5');
  await h.flowEnd();
});

test('Alt+T writes the done items back in one undo step; failures are skipped, a total failure says why', async () => {
  const h = await start({
    nodes: [{ id: 1, text: 'One' }, { id: 2, text: 'Two', note: 'Bad' }, { id: 3, text: 'Three' }],
    one: (text) => (text === 'Bad' ? { ok: false, reason: 'http-429' } : { ok: true, text: `T-${text}` }),
  });
  h.select([1, 2]);
  const undoBefore = h.app.historyManager.history.length;
  h.app.translateBegin(true);
  assert.equal(h.ui.notices.at(-1), '翻译中…');
  assert.equal(h.ui.emitted('translate:open').length, 0, 'no window');
  await h.flowEnd();
  assert.equal(h.ui.notices.at(-1), '已替换 2 项');
  assert.deepEqual([h.node(1).text, h.node(2).text, h.node(2).note], ['T-One', 'T-Two', 'Bad']);
  const replaced = h.ui.emitted('translate:replaced');
  assert.deepEqual(plainOf(replaced.map((p) => [p.nodeIds, p.selections.length])), [[[1, 2], 0]]);
  const batchLines = h.walLines().filter((l) => l.type === 'batch' || (l.op && l.op.type === 'batch'));
  assert.ok(batchLines.length >= 1, 'one log batch');
  assert.equal(h.app.historyManager.history.length, undoBefore + 1, 'one undo step');
  h.app.undo();
  assert.deepEqual([h.node(1).text, h.node(2).text], ['One', 'Two'], 'one undo restores both');

  // every item failing: the first failure's message
  const all = await start({ nodes: [{ id: 1, text: 'One' }, { id: 2, text: 'Two' }], one: () => ({ ok: false, reason: 'no-api-key' }) });
  all.app.ui.translateReasonText = (r) => (r === 'no-api-key' ? '请先在「AI 配置」中填入 API Key' : r);
  all.select([1, 2]);
  all.app.translateBegin(true);
  await all.flowEnd();
  assert.equal(all.ui.notices.at(-1), '翻译失败：请先在「AI 配置」中填入 API Key');
  assert.equal(all.ui.emitted('translate:replaced').length, 0);
  assert.equal(all.node(1).text, 'One');
});

test('writing back skips a node that changed or went away during the flow; the count is what was written', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const h = await start({
    nodes: [{ id: 1, text: 'Keep me', note: 'Note one' }, { id: 2, text: 'Edited' }, { id: 3, text: 'Gone' }],
    one: async (text) => {
      await gate;
      return { ok: true, text: `T-${text}` };
    },
  });
  h.select([1, 2, 3]);
  h.app.translateBegin(true);
  await settle();
  h.app.graphStore.updateNodeText(2, 'Renamed by hand');
  h.app.graphStore.updateNodeNote(1, 'Note edited');
  h.app.deleteNode(3);
  release();
  await h.flowEnd();
  assert.deepEqual([h.node(1).text, h.node(1).note, h.node(2).text, h.node(3)], ['T-Keep me', 'Note edited', 'Renamed by hand', null]);
  assert.equal(h.ui.notices.at(-1), '已替换 1 项');
  assert.deepEqual(plainOf(h.ui.emitted('translate:replaced')[0].nodeIds), [1]);

  // everything changed meanwhile: nothing to replace, which is no failure
  const all = await start({ nodes: [{ id: 1, text: 'Mine' }], one: async (text) => { await settle(); return { ok: true, text: `T-${text}` }; } });
  all.select([1]);
  all.app.translateBegin(true);
  all.app.graphStore.updateNodeText(1, 'Changed');
  await all.flowEnd();
  assert.equal(all.node(1).text, 'Changed');
  assert.equal(all.ui.notices.at(-1), '没有可替换的项');
});

test('the cloud engine: chunks of 8 one after another; a business failure marks its chunk; an unavailable one hands over', async () => {
  const nodes = Array.from({ length: 17 }, (_, i) => ({ id: i + 1, text: `n${i + 1}` }));
  const ids = nodes.map((n) => n.id);
  const ok = (items) => ({ ok: true, results: items.map((it) => ({ id: String(it.id), translated: ` C-${it.text} `, ok: true })), usage: { cost: items.length } });

  const h = await start({ nodes, engine: 3, batch: ok });
  h.select(ids);
  h.app.translateBegin(false);
  await h.flowEnd();
  assert.deepEqual(plainOf(h.calls.map((c) => [c[0], c[1].length, c[2]])), [['batch', 8, 'backend'], ['batch', 8, 'backend'], ['batch', 1, 'backend']]);
  assert.equal(h.maxInFlight, 1, 'never two chunks at once');
  assert.ok(h.items().every((r) => r[3] === 'done' && r[4] === `C-${r[2]}`), 'trimmed translations');
  assert.deepEqual(plainOf(h.ui.emitted('credits:changed')), [{ usage: { cost: 1 } }], 'the last usage, once');

  let n = 0;
  const credit = await start({ nodes, engine: 3, batch: (items) => (++n === 1 ? { ok: false, reason: 'INSUFFICIENT_CREDIT' } : ok(items)) });
  credit.select(ids);
  credit.app.translateBegin(false);
  await credit.flowEnd();
  assert.deepEqual(credit.calls.map((c) => c[1].length), [8, 8, 1], 'the next chunks are still sent');
  assert.deepEqual(plainOf(credit.items().map((r) => r[5] || r[3])), [...Array(8).fill('INSUFFICIENT_CREDIT'), ...Array(9).fill('done')]);

  // the second chunk's connection drops: the rest goes item by item, cloud first, then the AI engine
  let m = 0;
  const drop = await start({
    nodes, engine: 3,
    batch: (items) => (++m === 2 ? { ok: false, reason: 'backend-NETWORK' } : ok(items)),
    one: (text, o) => (o.engine.type === 'backend' ? { ok: false, reason: 'backend-NETWORK' } : { ok: true, text: `AI-${text}` }),
  });
  drop.select(ids);
  drop.app.translateBegin(false);
  await drop.flowEnd();
  const singles = drop.calls.filter((c) => c[0] === 'one');
  assert.deepEqual(drop.calls.filter((c) => c[0] === 'batch').map((c) => c[1].length), [8, 8]);
  assert.equal(singles.length, 18, 'nine remaining items, each tried on the cloud and then on the AI engine');
  assert.deepEqual(singles.slice(0, 2).map((c) => [c[1], c[2]]), [['n9', 'backend'], ['n9', 'ai']]);
  assert.deepEqual(plainOf(drop.items().map((r) => r[4])), [...nodes.slice(0, 8).map((x) => `C-${x.text}`), ...nodes.slice(8).map((x) => `AI-${x.text}`)]);
  const updates = drop.ui.emitted('translate:itemUpdated');
  assert.equal(updates.length, 17, 'every item is listed once');
  assert.equal(drop.app.getTranslateHistory().length, 17, 'and recorded once');
});

test('the window\'s operations: retry, translate again, replace one, replace all, dismiss', async () => {
  let fail = true;
  const h = await start({
    nodes: [{ id: 1, text: 'Name', note: 'Note' }, { id: 2, text: 'Other' }],
    one: (text) => (fail && text === 'Other' ? { ok: false, reason: 'timeout' } : { ok: true, text: `T-${text}` }),
  });
  h.select([1, 2]);
  h.app.translateBegin(false);
  await h.flowEnd();
  const [name, note, other] = h.app._translateItems;
  assert.deepEqual([name.status, note.status, other.status, other.reason], ['done', 'done', 'error', 'timeout']);

  fail = false;
  assert.equal(h.app.translateRetry('nope'), false);
  h.calls.length = 0;
  assert.equal(h.app.translateRetry(other.id), true);
  assert.equal(h.app.translateRetry(other.id), false, 'ignored while a flow runs');
  await h.flowEnd();
  assert.deepEqual(h.calls, [['one', 'Other', 'ai', true]], 'one item, skipping the cache');
  assert.equal(other.status, 'done');

  assert.equal(h.app.translateReplaceOne(note.id), 1);
  assert.equal(h.node(1).note, 'T-Note');
  assert.equal(h.app.translateReplaceOne(note.id), 0, 'written once: the note no longer holds the text that was translated');

  // a selection replaced in the page is not translated again
  h.app._translateItems.push(Object.assign(h.app._newTranslateItem('selection', 'Sel'), { status: 'done', resultText: 'T-Sel', replaced: true }));
  h.calls.length = 0;
  h.app.translateRunAll();
  await h.flowEnd();
  assert.deepEqual(h.calls.map((c) => c[1]), ['Name', 'Note', 'Other']);

  const closedBefore = h.ui.emitted('translate:closed').length;
  assert.equal(h.app.translateReplaceAll(), 2, 'the name and the other node');
  assert.equal(h.ui.emitted('translate:closed').length, closedBefore + 1);
  h.app.translateDismiss();
  assert.deepEqual(plainOf(h.app._translateItems), []);

  // only failed node items: nothing to replace, the window stays
  const f = await start({ nodes: [{ id: 1, text: 'X' }], one: () => ({ ok: false, reason: 'timeout' }) });
  f.select([1]);
  f.app.translateBegin(false);
  await f.flowEnd();
  assert.equal(f.app.translateReplaceAll(), 0);
  assert.equal(f.ui.notices.at(-1), '没有可替换的项');
  assert.equal(f.ui.emitted('translate:closed').length, 0);
});

// ---------------------------------------------------------------------------------------------- the window

const quiet = { log() {}, info() {}, warn() {}, error() {}, debug() {} };

function windowPage() {
  const dom = pageDom('index.html');
  const timers = manualTimers();
  const page = loadPage([...PAGE.filter((f) => f !== 'kestova-translate.js'), ...UI_SCRIPTS, 'kestova-translate.js'], {
    console: quiet, document: dom.document, window: dom.window, ...timers, navigator: { clipboard: { writeText: async (t) => { dom.copied = t; } } },
  });
  const calls = [];
  const controller = new Proxy({}, { get: (_, name) => (...args) => { calls.push([name, ...args]); return name === 'translateRetry' ? true : 0; } });
  const UIManager = page.get('UIManager');
  const ui = new UIManager(controller);
  const items = [
    { id: 'ti1', kind: 'selection', nodeId: null, targetText: 'Hello', range: null, status: 'pending', resultText: '', reason: '', replaced: false },
    { id: 'ti2', kind: 'node-name', nodeId: 1, targetText: '<b>Name</b>', range: null, status: 'pending', resultText: '', reason: '', replaced: false },
  ];
  const langs = page.get('Translator').listLangs();
  return { dom, page, ui, calls, items, langs, byId: dom.byId };
}

test('the window: opening, item updates as text, pickers, buttons, Escape in the capture phase, closing', async () => {
  const { ui, calls, items, langs, byId, dom } = windowPage();
  ui.openTranslateModal({ items, lang: { source: 'xx', target: 'en', listLangs: langs } });
  assert.equal(byId('translateModal').style.display, 'flex');
  assert.equal(dom.document.activeElement, byId('translateCancelBtn'));
  assert.equal(byId('translateSourceLang').value, 'auto', 'a code the picker lacks shows its first option');
  assert.equal(byId('translateTargetLang').value, 'en');
  assert.ok(!byId('translateTargetLang').children.some((o) => o.value === 'auto'), 'no auto among the targets');
  const rows = byId('translateList').children;
  assert.deepEqual(rows.map((r) => [r.getAttribute('data-id'), r.getAttribute('data-kind'), r.getAttribute('data-status')]),
    [['ti1', 'selection', 'pending'], ['ti2', 'node-name', 'pending']]);
  assert.equal(rows[1].querySelector('.translate-text').textContent, '<b>Name</b>', 'source text as text');
  assert.equal(rows[1].querySelector('.translate-result').textContent, '翻译中…');

  items[1].status = 'error';
  items[1].reason = 'timeout';
  ui.translateReasonText = (r) => `msg:${r}`;
  ui._updateTranslateItem({ id: 'ti2', status: 'error', reason: 'timeout' });
  assert.equal(rows[1].getAttribute('data-status'), 'error');
  assert.equal(rows[1].querySelector('.translate-result').textContent, 'msg:timeout');
  ui._updateTranslateItem({ id: 'missing', status: 'done' });

  byId('translateSourceLang').value = 'ja';
  byId('translateSourceLang').fire('change');
  byId('translateRunBtn').click();
  byId('translateCloseBtn').click();
  rows[1].querySelector('button[data-act=retry]').click();
  rows[1].querySelector('button[data-act=replace]').click();
  assert.deepEqual(calls.map((c) => c[0]), ['translateSetLanguages', 'translateRunAll', 'translateDismiss', 'translateRetry', 'translateReplaceOne']);
  assert.deepEqual(plainOf(calls[0][1]), { source: 'ja', target: 'en' });

  const esc = dom.document.fire('keydown', { key: 'Escape', stopPropagation() {}, stopImmediatePropagation() {} });
  assert.equal(esc.defaultPrevented, true);
  assert.equal(calls.at(-1)[0], 'translateDismiss');
  ui.closeTranslateModal();
  assert.equal(byId('translateModal').style.display, 'none');
  assert.equal(byId('translateList').children.length, 0);
  const n = calls.length;
  dom.document.fire('keydown', { key: 'Escape', stopPropagation() {}, stopImmediatePropagation() {} });
  assert.equal(calls.length, n, 'the key listener is gone');
});

test('replacing a selection in the page: only when done and still fitting; marked replaced either way', () => {
  const { ui, items, langs, byId } = windowPage();
  const log = [];
  const range = (text) => ({
    startContainer: { isConnected: true }, toString: () => text,
    deleteContents: () => log.push('delete'), insertNode: (n) => log.push(['insert', n.textContent]),
  });
  const sel = items[0];
  sel.range = range('Hello');
  ui.openTranslateModal({ items, lang: { source: 'auto', target: 'zh', listLangs: langs } });
  const row = byId('translateList').children[0];
  row.querySelector('button[data-act=replace]').click();
  assert.deepEqual(log, [], 'pending: nothing changes');
  sel.status = 'done';
  sel.resultText = '你好';
  row.querySelector('button[data-act=replace]').click();
  assert.deepEqual(log, ['delete', ['insert', '你好']]);
  assert.equal(sel.replaced, true);
  assert.equal(row.getAttribute('data-status'), 'replaced');
  const b = row.querySelector('button[data-act=replace]');
  assert.deepEqual([b.disabled, b.textContent], [true, '已替换']);
  ui._onTranslateReplaced({ nodeIds: [], selections: [sel] });
  assert.equal(log.length, 2, 'a second replacement does nothing');

  const stale = { ...items[0], id: 'ti9', replaced: false, status: 'done', resultText: 'x', range: range('Changed meanwhile') };
  ui._replaceSelectionItem(stale);
  assert.equal(log.length, 2, 'text that changed since the start is left alone');
  assert.equal(stale.replaced, true);
});
