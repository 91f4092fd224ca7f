// The settings panel and the shortcut dialogs as the user works them, with
// real keys and clicks (xdotool): the left panel's labels read whole; Tab opens the panel; the group 系统 fits its
// column; a number out of range,
// a number taken by Tab to the next field, a background redraw while typing, Escape in the path field, the hint switch and a text selection released over
// the overlay; the shortcut dialog records Shift+D for "删除选中" and refuses
// Alt+M, the new key deletes and X no longer does, the reset restores both
// lists; the overview and its help. After a restart the hint stays hidden and
// the save's key map wins over the settings file's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, artifactPath, pagePointer, pixelAt } from './harness.mjs';

const NODES = [
  { id: 101, text: '甲', x: -200, y: 0, radius: 40, color: '#E53935' },
  { id: 102, text: '乙', x: 0, y: 0, radius: 40, color: '#43A047' },
  { id: 103, text: '丙', x: 200, y: 0, radius: 40, color: '#1E88E5' },
];

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  const doc = { version: 3, nodes: NODES, connections: [], quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 400 };
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify(doc));
}

async function launch(display, home) {
  const app = await startApp({ display, home });
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const moveTo = await pagePointer(display, app, g);
  // a busy machine's page can take seconds to paint, relayout or answer: the waits end at their condition
  const until = (js, what, timeout = 20000) => waitFor(() => page(js), { what, timeout });
  // the page's centre of an element (client pixels), once no dialog is still sliding in
  const centre = async (selector) => {
    const r = await until(`const el = document.querySelector(${JSON.stringify(selector)});
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, `${selector} on the page`);
    return r;
  };
  const click = async (selector) => {
    const p = await centre(selector);
    await moveTo(p.x, p.y);
    await xdo('click', 1);
  };
  const key = (combo) => xdo('key', '--clearmodifiers', combo);
  // the notices shown since `from` (the page keeps the last 50)
  const noticeCount = () => page('return App.ui.notices.length');
  const noticesSince = (from) => page(`return App.ui.notices.slice(${from})`);
  const waitNotice = async (from, text) => {
    await until(`return App.ui.notices.slice(${from}).includes(${JSON.stringify(text)})`, `the notice "${text}"`);
  };
  // a screenshot once the screen shows the state: the page paints a moment after it changes (seconds later on a
  // busy machine), so the pixel at `dx`, `dy` px into `selector` (`dy` null: vertically centred) must first pass
  // `test` ([r, g, b])
  const shot = async (name, selector, [dx, dy], test) => {
    await moveTo(10, 10);
    const p = await until(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: Math.round(r.left + ${dx}), y: Math.round(${dy === null ? 'r.top + r.height / 2' : `r.top + ${dy}`}) }`, selector);
    const file = artifactPath(name);
    await waitFor(async () => {
      await display.screenshot(file);
      const hex = await pixelAt(file, g.X + p.x, g.Y + p.y);
      return test([1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
    }, { what: `${name} showing ${selector}`, timeout: 30000 });
  };
  return { app, id, g, page, xdo, moveTo, until, centre, click, key, noticeCount, noticesSince, waitNotice, shot };
}

const row = (key) => `#settingsContent .settings-row[data-key="${key}"]`;
const cell = (action) => `#shortcutsModal .shortcut-cell[data-action="${action}"]`;

test('settings panel, shortcut dialog and overview with real input; the choices survive a restart', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const home = makeHome();
  placeDocument(home);
  let ui = await launch(display, home);
  t.after(() => ui.app.stop());
  const { page, until, click, key, xdo } = ui;

  // the left panel's tab 视图: the labels with their units read whole (on two lines where one is too short)
  await click('.sidebar-tab[data-cat="view"]');
  await until(`return document.getElementById('sidebarOptions').getAttribute('data-cat') === 'view'`, 'the tab 视图');
  const labels = await page(`return [...document.querySelectorAll('#sidebarOptions .option-label')].filter((l) => l.getClientRects().length)
    .filter((l) => l.scrollWidth > l.clientWidth || l.scrollHeight > l.clientHeight).map((l) => l.textContent)`);
  assert.deepEqual(labels, [], 'no label is cut');
  assert.deepEqual(await page(`return ['hoverDelay', 'nameScale'].map((k) => document.querySelector('.sidebar-option[data-option="' + k + '"] .option-label'))
    .map((l) => [l.textContent, l.getClientRects().length > 0])`), [['悬停备注延迟（秒）', true], ['名称显示字数（0 不限）', true]]);
  await click('.sidebar-tab[data-cat="action"]');
  await until(`return document.getElementById('sidebarOptions').getAttribute('data-cat') === 'action'`, 'the tab 操作');

  // Tab on the canvas opens the panel at the first group
  const c0 = await ui.centre('#networkCanvas');
  await ui.moveTo(c0.x, c0.y + 200);
  await xdo('click', 1);
  await key('Tab');
  await until('return App.ui._isSettingsOpen()', 'the panel opened by Tab');
  assert.equal(await page("return document.querySelector('.settings-nav-item.active').textContent"), '存储');

  // an unknown group id opens the first group
  await page("App.ui.closeSettingsPanel(); App.ui._settingsGroupId = 'view'; App.ui.openSettingsPanel('no-such-group'); return true");
  assert.equal(await page("return document.querySelector('.settings-nav-item.active').textContent"), '存储');

  // the group 系统: each row within the column, nothing to scroll sideways, the mouse scheme's choice shown whole
  await click('.settings-nav-item[data-group="system"]');
  await until(`return Boolean(document.querySelector('${row('mouseScheme')}'))`, 'the group 系统');
  const fit = await page(`const content = document.getElementById('settingsContent'), box = content.getBoundingClientRect();
    const right = box.right - parseFloat(getComputedStyle(content).paddingRight);
    const rows = [...content.querySelectorAll('.settings-row')].filter((r) => r.querySelector('.settings-row-control').getBoundingClientRect().right > right + 0.5);
    const select = document.querySelector('${row('mouseScheme')} select');
    return { sideways: content.scrollWidth - content.clientWidth, rows: rows.map((r) => r.dataset.key), cut: select.scrollWidth - select.clientWidth,
      shown: select.options[select.selectedIndex].text };`);
  assert.deepEqual(fit, { sideways: 0, rows: [], cut: 0, shown: '默认（右键框选 · 右键开面板 · Ctrl+右键建节点/拉连线）' });
  await ui.shot('settings-system.png', '.settings-nav-item.active', [4, null], ([r, , b]) => b - r > 15);
  await click('.settings-nav-item[data-group="saves"]');
  await until(`return Boolean(document.querySelector('${row('defaultExportDir')}'))`, 'the group 存储 again');

  // Escape in the export path restores it, leaves the field, shows no notice and keeps the panel open
  await click(`${row('defaultExportDir')} input`);
  await until(`return document.activeElement === document.querySelector('${row('defaultExportDir')} input')`, 'the path field focused');
  await xdo('type', '/tmp/a');
  await until(`return document.querySelector('${row('defaultExportDir')} input').value === '/tmp/a'`, 'the path begun');
  // a redraw nobody asked for (the save list changed) arrives while the user types: the field keeps its focus and text
  await page("window.__pathField = document.querySelector('" + row('defaultExportDir') + " input'); App.uiEvents.emit('saves:changed', {}); return true");
  await xdo('type', 'bc');
  await until(`return document.querySelector('${row('defaultExportDir')} input').value === '/tmp/abc'`, 'the path typed');
  assert.ok(await page(`return window.__pathField.isConnected && document.activeElement === window.__pathField`), 'the field kept');
  let n = await ui.noticeCount();
  await key('Escape');
  await until(`return document.activeElement !== document.querySelector('${row('defaultExportDir')} input')`, 'the field left');
  assert.equal(await page(`return document.querySelector('${row('defaultExportDir')} input').value`), '');
  assert.equal(await page('return App.getDefaultExportDir()'), '');
  assert.ok(await page('return App.ui._isSettingsOpen()'), 'the Escape stayed with the field');
  assert.deepEqual(await ui.noticesSince(n), []);

  // the group 视图; 20 in 最大缩放倍率 is refused and the field shows the value in effect again
  await click('.settings-nav-item[data-group="view"]');
  await until(`return Boolean(document.querySelector('${row('maxZoomScale')}'))`, 'the group 视图');
  await ui.shot('settings-panel.png', '.settings-nav-item.active', [4, null], ([r, , b]) => b - r > 15);
  await click(`${row('maxZoomScale')} input`);
  await key('ctrl+a');
  await xdo('type', '20');
  await until(`return document.querySelector('${row('maxZoomScale')} input').value === '20'`, '20 typed');
  n = await ui.noticeCount();
  await key('Return');
  await ui.waitNotice(n, '数值超出允许范围');
  assert.equal(await page(`return document.querySelector('${row('maxZoomScale')} input').value`), '3');
  assert.equal(await page('return App.maxZoomScale'), 3);

  // 4 and Tab: the value is taken and the next field keeps the focus for typing; its own value is taken by Return
  await click(`${row('maxZoomScale')} input`);
  await key('ctrl+a');
  await xdo('type', '4');
  await page(`window.__minField = document.querySelector('${row('minZoomScale')} input'); return true`);
  n = await ui.noticeCount();
  await key('Tab');
  await ui.waitNotice(n, '已更新：最大缩放倍率');
  await until('return document.activeElement === window.__minField', 'the next field focused');
  await key('ctrl+a');
  await xdo('type', '0.05');
  await until("return window.__minField.value === '0.05'", '0.05 typed into the next field');
  await key('Return');
  await until('return App.minZoomScale === 0.05', 'the second value taken');
  assert.equal(await page('return App.maxZoomScale'), 4);
  await until(`return document.querySelector('${row('maxZoomScale')} input').value === '4'`, 'the panel redrawn after the fields were left');

  // selecting hint text and releasing over the overlay leaves the panel open
  // (from no selection, so the press starts a new one rather than dragging an old one; the mark tells a page
  // that was replaced meanwhile from a wrong answer)
  const hint = await ui.centre(`${row('showHint')} .settings-hint`);
  await page(`getSelection().removeAllRanges(); window.__beforeHintDrag = true; window.__hintUps = 0;
    addEventListener('mouseup', () => { window.__hintUps++; }, true); return true`);
  await ui.moveTo(hint.x - 40, hint.y);
  await xdo('mousedown', 1);
  // out of the panel's box, onto the overlay beside it
  const box = await page("const r = document.querySelector('#settingsPanel .modal-content').getBoundingClientRect(); return { right: r.right }");
  for (const x of [hint.x, hint.x + 120, box.right + 20, box.right + 60]) {
    await xdo('mousemove', ui.g.X + Math.round(x), ui.g.Y + Math.round(hint.y));
    await sleep(30);
  }
  await xdo('mouseup', 1);
  // the release has reached the page (or the page is another one)
  await until('return window.__beforeHintDrag !== true || window.__hintUps > 0', 'the release on the page');
  assert.ok(await page('return window.__beforeHintDrag === true'), `the page was replaced by the drag:\n${ui.app.stderr.slice(-2000)}`);
  assert.ok(await page('return App.ui._isSettingsOpen()'), 'still open after the drag');
  assert.ok(await page('return String(getSelection()).length > 0'), 'some hint text was selected');

  // the overview before the hint goes: … opens it, ? its help; Escape closes the help first
  await key('Escape');
  await until('return !App.ui._isSettingsOpen()', 'the panel closed by Escape');
  await click('#shortcutHintMore');
  await until("return document.getElementById('shortcutOverviewModal').style.display === 'flex'", 'the overview');
  assert.equal(await page("return document.querySelectorAll('#shortcutOverviewModal .shortcut-extra-line').length"), 6);
  assert.equal(await page("return [...document.querySelectorAll('#shortcutOverviewModal .shortcut-row')].find((r) => r.textContent.startsWith('拖出节点为文件')).lastChild.textContent"), 'G ×2');
  // the box's top edge lies above where the settings panel's was, on the title bar
  await ui.shot('shortcut-overview.png', '#shortcutOverviewModal .modal-content', [20, 4], (rgb) => rgb.every((v) => Math.abs(v - 0x1e) <= 1));
  await click('#shortcutOverviewModal .shortcut-help-btn');
  await until("return document.getElementById('shortcutHelpModal').style.display === 'flex'", 'the help');
  assert.equal(await page("return document.querySelectorAll('#shortcutHelpModal .shortcut-help-line').length"), 4);
  await key('Escape');
  await until("return document.getElementById('shortcutHelpModal').style.display === 'none'", 'the help closed');
  assert.equal(await page("return document.getElementById('shortcutOverviewModal').style.display"), 'flex', 'the overview stays');
  await key('Escape');
  await until("return document.getElementById('shortcutOverviewModal').style.display === 'none'", 'the overview closed');

  // turning the hint off hides it at once
  await page("App.ui.openSettingsPanel('view'); return true");
  await click(`${row('showHint')} .toggle-switch`);
  await until("return getComputedStyle(document.getElementById('shortcutHint')).display === 'none'", 'the hint hidden');
  assert.equal(await page("return document.querySelector('" + row('showHint') + " .toggle-switch').classList.contains('on')"), false,
    'the panel redrew with the value in effect');
  await key('Escape');
  await until('return !App.ui._isSettingsOpen()', 'the panel closed');

  // the shortcut dialog from the left panel: Shift+D for 删除选中
  await click('.sidebar-option[data-option="shortcuts"] .option-title');
  await until("return document.getElementById('shortcutsModal').style.display === 'flex'", 'the shortcut dialog');
  // an X11 session: the global hotkeys carry no session reason, and no banner spoke of one
  assert.deepEqual(await page(`return [window.__VORELIN_SESSION__.wayland, document.querySelectorAll('.x11-reason').length,
    App.ui.notices.some((t) => t.includes('X11')), [App.ui._bannerShown, ...(App.ui._bannerQueue || [])].some((b) => b && b.text.includes('X11'))]`), [false, 0, false, false]);
  await click(cell('deleteSelected'));
  await until(`return document.querySelector('${cell('deleteSelected')}').textContent === '按下快捷键...'`, 'the cell recording');
  await until('return Boolean(App.ui._shortcutEditing && App.ui._shortcutEditing.grabsPaused)', 'the global hotkeys paused');
  await ui.shot('shortcut-settings.png', cell('deleteSelected'), [3, null], ([r, , b]) => r - b > 25);
  await key('shift+d');
  await until(`return document.querySelector('${cell('deleteSelected')}').textContent === 'Shift+D'`, 'Shift+D recorded');
  n = await ui.noticeCount();
  await key('Return');
  await ui.waitNotice(n, '快捷键已更新：Shift+D');
  // Alt+M, taken by the quick-capture hotkey, on an in-app row
  await click(cell('rotate'));
  await until('return Boolean(App.ui._shortcutEditing && App.ui._shortcutEditing.grabsPaused)', 'the global hotkeys paused');
  await key('alt+m');
  await until(`return document.querySelector('${cell('rotate')}').textContent === 'Alt+M'`, 'Alt+M recorded');
  n = await ui.noticeCount();
  await key('Return');
  await ui.waitNotice(n, '快捷键冲突：该组合已被其他动作使用');
  assert.equal(await page(`return document.querySelector('${cell('rotate')}').textContent`), 'R');
  await key('Escape');
  await until("return document.getElementById('shortcutsModal').style.display === 'none'", 'the dialog closed');

  // X does nothing now; Shift+D and Delete delete
  await page(`window.__keys = []; document.addEventListener('keydown', (e) => window.__keys.push(e.key), true); return true`);
  const select = async (id) => {
    const p = await page(`return App.getNodeScreenPosition(${id})`);
    await ui.moveTo(p.x, p.y);
    await xdo('click', 1);
    await until(`return App.viewState.selectedNodeIds.has(${id})`, `node ${id} selected`);
  };
  await select(101);
  await key('x');
  await until("return window.__keys.includes('x')", 'x reached the page');
  assert.equal(await page('return App.graphStore.nodes.length'), 3, 'X deleted nothing');
  await key('shift+d');
  await until('return !App.graphStore.getNode(101)', 'Shift+D deleted the node');
  await select(102);
  await key('Delete');
  await until('return !App.graphStore.getNode(102)', 'Delete deleted the node');

  // the reset restores both lists
  await click('.sidebar-option[data-option="shortcuts"] .option-title');
  await until("return document.getElementById('shortcutsModal').style.display === 'flex'", 'the shortcut dialog again');
  await page("App.setShortcut('globalQuickCapture', 'n', { ctrl: true, alt: true }); App.ui._renderShortcutList(); return true");
  n = await ui.noticeCount();
  await click('#shortcutsModal .shortcut-reset');
  await ui.waitNotice(n, '快捷键已恢复默认');
  const cellText = (action) => page(`return document.querySelector('${cell(action)}').textContent`);
  assert.deepEqual([await cellText('deleteSelected'), await cellText('globalQuickCapture')], ['X', 'Alt+M']);

  // a customised key in the save and another in the settings file: the save's wins at the next start
  await page("App.setShortcut('deleteSelected', 'd', { shift: true }); return true");
  const mainFile = path.join(home.dataDir, 'main.json');
  await waitFor(() => JSON.parse(readFileSync(mainFile, 'utf8')).shortcuts?.deleteSelected?.key === 'd', { what: 'the save with Shift+D' });
  const settingsFile = path.join(home.dataDir, 'appSettings.json');
  await waitFor(() => JSON.parse(readFileSync(settingsFile, 'utf8')).showHint === false, { what: 'the settings file written' });
  await ui.app.stop();
  const settings = JSON.parse(readFileSync(settingsFile, 'utf8'));
  settings.shortcuts.deleteSelected = { type: 'keyboard', key: 'k', modifiers: { ctrl: false, shift: false, alt: false, meta: false } };
  writeFileSync(settingsFile, JSON.stringify(settings));
  ui = await launch(display, home);
  assert.equal(await ui.page("return formatShortcut(App.shortcutManager.get('deleteSelected'))"), 'Shift+D');
  assert.equal(await ui.page("return getComputedStyle(document.getElementById('shortcutHint')).display"), 'none', 'the hint stays hidden');

});
