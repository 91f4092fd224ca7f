// The conventions of a Linux desktop in the real program, started under LANG=C.UTF-8 with a session bus of the
// test's own: a chat endpoint that nothing answers reads as a Chinese failure in the AI panel; the blueprint export's
// native dialog is titled by what it does, modal and transient for the main window, centred on it, with GTK's texts in
// Chinese; Ctrl+; with the main window hidden in the tray reaches the desktop's notification service (its fake records
// it), while a main window in front keeps its notices to itself. One program start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, settledWindow, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer,
  focusWindow, fileDialogs, startCall } from './harness.mjs';
import { startNotificationsFake } from '../fakes/notifications.mjs';

const q = (s) => JSON.stringify(s);
const CJK = /[\u4e00-\u9fff]/;
// a port nothing listens on: the harness's closed service origin
const CLOSED_CHAT = 'http://127.0.0.1:9/v1';

test('the conventions of a Linux desktop', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const notices = await startNotificationsFake();
  t.after(() => notices.stop());
  const home = makeHome();
  t.after(() => home.remove());
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3, nodes: [{ id: 101, text: '甲', x: 0, y: 0, radius: 40, color: '#E53935' }], connections: [],
    quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 382, fontSize: 14,
  }));
  // a stock Debian machine: the C library's UTF-8 locale, no Chinese one installed, no language asked for
  const app = await startApp({ display, home, env: { ...notices.env, LANG: 'C.UTF-8', LC_ALL: '', LC_MESSAGES: '', LANGUAGE: '' } });
  t.after(() => app.stop());
  await app.waitForReady();
  const { winId, g } = await settledWindow(display);
  const page = (js) => app.eval('main', js);
  const until = (js, what, timeout = 15000) => waitFor(() => page(js), { what, timeout });
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  // the start-up's environment probe holds the page for a moment on a busy machine: the pointer is used after it
  await until('return Boolean(window.App && App._envSnapshot)', 'the start-up probe');
  const moveTo = await pagePointer(display, app, g);
  // the element's centre once nothing slides (the sidebar opens with an animation), measured again for each try
  const centre = (selector) => until(`const el = document.querySelector(${q(selector)});
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.right <= innerWidth && r.bottom <= innerHeight && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
  `${selector} on the page, still`);
  const click = async (selector) => {
    await waitFor(async () => {
      const p = await centre(selector);
      return moveTo(p.x, p.y).then(() => true, () => false);
    }, { what: `the page sees the pointer over ${selector}`, timeout: 20000 });
    await xdo('click', 1);
  };
  await page(`saveConfig({ ...loadConfig(), baseURL: ${q(CLOSED_CHAT)}, model: 'm-e2e', apiKey: 'sk-e2e', chatMode: 'native' }); return true;`);

  await t.test('the AI panel with the chat endpoint at a closed port: a Chinese failure, none of the web view\'s words', async () => {
    await focusWindow(display, winId);
    await click('#toggleRightSidebar');
    await until("return document.getElementById('rightSidebar').classList.contains('open')", 'the assistant sidebar open');
    // typed as a person would; a text that did not arrive whole is typed again
    for (let attempt = 1; ; attempt++) {
      await click('#aiUserInput');
      await xdo('key', 'ctrl+a', 'BackSpace');
      await xdo('type', '--delay', 20 * attempt, 'hello');
      const typed = await waitFor(() => page("return document.getElementById('aiUserInput').value === 'hello'"),
        { what: 'the question typed', timeout: 4000 }).catch(() => false);
      if (typed) break;
      if (attempt === 3) throw new Error('the question never arrived whole');
    }
    await xdo('key', 'Return');
    const bubble = await until(`const el = document.querySelector('#aiChatHistory .ai-msg.error');
      return Boolean(el) && !App.agent.isProcessing && el.textContent;`, 'the error bubble', 60000);
    assert.equal(bubble, '网络连接失败，请检查网络或地址');
    const chat = await page("return document.getElementById('aiChatHistory').textContent");
    assert.doesNotMatch(chat, /Load failed|Failed to fetch|NetworkError|Could not connect/i);
  });

  await t.test('the blueprint export dialog: titled, modal and transient for the main window, centred on it, in Chinese', async () => {
    const made = await page("App.selectNodes([101]); return App.saveAsBlueprint({ name: '对话框', description: '', tags: [] });");
    assert.equal(made.ok, true, JSON.stringify(made));
    const pending = await startCall(app, `App.exportBlueprint(${q(made.id)})`);
    const [dialog] = await waitFor(() => fileDialogs(display).then((d) => d.length && d), { what: 'the save dialog', timeout: 40000 });
    const prop = (name) => display.exec('xprop', ['-id', dialog, name]);
    assert.match(await prop('_NET_WM_NAME'), /= "导出蓝图包"$/m);
    const transient = /window id # (0x[0-9a-f]+)/.exec(await prop('WM_TRANSIENT_FOR'));
    assert.ok(transient, 'WM_TRANSIENT_FOR set');
    assert.equal(Number(transient[1]), Number(winId), 'transient for the main window');
    assert.match(await prop('_NET_WM_STATE'), /_NET_WM_STATE_MODAL/);

    // GTK's own texts as drawn, once its chooser has filled itself
    const shown = await waitFor(async () => {
      const [d] = await app.dialogs();
      return d && d.labels.some((l) => /名称/.test(l)) && d;
    }, { what: 'the dialog\'s texts', timeout: 20000 });
    assert.deepEqual([shown.title, shown.modal, shown.transientFor], ['导出蓝图包', true, 'main']);
    assert.ok(shown.buttons.includes('取消') && shown.buttons.includes('保存'), JSON.stringify(shown.buttons));
    const english = [...shown.buttons, ...shown.labels].filter((s) => /^(Cancel|Save|Name|Other Locations|Recent|Home|Desktop|Size|Modified|Type|Create Folder)\b/.test(s));
    assert.deepEqual(english, [], JSON.stringify(shown));
    assert.ok(shown.labels.filter((s) => CJK.test(s)).length >= 3, JSON.stringify(shown.labels));

    const main = await windowGeometry(display, winId);
    const box = await windowGeometry(display, dialog);
    const centre = (b) => [b.X + b.WIDTH / 2, b.Y + b.HEIGHT / 2];
    const [mx, my] = centre(main);
    const [dx, dy] = centre(box);
    assert.ok(Math.abs(mx - dx) <= 40 && Math.abs(my - dy) <= 60, `centred: main ${JSON.stringify(main)}, dialog ${JSON.stringify(box)}`);
    await display.screenshot(artifactPath('dialog-zh.png'));

    await focusWindow(display, dialog);
    await xdo('key', 'Escape');
    assert.deepEqual(await pending.result(), { canceled: true });
  });

  await t.test('Ctrl+; with the main window in the tray: the notice reaches the desktop\'s notification service', async () => {
    assert.equal((await app.invoke('main', 'zq_set_close_behavior', { closeToTray: true, closeToTrayAsked: true })).ok, true);
    await display.exec('wmctrl', ['-i', '-c', winId]);
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length === 0), { what: 'the main window in the tray' });
    await xdo('key', 'ctrl+semicolon');
    const n = await notices.waitForNotification((x) => x.body === '未读取到选中文本', 30000);
    assert.deepEqual([n.appName, n.summary], ['Vorelin', 'Vorelin']);
    assert.ok((await page('return App.ui.notices')).includes('未读取到选中文本'), 'shown in the main window too');

    // in front and holding the focus, the main window's own notice is enough
    await app.tray('show');
    const [shownId] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'the main window back' });
    await focusWindow(display, shownId);
    const before = notices.received.length;
    assert.deepEqual(await app.invoke('main', 'zq_desktop_notice', { text: '在前台' }), { ok: true, value: 'window' });
    assert.equal(notices.received.length, before);
  });
});
