// A Wayland desktop session, as far as the program can tell from its environment (XDG_SESSION_TYPE=wayland and a
// WAYLAND_DISPLAY with no socket behind it) while it still draws on the test's X display: it starts as usual, the
// start-up banner says which features need an X11 session and how to log in to one, the global hotkeys and the
// real-time translation rows of the settings carry the reason, and a real click on "开始实时翻译" explains
// instead of opening the bar. The program keeps to the X display whatever GDK_BACKEND says, while a browser it opens
// gets the session's own GDK_BACKEND. Closing the banner remembers this version. (Without these variables the pages see an
// X11 session: dist/tests/desktop-session.test.mjs, and the settings run of settings.test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, waitFor, settledWindow, pagePointer, artifactPath, visibleWindows, hitsElement, pixelAt,
  installUrlRecorder } from './harness.mjs';

const REASON = '此功能需要 X11 会话（当前为 Wayland）';

test('under a Wayland session the screen features say they need X11; the notes work as usual', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const home = makeHome();
  const opened = installUrlRecorder(home, { env: 'GDK_BACKEND' });
  const app = await startApp({ display, home,
    env: { XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-vorelin-none', GDK_BACKEND: 'wayland,x11' } });
  t.after(() => app.stop());
  await app.waitForReady();
  const { g } = await settledWindow(display);
  const page = (js) => app.eval('main', js);
  const until = (js, what, timeout = 10000) => waitFor(() => page(js), { what, timeout });
  const moveTo = await pagePointer(display, app, g);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const click = async (selector) => {
    const p = await until(`const el = document.querySelector(${JSON.stringify(selector)});
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, selector);
    await moveTo(p.x, p.y);
    await until(hitsElement(selector, p), `${selector} under the pointer`);
    await xdo('click', 1);
  };

  assert.deepEqual(await page('return { ...window.__VORELIN_SESSION__ }'), { wayland: true, xwayland: false });

  await t.test('the start-up banner names the features and the X11 login', async () => {
    const text = await until(`const b = document.getElementById('errBanner');
      return b && b.classList.contains('show') && b.querySelector('.err-banner-text').textContent`, 'the banner shown');
    assert.match(text, /^当前是 Wayland 会话：全局快捷键.*屏幕实时翻译.*笔记与编辑照常可用.*「GNOME on Xorg」/);
    // the editor works as usual
    assert.equal(await page(`const n = App.createNodeAt({ x: 0, y: 0 }, { text: '笔记' }, false);
      return App.graphStore.getNode(n.id).text`), '笔记');
  });

  await t.test('the affected settings rows carry the reason', async () => {
    await page(`App.ui._translateSettingsTab = 'realtime'; App.ui.openSettingsPanel('translate'); return true`);
    assert.equal(await until(`const r = document.querySelector('#settingsContent .settings-row.needs-x11 .x11-reason');
      return r && r.textContent`, 'the real-time row'), REASON);
    // the screenshot once the panel is painted: its box's own colour shows near its bottom-left corner
    const box = await page(`const el = document.querySelector('.settings-panel-content'), r = el.getBoundingClientRect();
      const rgb = getComputedStyle(el).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number);
      return { x: Math.round(r.left + 12), y: Math.round(r.bottom - 12), rgb }`);
    const file = artifactPath('wayland-banner.png');
    await waitFor(async () => {
      await display.screenshot(file);
      const hex = await pixelAt(file, g.X + box.x, g.Y + box.y);
      return [1, 3, 5].every((i, k) => Math.abs(parseInt(hex.slice(i, i + 2), 16) - box.rgb[k]) <= 6);
    }, { what: 'the settings panel painted', timeout: 30000 });

    await click('.rt-tab-toggle');
    await until(`return App.ui.notices.includes(${JSON.stringify(REASON)})`, 'the explanation');
    assert.equal(await page('return RealtimeSession.isRunning()'), false);
    assert.deepEqual(await visibleWindows(display, 'rt-bar'), [], 'no bar opened');

    await page(`App.ui.closeSettingsPanel(); App.ui.openShortcutsModal(); return true`);
    const rows = await until(`const rows = [...document.querySelectorAll('#shortcutsModal .shortcut-row')];
      return rows.length > 0 && rows.map((r) => Boolean(r.querySelector('.x11-reason')))`, 'the shortcut rows');
    // the eight global hotkeys first, each with the reason; the in-app keys without
    assert.deepEqual(rows.slice(0, 8), Array(8).fill(true));
    assert.ok(rows.slice(8).length > 0 && rows.slice(8).every((r) => !r));
    await page('App.ui.closeShortcutsModal(); return true');
  });

  await t.test('a link opened for the user starts its program with the session\'s own toolkit choice', async () => {
    assert.deepEqual(await app.invoke('main', 'zq_open_target', { kind: 'web', target: 'https://example.test/' }), { ok: true, value: null });
    await waitFor(() => opened().length > 0, { what: 'the browser started' });
    assert.deepEqual(opened(), ['wayland,x11 https://example.test/']);
  });

  await t.test('closing the banner remembers this version', async () => {
    await click('#errBanner .err-banner-x');
    const settings = path.join(home.dataDir, 'appSettings.json');
    const version = await page('return App.getAppVersion()');
    await waitFor(() => {
      try {
        return JSON.parse(readFileSync(settings, 'utf8')).x11NoticeVersion === version;
      } catch {
        return false;
      }
    }, { what: 'the closed banner in appSettings.json' });
  });
});
