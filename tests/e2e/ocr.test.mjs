// OCR in the real program, one start: Alt+. and a drag over the text window's two lines show them in the result
// window and write one history line; its "导出" hands them to quick capture; Ctrl+' over a line pre-fills quick
// translate, over blank white it only says so; an image node's OCR puts the node's name above the lines, and a
// missing original is asked about first; the settings group lists the history with an entry that looks like markup.
// Real OCR runs are few (four): each one is slow on a busy machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { startDisplay, startApp, startTextWindow, waitFor, visibleWindows, windowGeometry, artifactPath, focusWindow,
  pagePointer, pixelAt } from './harness.mjs';

const OVERLAY = 'ocr-overlay';
const RESULT = 'ocr-result-window';
const RESULT_TITLE = 'OCR 字符提取';
// the first recognition creates the engine: seconds on an idle machine, far more under load
const OCR_WAIT = 240000;
const STEP = { timeout: 420000 };
// Chinese is compared without white space; the English lines (32 px) keep the spaces between their words
const squash = (s) => String(s ?? '').replace(/\s+/g, '').toLowerCase();
const words = (s) => String(s ?? '').trim().split(/\s+/).join(' ').toLowerCase();

test('OCR flows end to end', async (t) => {
  const display = await startDisplay({ compositor: true });
  t.after(() => display.stop());
  // the main window stays out of the program's own captures, whatever covers what
  const app = await startApp({ display, env: { VORELIN_TEST_EXCLUDE_FROM_CAPTURE: 'main' } });
  t.after(() => app.stop());
  await app.waitForReady(60000);
  const main = (js, opts) => app.eval('main', js, opts);
  const dataDir = await main('return App.storageManager.getDataDir()');
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const history = () => {
    const file = path.join(dataDir, 'ocrHistory.jsonl');
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  };
  // predictions the page ran (warm-ups included)
  await main(`window.__predictions = 0;
    const inner = OcrEngine.predict.bind(OcrEngine);
    OcrEngine.predict = (img) => { window.__predictions++; return inner(img); };
    return true;`);

  const target = await startTextWindow(display, t);
  await target.send('font DejaVu Sans 32');
  await target.send('text Hello World 2025\\n你好世界');
  const g = await windowGeometry(display, target.id);

  // Opens the overlay with `keys` over the text window and drags across its client area from (x0, y0) to (x1, y1).
  const selectRegion = async (keys, [x0, y0], [x1, y1]) => {
    await xdo('mousemove', g.X + 450, g.Y + 200);
    await xdo('key', keys);
    await waitFor(async () => (await visibleWindows(display, OVERLAY)).length > 0, { what: 'the overlay shown' });
    await waitFor(() => app.eval(OVERLAY, "return document.hasFocus() && document.getElementById('freeze').naturalWidth > 0"),
      { what: 'the overlay focused with its frame' });
    await xdo('mousemove', g.X + x0, g.Y + y0);
    await xdo('mousedown', 1);
    await xdo('mousemove', g.X + ((x0 + x1) >> 1), g.Y + ((y0 + y1) >> 1));
    await xdo('mousemove', g.X + x1, g.Y + y1);
    await waitFor(() => app.eval(OVERLAY, `const h = document.getElementById('hole').getBoundingClientRect();
      return Math.abs(h.width - ${x1 - x0}) <= 2 && Math.abs(h.height - ${y1 - y0}) <= 2`), { what: 'the hole following the drag' });
    await xdo('mouseup', 1);
    await waitFor(async () => (await visibleWindows(display, OVERLAY)).length === 0, { what: 'the overlay hidden' });
  };
  // Whether the text window shows any dark pixel in a band of its client area (the main window is not captured);
  // after a "text" command it repaints in its own time.
  const inkIn = (x, y, w, h) => main(`const cap = await FileBackend._invoke('rt_capture', { rect: { x: ${g.X + x}, y: ${g.Y + y}, w: ${w}, h: ${h} } });
    const bm = await createImageBitmap(await (await fetch('data:image/png;base64,' + cap.png_base64)).blob());
    const c = document.createElement('canvas');
    c.width = bm.width;
    c.height = bm.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(bm, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) if (d[i] < 128) return true;
    return false;`);
  const SECOND_LINE = [16, 62, 300, 26];
  const resultText = () => app.eval(RESULT, "return document.getElementById('orcText').value");
  const resultShown = async () => (await visibleWindows(display, RESULT_TITLE))[0] || null;

  await t.test('Alt+. and a drag around both lines: the result window shows them, the history gains one line', STEP, async () => {
    await selectRegion('alt+period', [4, 4], [520, 120]);
    await waitFor(resultShown, { what: 'the result window shown', timeout: OCR_WAIT });
    const text = await resultText();
    const lines = text.split('\n');
    assert.deepEqual([lines.length, words(lines[0]), squash(lines[1])], [2, 'hello world 2025', '你好世界'], `read: ${JSON.stringify(text)}`);
    await waitFor(() => history().length === 1, { what: 'the history line' });
    const [entry] = history();
    assert.deepEqual([entry.source, entry.nodeName, entry.text], ['screenshot', null, text]);
    await display.screenshot(artifactPath('ocr-result-window.png'));
  });

  await t.test('"导出" hides the window and opens quick capture with the text', STEP, async () => {
    const id = await resultShown();
    const moveTo = await pagePointer(display, app, await windowGeometry(display, id), RESULT);
    const [x, y] = await app.eval(RESULT, `const r = document.getElementById('orcExport').getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];`);
    const text = await resultText();
    await moveTo(x, y);
    await xdo('click', 1);
    await waitFor(async () => !(await resultShown()), { what: 'the result window hidden' });
    await app.waitForPage('quick-capture');
    await waitFor(() => app.eval('quick-capture', `return document.getElementById('qcNote').value === ${JSON.stringify(text)}`),
      { what: 'quick capture holding the text' });
    await app.invoke('main', 'zq_quick_capture_hide');
  });

  await t.test('Ctrl+\' over a line pre-fills quick translate; over blank white only a notice, no window, no history', STEP, async () => {
    await target.send('text Open the door');
    await waitFor(async () => !(await inkIn(...SECOND_LINE)), { what: 'the text window showing one line' });
    await selectRegion('ctrl+apostrophe', [4, 4], [520, 120]);
    try {
      await waitFor(async () => (await visibleWindows(display, '快捷翻译')).length > 0, { what: 'quick translate shown', timeout: OCR_WAIT });
      await app.waitForPage('quick-translate');
      let input = null;
      await waitFor(async () => words(input = await app.eval('quick-translate', "return document.getElementById('qtInput').value")) === 'open the door',
        { what: 'quick translate holding the line' }).catch((e) => { throw new Error(`${e.message}; it holds ${JSON.stringify(input)}`); });
    } finally {
      await app.invoke('main', 'zq_close_quick_translate');
      await waitFor(async () => (await visibleWindows(display, '快捷翻译')).length === 0, { what: 'quick translate hidden' });
    }

    await selectRegion('ctrl+apostrophe', [40, 200], [400, 360]);
    await waitFor(() => main("return App.ui.notices.includes('未识别到文字')"), { what: 'the notice', timeout: OCR_WAIT });
    assert.deepEqual(await visibleWindows(display, '快捷翻译'), []);
    assert.equal(await resultShown(), null);
    assert.equal(history().length, 1);
  });

  await t.test('an image node: its name above the lines in the window, only the lines in the history', STEP, async () => {
    await target.send('text Total due\\n42.00');
    await waitFor(() => inkIn(...SECOND_LINE), { what: 'the text window showing two lines' });
    // the text window's client area as the node's picture, taken by the program itself
    const cap = await app.invoke('main', 'rt_capture', { rect: { x: g.X, y: g.Y, w: 420, h: 130 } });
    assert.ok(cap.ok, JSON.stringify(cap.error));
    const images = path.join(app.home.HOME, 'Pictures', 'Vorelin_images', 'images');
    mkdirSync(images, { recursive: true });
    writeFileSync(path.join(images, 'invoice.png'), Buffer.from(cap.value.png_base64, 'base64'));
    const id = await main(`const n = App.createNodeAt({ x: 0, y: 0 }, { text: 'Invoice', imagePath: 'images/invoice.png' }, false);
      App.openOcrForNode(n.id);
      return n.id;`);
    assert.ok(id !== null && id !== undefined);
    await waitFor(async () => (await resultShown()) && (await resultText()).startsWith('Invoice\n'),
      { what: 'the result window with the node\'s name', timeout: OCR_WAIT });
    const lines = (await resultText()).split('\n');
    assert.equal(lines[0], 'Invoice');
    assert.deepEqual(lines.slice(1).map(words), ['total due', '42.00'], `read: ${JSON.stringify(lines)}`);
    await waitFor(() => history().length === 2, { what: 'the node\'s history line' });
    const entry = history()[1];
    assert.deepEqual([entry.source, entry.nodeName, entry.text], ['node', 'Invoice', lines.slice(1).join('\n')]);
    await app.invoke('main', 'zq_close_ocr_result_window');
  });

  await t.test('the original missing: asked before the compressed copy is used; declining runs no OCR', STEP, async () => {
    const before = await main('return window.__predictions');
    await main(`const n = App.createNodeAt({ x: 300, y: 0 }, { text: 'Copy', imagePath: 'images/invoice.png', imageOriginalPath: 'images/gone.png' }, false);
      window.__ocrDone = false;
      App.openOcrForNode(n.id).then(() => { window.__ocrDone = true; });
      return true;`);
    await waitFor(() => main(`const m = document.getElementById('uiConfirmModal'), b = document.getElementById('uiConfirmBody');
      return Boolean(m && m.style.display !== 'none' && b && b.textContent === '原图丢失，将使用压缩图识别，准确率可能下降。是否继续？')`),
    { what: 'the question' });
    const [mainId] = await visibleWindows(display, 'Vorelin');
    await focusWindow(display, mainId);
    await xdo('key', 'Escape');
    await waitFor(() => main('return window.__ocrDone'), { what: 'the flow ended' });
    assert.equal(await main('return window.__predictions'), before);
    assert.equal(await resultShown(), null);
    assert.equal(history().length, 2);
  });

  await t.test('Settings → OCR lists the history newest first; an entry that looks like markup stays text', STEP, async () => {
    const markup = '<img src=x onerror="window.__injected = 1">';
    await main(`App._ocrHistoryAppend('screenshot', null, ${JSON.stringify(markup)}); App.ui.openSettingsPanel('ocr'); return true;`);
    const view = await main(`const items = [...document.querySelectorAll('.ocr-history-item')];
      return { previews: items.map((i) => i.querySelector('.ocr-history-preview').textContent),
        meta: items.map((i) => i.querySelector('.ocr-history-meta').textContent),
        images: document.querySelectorAll('.ocr-history-list img').length, injected: window.__injected ?? null };`);
    assert.equal(view.previews.length, 3);
    assert.equal(view.previews[0], markup);
    assert.deepEqual(view.meta, ['截图刚刚', 'Invoice刚刚', '截图刚刚']);
    assert.equal(view.images, 0);
    assert.equal(view.injected, null);
    await waitFor(() => history().length === 3, { what: 'the line on disk' });
    // the group on the screen: the "选择" button's fill painted where the page puts it
    const [mainId] = await visibleWindows(display, 'Vorelin');
    const mg = await windowGeometry(display, mainId);
    const probe = await main(`const b = document.querySelector('.ocr-history-select'), r = b.getBoundingClientRect();
      return { x: Math.round(r.x + 6), y: Math.round(r.y + r.height / 2), rgb: getComputedStyle(b).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number) };`);
    const file = artifactPath('settings-ocr-history.png');
    await waitFor(async () => {
      await display.screenshot(file);
      const seen = await pixelAt(file, mg.X + probe.x, mg.Y + probe.y);
      return [1, 3, 5].every((k, i) => Math.abs(parseInt(seen.slice(k, k + 2), 16) - probe.rgb[i]) <= 6);
    }, { what: 'the OCR group on the screen', timeout: 30000, interval: 200 });
  });
});
