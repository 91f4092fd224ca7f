// The desktop session the host reports (window.__VORELIN_SESSION__): under Wayland the start-up banner says which
// features need an X11 session, once per version until the user closes it, and real-time translation explains
// itself instead of capturing black frames. Without the report (an X11 session, a browser) nothing of it shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles } from './app-harness.mjs';
import { loadRealtime, settled } from './realtime-fixtures.mjs';

const WAYLAND = { wayland: true, xwayland: true };
const x11Banners = (h) => h.ui.banners.filter((b) => b.text.includes('X11 会话'));

test('the Wayland banner shows once per version, remembered when the user closes it', async () => {
  const cases = [
    { name: 'no session report', session: undefined, stored: null, shows: false },
    { name: 'an X11 session', session: { wayland: false, xwayland: false }, stored: null, shows: false },
    { name: 'Wayland, never closed', session: WAYLAND, stored: null, shows: true },
    { name: 'Wayland, closed in an older version', session: WAYLAND, stored: '0.2.9', shows: true },
    { name: 'Wayland, closed in this version', session: WAYLAND, stored: '0.3.0', shows: false },
  ];
  for (const c of cases) {
    const files = seededFiles();
    if (c.stored !== null) files['appSettings.json'] = JSON.stringify({ x11NoticeVersion: c.stored });
    const h = await startController({ files, globals: c.session ? { __VORELIN_SESSION__: c.session } : {} });
    await h.idle();
    const shown = x11Banners(h);
    assert.equal(shown.length, c.shows ? 1 : 0, c.name);
    if (!c.shows) continue;
    assert.match(shown[0].text, /GNOME on Xorg/, c.name);
    assert.match(shown[0].text, /全局快捷键.*屏幕实时翻译/, c.name);
    // still there at the next start while the user has not closed it
    const again = await h.restart();
    await again.idle();
    assert.equal(x11Banners(again).length, 1, c.name);
    again.ui.banners.find((b) => b.text.includes('X11 会话')).onHide();
    await again.idle();
    assert.equal(JSON.parse(again.bridge.text('appSettings.json')).x11NoticeVersion, '0.3.0', c.name);
    const later = await again.restart();
    await later.idle();
    assert.deepEqual(x11Banners(later), [], c.name);
  }
});

test('real-time translation explains instead of starting in a Wayland session', async () => {
  const wayland = loadRealtime({ session: WAYLAND });
  await wayland.S.start({});
  await settled();
  assert.equal(wayland.S.isRunning(), false);
  assert.deepEqual(wayland.notices, ['此功能需要 X11 会话（当前为 Wayland）']);
  assert.deepEqual(wayland.calls.map(([cmd]) => cmd), [], 'nothing was captured or opened');

  const x11 = loadRealtime({ session: { wayland: false, xwayland: false } });
  x11.S.start({}).catch(() => {});
  await settled();
  assert.deepEqual(x11.notices, []);
  assert.ok(x11.calls.length > 0, 'an X11 session starts as before');
});
