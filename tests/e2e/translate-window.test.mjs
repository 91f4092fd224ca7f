// The editor's translation window in the real program, with real pointer and keys: T on two selected nodes and text
// selected with the mouse in a note's preview lists four items that the chat fake fills; 替换 writes both nodes in one undo step; Alt+T writes back without a window and keeps a node renamed
// meanwhile; the cloud engine sends chunks of 8 to the cloud fake and hands over to the AI engine when a chunk's
// connection drops. After a restart the names are those after the undo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, makeHome, sleep } from './harness.mjs';
import { launchTranslateWindow } from './translate-main-window.mjs';
import { startChatFake } from '../fakes/chat.mjs';
import { startCloudFake } from '../fakes/cloud.mjs';

const KEY = 'sk-e2e-' + 'tr41';
const CLOUD_IDS = Array.from({ length: 17 }, (_, i) => 201 + i);

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  const n = (id, text, x, y, extra = {}) => ({ id, text, x, y, radius: 36, color: '#1E88E5', ...extra });
  const nodes = [
    n(1, 'Hello world', -60, -160, { note: 'Good morning' }), n(2, 'Apple', 70, -160),
    n(3, 'Source', 200, 170, { note: 'Selected page text', noteFormat: 'md' }),
    n(5, 'Kiwi', -60, 20), n(6, 'Lemon', 70, 20), n(7, 'Mango', 200, 20), n(8, 'Slow', -60, 170),
    ...CLOUD_IDS.map((id, i) => n(id, `c${i + 1}`, -420 + (i % 9) * 60, 1200 + Math.floor(i / 9) * 80)),
  ];
  const doc = { version: 3, nodes, connections: [], quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 400 };
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify(doc));
}

test('the editor translation window and Alt+T with real input; the cloud engine\'s chunks', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const cloud = await startCloudFake();
  t.after(() => cloud.stop());
  const env = cloud.env;
  const home = makeHome();
  placeDocument(home);
  let ui = await launchTranslateWindow(display, home, env);
  t.after(() => ui.app.stop());
  const { page, until, click, key } = ui;

  await page(`saveConfig({ ...loadConfig(), apiKey: ${JSON.stringify(KEY)}, baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e' }); return true;`);
  const modalOpen = () => page("return document.getElementById('translateModal').style.display === 'flex'");

  await t.test('T lists the selected text first, then names and notes; 替换 writes both nodes as one undo step', async () => {
    await click(await ui.nodeAt(1));
    await click(await ui.nodeAt(2), ['shift']);
    await until('return App._selectedNodeIds().length === 2', 'two nodes selected');
    // the note of "Source" in its preview (a window of its own: the node selection stays)
    await page('App._emitNoteShow(App.graphStore.getNode(3)); return true;');
    await until('return Boolean(App.ui._noteWindows.get(3))', 'the note window');
    await click(await page(`const b = App.ui._noteWindows.get(3).panelEl.querySelector('#noteViewToggleBtn').getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`));
    await until("return App.ui._noteWindows.get(3).viewMode === 'preview'", 'the preview');
    assert.deepEqual(await page('return App._selectedNodeIds()'), [1, 2]);
    // the mouse selects "page text" in the preview
    const span = await page(`const p = App.ui._noteWindows.get(3).panelEl.querySelector('#notePreview');
      const w = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      for (let n = w.nextNode(); n; n = w.nextNode()) { const i = n.nodeValue.indexOf('page text'); if (i < 0) continue;
        const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 9); const b = r.getBoundingClientRect();
        return { x1: b.left + 1, x2: b.right - 1, y: b.top + b.height / 2 }; } return null;`);
    await ui.moveTo(span.x1, span.y);
    await ui.xdo('mousedown', 1);
    for (const x of [span.x1 + 10, (span.x1 + span.x2) / 2, span.x2]) await ui.xdo('mousemove', ui.g.X + Math.round(x), ui.g.Y + Math.round(span.y));
    await ui.xdo('mouseup', 1);
    await until("return String(getSelection()).trim() === 'page text'", 'the page text selected');
    const before = chat.posts().length;
    await key('t');
    await until(`return App._translateItems.length === 4 && App._translateItems.every((it) => it.status === 'done')`, 'four items filled');
    assert.ok(await modalOpen());
    assert.deepEqual(await page('return App._translateItems.map((it) => [it.kind, it.nodeId, it.targetText])'), [
      ['selection', null, 'page text'], ['node-name', 1, 'Hello world'], ['node-note', 1, 'Good morning'], ['node-name', 2, 'Apple']]);
    assert.deepEqual(chat.inputs().slice(before), ['page text', 'Hello world', 'Good morning', 'Apple'], 'one request after another, in list order');
    assert.deepEqual(await page("return Array.from(document.querySelectorAll('#translateList .translate-result')).map((e) => e.textContent)"),
      ['译:page text', '你好，世界', '译:Good morning', '译:Apple']);
    t.diagnostic(`screenshot: ${await ui.shot('editor-translate-modal.png', '#translateReplaceAllBtn', 6, ([r, , b]) => b - r > 80)}`);

    // T again while the window is open does nothing
    const ids = await page('return App._translateItems.map((it) => it.id)');
    await key('t');
    await sleep(300);
    assert.deepEqual(await page('return App._translateItems.map((it) => it.id)'), ids);
    assert.equal(chat.posts().length, before + 4);

    await click('#translateReplaceAllBtn');
    await until('return !document.getElementById("translateModal").style.display.includes("flex")', 'the window closed');
    assert.deepEqual([await ui.name(1), await ui.name(2)], ['你好，世界', '译:Apple']);
    assert.equal(await page('return App.graphStore.getNode(1).note'), '译:Good morning');
    assert.ok((await page("return App.ui._noteWindows.get(3).panelEl.querySelector('#notePreview').textContent")).includes('译:page text'),
      'the selected text replaced in the page');
    await page('App.ui.closeNoteWindow(3); return true;');
    await key('ctrl+z');
    await until("return App.graphStore.getNode(1).text === 'Hello world'", 'undone');
    assert.deepEqual([await ui.name(2), await page('return App.graphStore.getNode(1).note')], ['Apple', 'Good morning'], 'one undo restores both');
  });

  await t.test('Escape closes the window and reaches no canvas shortcut', async () => {
    chat.when('Lemon', 'status', { status: 500 });
    await click(await ui.nodeAt(5));
    await click(await ui.nodeAt(6), ['shift']);
    await key('t');
    await until('return document.getElementById("translateModal").style.display === "flex"', 'the window open');
    await key('Escape');
    await until('return document.getElementById("translateModal").style.display === "none"', 'closed by Escape');
    assert.equal(await page('return App._selectedNodeIds().length'), 2, 'the canvas did not clear its selection');
    assert.deepEqual(await page('return App._translateItems.length'), 0);
  });

  await t.test('Alt+T: three items with one failing write two in one undo step; a node renamed meanwhile keeps its name', async () => {
    await click(await ui.nodeAt(7), ['shift']);
    await until('return App._selectedNodeIds().length === 3', 'three nodes selected');
    await until('return !App._isTranslating', 'the window\'s flow over');
    let n = await ui.notices();
    await key('alt+t');
    await ui.waitNotice(n, '已替换 2 项');
    assert.deepEqual([await ui.name(5), await ui.name(6), await ui.name(7)], ['译:Kiwi', 'Lemon', '译:Mango']);
    assert.equal(await page('return document.getElementById("translateModal").style.display'), 'none', 'no window');
    await key('ctrl+z');
    await until("return App.graphStore.getNode(5).text === 'Kiwi'", 'undone');
    assert.equal(await ui.name(7), 'Mango', 'one step');

    chat.when('Slow', 'delay', { ms: 6000 });
    await click(await ui.nodeAt(8));
    await until('return App._selectedNodeIds().length === 1', 'one node selected');
    n = await ui.notices();
    await key('alt+t');
    await until('return App._isTranslating', 'the flow running');
    await key('n');
    await until("return document.getElementById('nodeInput') && document.activeElement === document.getElementById('nodeInput')", 'the rename box');
    await key('ctrl+a');
    await ui.xdo('type', 'Renamed');
    await key('Return');
    await until("return App.graphStore.getNode(8).text === 'Renamed'", 'renamed by hand');
    await ui.waitNotice(n, '没有可替换的项');
    assert.equal(await ui.name(8), 'Renamed');
  });

  await t.test('the cloud engine: chunks of 8, 8 and 1; a failing chunk marks its items; a dropped one hands over to the AI engine', async () => {
    await page(`App.setBackendConfig({ account: { uid: 'u1', token: 'tok-e2e', email: 'u@example.com' } });
      App.translateConfig = { ...(App.translateConfig || Translator.createDefaultConfig()), activeIndex: 3 }; App.translateConfig.engines[3] = { type: 'backend', label: '平台翻译' }; return true;`);
    const select = () => page(`App.selectNodes(${JSON.stringify(CLOUD_IDS)}); return true;`);
    const run = async () => {
      await page('App.translateDismiss(); return true;');
      await select();
      await key('t');
      await until(`return App._translateItems.length === 17 && !App._isTranslating`, 'the flow over', 30000);
    };
    const batches = () => cloud.calls().filter((r) => r.path === '/api/v1/translate/batch');
    cloud.scenario('POST /translate/batch', { delay: 400 });
    await run();
    const seen = batches();
    assert.deepEqual(seen.map((r) => r.body.items.length), [8, 8, 1]);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].t - seen[i - 1].t >= 380, 'one after another');
    assert.ok(await page("return App._translateItems.every((it) => it.status === 'done' && it.resultText === '译:' + it.targetText)"));

    cloud.clearLog();
    cloud.clearScenarios();
    cloud.scenario('POST /translate/batch', [{ json: { ok: false, error: 'INSUFFICIENT_CREDIT' } }]);
    await run();
    assert.deepEqual(batches().map((r) => r.body.items.length), [8, 8, 1], 'the next chunks are still sent');
    assert.deepEqual(await page('return App._translateItems.map((it) => it.reason || it.status)'),
      [...Array(8).fill('INSUFFICIENT_CREDIT'), ...Array(9).fill('done')]);
    assert.equal(await page("return document.querySelector('#translateList .translate-item[data-status=\"error\"] .translate-result').textContent"),
      await page("return App.ui._translateReasonUiText('INSUFFICIENT_CREDIT')"));

    cloud.clearLog();
    cloud.clearScenarios();
    cloud.scenario('POST /translate/batch', [{ delay: 1 }, { drop: true }]);
    cloud.scenario('POST /translate', { drop: true });
    const before = chat.posts().length;
    await run();
    assert.deepEqual(batches().map((r) => r.body.items.length), [8, 8]);
    assert.deepEqual(chat.inputs().slice(before), CLOUD_IDS.slice(8).map((_, i) => `c${i + 9}`), 'the AI engine takes the remaining items only');
    assert.ok(await page("return App._translateItems.every((it) => it.status === 'done')"));
    assert.equal(await page('return document.querySelectorAll("#translateList .translate-item").length'), 17, 'each item listed once');
    cloud.clearScenarios();
    await page('App.translateDismiss(); App.translateConfig.activeIndex = 0; return true;');
  });

  await t.test('after a restart the names are those after the undo', async () => {
    await page('await App.saveToDisk(); return true;');
    await ui.app.stop();
    ui = await launchTranslateWindow(display, home, env);
    assert.deepEqual([await ui.name(1), await ui.name(2), await ui.name(5), await ui.name(8)], ['Hello world', 'Apple', 'Kiwi', 'Renamed']);
  });
});
