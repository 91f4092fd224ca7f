// Global hotkeys in the real program, pressed with real keys (xdotool) while
// another X client holds Alt+M: the start shows the one failure in a notice,
// zq_apply_global_shortcuts answers exactly the failures and takes the
// defaults behind blank values, an unknown key name fails alone; Ctrl+Shift+'
// delivers one "realtime:toggle" to the main page whichever window has the
// focus, also while held, and the main page never sees the key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, startApp, visibleWindows, waitFor, sleep, helperProcess } from './harness.mjs';

test('global hotkeys: a combination taken by another program, the failure list, one toggle per press', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const other = await helperProcess(display, 'e2e_key_grab');
  t.after(() => other.stop());
  assert.equal(await other.next(), 'ready');
  assert.equal(await other.send('grab alt m'), 'ok');

  const app = await startApp({ display });
  t.after(() => app.stop());
  await app.waitForReady();
  await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { what: 'main shown' });
  const page = (js) => app.eval('main', js);

  // the boot's registration of the save's keys reports the one taken combination, once
  const notice = '全局快捷键注册失败（可能被其它程序占用）：快捷记录（呼出小窗）（Alt+M）';
  await waitFor(() => page(`return App.ui.notices.includes(${JSON.stringify(notice)})`), { what: 'the failure notice' });
  assert.equal(await page(`return App.ui.notices.filter((n) => n.startsWith('全局快捷键注册失败')).length`), 1);

  const apply = async (map) => {
    const r = await app.invoke('main', 'zq_apply_global_shortcuts', { map });
    assert.ok(r.ok, JSON.stringify(r));
    return r.value;
  };
  const takenAltM = { actionId: 'globalQuickCapture', key: 'Alt+M', error: '快捷键已被占用：Alt+M' };
  assert.deepEqual(await apply({}), [takenAltM]);
  // a blank value registers the default, so the other program cannot have Alt+. now
  assert.deepEqual(await apply({ globalOcrCapture: '   ' }), [takenAltM]);
  assert.equal(await other.send('grab alt period'), 'taken');
  // an unknown key name is the only failure; the other seven hold their keys
  assert.deepEqual(await apply({ globalQuickCapture: 'Alt+NoSuchKey' }),
    [{ actionId: 'globalQuickCapture', key: 'Alt+NoSuchKey', error: '无法识别的快捷键：Alt+NoSuchKey' }]);
  for (const [mods, key] of [['alt', 'comma'], ['ctrl', 'slash'], ['ctrl+shift', 'slash'], ['ctrl', 'semicolon'], ['ctrl', 'apostrophe']]) {
    assert.equal(await other.send(`grab ${mods} ${key}`), 'taken', `${mods}+${key} is ours`);
  }

  // Ctrl+Shift+': one toggle per press, with a window of another program focused and with main focused
  await page(`window.__toggles = 0; window.__keys = [];
    await window.__VORELIN__.event.listen('realtime:toggle', () => { window.__toggles++; });
    document.addEventListener('keydown', (e) => window.__keys.push(e.key), true);
    return true`);
  const pattern = await helperProcess(display, 'e2e_pattern_window', [100, 100, 200, 150]);
  t.after(() => pattern.stop());
  const windowId = (await pattern.next()).split(' ')[1];
  await display.exec('xdotool', ['windowfocus', '--sync', windowId]);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const toggles = () => page('return window.__toggles');

  await xdo('key', 'ctrl+shift+apostrophe');
  await waitFor(async () => (await toggles()) === 1, { what: 'one toggle' });
  await xdo('keydown', 'ctrl+shift+apostrophe');
  await sleep(1000);
  await xdo('keyup', 'ctrl+shift+apostrophe');
  await waitFor(async () => (await toggles()) === 2, { what: 'the held press toggles once' });

  const [mainId] = await visibleWindows(display, 'Vorelin');
  await xdo('windowactivate', '--sync', mainId);
  await waitFor(() => page('return document.hasFocus()'), { what: 'main focused' });
  await xdo('key', 'ctrl+shift+apostrophe');
  await waitFor(async () => (await toggles()) === 3, { what: 'the toggle with main focused' });
  // a plain key afterwards shows that keys reach the page, and that no toggle came late
  await xdo('key', 'q');
  await waitFor(() => page("return window.__keys.includes('q')"), { what: 'q on the page' });
  assert.equal(await toggles(), 3);
  const keys = await page('return window.__keys');
  assert.ok(!keys.includes("'") && !keys.includes('"'), `the page saw no key of the hotkey: ${JSON.stringify(keys)}`);
});
