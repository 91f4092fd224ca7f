// The OCR result window on a real display (openbox, a compositor): a result pushed as the main window pushes it
// shows the window with its text already in place and the focus in it; "复制" fills the clipboard; a header drag
// moves it and keeps it open; Escape, "×" and activating another window close it; the next show comes back where
// it was; "导出" hands the text to the main window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startDisplay, startApp, startTextWindow, waitFor, sleep, visibleWindows, windowGeometry, artifactPath, inputSettled, nudgeUntil, pixelAt,
} from './harness.mjs';

const TITLE = 'OCR 字符提取';
const LABEL = 'ocr-result-window';

test('the OCR result window', async (t) => {
  const display = await startDisplay({ compositor: true });
  t.after(() => display.stop());
  const app = await startApp({ display });
  t.after(() => app.stop());
  await app.waitForReady();
  const target = await startTextWindow(display, t);

  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const invoke = async (cmd, args) => {
    const r = await app.invoke('main', cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  const shown = async () => (await visibleWindows(display, TITLE))[0] || null;
  const activeWindow = async () => Number((await xdo('getactivewindow').catch(() => '0')).trim());
  const closed = (what) => waitFor(async () => !(await shown()), { what, timeout: 20000 });
  // A run as the main window's controller makes it: open (not awaited there), then the result.
  const showResult = async (text, source = 'screenshot', nodeName = '') => {
    await invoke('zq_open_ocr_result_window');
    await invoke('zq_set_ocr_payload', { source, nodeName, text });
    const id = await waitFor(shown, { what: 'the result window shown', timeout: 30000 });
    await waitFor(async () => (await activeWindow()) === Number(id), { what: 'the result window active', timeout: 20000 });
    return Number(id);
  };
  // The centre of an element of the page, in screen pixels.
  const pointOf = async (id, selector) => {
    const g = await windowGeometry(display, String(id));
    const [x, y] = await app.eval(LABEL, `const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];`);
    return [g.X + Math.round(x), g.Y + Math.round(y)];
  };
  const clickOn = async (id, selector) => {
    const [x, y] = await pointOf(id, selector);
    await xdo('mousemove', x, y);
    await xdo('click', 1);
  };
  await app.eval('main', `window.__ocrExports = [];
    await window.__VORELIN__.event.listen('ocrResult:export', (e) => window.__ocrExports.push(e.payload));
    return true;`);

  let id;
  const text = 'Invoice\n第一行 <img src=x onerror=alert(1)>\n第二行';
  await t.test('the first result shows the window with its text already in place and the focus in it', async () => {
    id = await showResult(text, 'node', 'Invoice');
    assert.deepEqual(await app.eval(LABEL, `const a = document.getElementById('orcText');
      return [a.value, document.activeElement === a, document.querySelectorAll('img').length];`), [text, true, 0]);
    const g = await windowGeometry(display, String(id));
    assert.deepEqual([g.WIDTH, g.HEIGHT], [640, 520]);
    const shot = await display.screenshot(artifactPath('ocr-result-window.png'));
    // on screen: the dark page, and "导出" in its blue
    const [ex, ey] = await app.eval(LABEL, `const r = document.getElementById('orcExport').getBoundingClientRect();
      return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)];`);
    assert.equal(await pixelAt(shot, g.X + ex, g.Y + ey), '#1a73e8');
    assert.equal(await pixelAt(shot, g.X + 8, g.Y + 500), '#202124');
  });

  await t.test('"复制" puts the text on the clipboard', async () => {
    await inputSettled(app, display, String(id), LABEL);
    await clickOn(id, '#orcCopy');
    const clip = () => display.exec('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 }).catch(() => null);
    await waitFor(async () => (await clip()) === text, { what: 'the text on the clipboard' });
    assert.equal(await app.eval(LABEL, "return document.getElementById('orcHint').textContent"), '已复制');
  });

  let place;
  await t.test('a drag by the header moves the window and keeps it open', async () => {
    const before = await windowGeometry(display, String(id));
    const [hx, hy] = [before.X + 120, before.Y + 17];
    await xdo('mousemove', hx, hy);
    await xdo('mousedown', 1);
    const [dx, dy] = [-260, 140];
    await nudgeUntil(display, [hx + dx, hy + dy], async () => {
      const g = await windowGeometry(display, String(id));
      return Math.abs(g.X - (before.X + dx)) <= 2 && Math.abs(g.Y - (before.Y + dy)) <= 2;
    }, 'the window following the drag');
    await xdo('mouseup', 1);
    await waitFor(async () => (await activeWindow()) === id, { what: 'the focus back after the move' });
    await sleep(800);  // longer than the page's drag guard and several of the back end's focus checks
    assert.ok(await shown(), 'still open after the drag');
    place = await windowGeometry(display, String(id));
    assert.deepEqual([place.X, place.Y].map((v, i) => Math.abs(v - [before.X + dx, before.Y + dy][i]) <= 2), [true, true]);
  });

  await t.test('Escape closes it; the next result shows it again where it was', async () => {
    await xdo('key', 'Escape');
    await closed('closed by Escape');
    id = await showResult('再来一次');
    const g = await windowGeometry(display, String(id));
    assert.deepEqual([g.X, g.Y], [place.X, place.Y]);
    assert.equal(await app.eval(LABEL, "return document.getElementById('orcText').value"), '再来一次');
  });

  await t.test('"导出" sends the text and its source to the main window', async () => {
    await inputSettled(app, display, String(id), LABEL);
    await clickOn(id, '#orcExport');
    const got = await waitFor(() => app.eval('main', 'return window.__ocrExports.length && window.__ocrExports'), { what: 'the export' });
    assert.deepEqual(got, [{ text: '再来一次', source: 'screenshot' }]);
    // the main window hides the result window before it hands the text on
    await closed('closed by the export');
  });

  await t.test('"×" closes it', async () => {
    id = await showResult('关闭按钮');
    await inputSettled(app, display, String(id), LABEL);
    await clickOn(id, '#orcClose');
    await closed('closed by ×');
  });

  await t.test('activating another window closes it, every time', async () => {
    const [main] = await visibleWindows(display, 'Vorelin');
    for (const [n, other] of [[1, target.id], [2, Number(main)], [3, target.id], [4, target.id]]) {
      // the fourth result is empty (nothing recognised): the window still shows, with an empty text area
      id = await showResult(n === 4 ? '' : `第 ${n} 次`);
      assert.equal(await app.eval(LABEL, "return document.getElementById('orcText').value"), n === 4 ? '' : `第 ${n} 次`);
      await xdo('windowactivate', other);
      await closed(`closed by activating window ${other} (round ${n})`);
    }
    // a click into the other program, as the user would
    id = await showResult('点别处');
    const g = await windowGeometry(display, String(target.id));
    await xdo('mousemove', g.X + 60, g.Y + g.HEIGHT - 60);
    await xdo('click', 1);
    await closed('closed by a click into another window');
  });

  await t.test('the back end closes it on its own when the page never reports the blur', async () => {
    id = await showResult('后端自己关');
    await app.eval(LABEL, 'window.ocrResultPage.state.dragging = true; return true;');  // the page ignores its blur
    await xdo('windowactivate', target.id);
    await closed('closed by the back end');
    await app.eval(LABEL, 'window.ocrResultPage.state.dragging = false; return true;');
  });
});
