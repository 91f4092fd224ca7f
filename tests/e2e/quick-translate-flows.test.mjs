// Quick translation of another program's text, end to end: Ctrl+/ and Ctrl+; over the text window's entry (real
// keys, the real CLIPBOARD), the quick-translate window driven with the pointer and the keyboard, the history file,
// the chat fake as the AI engine (and down), and the source checks of the top-bar button. One program start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { readFileSync, existsSync } from 'node:fs';
import { startDisplay, startApp, startTextWindow, spawn, waitFor, visibleWindows, windowGeometry, artifactPath, focusWindow,
  pagePointer, pixelAt } from './harness.mjs';
import { startChatFake, inputOf } from '../fakes/chat.mjs';

const TITLE = '快捷翻译';
// a step that hangs fails on its own instead of holding the whole run
const STEP = { timeout: 240000 };

test('quick-translate flows over another program\'s text', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const app = await startApp({ display });
  t.after(() => app.stop());
  await app.waitForReady();
  const main = (js) => app.eval('main', js);
  const qtPage = (js) => app.eval('quick-translate', js);
  const setAiKey = (key) => main(`saveConfig({ ...loadConfig(), apiKey: ${JSON.stringify(key)}, baseURL: ${JSON.stringify(chat.url)},
    model: 'm-e2e' }); return true;`);
  const dataDir = await main('return App.storageManager.getDataDir()');

  const xdo = (...args) => display.exec('xdotool', args.map(String));
  // xclip keeps running to serve the clipboard (in the foreground with -quiet, until another program owns it)
  const setClipboard = async (text) => {
    const c = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { env: display.env, stdio: ['pipe', 'ignore', 'ignore'] });
    t.after(() => { if (c.exitCode === null) c.kill(); });
    c.stdin.end(text);
    await waitFor(async () => (await clipboard()) === text, { what: `"${text}" on the clipboard` });
    return c;
  };
  // bounded: an owner that never answers must not hold the test
  const clipboard = () => display.exec('timeout', ['5', 'xclip', '-selection', 'clipboard', '-o']).catch(() => null);
  const history = () => {
    const file = path.join(dataDir, 'translateHistory.jsonl');
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  };
  const postsFor = (text) => chat.posts().filter((r) => inputOf(r.body) === text).length;
  const entryEvents = () => target.events.filter((e) => e.startsWith('entry '));
  const notices = () => main('return App.ui.notices.slice()');

  // The entry holds the text, all selected, and the text window has the focus; the pointer rests at the same spot,
  // so that the unpinned window opens at the same place each time.
  const select = async (text) => {
    await target.send(`entry ${text}`);
    await xdo('mousemove', 1700, 900);
    await waitFor(async () => Number((await xdo('getactivewindow')).trim()) === target.id, { what: 'the text window active' });
  };
  const shown = () => visibleWindows(display, TITLE).then((w) => w.length > 0);
  const view = () => qtPage(`const o = document.getElementById('qtOutput');
    return { input: document.getElementById('qtInput').value, output: o.value, placeholder: o.classList.contains('qt-placeholder') };`);
  const outputIs = (output) => waitFor(async () => (await view()).output === output, { what: `the window showing "${output}"` })
    .catch(async (e) => { throw new Error(`${e.message}; it shows ${JSON.stringify(await view())}`); });

  let qt;
  let moveTo = null;
  let movedFor = '';
  // A real click on an element of the quick-translate window (the pointer is checked where the page sees it).
  const click = async (id) => {
    const g = await windowGeometry(display, qt);
    if (!moveTo || movedFor !== JSON.stringify(g)) {
      moveTo = await pagePointer(display, app, g, 'quick-translate');
      movedFor = JSON.stringify(g);
    }
    const [x, y] = await qtPage(`const r = document.getElementById('${id}').getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];`);
    await moveTo(x, y);
    await xdo('click', 1);
  };

  await t.test('the top-bar button without a translation source: a notice, and nothing copied', STEP, async () => {
    const [mainId] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
    await focusWindow(display, mainId);
    const g = await windowGeometry(display, mainId);
    const moveMain = await pagePointer(display, app, g);
    const clickToggle = async () => {
      const [x, y] = await main(`const r = document.getElementById('quickTranslateToggle').getBoundingClientRect();
        return [r.x + r.width / 2, r.y + r.height / 2];`);
      await moveMain(x, y);
      await xdo('click', 1);
    };
    const toast = (text) => waitFor(() => main(`const n = document.getElementById('uiToast');
      return Boolean(n && n.textContent === ${JSON.stringify(text)} && n.style.opacity === '1')`), { what: `the notice "${text}"` });

    const owner = await setClipboard('keep me');  // no AI key yet: a fresh home
    await clickToggle();
    await toast('未配置翻译源：请先在「AI 配置」中填入 API Key');
    await main(`App.setTranslateConfig({ activeIndex: 3 }); return true;`);
    await clickToggle();
    await toast('请注册账户或填入模型 / 翻译 API');
    assert.equal(owner.exitCode, null, 'the clipboard still belongs to its owner: nothing was copied');
    assert.equal(await clipboard(), 'keep me');

    await main(`App.setTranslateConfig({ activeIndex: 0 }); return true;`);
  });

  await setAiKey('sk-e2e');
  const target = await startTextWindow(display, t);

  await t.test('Ctrl+/ opens the window by the pointer with the translation; the clipboard kept, one history line', STEP, async () => {
    await setClipboard('keep me');
    await select('Hello world');
    await xdo('key', 'ctrl+slash');
    [qt] = await waitFor(() => visibleWindows(display, TITLE).then((w) => w.length && w), { what: 'the window shown' });
    await app.waitForPage('quick-translate');
    await outputIs('你好，世界');
    assert.deepEqual(await view(), { input: 'Hello world', output: '你好，世界', placeholder: false });
    const g = await windowGeometry(display, qt);
    assert.deepEqual([g.X, g.Y], [Math.min(1712, 1920 - g.WIDTH), Math.min(912, 1080 - g.HEIGHT)], 'by the pointer, fully on screen');
    await display.screenshot(artifactPath('quick-translate-result.png'));
    assert.equal(await clipboard(), 'keep me');
    await waitFor(() => history().length === 1, { what: 'the history line' });
    const [line] = history();
    assert.deepEqual(Object.keys(line), ['id', 'ts', 'source', 'target', 'origin', 'src', 'dst']);
    assert.deepEqual([line.origin, line.src, line.dst, line.source, line.target], ['out', 'Hello world', '你好，世界', 'auto', 'zh']);
  });

  await t.test('copying the translation and recording it into quick capture', STEP, async () => {
    await click('qtCopyTarget');
    await waitFor(async () => (await clipboard()) === '你好，世界', { what: 'the translation copied' });
    assert.deepEqual(await qtPage(`const n = document.getElementById('qtToast'); return [n.textContent, n.classList.contains('show')];`),
      ['已复制', true]);
    await click('qtRecord');
    await waitFor(async () => !(await shown()), { what: 'the window hidden' });
    await app.waitForPage('quick-capture');
    await waitFor(() => app.eval('quick-capture', `return document.getElementById('qcNote').value === ${JSON.stringify('Hello world\n---\n你好，世界')}`),
      { what: 'quick capture holding the text' });
    await app.invoke('main', 'zq_quick_capture_hide');
  });

  await t.test('in the window: Ctrl+Enter, a blank input, swapping the languages, Escape', STEP, async () => {
    await setClipboard('keep me');
    await select('Hello world');
    await xdo('key', 'ctrl+slash');
    await waitFor(shown, { what: 'the window shown again' });
    await outputIs('你好，世界');
    await focusWindow(display, qt);
    await click('qtInput');
    await xdo('key', 'ctrl+a');
    await xdo('type', 'Good morning');
    await xdo('key', 'ctrl+Return');
    await outputIs('译:Good morning');

    const posts = chat.posts().length;
    await xdo('key', 'ctrl+a', 'BackSpace', 'ctrl+Return');
    await outputIs('（无输入）');
    assert.equal(chat.posts().length, posts, 'the fake saw nothing');

    // automatic detection is a source language only: the target list has none, and swapping it makes English the
    // source and Chinese the target
    const options = (id) => qtPage(`return [...document.getElementById('${id}').options].map((o) => o.value)`);
    assert.equal((await options('qtSourceLang'))[0], 'auto');
    assert.equal((await options('qtTargetLang')).includes('auto'), false);
    await qtPage(`const s = document.getElementById('qtTargetLang'); s.value = 'en'; s.dispatchEvent(new Event('change')); return true;`);
    await click('qtSwap');
    const quickLang = () => JSON.parse(readFileSync(path.join(dataDir, 'appSettings.json'), 'utf8')).translateConfig?.quickLang;
    await waitFor(() => JSON.stringify(quickLang()) === JSON.stringify({ source: 'en', target: 'zh' }), { what: 'quickLang en → zh' });
    assert.deepEqual(await qtPage(`return [document.getElementById('qtSourceLang').value, document.getElementById('qtTargetLang').value]`),
      ['en', 'zh']);
    // the window on the screen: 翻译 in blue, whatever the toolbar's other buttons wear
    const g = await windowGeometry(display, qt);
    const [bx, by] = await qtPage(`const r = document.getElementById('qtTranslate').getBoundingClientRect(); return [r.x + 6, r.y + r.height / 2];`);
    const shot = artifactPath('quick-translate.png');
    await waitFor(async () => {
      await display.exec('import', ['-window', 'root', '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', shot]);
      return (await pixelAt(shot, Math.round(bx), Math.round(by))) === '#1a73e8';
    }, { what: 'the blue 翻译 button on the screen', timeout: 10000, interval: 200 });
    await main(`App.quickTranslateSetLang({ source: 'auto', target: 'zh' }); return true;`);

    await xdo('key', 'Escape');
    await waitFor(async () => !(await shown()), { what: 'Escape hides the window' });
  });

  await t.test('pinned: kept on top and unchanged by Ctrl+/, refilled when forced', STEP, async () => {
    await select('Hello world');
    await xdo('key', 'ctrl+slash');
    await waitFor(shown, { what: 'the window shown' });
    await outputIs('你好，世界');
    await click('qtPin');
    await waitFor(async () => /_NET_WM_STATE_ABOVE/.test(await display.exec('xprop', ['-id', qt, '_NET_WM_STATE'])), { what: 'kept above' });
    await waitFor(async () => (await main('return App.getTranslateConfig().quickPinned')) === true, { what: 'the pin stored' });
    await qtPage(`window.__focus = 0;
      await window.__VORELIN__.event.listen('quickTranslate:focus', () => { window.__focus++; }); return true;`);

    const posts = chat.posts().length;
    await select('Good night');
    await xdo('key', 'ctrl+slash');
    await waitFor(() => qtPage('return window.__focus === 1'), { what: 'the window called up' });
    await waitFor(() => qtPage("return document.getElementById('qtOutput').value === '你好，世界'"), { what: 'the content kept' });
    assert.deepEqual(await view(), { input: 'Hello world', output: '你好，世界', placeholder: false });
    assert.equal(chat.posts().length, posts);

    await main(`await App.quickTranslateOpen('Good night', { forceFill: true }); return true;`);
    await outputIs('译:Good night');
    assert.equal((await view()).input, 'Good night');
    await click('qtPin');
    await waitFor(async () => !/_NET_WM_STATE_ABOVE/.test(await display.exec('xprop', ['-id', qt, '_NET_WM_STATE'])), { what: 'no longer above' });
  });

  await t.test('Ctrl+; replaces the selection with its translation, once for two quick presses', STEP, async () => {
    await main(`window.__qtEvents = 0;
      for (const n of ['quickTranslate:replaceFlow', 'quickTranslate:toast']) await window.__VORELIN__.event.listen(n, () => { window.__qtEvents++; });
      return true;`);
    await setClipboard('keep me');
    await select('Hello world');
    const lines = history().length;
    await xdo('key', 'ctrl+semicolon');
    await target.waitEvent(/^entry 你好，世界$/, 'entry replaced');
    await waitFor(async () => (await notices()).includes('已替换'), { what: 'the notice' });
    await waitFor(() => history().length === lines + 1, { what: 'one more history line' });
    assert.deepEqual([history().at(-1).origin, history().at(-1).dst], ['out', '你好，世界']);
    await waitFor(async () => (await clipboard()) === 'keep me', { what: 'the clipboard restored' });

    await select('Hello world');
    const from = entryEvents().length;
    await main('window.__qtEvents = 0; App.ui.notices.length = 0; return true;');
    await xdo('key', 'ctrl+semicolon', 'ctrl+semicolon');
    await waitFor(() => main('return window.__qtEvents === 2'), { what: 'both presses reached the main window' });
    await waitFor(async () => (await notices()).includes('已替换'), { what: 'the notice' });
    await waitFor(() => history().length === lines + 2, { what: 'one more history line' });
    await waitFor(async () => (await clipboard()) === 'keep me', { what: 'the clipboard restored' });
    assert.deepEqual(entryEvents().slice(from), ['entry 你好，世界'], 'replaced once');
    assert.equal(history().length, lines + 2);
  });

  await t.test('the chat fake down: the failure shown, nothing replaced, the clipboard restored; then back', STEP, async () => {
    await chat.down();
    await setClipboard('keep me');
    await select('Good evening');
    const from = entryEvents().length;
    await main('App.ui.notices.length = 0; return true;');
    await xdo('key', 'ctrl+semicolon');
    await waitFor(async () => (await notices()).includes('翻译失败：网络错误'), { what: 'the failure notice' });
    await waitFor(async () => (await clipboard()) === 'keep me', { what: 'the clipboard restored' });
    assert.deepEqual(entryEvents().slice(from), [], 'the entry unchanged');

    await select('Good evening');
    await xdo('key', 'ctrl+slash');
    await waitFor(shown, { what: 'the window shown' });
    await outputIs('网络错误');
    assert.equal((await view()).placeholder, true);
    await display.screenshot(artifactPath('quick-translate-error.png'));

    await chat.up();
    await focusWindow(display, qt);
    await click('qtTranslate');
    await outputIs('译:Good evening');
  });

  await t.test('the dedicated engine active with its fields empty: one request to the AI engine', STEP, async () => {
    await main(`App.setTranslateConfig({ activeIndex: 1 }); return true;`);
    await select('Good afternoon');
    await xdo('key', 'ctrl+slash');
    await waitFor(shown, { what: 'the window shown' });
    await outputIs('译:Good afternoon');
    assert.equal(postsFor('Good afternoon'), 1, 'once to the AI engine');
  });
});
