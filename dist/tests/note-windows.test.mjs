// Note windows, the image viewer and the tooltips without a window: the pure
// rules (caret mapping, find and replace, stripping and detecting Markdown,
// the preview's HTML, default sizes, stored modes, fit and zoom, tooltip
// placement), the shared stacking band and image stepping over stand-in
// windows, outside refreshes and quick formats over a real editor state, the
// cover-mode pin, the editor module loader, and the controller's note-window state
// and image reading through the app harness over the fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EditorState, StateEffect, Transaction } from '@codemirror/state';
import { loadPage } from './load.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS, startController, seededFiles, smallDocument, plainOf } from './app-harness.mjs';

const PAGE = [...SCRIPTS, ...UI_SCRIPTS, 'kestova-note.js', 'kestova-image-viewer.js', 'kestova-tooltip.js'];
const page = loadPage(['marked.min.js', ...PAGE], { console: quietConsole(), document: undefined });
const fn = (name) => page.get(name);
const plain = (v) => JSON.parse(JSON.stringify(v));

test('the caret through an outside replacement: before the change stays, after it shifts, inside it goes to the prefix', () => {
  const map = fn('mapCursorThroughReplace');
  const cases = [
    // [head, old, new, expected]
    [2, 'abcXYZdef', 'abc12def', 2],
    [3, 'abcXYZdef', 'abc12def', 3],
    [5, 'abcXYZdef', 'abc12def', 3],
    [6, 'abcXYZdef', 'abc12def', 5],
    [9, 'abcXYZdef', 'abc12def', 8],
    [3, 'aaa', 'aa', 2],
    [2, 'aaa', 'aa', 2],
    [7, 'same', 'same', 4],
    [4, 'note xyz', 'note', 4],
    [8, 'note xyz', 'note', 4],
    [0, '', 'new text', 0],
  ];
  for (const [head, a, b, expected] of cases) assert.equal(map(head, a, b), expected, `${head} in ${JSON.stringify(a)} → ${JSON.stringify(b)}`);
});

test('find: literal matches, the count field, stepping with wrap-around, and replacing with "$&" literally', () => {
  const find = fn('findNoteMatches');
  const count = (text, q, cs, from = 0, to = 0) => fn('noteMatchCountText')(q, find(text, q, cs), from, to);
  assert.equal(count('a A a', 'a', false), '3/3', 'no match starts at an empty selection: i equals the total');
  assert.equal(count('a A a', 'a', false, 2, 3), '2/3', 'the selection is the second match');
  assert.equal(count('a A a', 'a', false, 1, 2), '3/3', 'a selection that no match starts at');
  assert.equal(count('a A a', 'A', true), '1/1');
  assert.equal(count('a A a', 'z', false), '0');
  assert.equal(count('a A a', '', false), '');
  assert.deepEqual(plain(find('a.b axb (a.b)', 'a.b', false)), [{ from: 0, to: 3 }, { from: 9, to: 12 }], 'regular-expression characters are literal');
  assert.deepEqual(plain(find('x[1]+y', '[1]+', true)), [{ from: 1, to: 5 }]);

  const pick = (m, from, to, fwd) => plain(fn('pickNoteMatch')(m, from, to, fwd));
  const ms = find('ab ab ab', 'ab', false);
  assert.deepEqual(pick(ms, 0, 2, true), { from: 3, to: 5 }, 'the selection is a match: next starts after it');
  assert.deepEqual(pick(ms, 1, 1, true), { from: 3, to: 5 });
  assert.deepEqual(pick(ms, 6, 8, true), { from: 0, to: 2 }, 'wraps to the first');
  assert.deepEqual(pick(ms, 3, 5, false), { from: 0, to: 2 });
  assert.deepEqual(pick(ms, 0, 2, false), { from: 6, to: 8 }, 'wraps to the last');
  assert.equal(fn('pickNoteMatch')([], 0, 0, true), null);

  const replace = (text, q, r, cs = false) => plain(fn('replaceNoteMatches')(text, q, r, cs));
  assert.deepEqual(replace('cost 5, 5', '5', '$&0'), { text: 'cost $&0, $&0', count: 2 });
  assert.deepEqual(replace('a.a', '.', '$1$$'), { text: 'a$1$$a', count: 1 });
  assert.deepEqual(replace('Aa', 'a', 'b', true), { text: 'Ab', count: 1 });
  assert.deepEqual(replace('none', 'x', 'y'), { text: 'none', count: 0 });
});

test('"去md" strips the marks in its order, and Markdown is detected by its line starts and inline marks', () => {
  const fixture = [
    '# Title',
    '> quote **bold** and *em* and __under__',
    '- item one',
    '  * nested',
    '12. twelfth',
    '| a | b |',
    '|---|:-:|',
    '| |',
    '```js',
    'const code = 1;',
    '```',
    'see `inline` and ![pic](x.png) and [link](https://e.org)',
  ].join('\n');
  assert.equal(fn('stripNoteMarkdown')(fixture), [
    'Title',
    'quote bold and em and under',
    'item one',
    '  nested',
    'twelfth',
    '| a | b |',
    'see inline and pic and link',
  ].join('\n'));

  const md = fn('looksLikeMarkdown');
  const cases = [
    ['# T', true], ['   ## three spaces', true], ['    # four spaces is code', false], ['> quoted', true], ['- item', true],
    ['-item', false], ['1. first', true], ['```', true], ['a **b** c', true], ['snake__case__', true], ['[x](https://y)', true],
    ['an *emphasised* word', true], ['run `ls`', true], ['2*3=6 and 4*5', false], ['a_b_c', false], ['plain text', false],
  ];
  for (const [text, expected] of cases) assert.equal(md(text), expected, text);
});

test('the preview: raw HTML shows as text, code keeps one level of escaping, only http(s) links, images as their alt text', () => {
  const noteMarked = fn('makeNoteMarked')(page.get('marked'));
  const seen = [];
  const purify = { sanitize: (html, cfg) => { seen.push(cfg); return html; } };
  const html = fn('renderNotePreviewHtml')([
    '# T',
    '<script>alert(1)</script>',
    '<img src=x onerror="alert(2)">',
    '',
    '```',
    'a < b && c',
    '```',
    '',
    '[bad](javascript:alert(3)) [ok](https://e.org/p?q=1 "t") [mail](mailto:x@y) ![alt text](https://e.org/i.png)',
  ].join('\n'), noteMarked, purify);
  assert.match(html, /<h1[^>]*>T<\/h1>/);
  assert.ok(html.includes('&lt;script&gt;alert(1)&lt;/script&gt;'), html);
  assert.ok(!/<script|<img/i.test(html), 'no element comes from raw HTML or an image');
  assert.ok(html.includes('a &lt; b &amp;&amp; c') && !html.includes('&amp;lt;'), 'code blocks escaped once');
  assert.ok(!/javascript:|mailto:/.test(html), 'other link schemes leave only their text');
  assert.ok(html.includes('<p>bad <a') && html.includes('</a> mail <span'), 'their text stays');
  assert.ok(html.includes('<a href="https://e.org/p?q=1" title="t" rel="noopener noreferrer">ok</a>'));
  assert.ok(html.includes('<span class="note-img-alt">alt text</span>'));
  assert.ok(seen.length === 1 && seen[0].FORBID_TAGS.includes('img'), 'the HTML passed the sanitiser');
  // without a working sanitiser the caller shows plain text
  assert.equal(fn('renderNotePreviewHtml')('# T', noteMarked, null), null);
  assert.equal(fn('renderNotePreviewHtml')('# T', noteMarked, { sanitize: (h) => h, isSupported: false }), null);
});

test('default sizes of note windows and viewers, and the modes a stored record opens in', () => {
  const note = (w, h) => plain(fn('noteDefaultSize')(w, h));
  assert.deepEqual(note(1280, 800), { width: 427, height: 480 });
  assert.deepEqual(note(900, 400), { width: 420, height: 300 });
  assert.deepEqual(note(1920, 1080), { width: 640, height: 648 });
  const modes = (r) => plain(fn('noteModesOf')(r));
  assert.deepEqual(modes({ left: 1, isFullscreen: true }), { cover: true, full: false }, 'an old record without cover: cover mode');
  assert.deepEqual(modes({ isFullscreen: true, cover: false }), { cover: false, full: true });
  assert.deepEqual(modes({ isFullscreen: false, cover: true }), { cover: true, full: false });
  assert.deepEqual(modes({ left: 1 }), { cover: false, full: false });
  assert.deepEqual(modes(null), { cover: false, full: false });
});

// A stand-in window over a real editor state: the view records what is dispatched, and composition
// events are fired by hand.
function editorWindow(text, head, extra = {}) {
  const listeners = [];
  const snapshot = StateEffect.define();
  const view = {
    composing: false,
    state: EditorState.create({ doc: text, selection: { anchor: head } }),
    transactions: [],
    contentDOM: { addEventListener: (type, fn) => listeners.push({ type, fn }) },
    dispatch(spec) {
      const tr = this.state.update(spec);
      this.transactions.push(tr);
      this.state = tr.state;
    },
    scrollSnapshot: () => snapshot.of(null),
    fire(type) {
      for (const l of listeners.splice(0)) if (l.type === type) l.fn();
      else listeners.push(l);
    },
    listeners,
  };
  const w = Object.create(fn('NoteWindow').prototype);
  Object.assign(w, {
    closed: false, cmView: view, _cm: { Transaction }, docText: text, _pendingPreserveDoc: null, _pendingPreserveBound: false,
    _applyingExternalUpdate: false, noteFormat: 'txt', viewMode: 'edit', calls: [],
  }, extra);
  return { w, view };
}
const tick = () => new Promise((r) => setTimeout(r, 5));

test('an outside refresh keeps the caret and stays out of the local history; while composing, the last text waits for the end', async () => {
  const { w, view } = editorWindow('hello world', 11);
  w._replaceDocPreservingView('hello big world');
  assert.equal(view.state.doc.toString(), 'hello big world');
  assert.equal(view.state.selection.main.head, 15, 'a caret after the change moves with it');
  assert.ok(view.transactions.length > 0 && view.transactions.every((tr) => tr.annotation(Transaction.addToHistory) === false));
  assert.equal(w._applyingExternalUpdate, false);
  view.transactions.length = 0;
  w._replaceDocPreservingView('hello big world');
  assert.equal(view.transactions.length, 0, 'the same text dispatches nothing');

  view.dispatch({ selection: { anchor: 5 } });
  view.transactions.length = 0;
  view.composing = true;
  w._replaceDocPreservingView('hello small world');
  w._replaceDocPreservingView('hello, world');
  assert.equal(view.transactions.length, 0, 'nothing while composing');
  assert.equal(view.listeners.length, 1, 'one listener for the end of the composition');
  view.composing = false;
  view.fire('compositionend');
  assert.equal(view.state.doc.toString(), 'hello big world', 'applied one tick after the end');
  await tick();
  assert.equal(view.state.doc.toString(), 'hello, world', 'the last text');
  assert.equal(view.state.selection.main.head, 5);
  assert.ok(view.transactions.every((tr) => tr.annotation(Transaction.addToHistory) === false));

  // a window closed before the composition ends takes nothing
  const closing = editorWindow('abc', 3);
  closing.view.composing = true;
  closing.w._replaceDocPreservingView('abcd');
  closing.w.closed = true;
  closing.view.composing = false;
  closing.view.fire('compositionend');
  await tick();
  assert.equal(closing.view.state.doc.toString(), 'abc');
});

test('quick format: an empty selection changes nothing; a selection is wrapped and selected, and a txt note becomes md in preview', () => {
  const stubs = {
    _setViewMode(mode) { this.calls.push(`view:${mode}`); this.viewMode = mode; },
    _commitNow() { this.calls.push(`commit:${this.cmView.state.doc.toString()}`); },
    _refreshFormatButtons() {},
    _updateStatus() {},
  };
  const empty = editorWindow('plain', 2, { ...stubs, viewMode: 'preview', noteFormat: 'md' });
  empty.w._insertMarkdownFormat('bold');
  assert.equal(empty.view.transactions.length, 0);
  assert.deepEqual(empty.w.calls, [], 'the view stays in preview and nothing is committed');

  const cases = [
    // [kind, wrapped]
    ['bold', 'a **mid** z'],
    ['italic', 'a *mid* z'],
    ['heading', 'a # mid z'],
    ['list', 'a - mid z'],
  ];
  for (const [kind, wrapped] of cases) {
    const { w, view } = editorWindow('a mid z', 2, stubs);
    view.dispatch({ selection: { anchor: 2, head: 5 } });
    w._insertMarkdownFormat(kind);
    assert.equal(view.state.doc.toString(), wrapped, kind);
    const sel = view.state.selection.main;
    assert.equal(view.state.sliceDoc(sel.from, sel.to), 'mid', `${kind}: the text inside the marks selected`);
    assert.equal(w.noteFormat, 'md');
    assert.deepEqual(w.calls, ['view:preview', `commit:${wrapped}`], kind);
  }
});

test('cover mode\'s pin: closing gives pin mode back only when this window turned it on and it is still on', async () => {
  const cases = [
    // [pin mode before, pressed in cover mode, turned off elsewhere before closing, toggled by the closing, pin mode after]
    [false, true, false, 1, false],
    [true, false, false, 0, true],
    [true, true, false, 0, false],
    [false, true, true, 0, false],
  ];
  for (const [before, press, offElsewhere, released, after] of cases) {
    const label = JSON.stringify([before, press, offElsewhere]);
    const ui = { _pinWindowActive: before, toggles: 0, async togglePinWindow() { this.toggles++; this._pinWindowActive = !this._pinWindowActive; } };
    const w = Object.create(fn('NoteWindow').prototype);
    Object.assign(w, { ui, isCover: true, _coverPinOwned: false, _pinBusy: false, _els: {}, panelEl: { querySelector: () => null } });
    if (press) await w._togglePin();
    if (offElsewhere) await ui.togglePinWindow();
    const toggles = ui.toggles;
    w._releaseCoverPin();
    await tick();
    assert.equal(ui.toggles - toggles, released, label);
    assert.equal(ui._pinWindowActive, after, label);
  }
});

test('the stacking band: past 1590 every window and viewer is renumbered from 1500 in its order', () => {
  const methods = fn('UINoteWindows');
  const win = (name) => ({ name, zIndex: 1500, panelEl: { style: {} } });
  const notes = ['a', 'b', 'c'].map(win);
  const viewer = win('v');
  const ui = { ...methods, _noteZ: 1500, _noteWindows: new Map(notes.map((w) => [w.name, w])), _imageViewers: new Map([['v', viewer]]) };
  const all = [...notes, viewer];
  for (const w of all) ui._bringNoteToFront(w);
  const order = all.slice();
  let renumbered = 0;
  for (let step = 0; step < 300; step++) {
    const w = all[(step * 7 + (step >> 3)) % all.length];
    const before = ui._noteZ;
    ui._bringNoteToFront(w);
    if (ui._noteZ < before) renumbered++;
    order.splice(order.indexOf(w), 1);
    order.push(w);
    const zs = all.map((x) => x.zIndex);
    assert.ok(zs.every((z) => z >= 1500 && z <= 1590), `step ${step}: ${zs}`);
    assert.equal(new Set(zs).size, all.length, 'distinct values');
    assert.equal(w.panelEl.style.zIndex, String(w.zIndex));
    const byZ = all.slice().sort((x, y) => x.zIndex - y.zIndex);
    assert.deepEqual(byZ.map((x) => x.name), order.map((x) => x.name), `step ${step}: the front order is kept`);
  }
  assert.ok(renumbered >= 3, 'the band was renumbered');
});

test('fit scale and the zoom range of the viewer', () => {
  const fit = fn('ivFitScale');
  assert.equal(fit(300, 200, 0, 800, 600), 1, 'a small image stays 1:1');
  assert.equal(fit(2000, 1000, 0, 800, 600), 0.4);
  assert.equal(fit(2000, 1000, 90, 800, 600), 0.3, 'turned by 90° the swapped size is fitted');
  assert.equal(fit(2000, 1000, 270, 800, 600), 0.3);
  assert.equal(fit(2000, 1000, 180, 800, 600), 0.4);
  assert.equal(fit(0, 0, 0, 800, 600), 1, 'no size: 1');
  const clamp = fn('ivClampScale');
  assert.equal(clamp(1.1, 1), 1, 'a small image cannot be enlarged');
  assert.equal(clamp(1 / 1.1, 1), 1, 'nor shrunk');
  assert.equal(clamp(5, 0.4), 1, 'never beyond 1:1');
  assert.equal(clamp(0.1, 0.4), 0.4, 'never below the fit');
  assert.equal(clamp(0.7, 0.4), 0.7);
});

test('tooltip placement: the hover note flips at the right and bottom edges; the hint layer goes above near the bottom', () => {
  const node = (x, y, w, h) => plain(fn('placeNodeTooltip')(x, y, w, h, 1000, 800));
  assert.deepEqual(node(100, 100, 200, 50), { left: 115, top: 115 });
  assert.deepEqual(node(900, 100, 200, 50), { left: 685, top: 115 }, 'past the right edge: left of the pointer');
  assert.deepEqual(node(100, 780, 200, 50), { left: 115, top: 715 }, 'past the bottom: above the pointer');
  assert.deepEqual(node(10, 10, 990, 795), { left: 4, top: 4 }, 'never closer than 4 px to the left and top');

  const tip = (rect, w, h) => plain(fn('zqTipPlacement')({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height }, w, h, 1000, 800));
  assert.deepEqual(tip({ left: 100, top: 100, width: 40, height: 20 }, 60, 24), { left: 90, top: 128 }, 'centred, 8 px below');
  assert.deepEqual(tip({ left: 970, top: 100, width: 30, height: 20 }, 80, 24), { left: 914, top: 128 }, '6 px from the right edge');
  assert.deepEqual(tip({ left: 0, top: 100, width: 10, height: 20 }, 80, 24), { left: 6, top: 128 });
  assert.deepEqual(tip({ left: 100, top: 770, width: 40, height: 24 }, 60, 24), { left: 90, top: 738 }, 'near the bottom: 8 px above');
});

test('cut text: the full text of the first ellipsis-ended element that does not fit, up to three levels up; a select says its choice', () => {
  const cut = fn('zqCutText');
  const el = (props, parentNode = null) => ({ nodeType: 1, tagName: 'SPAN', scrollWidth: 50, clientWidth: 50, textContent: '', parentNode, ...props });
  const ellipsis = new Set();
  const styleOf = (e) => ({ textOverflow: ellipsis.has(e) ? 'ellipsis' : 'clip' });
  const label = el({ scrollWidth: 140, clientWidth: 108, textContent: ' 名称显示字数（0 不限） ' });
  ellipsis.add(label);
  assert.equal(cut(label, styleOf), '名称显示字数（0 不限）');
  const inner = el({ textContent: '名称' }, el({}, label));
  assert.equal(cut(inner, styleOf), '名称显示字数（0 不限）', 'from a child two levels down');
  assert.equal(cut(el({}, el({}, el({}, label))), styleOf), '', 'no further than three levels');
  assert.equal(cut(el({ scrollWidth: 140, clientWidth: 108, textContent: 'x' }), styleOf), '', 'wider but clipped, not ellipsis-ended');
  const fits = el({ textContent: '节点大小' });
  ellipsis.add(fits);
  assert.equal(cut(fits, styleOf), '', 'text that fits needs no tip');
  const select = el({ tagName: 'SELECT', scrollWidth: 333, clientWidth: 300, selectedIndex: 1, options: [{ text: '甲' }, { text: '默认（右键框选 · 右键开面板）' }] });
  assert.equal(cut(select, styleOf), '默认（右键框选 · 右键开面板）');
});

// A stand-in viewer for the stepping rule.
function steppingUi({ images, busy = {} }) {
  const methods = fn('UIImageViewers');
  const pending = new Map();
  const shown = [];
  const controller = {
    ...busy,
    _findNearestImageNodeFrom: (id, dir) => {
      const i = images.indexOf(id) + (dir === 'right' ? 1 : -1);
      return i >= 0 && i < images.length ? images[i] : null;
    },
    getImageDataUrl: (id) => new Promise((resolve) => pending.set(id, resolve)),
    focusOnNodeNoPulse: () => {},
  };
  const viewer = {
    nodeId: images[0], zIndex: 1501, closed: false, panelEl: { style: { display: 'flex' } },
    setNode(id) { this.nodeId = id; },
    setImage: (url) => shown.push(url),
    showMissing: () => shown.push('missing'),
    destroy() { this.closed = true; },
  };
  const ui = { controller, _imageViewers: new Map([[images[0], viewer]]), ...methods };
  return { ui, viewer, pending, shown };
}

test('stepping the viewer: a stale answer is dropped, the end of the row consumes the key, busy flags pass it on', async () => {
  const s = steppingUi({ images: [1, 2, 3, 4] });
  const first = s.ui.switchImageViewerImage('right');
  const second = s.ui.switchImageViewerImage('right');
  const third = s.ui.switchImageViewerImage('right');
  assert.equal(s.viewer.nodeId, 4, 'each press moves on at once');
  assert.deepEqual([...s.ui._imageViewers.keys()], [4], 're-keyed');
  s.pending.get(4)('data:4');
  s.pending.get(2)('data:2');
  s.pending.get(3)(null);
  assert.deepEqual(await Promise.all([first, second, third]), [true, true, true]);
  assert.deepEqual(s.shown, ['data:4'], 'only the last request is shown');

  assert.equal(await s.ui.switchImageViewerImage('right'), true, 'nothing further right: consumed');
  assert.equal(s.viewer.nodeId, 4);
  assert.equal(s.pending.size, 3, 'and nothing was read');

  const busy = steppingUi({ images: [1, 2], busy: { _isAIOperating: true } });
  assert.equal(await busy.ui.switchImageViewerImage('right'), false);
  assert.equal(busy.viewer.nodeId, 1);
  const none = steppingUi({ images: [1, 2] });
  none.viewer.closed = true;
  assert.equal(await none.ui.switchImageViewerImage('right'), false, 'no open viewer: the key goes on');
});

test('the editor modules load once, calls during the load share it, and a failed load is tried again', async () => {
  const p = loadPage(PAGE, { console: quietConsole(), document: undefined });
  const asked = [];
  let fail = true;
  const stub = {
    '@codemirror/state': { EditorState: {}, EditorSelection: {}, Transaction: {} },
    '@codemirror/view': { EditorView: { lineWrapping: {}, scrollIntoView: () => {}, updateListener: {} }, drawSelection: () => {}, keymap: {}, placeholder: () => {} },
    '@codemirror/commands': { standardKeymap: [], history: () => {}, undo: () => {}, undoDepth: () => 0, redo: () => {}, redoDepth: () => 0 },
  };
  p.context.__importStub = async (spec) => {
    asked.push(spec);
    if (fail) throw new Error('network');
    return stub[spec];
  };
  p.run('_cm6Import = (s) => __importStub(s)');
  const load = p.get('_loadCM6');
  await assert.rejects(load(), /network/);
  fail = false;
  const [a, b] = await Promise.all([load(), load()]);
  assert.equal(a, b);
  assert.equal(await load(), a);
  assert.equal(asked.length, 6, 'three modules for the failed load, three for the one that worked');
  assert.equal(typeof a.undoDepth, 'function');
});

test('note-window state: stored per save, ignored while switching or resetting, legacy per-node keys moved in once', async () => {
  const legacy = {
    'kestova:noteWindowState:2': JSON.stringify({ left: 40, top: 50, width: 500, height: 350, isFullscreen: true, junk: 'x' }),
    'kestova:noteWindowState:3': '{broken',
    'kestova:noteWindowState:1': JSON.stringify({ left: 9, top: 9, width: 9, height: 9 }),
  };
  const doc = smallDocument({ noteWindows: { 1: { left: 10, top: 20, width: 600, height: 400, cover: false } }, noteCenterWidthRatio: 0.5 });
  const h = await startController({ files: seededFiles(doc), legacy });
  const app = h.app;
  assert.deepEqual(plainOf(app.getNoteWindowState(1)), { left: 10, top: 20, width: 600, height: 400, cover: false }, 'the save wins over a legacy key');
  assert.deepEqual(plainOf(app.getNoteWindowState(2)), { left: 40, top: 50, width: 500, height: 350, isFullscreen: true });
  assert.equal(app.getNoteWindowState(3), null, 'broken legacy data is dropped');
  assert.deepEqual([...h.localStorage.items.keys()].filter((k) => k.startsWith('kestova:noteWindowState')), []);
  for (const k of Object.keys(legacy)) assert.equal(h.localStorage.getItem(k), null, k);
  assert.equal(app.getNoteCenterWidthRatio(), 0.5);

  app.setNoteWindowState(3, { left: 1, top: 2, width: 700, height: 500, isFullscreen: false, cover: true, pinned: true, centered: false });
  app.setNoteCenterWidthRatio(2);
  assert.equal(app.getNoteCenterWidthRatio(), 0.95, 'clamped');
  app._suspendNoteState = true;
  app.setNoteWindowState(1, { left: 999, top: 999, width: 999, height: 999 });
  app.setNoteCenterWidthRatio(0.3);
  assert.equal(app.getNoteWindowState(3), null, 'nothing is read during a switch');
  app._suspendNoteState = false;
  app._resetting = true;
  app.setNoteWindowState(2, { left: 5, top: 5, width: 450, height: 320 });
  app._resetting = false;
  await h.advance(3500);
  await h.idle();
  const saved = h.mainDoc();
  assert.deepEqual(saved.noteWindows['1'], { left: 10, top: 20, width: 600, height: 400, cover: false });
  assert.deepEqual(saved.noteWindows['2'], { left: 40, top: 50, width: 500, height: 350, isFullscreen: true });
  assert.deepEqual(saved.noteWindows['3'], { left: 1, top: 2, width: 700, height: 500, isFullscreen: false, cover: true, pinned: true, centered: false });
  assert.equal(saved.noteCenterWidthRatio, 0.95);
});

test('image data: the original first, the compressed copy as fallback with its own type, nothing for a missing file or a path that leaves the folder', async () => {
  const root = '/home/tester/Pictures/Vorelin_images';
  const doc = smallDocument();
  doc.nodes[0].imagePath = 'images/a.webp';
  doc.nodes[0].imageOriginalPath = 'images/a.png';
  doc.nodes[1].imagePath = 'images/b.webp';
  doc.nodes[2].imagePath = '../secret/c.png';
  const h = await startController({ files: seededFiles(doc) });
  const put = (rel, bytes) => h.bridge.files.set(`${root}/${rel}`, Buffer.from(bytes));
  put('images/a.webp', 'small');
  put('images/b.webp', 'bee');
  put('secret/c.png', 'no');
  const meta = {};
  assert.equal(await h.app.getImageDataUrl(1, meta), `data:image/webp;base64,${Buffer.from('small').toString('base64')}`);
  assert.equal(meta.usedFallback, true);
  put('images/a.png', 'big');
  const meta2 = {};
  assert.equal(await h.app.getImageDataUrl(1, meta2), `data:image/png;base64,${Buffer.from('big').toString('base64')}`);
  assert.equal(meta2.usedFallback, false);
  assert.equal(await h.app.getImageDataUrl(2), `data:image/webp;base64,${Buffer.from('bee').toString('base64')}`);
  h.bridge.files.delete(`${root}/images/b.webp`);
  assert.equal(await h.app.getImageDataUrl(2), null, 'a missing file');
  assert.equal(await h.app.getImageDataUrl(3), null, 'a path with ".." is never read');
  assert.ok(!h.bridge.calls.some(([cmd, a]) => cmd === 'zq_read_image' && a.path.includes('..')));
  assert.equal(await h.app.getImageDataUrl(999), null);
  const abs = await Promise.all(['images\\x.png', '/etc/x.png', '', 'a/../b.png', './images/y.jpg'].map((r) => h.app._imageAbsPath(r)));
  assert.deepEqual(abs, [`${root}/images/x.png`, null, null, null, `${root}/images/y.jpg`]);
  assert.deepEqual(['a.JPG', 'b.jpeg', 'c.gif', 'd.bmp', 'e.txt'].map((n) => h.app._mimeOfName(n)),
    ['image/jpeg', 'image/jpeg', 'image/gif', 'image/bmp', 'application/octet-stream']);
});

test('asked to flush before quitting, the page first commits the note windows\' pending text', async () => {
  const h = await startController({ files: seededFiles() });
  const app = h.app;
  let pending = '刚打的字';
  h.ui.flushDirtyNoteWindows = () => {
    if (pending === null) return;
    app.commitNoteLive(2, pending, { noteFormat: 'txt' });
    pending = null;
  };
  h.host.deliver('app:flushRequested');
  await h.advance(0);
  await h.idle();
  assert.deepEqual(plainOf(h.host.emitted), [['app:flushed', {}]]);
  assert.equal(h.mainDoc().nodes.find((n) => n.id === 2).note, '刚打的字', 'in main.json before the answer');
  await settle();
});
