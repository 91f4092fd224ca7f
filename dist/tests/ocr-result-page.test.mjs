// The OCR result page under node, over its real HTML (fake-dom), a scripted bridge and manual timers: the start-up
// order (listen, pull, report ready), results put in as text, copying with and without the clipboard interface,
// exporting, the hint's timing, and what closes the window (and what does not: a blur during a header drag).
// The window itself is checked end to end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';
import { manualTimers } from './app-harness.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';

// `slot`: what zq_get_ocr_payload answers (a rejection when `pullFails`); `clipboard`: the page's clipboard interface
// (null: none); `dragReply`: a promise the drag command waits on.
async function open({ slot = null, pullFails = false, clipboard = null, bridge = true, dragReply = null } = {}) {
  const dom = pageDom('ocr-result-window.html');
  const timers = manualTimers();
  const log = [];  // calls, listens and emits, in order
  const handlers = new Map();
  if (bridge) {
    dom.window.__VORELIN__ = {
      core: {
        invoke: async (cmd, args) => {
          log.push(['invoke', cmd, args]);
          if (cmd === 'zq_get_ocr_payload') {
            if (pullFails) throw new Error('lock');
            return slot;
          }
          if (cmd === 'zq_drag_ocr_result_window' && dragReply) await dragReply;
          return null;
        },
      },
      event: {
        listen: async (name, fn) => { log.push(['listen', name]); handlers.set(name, fn); return () => {}; },
        emit: async (name, p) => { log.push(['emit', name, JSON.parse(JSON.stringify(p))]); },
      },
    };
  }
  if (clipboard) dom.window.navigator = { clipboard };
  loadPage(['zq-invoke.js', 'ocr-result-window.js'], {
    window: dom.window, document: dom.document, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, console: quietConsole(),
  });
  Object.assign(dom.window, { setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout });
  const page = dom.window.ocrResultPage;
  await page.ready;
  await settle();
  const $ = dom.byId;
  return {
    dom, page, timers, log, $,
    push: async (p) => { handlers.get('ocrResult:payload')({ event: 'ocrResult:payload', payload: p }); await settle(); },
    closes: () => log.filter((l) => l[0] === 'invoke' && l[1] === 'zq_close_ocr_result_window').length,
    emits: (name) => log.filter((l) => l[0] === 'emit' && l[1] === name).map((l) => l[2]),
    click: async (id) => { $(id).fire('click'); await settle(); },
  };
}

test('start-up listens, then pulls and fills, then reports ready; a missing or failed pull still reports', async () => {
  const o = await open({ slot: { source: 'screenshot', nodeName: '', text: '第一行\n第二行' } });
  assert.deepEqual(o.log.map((l) => l.slice(0, 2)), [['listen', 'ocrResult:payload'], ['invoke', 'zq_get_ocr_payload'], ['emit', 'ocrResult:pageReady']]);
  assert.deepEqual(o.emits('ocrResult:pageReady'), [{}]);
  assert.equal(o.$('orcText').value, '第一行\n第二行');
  assert.equal(o.dom.document.activeElement, o.$('orcText'), 'the text area takes the focus');

  for (const opts of [{ slot: null }, { pullFails: true }]) {
    const e = await open(opts);
    assert.equal(e.$('orcText').value, '');
    assert.deepEqual(e.emits('ocrResult:pageReady'), [{}], JSON.stringify(opts));
  }
  // Without a bridge (a plain browser) nothing throws and nothing is filled.
  const none = await open({ bridge: false });
  assert.equal(none.$('orcText').value, '');
});

test('a result is put in as text: markup shows as its characters and adds no element', async () => {
  const o = await open();
  const count = (n) => n.children.reduce((sum, c) => sum + 1 + count(c), 0);
  const before = count(o.dom.document);
  const evil = '<img src=x onerror="window.hacked=1">\n<b>粗</b>';
  await o.push({ source: 'node', nodeName: 'x', text: evil });
  assert.equal(o.$('orcText').value, evil);
  assert.equal(o.dom.document.querySelectorAll('img').length, 0);
  assert.equal(count(o.dom.document), before);
  assert.equal(o.dom.window.hacked, undefined);

  // Fill cases: an absent text is "", an empty one is put in too, other values as text; no payload changes nothing.
  const cases = [[{ source: 'node' }, ''], [{ source: 'node', text: '' }, ''], [{ source: 'node', text: 42 }, '42']];
  for (const [payload, shown] of cases) {
    o.$('orcText').value = 'old';
    await o.push(payload);
    assert.equal(o.$('orcText').value, shown, JSON.stringify(payload));
  }
  await o.push(null);
  assert.equal(o.$('orcText').value, '42');
});

test('export sends the edited text with the remembered source; blank text sends nothing and says so', async () => {
  const o = await open({ slot: { source: 'screenshot', nodeName: '', text: 'abc' } });
  o.$('orcText').value = 'abc 改过';
  await o.click('orcExport');
  await o.push({ source: 'node', nodeName: 'Invoice', text: 'Invoice\n1\n2' });
  await o.click('orcExport');
  await o.push({ source: 'something else', text: 'q' });
  await o.click('orcExport');
  assert.deepEqual(o.emits('ocrResult:export'), [
    { text: 'abc 改过', source: 'screenshot' }, { text: 'Invoice\n1\n2', source: 'node' }, { text: 'q', source: 'node' }]);
  assert.equal(o.closes(), 0, 'the window does not close itself on export');

  o.$('orcText').value = '  \n\t ';
  await o.click('orcExport');
  assert.equal(o.emits('ocrResult:export').length, 3);
  assert.equal(o.$('orcHint').textContent, '没有可导出的内容');
});

test('copy: the clipboard interface, else the copy command, and the hint for each outcome', async () => {
  const written = [];
  const o = await open({ slot: { source: 'node', nodeName: '', text: '甲\n乙' }, clipboard: { writeText: async (t) => { written.push(t); } } });
  await o.click('orcCopy');
  assert.deepEqual(written, ['甲\n乙']);
  assert.equal(o.$('orcHint').textContent, '已复制');

  o.$('orcText').value = '';
  await o.click('orcCopy');
  assert.equal(o.$('orcHint').textContent, '没有可复制的内容');
  assert.equal(written.length, 1);

  // The interface fails: the text area's own text goes through the copy command.
  const f = await open({ slot: { source: 'node', text: '丙' }, clipboard: { writeText: async () => { throw new Error('denied'); } } });
  await f.click('orcCopy');
  assert.deepEqual(f.dom.document.copied, ['丙']);
  assert.equal(f.$('orcHint').textContent, '已复制');

  // No interface and a copy command that fails.
  const n = await open({ slot: { source: 'node', text: '丁' } });
  n.dom.document.execCommand = () => false;
  await n.click('orcCopy');
  assert.equal(n.$('orcHint').textContent, '复制失败');
});

test('the hint shows for 1200 ms, counted again from the latest message', async () => {
  const o = await open({ slot: { source: 'node', text: '' } });
  await o.click('orcCopy');
  assert.equal(o.$('orcHint').textContent, '没有可复制的内容');
  await o.timers.advance(1000);
  await o.click('orcExport');
  assert.equal(o.$('orcHint').textContent, '没有可导出的内容');
  await o.timers.advance(1199);
  assert.equal(o.$('orcHint').textContent, '没有可导出的内容', 'the first message\'s timer no longer clears it');
  await o.timers.advance(1);
  assert.equal(o.$('orcHint').textContent, '');
});

test('×, Escape and a blur close the window; other keys, a blur of a hidden page and a late blur do not', async () => {
  const o = await open();
  await o.click('orcClose');
  assert.equal(o.closes(), 1);
  const esc = o.dom.document.fire('keydown', { key: 'Escape' });
  o.dom.document.fire('keydown', { key: 'a' });
  await settle();
  assert.equal(o.closes(), 2);
  assert.ok(esc.defaultPrevented);
  o.dom.window.fire('blur');
  await settle();
  assert.equal(o.closes(), 3);
  o.dom.document.hidden = true;
  o.dom.window.fire('blur');
  await settle();
  assert.equal(o.closes(), 3, 'the blur that hiding brings closes nothing');
  o.dom.document.hidden = false;
  o.dom.document.hasFocus = () => true;
  o.dom.window.fire('blur');
  await settle();
  assert.equal(o.closes(), 3, 'a blur handled after the focus came back closes nothing');
});

test('a header drag: a left press outside × starts the native drag, and blurs are ignored until 600 ms after it', async () => {
  let finishDrag;
  const o = await open({ dragReply: new Promise((r) => { finishDrag = r; }) });
  const drags = () => o.log.filter((l) => l[1] === 'zq_drag_ocr_result_window').length;

  assert.equal(o.$('orcClose').fire('mousedown', { button: 0 }).defaultPrevented, false);
  o.$('orcTitle').fire('mousedown', { button: 2 });
  await settle();
  assert.equal(drags(), 0, 'a press on × or with another button is no drag');

  const press = o.$('orcTitle').fire('mousedown', { button: 0 });
  await settle();
  assert.ok(press.defaultPrevented);
  assert.equal(drags(), 1);
  // A loaded machine: the drag command is slow to come back; the window manager's blur comes meanwhile.
  await o.timers.advance(5000);
  o.dom.window.fire('blur');
  await settle();
  assert.equal(o.closes(), 0);
  finishDrag();
  await settle();
  await o.timers.advance(599);
  o.dom.window.fire('blur');
  await settle();
  assert.equal(o.closes(), 0, 'still inside the guard after the drag call returned');
  await o.timers.advance(1);
  o.dom.window.fire('blur');
  await settle();
  assert.equal(o.closes(), 1, 'a later blur closes again');
});
