// Every web view is an application surface, not a browser: no script
// dialogs, pop-ups, foreign navigation, context menu or zoom; clipboard
// reading is granted to our own pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startDisplay, startApp, visibleWindows, waitFor, sleep } from './harness.mjs';

const execFileP = promisify(execFile);

test('web-view settings', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const app = await startApp({ display });
  t.after(() => app.stop());
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const allVisible = async () => (await display.exec('xdotool', ['search', '--onlyvisible', '--name', '.*']).catch(() => '')).split('\n').filter(Boolean).sort();
  // Windows the program maps by itself meanwhile (the capture overlay drawn
  // once off-screen at start) may come and go; nothing new may appear.
  const appeared = async (before) => (await allVisible()).filter((w) => !before.includes(w));

  await t.test('alert, confirm and prompt end as cancelled, one stderr line each', async () => {
    const before = (app.stderr.match(/\[webview2\]/g) || []).length;
    const r = await app.eval('main', `alert('x'); return [confirm('sure?'), prompt('name?', 'def')];`);
    assert.deepEqual(r, [false, null]);
    await waitFor(() => (app.stderr.match(/\[webview2\]/g) || []).length === before + 3, { what: 'three stderr lines' });
    assert.match(app.stderr, /\[webview2\] 已拦截脚本对话框（alert\/confirm\/prompt）：前端不应再使用浏览器原生框/);
  });

  await t.test('window.open opens nothing', async () => {
    const windows = await allVisible();
    assert.equal(await app.eval('main', `return window.open('https://example.com/') === null`), true);
    await sleep(500);
    assert.deepEqual(await appeared(windows), []);
  });

  await t.test('navigation away from our pages is refused', async () => {
    await app.eval('main', `location.href = 'https://example.com/';`);
    await sleep(500);
    assert.equal(await app.eval('main', 'return location.href'), 'vorelin://localhost/index.html');
  });

  await t.test('a right click shows no browser menu and zoom keys change nothing', async () => {
    const windows = await allVisible();
    const width = await app.eval('main', 'return window.innerWidth');
    await display.exec('xdotool', ['mousemove', '--window', id, '600', '400', 'click', '3']);
    await display.exec('xdotool', ['key', '--window', id, 'ctrl+plus', 'ctrl+minus', 'ctrl+plus']);
    await sleep(500);
    assert.deepEqual(await appeared(windows), []);
    assert.equal(await app.eval('main', 'return window.innerWidth'), width);
    await display.exec('xdotool', ['key', 'Escape']);
  });

  await t.test('our page reads the clipboard without asking', async () => {
    const child = execFile('xclip', ['-selection', 'clipboard', '-t', 'text/plain;charset=utf-8'], { env: display.env });
    child.stdin.end('剪贴板里的字');
    await sleep(200);
    await display.exec('xdotool', ['windowactivate', '--sync', id]).catch(() => {});
    const text = await app.eval('main', `document.body.focus(); return await navigator.clipboard.readText();`);
    assert.equal(text, '剪贴板里的字');
    child.kill();
  });
});
