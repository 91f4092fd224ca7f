// The main window of a started program, with the helpers the translation tests drive it by: real pointer moves
// and clicks on page elements or points (`click(selector | {x, y}, mods)`), keys, waits on the page, the notices
// shown, node positions and names, and `shot(name, selector, dx, test)`, a screenshot taken once the pixel `dx` px
// into `selector` passes `test` ([r, g, b]), cropped to the window.
import { startApp, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, pixelAt } from './harness.mjs';

export async function launchTranslateWindow(display, home, env) {
  const app = await startApp({ display, home, env });
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const moveTo = await pagePointer(display, app, g);
  const until = (js, what, timeout = 15000) => waitFor(() => page(js), { what, timeout });
  const centre = (selector) => until(`const el = document.querySelector(${JSON.stringify(selector)});
    if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, `${selector} on the page`);
  const click = async (where, mods = []) => {
    const p = typeof where === 'string' ? await centre(where) : where;
    await moveTo(p.x, p.y);
    for (const m of mods) await xdo('keydown', m);
    await xdo('click', 1);
    for (const m of mods.slice().reverse()) await xdo('keyup', m);
  };
  const key = (combo) => xdo('key', '--clearmodifiers', combo);
  const nodeAt = (nid) => page(`return App.getNodeScreenPosition(${nid})`);
  const name = (nid) => page(`return App.graphStore.getNode(${nid}).text`);
  const waitNotice = (from, text) => until(`return App.ui.notices.slice(${from}).includes(${JSON.stringify(text)})`, `the notice "${text}"`)
    .catch(async (e) => { throw new Error(`${e.message}; notices ${JSON.stringify(await page(`return App.ui.notices.slice(${from})`))}`); });
  const notices = () => page('return App.ui.notices.length');
  // the page paints a moment after it changes (seconds later on a busy machine): wait for the pixel first
  const shot = async (name, selector, dx, test) => {
    await moveTo(10, 90);
    const p = await until(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: Math.round(r.left + ${dx}), y: Math.round(r.top + r.height / 2) }`, selector);
    const file = artifactPath(name);
    await waitFor(async () => {
      await display.screenshot(file);
      const hex = await pixelAt(file, g.X + p.x, g.Y + p.y);
      return test([1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
    }, { what: `${name} showing ${selector}`, timeout: 30000 });
    await display.exec('convert', [file, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', file]);
    return file;
  };
  return { app, g, page, xdo, moveTo, until, centre, click, key, nodeAt, name, waitNotice, notices, shot };
}
