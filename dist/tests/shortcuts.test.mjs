// Key bindings: the shortcut map's rules (set, import, matching key events),
// the two text forms of a binding, the controller's steps after a change
// (settings file, save, global hotkeys with their failure notice), and the
// top-bar hint built from the current keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { UI_SCRIPTS, SCRIPTS, startController, seededFiles, smallDocument, plainOf } from './app-harness.mjs';
import { quietConsole } from './fake-bridge.mjs';

const page = loadPage(SCRIPTS, { console: quietConsole() });
const ShortcutManager = page.get('ShortcutManager');
const formatShortcut = page.get('formatShortcut');
const formatAccelerator = page.get('formatAccelerator');

// "ctrl+shift+x" → a shortcut of the page's shape
const kb = (text) => {
  const parts = text.split('+');
  const key = parts.pop();
  return { type: 'keyboard', key, modifiers: { ctrl: parts.includes('ctrl'), shift: parts.includes('shift'), alt: parts.includes('alt'), meta: parts.includes('meta') } };
};
// a keydown as the browser reports it
const keydown = (key, mods = '') => ({ key, ctrlKey: mods.includes('c'), shiftKey: mods.includes('s'), altKey: mods.includes('a'), metaKey: mods.includes('m') });

test('set: the checks in order, and what a successful binding does to matching', () => {
  const m = new ShortcutManager();
  const cases = [
    ['moveTarget1', kb('ctrl+k'), { ok: false, reason: 'locked' }],
    ['unmergeTemp', kb('ctrl+k'), { ok: false, reason: 'locked' }],
    ['deleteSelected', null, { ok: false, reason: 'invalid' }],
    ['deleteSelected', { type: 'keyboard', key: '', modifiers: {} }, { ok: false, reason: 'invalid' }],
    ['deleteSelected', kb('Enter'), { ok: false, reason: 'reserved' }],
    ['globalOcrCapture', kb('ctrl+Escape'), { ok: false, reason: 'reserved' }],
    ['globalQuickCapture', kb('k'), { ok: false, reason: 'need-modifier' }],
    ['deleteSelected', kb('alt+m'), { ok: false, reason: 'conflict', actionId: 'globalQuickCapture' }],
    ['globalOcrCapture', kb('ctrl+c'), { ok: false, reason: 'conflict', actionId: 'copySelected' }],
    ['noSuchAction', kb('ctrl+k'), { ok: false, reason: 'unknown' }],
    ['deleteSelected', kb('shift+D'), { ok: true }],
    ['globalQuickCapture', kb('ctrl+alt+n'), { ok: true }],
  ];
  for (const [id, shortcut, expected] of cases) assert.deepEqual(plainOf(m.set(id, shortcut)), expected, `${id} ← ${JSON.stringify(shortcut)}`);
  assert.deepEqual(plainOf(m.get('deleteSelected')), kb('shift+d'), 'the key is stored in lower case');
  assert.equal(m.getActionIdFromKeyboardEvent(keydown('x')), null, 'X no longer deletes');
  assert.equal(m.getActionIdFromKeyboardEvent(keydown('D', 's')), 'deleteSelected');
  // binding back to a free key works; the old one is free again
  assert.deepEqual(plainOf(m.set('globalQuickCapture', kb('alt+m'))), { ok: true });
});

test('matching a key event: exact modifiers, shifted characters, global actions never match', () => {
  const m = new ShortcutManager();
  const cases = [
    [keydown('x'), 'deleteSelected'],
    [keydown('X', 's'), 'selectRow'],
    [keydown('x', 'c'), 'arrangeRows'],
    [keydown('x', 'cs'), null],
    [keydown('1'), 'moveTarget1'],
    [keydown('!', 's'), null],
    [keydown('Tab'), 'openSettings'],
    [keydown('ArrowRight'), 'imageViewerNext'],
    [keydown('m', 'a'), null],
    [keydown("'", 'cs'), null],
    [keydown(''), null],
  ];
  for (const [event, expected] of cases) assert.equal(m.getActionIdFromKeyboardEvent(event), expected, JSON.stringify(event));
  // two actions with one combination after an import: the earlier in map order wins
  m.importMap({ deleteSelected: kb('k'), rotate: kb('k') });
  assert.equal(m.getActionIdFromKeyboardEvent(keydown('k')), 'deleteSelected');
});

test('importMap: earlier defaults, locked and unknown ids, keyless values and prototype names change nothing wrongly', () => {
  const m = new ShortcutManager();
  const before = plainOf(m.exportMap());
  m.importMap(JSON.parse(`{
    "openOptions": {"type": "keyboard", "key": "e", "modifiers": {}},
    "copyNote": {"key": "C", "modifiers": {"ctrl": 1, "shift": true}},
    "exportNodeFiles": {"key": "K", "modifiers": {"alt": "yes"}},
    "moveTarget1": {"key": "k", "modifiers": {}},
    "noSuchAction": {"key": "q", "modifiers": {}},
    "rotate": {"modifiers": {"ctrl": true}},
    "scale": "ctrl+s",
    "undo": {"key": "Escape", "modifiers": {}},
    "globalOcrCapture": {"key": ".", "modifiers": {"ctrl": true}},
    "globalTranslateReplace": {"key": "k", "modifiers": {}},
    "__proto__": {"key": "z", "modifiers": {}},
    "toString": {"key": "z", "modifiers": {}}
  }`));
  const after = plainOf(m.exportMap());
  const changed = Object.keys(after).filter((id) => JSON.stringify(after[id]) !== JSON.stringify(before[id]));
  assert.deepEqual(changed, ['exportNodeFiles', 'globalTranslateReplace'], 'only the two real customisations change');
  assert.deepEqual(after.openOptions, kb('f'), 'an earlier default (E) loads as the current one');
  assert.deepEqual(after.copyNote, kb('shift+c'), 'Ctrl+Shift+C was the earlier default of copyNote');
  assert.deepEqual(after.exportNodeFiles, kb('alt+k'), 'normalised: lower-case key, boolean modifiers');
  assert.deepEqual(after.globalOcrCapture, kb('alt+.'), 'the global list of earlier defaults applies too');
  assert.deepEqual(after.globalTranslateReplace, kb('k'), 'imports are not checked for a modifier');
  assert.equal(m.getActionIdFromKeyboardEvent(keydown('1')), 'moveTarget1', '1 still moves the view');
  assert.equal(m.getActionIdFromKeyboardEvent(keydown('k')), null);
  assert.deepEqual(Object.keys(after), Object.keys(before), 'no action id was added');
  for (const bad of [null, 'x', [1], 42]) m.importMap(bad);
  assert.deepEqual(plainOf(m.exportMap()), after);
});

test('formatShortcut and formatAccelerator', () => {
  const cases = [
    // shortcut, display text, accelerator text
    [null, '未设置', ''],
    [{ key: '', modifiers: { ctrl: true } }, '未设置', ''],
    [kb('x'), 'X', 'X'],
    [kb('ctrl+shift+alt+meta+k'), 'Ctrl+Shift+Alt+Meta+K', 'Ctrl+Shift+Alt+Super+K'],
    [kb('alt+m'), 'Alt+M', 'Alt+M'],
    [kb("ctrl+shift+'"), "Ctrl+Shift+'", "Ctrl+Shift+'"],
    [kb('tab'), 'Tab', 'Tab'],
    [kb('f5'), 'F5', 'F5'],
    [kb('shift+f12'), 'Shift+F12', 'Shift+F12'],
    [{ key: ' ', modifiers: { ctrl: true } }, 'Ctrl+Space', 'Ctrl+Space'],
    [kb('arrowright'), '→', 'Arrowright'],
    [kb('arrowup'), '↑', 'Arrowup'],
    [kb('delete'), 'delete', 'Delete'],
    [kb('é'), 'É', 'É'],
  ];
  for (const [s, text, accel] of cases) {
    assert.equal(formatShortcut(s), text, `formatShortcut ${JSON.stringify(s)}`);
    assert.equal(formatAccelerator(s), accel, `formatAccelerator ${JSON.stringify(s)}`);
  }
  // the page's eight defaults become exactly the back end's default accelerators
  const defs = page.get('GLOBAL_SHORTCUT_DEFS');
  assert.deepEqual(plainOf(defs.map((d) => [d.id, formatAccelerator(d.shortcut)])), [
    ['globalQuickCapture', 'Alt+M'], ['globalFullScreenShot', 'Alt+,'], ['globalOcrCapture', 'Alt+.'],
    ['globalQuickTranslateSel', 'Ctrl+/'], ['globalQuickTranslateEmpty', 'Ctrl+Shift+/'], ['globalTranslateReplace', 'Ctrl+;'],
    ['globalQuickTranslateShot', "Ctrl+'"], ['realtime-translate', "Ctrl+Shift+'"],
  ]);
});

test('the controller: a change reaches the settings file, the save and the global hotkeys; failures make one notice', async () => {
  const h = await startController({ files: seededFiles() });
  await h.idle();
  const applied = h.bridge.host.globalShortcuts;
  assert.equal(applied.length, 1, 'the boot sends the map once, after the save\'s settings');
  assert.deepEqual(Object.values(applied[0]), ['Alt+M', 'Alt+,', 'Alt+.', 'Ctrl+/', 'Ctrl+Shift+/', 'Ctrl+;', "Ctrl+'", "Ctrl+Shift+'"]);

  h.bridge.host.globalShortcutFailures = [{ actionId: 'globalQuickCapture', key: 'Ctrl+Alt+N', error: '快捷键已被占用：Ctrl+Alt+N' },
    { actionId: 'someday', key: 'Alt+Q', error: 'x' }];
  assert.deepEqual(plainOf(h.app.setShortcut('globalQuickCapture', 'n', { ctrl: true, alt: true })), { ok: true });
  await h.idle();
  assert.equal(applied.at(-1).globalQuickCapture, 'Ctrl+Alt+N');
  assert.deepEqual(h.ui.notices.filter((n) => n.startsWith('全局快捷键注册失败')),
    ['全局快捷键注册失败（可能被其它程序占用）：快捷记录（呼出小窗）（Ctrl+Alt+N）、someday（Alt+Q）']);
  assert.equal(plainOf(h.ui.emitted('shortcuts:changed').at(-1)).list.globalQuickCapture.key, 'n');
  h.bridge.host.globalShortcutFailures = [];

  // an in-app key: the map sent again is the same
  assert.deepEqual(plainOf(h.app.setShortcut('deleteSelected', 'd', { shift: true })), { ok: true });
  assert.deepEqual(plainOf(h.app.setShortcut('deleteSelected', ',', { alt: true })), { ok: false, reason: 'conflict', actionId: 'globalFullScreenShot' },
    'refused: nothing is written');
  await h.idle();
  const settings = JSON.parse(h.bridge.text('appSettings.json'));
  assert.deepEqual(settings.shortcuts.deleteSelected, kb('shift+d'));
  assert.deepEqual(h.mainDoc().shortcuts.deleteSelected, kb('shift+d'), 'the save carries the map too');
  assert.equal(applied.length, 3);
  assert.deepEqual(applied[2], applied[1]);

  h.app.resetAllShortcuts();
  await h.idle();
  assert.deepEqual(plainOf(h.app.getAllShortcuts()), plainOf(new ShortcutManager().exportMap()), 'both lists back to the defaults');
  assert.deepEqual(applied.at(-1), applied[0]);
  assert.deepEqual(JSON.parse(h.bridge.text('appSettings.json')).shortcuts.globalQuickCapture, kb('alt+m'));
});

test('at start the save\'s map wins over the settings file, action by action', async () => {
  const doc = smallDocument({ shortcuts: { deleteSelected: kb('shift+d'), openNote: kb('e') } });
  const files = seededFiles(doc);
  files['appSettings.json'] = JSON.stringify({ shortcuts: { deleteSelected: kb('k'), rotate: kb('ctrl+r') } });
  const h = await startController({ files });
  const m = h.app.shortcutManager;
  assert.deepEqual([m.get('deleteSelected'), m.get('rotate'), m.get('openNote')].map((s) => formatShortcut(s)), ['Shift+D', 'Ctrl+R', 'E']);
});

test('the top-bar hint for one selected node, in both mouse schemes', () => {
  const p = loadPage([...SCRIPTS, ...UI_SCRIPTS], { console: quietConsole() });
  const UIManager = p.get('UIManager');
  const Manager = p.get('ShortcutManager');
  for (const scheme of ['extended', 'default']) {
    const controller = { shortcutManager: new Manager(), mouseScheme: scheme };
    const ui = new UIManager(controller);
    const out = { innerHTML: '', attrs: {}, setAttribute(k, v) { this.attrs[k] = v; } };
    ui.elements.shortcutHintText = out;
    ui._refreshShortcutHint({ selectionCount: 1 }, true);
    assert.equal(out.attrs.title, '选中项 | B：打开备注 | N：重命名 | G：拖动 | X：删除 | Ctrl+C：复制节点及节点名 | ' +
      'Shift+C：复制备注 | Shift+V：粘贴备注', scheme);
    assert.match(out.innerHTML, /^选中项<span class="hint-sep">\|<\/span><kbd>B<\/kbd>：打开备注/);
    // a rebound key shows at once; an action without a key drops out of the line
    controller.shortcutManager.set('openNote', kb('ctrl+b'));
    controller.shortcutManager.shortcuts.openRename = null;
    ui._refreshShortcutHint({ selectionCount: 1 }, true);
    assert.match(out.attrs.title, /^选中项 \| Ctrl\+B：打开备注 \| G：拖动/);
  }
});
