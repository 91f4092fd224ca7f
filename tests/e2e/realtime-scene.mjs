// What the real-time end-to-end files share: the chat fake as the AI engine, two text windows ("Other Doc" standing
// for another program, then "Target Doc" in front of it), and real clicks on elements of our own windows.
import { startChatFake } from '../fakes/chat.mjs';
import { startTextWindow, visibleWindows, windowGeometry, waitFor } from './harness.mjs';

// The chat fake configured as the program's AI engine, and the two text windows. `app` is a started program.
export async function realtimeScene(t, display, app) {
  const chat = await startChatFake();
  t.after(() => chat.stop());
  await app.eval('main', `saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e', apiKey: 'sk-e2e' }); return true;`);
  const other = await startTextWindow(display, t);
  await other.send('title Other Doc');
  await other.send('move 1300 80');
  await other.send('size 500 200');
  const target = await startTextWindow(display, t);
  await target.send('text Hello world');
  return { chat, other, target };
}

// A real click on an element of one of our windows, by its X title and the element's page rectangle.
// `ready`, when given, is waited for between the move and the press.
export async function clickInWindow(display, app, title, label, selector, ready = null) {
  const [id] = await waitFor(() => visibleWindows(display, title).then((w) => w.length && w), { what: `${title} shown` });
  const g = await windowGeometry(display, id);
  const r = await waitFor(() => app.eval(label, `const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return null;
    const b = el.getBoundingClientRect();
    return b.width > 0 && { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };`), { what: `${selector} in ${label}` });
  await display.exec('xdotool', ['mousemove', String(g.X + r.x), String(g.Y + r.y)]);
  if (ready) await waitFor(ready, { what: `${selector} ready for the press` });
  await display.exec('xdotool', ['click', '1']);
}
