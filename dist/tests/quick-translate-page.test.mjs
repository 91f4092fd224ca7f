// The quick-translate page under node, over its real HTML (fake-dom), a scripted bridge and manual timers: start-up
// with and without text, the focus handling of a pinned window, results, submits, languages, copying, recording,
// the pin, the keys and the header drag. The window itself is checked end to end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';
import { manualTimers } from './app-harness.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';

const LANGS = [{ code: 'auto', label: '自动检测' }, { code: 'zh', label: '中文' }, { code: 'en', label: '英文' }, { code: 7 }, { label: 'x' },
  { code: 'ja' }];

// `slots`: the back end's payload and result texts (the result slot empties when read); `emitFails`: emits reject;
// `clipboard`: the page's asynchronous clipboard (null: none).
async function open({ payload = null, result = '', emitFails = false, bridge = true, clipboard = null } = {}) {
  const dom = pageDom('quick-translate.html');
  const timers = manualTimers();
  const slots = { payload: payload === null ? '' : typeof payload === 'string' ? payload : JSON.stringify(payload), result };
  const calls = [];
  const emitted = [];
  const handlers = new Map();
  if (bridge) {
    dom.window.__VORELIN__ = {
      core: {
        invoke: async (cmd, args) => {
          calls.push([cmd, JSON.parse(JSON.stringify(args))]);
          if (cmd === 'zq_get_quick_translate_payload') return slots.payload;
          if (cmd === 'zq_get_quick_translate_result') {
            const r = slots.result;
            slots.result = '';
            return r;
          }
          return null;
        },
      },
      event: {
        listen: async (name, fn) => { handlers.set(name, fn); return () => {}; },
        emit: async (name, p) => {
          if (emitFails) throw new Error('emit failed');
          emitted.push([name, JSON.parse(JSON.stringify(p))]);
        },
      },
    };
  }
  if (clipboard) dom.window.navigator = { clipboard };
  Object.assign(dom.window, { setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout });
  loadPage(['quick-translate.js'], {
    window: dom.window, document: dom.document, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, console: quietConsole(),
  });
  const page = dom.window.quickTranslatePage;
  await page.ready;
  await settle();
  const $ = dom.byId;
  return {
    dom, page, timers, calls, emitted, slots, $,
    deliver: async (name, p = null) => { handlers.get(name)({ event: name, payload: p }); await settle(); },
    names: () => calls.map(([c]) => c),
    options: (id) => $(id).children.map((o) => [o.value, o.textContent]),
    view: () => ({ input: $('qtInput').value, output: $('qtOutput').value, placeholder: $('qtOutput').classList.contains('qt-placeholder'),
      button: [$('qtTranslate').textContent, $('qtTranslate').disabled] }),
  };
}

test('start-up with text: languages filled, the trimmed text sent, the result shown when it comes', async () => {
  const q = await open({ payload: { text: '  Hello world \n', source: 'en', target: 'ja', pinned: true, forceFill: false, langs: LANGS } });
  assert.deepEqual(q.options('qtSourceLang'), [['auto', '自动检测'], ['zh', '中文'], ['en', '英文'], ['ja', 'ja']]);
  assert.deepEqual(q.options('qtTargetLang'), q.options('qtSourceLang').slice(1));
  assert.deepEqual([q.$('qtSourceLang').value, q.$('qtTargetLang').value], ['en', 'ja']);
  assert.ok(q.$('qtPin').classList.contains('active'));
  assert.equal(q.$('qtPin').getAttribute('data-tooltip'), '已钉固并置顶（呼出时不清空、不移动）');
  assert.deepEqual(q.emitted, [['quickTranslate:submit', { text: 'Hello world', source: 'en', target: 'ja' }]]);
  assert.deepEqual(q.view(), { input: '  Hello world \n', output: '翻译中…', placeholder: true, button: ['翻译中…', true] });
  assert.deepEqual(q.names(), ['zq_get_quick_translate_payload'], 'the result slot is left for the answer');

  await q.deliver('quickTranslate:result', { ok: true, text: '<b>你好</b>，世界' });
  assert.deepEqual(q.view(), { input: '  Hello world \n', output: '<b>你好</b>，世界', placeholder: false, button: ['翻译', false] });
  await q.deliver('quickTranslate:result', { ok: true, text: '<b>你好</b>，世界' });
  assert.equal(q.view().output, '<b>你好</b>，世界', 'the same answer twice shows it once');
});

test('start-up without text pulls the result slot once; a bad slot or payload shows nothing', async () => {
  const cases = [
    [{ text: '', langs: LANGS }, '{"ok":true,"text":"早上好"}', '早上好'],
    [null, '{"ok":false,"reason":"network","message":"网络错误"}', '网络错误'],
    ['{not json', '{"ok":true,"text":"x"', ''],
    [{ text: '', langs: 'none' }, '', ''],
  ];
  for (const [payload, result, shown] of cases) {
    const q = await open({ payload, result });
    assert.deepEqual(q.names(), ['zq_get_quick_translate_payload', 'zq_get_quick_translate_result'], JSON.stringify(payload));
    assert.equal(q.view().output, shown);
    assert.deepEqual(q.emitted, []);
    if (payload && payload.langs === 'none') assert.deepEqual(q.options('qtSourceLang'), []);
  }
});

test('focus: an unpinned window is reset and filled; a pinned one stays unless the payload forces it', async () => {
  const q = await open({ payload: { text: 'Hello', source: 'auto', target: 'zh', pinned: false, langs: LANGS } });
  await q.deliver('quickTranslate:result', { ok: true, text: '你好' });

  q.slots.payload = JSON.stringify({ text: '', source: 'en', target: 'zh', pinned: false, langs: LANGS.slice(0, 3) });
  q.slots.result = '';
  await q.deliver('quickTranslate:focus');
  assert.deepEqual(q.view(), { input: '', output: '', placeholder: true, button: ['翻译', false] });
  assert.equal(q.options('qtSourceLang').length, 3);

  // pinned by the user in the window, then called up with other text: nothing changes, not even the lists
  q.$('qtInput').value = 'kept';
  q.page.setOutput('留着', false);
  q.$('qtPin').click();
  await settle();
  for (const pinned of [true, undefined]) {
    q.slots.payload = JSON.stringify({ text: 'Other', source: 'ja', target: 'en', pinned, forceFill: false, langs: LANGS });
    if (pinned === undefined) q.slots.payload = '';
    q.emitted.length = 0;
    await q.deliver('quickTranslate:focus');
    assert.deepEqual(q.view(), { input: 'kept', output: '留着', placeholder: false, button: ['翻译', false] });
    assert.equal(q.options('qtSourceLang').length, 3);
    assert.deepEqual(q.emitted, []);
  }

  q.slots.payload = JSON.stringify({ text: 'Forced', source: 'ja', target: 'en', pinned: true, forceFill: true, langs: LANGS });
  await q.deliver('quickTranslate:focus');
  assert.deepEqual(q.emitted, [['quickTranslate:submit', { text: 'Forced', source: 'ja', target: 'en' }]]);
  assert.deepEqual(q.view(), { input: 'Forced', output: '翻译中…', placeholder: true, button: ['翻译中…', true] });
  assert.equal(q.options('qtSourceLang').length, 4);
});

test('results: success, empty, failure message, reason, neither', async () => {
  const q = await open();
  const cases = [
    [{ ok: true, text: '译文' }, '译文', false],
    [{ ok: true }, '', true],
    [{ ok: false, reason: 'network', message: '网络错误' }, '网络错误', true],
    [{ ok: false, reason: 'http-418' }, '翻译失败（http-418）', true],
    [{ ok: false }, '翻译失败（未知原因）', true],
  ];
  for (const [r, output, placeholder] of cases) {
    q.page.showResult(r);
    assert.deepEqual([q.view().output, q.view().placeholder], [output, placeholder], JSON.stringify(r));
  }
});

test('submits: blank input answers "（无输入）" first, one request at a time, a failed emit reopens the button', async () => {
  const q = await open({ payload: { text: '', langs: LANGS } });
  q.$('qtInput').value = ' \n ';
  q.$('qtTranslate').click();
  assert.deepEqual([q.view().output, q.view().placeholder, q.emitted.length], ['（无输入）', true, 0]);

  q.$('qtInput').value = 'Good morning';
  q.$('qtInput').fire('keydown', { key: 'Enter', ctrlKey: true });
  q.$('qtInput').fire('keydown', { key: 'Enter', metaKey: true });
  q.$('qtInput').fire('keydown', { key: 'Enter' });
  await settle();
  assert.deepEqual(q.emitted, [['quickTranslate:submit', { text: 'Good morning', source: 'auto', target: 'zh' }]]);
  q.$('qtInput').value = '';
  q.$('qtTranslate').click();
  assert.equal(q.view().output, '（无输入）', 'even while a translation is outstanding');

  const f = await open({ payload: { text: 'Hello', langs: LANGS }, emitFails: true });
  assert.deepEqual(f.view(), { input: 'Hello', output: '翻译通道不可用', placeholder: true, button: ['翻译', false] });
});

test('languages: the target offers no auto, a change or a swap pushes the pair and never translates', async () => {
  const q = await open({ payload: { text: '', source: 'auto', target: 'en', langs: LANGS } });
  assert.deepEqual(q.options('qtTargetLang').map(([v]) => v), ['zh', 'en', 'ja']);
  assert.deepEqual(q.options('qtSourceLang').map(([v]) => v), ['auto', 'zh', 'en', 'ja']);
  // auto is a source only: swapped, the old target becomes the source and the target is Chinese (English for Chinese)
  const swaps = [[['auto', 'en'], ['en', 'zh']], [['auto', 'zh'], ['zh', 'en']], [['en', 'ja'], ['ja', 'en']]];
  for (const [[source, target], pair] of swaps) {
    q.$('qtSourceLang').value = source;
    q.$('qtTargetLang').value = target;
    q.emitted.length = 0;
    q.$('qtSwap').click();
    await settle();
    assert.deepEqual([q.$('qtSourceLang').value, q.$('qtTargetLang').value], pair, `${source} → ${target}`);
    assert.deepEqual(q.emitted, [['quickTranslate:langChanged', { source: pair[0], target: pair[1] }]]);
  }
  q.emitted.length = 0;
  q.$('qtSourceLang').value = 'en';
  q.$('qtTargetLang').value = 'ja';
  q.$('qtTargetLang').fire('change');
  q.$('qtSourceLang').value = '';
  q.$('qtSourceLang').fire('change');
  await settle();
  assert.deepEqual(q.emitted, [['quickTranslate:langChanged', { source: 'en', target: 'ja' }], ['quickTranslate:langChanged', { source: 'auto', target: 'ja' }]]);

  // a stored pair whose target is auto (written before auto left the target list) shows Chinese
  const old = await open({ payload: { text: '', source: 'en', target: 'auto', langs: LANGS } });
  assert.deepEqual([old.$('qtSourceLang').value, old.$('qtTargetLang').value], ['en', 'zh']);
});

test('copying: the clipboard API or the copy command, and a note that restarts', async () => {
  const written = [];
  let refuse = false;
  const clipboard = { writeText: async (t) => { if (refuse) throw new Error('denied'); written.push(t); } };
  const q = await open({ payload: { text: 'Hello', langs: LANGS }, clipboard });
  q.$('qtCopyTarget').click();
  await settle();
  assert.deepEqual(written, ['翻译中…'], 'whatever the output shows');
  const toast = q.$('qtToast');
  assert.deepEqual([toast.textContent, toast.classList.contains('show')], ['已复制', true]);
  await q.timers.advance(1000);
  q.$('qtCopySource').click();
  await settle();
  await q.timers.advance(1000);
  assert.ok(toast.classList.contains('show'), 'a new note restarts the timer');
  await q.timers.advance(200);
  assert.equal(toast.classList.contains('show'), false);
  assert.deepEqual(written, ['翻译中…', 'Hello']);

  refuse = true;
  q.$('qtCopySource').click();
  await settle();
  assert.deepEqual(q.dom.document.copied, ['Hello'], 'the copy command stands in');
  assert.equal(q.dom.document.querySelectorAll('textarea').length, 2, 'its textarea is removed');
  assert.equal(toast.textContent, '已复制');
  q.dom.document.execCommand = () => false;
  q.$('qtCopySource').click();
  await settle();
  assert.equal(toast.textContent, '复制失败');
  q.$('qtInput').value = '';
  q.$('qtCopySource').click();
  await settle();
  assert.equal(toast.textContent, '没有可复制的内容');
});

test('record, pin, close, Escape and the header drag', async () => {
  const q = await open({ payload: { text: '', langs: LANGS } });
  q.$('qtRecord').click();
  assert.deepEqual(q.emitted, [], 'nothing to record');
  q.page.setOutput(' 你好，世界 ', false);
  q.$('qtRecord').click();
  q.$('qtInput').value = ' Hello world ';
  q.$('qtRecord').click();
  q.$('qtPin').click();
  q.$('qtPin').click();
  q.$('qtClose').click();
  q.$('qtOutput').fire('keydown', { key: 'Escape' });
  await settle();
  assert.deepEqual(q.emitted, [
    ['quickTranslate:record', { text: '\n---\n你好，世界' }],
    ['quickTranslate:record', { text: 'Hello world\n---\n你好，世界' }],
    ['quickTranslate:pinChanged', { pinned: true }],
    ['quickTranslate:pinChanged', { pinned: false }],
    ['quickTranslate:close', null],
    ['quickTranslate:close', null],
  ]);
  assert.equal(q.$('qtPin').getAttribute('data-tooltip'), '钉固并置顶');

  const drags = () => q.calls.filter(([c]) => c === 'zq_drag_quick_translate').length;
  const down = (el, button = 0) => el.fire('pointerdown', { button });
  assert.equal(down(q.$('qtTitle')).defaultPrevented, true);
  down(q.$('qtHeader'), 2);
  down(q.$('qtPin').children[0]);
  down(q.$('qtClose'));
  await settle();
  assert.equal(drags(), 1);
});

test('without a bridge the page stays usable but inert', async () => {
  const q = await open({ bridge: false });
  q.$('qtInput').value = 'Hello';
  q.$('qtTranslate').click();
  await settle();
  assert.deepEqual(q.view(), { input: 'Hello', output: '翻译通道不可用', placeholder: true, button: ['翻译', false] });
});
