// The chat panel's companions in the real program against the chat fake: the AI settings modal filled by typing
// (a blank model stored as the default, the key sealed, the next request at the typed address), the developer
// window (the request without the key, the tool log), a 3-KB Markdown file picked in the system's file dialog
// (the model reads it through the attachment tool, the question's chip opens the viewer, an eleventh file is
// refused) and the session map (gold path, blue retry, right-click → 切换, Escape twice; a 34-message conversation
// opening at readable labels).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, pixelAt, answerDialog,
  focusWindow } from './harness.mjs';
import { startChatFake } from '../fakes/chat.mjs';

test('the AI settings, the developer window, attachments and the session map', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const home = makeHome();
  const app = await startApp({ display, home, env: chat.aiEnv });
  t.after(() => app.stop());
  await app.waitForReady();
  const page = (js) => app.eval('main', js);
  // no key yet: the address is there, the model is not
  await page(`saveConfig({ ...loadConfig(), baseURL: 'http://127.0.0.1:9/v1/chat/completions', model: 'old-model', apiKey: '', chatMode: '' });
    App.agent.timeouts = { firstByteMs: 15000, idleMs: 15000, syncMs: 15000 }; return true;`);
  const [win] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, win);
  const pointerTo = await pagePointer(display, app, g);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const centre = (selector) => page(`const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return null; const r = el.getBoundingClientRect(); return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;`);
  const click = async (selector, button = 1) => {
    const p = await waitFor(() => centre(selector), { what: `${selector} on the page` });
    await pointerTo(p.x, p.y);
    await xdo('click', button);
  };
  const shown = (id) => page(`const el = document.getElementById('${id}'); return Boolean(el && el.style.display !== 'none' && el.getClientRects().length)`);
  const ask = async (text) => {
    const before = await page('return App.agent.getHistory().length');
    await page(`App.agent.sendMessage(${JSON.stringify(text)}); return true;`);
    await waitFor(() => page(`return !App.agent.isProcessing && App.agent.getHistory().length > ${before}`), { what: `the reply to ${text}`, timeout: 30000 });
  };
  const configFile = () => JSON.parse(readFileSync(path.join(home.dataDir, 'aiConfig.json'), 'utf8'));

  await t.test('AI 配置: typed into the modal, a blank model stored as the default, the request at the typed address', async () => {
    await page('App.ui.openAiSettings(); return true;');
    await waitFor(() => shown('aiSettingsModal'), { what: 'the settings modal' });
    // automatic mode without a key uses the platform, and the key rows stay for a first key: without the line that
    // nothing needs filling in
    assert.deepEqual([await shown('aiCredRows'), await shown('aiCredHint')], [true, false]);
    await focusWindow(display, win);
    await click('#aiApiKey');
    await xdo('type', '--delay', 20, 'sk-typed-key');
    await click('#aiModel');
    await xdo('key', 'ctrl+a', 'BackSpace');
    await click('#aiBaseURL');
    await xdo('key', 'ctrl+a', 'BackSpace');
    await xdo('type', '--delay', 20, chat.url);
    await waitFor(() => page(`return document.getElementById('aiBaseURL').value === ${JSON.stringify(chat.url)} &&
      document.getElementById('aiApiKey').value === 'sk-typed-key' && document.getElementById('aiModel').value === ''`), { what: 'the typed fields' });
    // the screenshot once the modal is on the screen: its blue 保存 button where the page has it
    const save = await centre('#aiSettingsSave');
    const settingsShot = artifactPath('ai-settings.png');
    await waitFor(async () => {
      await display.screenshot(settingsShot);
      const hex = await pixelAt(settingsShot, Math.round(g.X + save.x - 20), Math.round(g.Y + save.y));
      const [r, gr, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
      return b > 0xc0 && b - r > 0x60 && gr > 0x70;
    }, { what: 'the settings modal on the screen', timeout: 10000, interval: 200 });
    await click('#aiSettingsSave');
    await waitFor(async () => !(await shown('aiSettingsModal')), { what: 'the modal closed' });
    await page('await ZqAiStore.flush(); return true;');
    const stored = configFile();
    assert.equal(stored.model, 'deepseek-v4-flash');
    assert.equal(stored.baseURL, chat.url);
    assert.equal(stored.apiKey, '', 'the key never reaches the disk in the clear');
    assert.ok(typeof stored.apiKeySealed === 'string' && stored.apiKeySealed !== '' && !stored.apiKeySealed.includes('sk-typed-key'));
    assert.ok(!readFileSync(path.join(home.dataDir, 'aiConfig.json'), 'utf8').includes('sk-typed-key'));

    chat.clearLog();
    chat.next('script', { content: '你好，我在。' });
    await ask('你好');
    const [post] = chat.posts();
    assert.equal(post.path, '/v1/chat/completions');
    assert.equal(post.headers.authorization, 'Bearer sk-typed-key');
    assert.equal(JSON.parse(post.raw).model, 'deepseek-v4-flash');
  });

  await t.test('the developer window: the request without the key, the tool log of the round', async () => {
    await page('App.ui.openAiDevWindow(); return true;');
    await waitFor(() => shown('aiDevWindow'), { what: 'the developer window' });
    chat.clearLog();
    chat.next('script', { toolCalls: [{ name: 'get_node_stats', arguments: {} }] });
    chat.next('script', { content: '统计好了。' });
    await ask('统计一下');
    assert.equal(chat.posts().length, 2);
    // the request tab shows the last request's body, never the key
    await click('#aiDevWindow [data-tab="request"]');
    const request = await page('return document.getElementById("aiDevRequest").textContent');
    assert.ok(!request.includes('sk-typed-key'), 'no key in the request tab');
    const body = JSON.parse(request);
    assert.equal(body.model, 'deepseek-v4-flash');
    assert.equal(body.url, chat.url);
    assert.equal(body.messages.filter((m) => m.role === 'user').at(-1).content, '统计一下');
    await click('#aiDevWindow [data-tab="tools"]');
    await waitFor(() => shown('aiDevTools'), { what: 'the tools tab' });
    const log = await page('return document.getElementById("aiDevTools").textContent');
    assert.equal(log.split('\n')[0], '[第1轮] 工具调用记录');
    assert.match(log, /工具: get_node_stats ✅ 成功\n参数: \{\}\n返回: \{/);
    await click('#aiDevClose');
    await waitFor(async () => !(await shown('aiDevWindow')), { what: 'the developer window closed' });
  });

  await t.test('会话地图: the gold path and a blue retried box on the screen, right-click → 切换, Escape closes the menu, then the map', async () => {
    await page('App.agent.newSession(); return true;');
    chat.next('script', { content: '第一个回答' });
    await ask('会话地图的问题');
    chat.next('script', { content: '重试后的回答' });
    const firstReply = await page('return App.agent.getHistory().at(-1).id');
    await page(`App.agent.retryAssistant(${JSON.stringify(firstReply)}); return true;`);
    await waitFor(() => page('const h = App.agent.getHistory(); return !App.agent.isProcessing && h.at(-1).content === "重试后的回答"'), { what: 'the retry' });
    // the panel's switch, recorded on its way through
    await page(`window.__switched = []; const own = App.ui.aiSwitchToBranch;
      App.ui.aiSwitchToBranch = function (id) { window.__switched.push(id); return own.call(this, id); }; return true;`);
    assert.equal(await page('return App.ui.openSessionMap()'), true);
    await waitFor(() => shown('sessionMapModal'), { what: 'the session map' });
    // the boxes' places once the modal's opening animation has ended (it scales and moves the modal)
    const settled = () => page('await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))); return true;');
    await settled();
    const boxes = await page(`const m = App.ui._sessionMap, c = document.getElementById('sessionMapCanvas').getBoundingClientRect();
      return Object.fromEntries(['question', 'old', 'retry'].map((k, i) => { const id = m.index.nodes.slice().sort((a, b) => a.createdAt - b.createdAt)[i].id;
        const r = m.boxRect(id); return [k, { id, x: c.left + r.left, y: c.top + r.top, w: r.width, h: r.height }]; }))`);
    assert.equal(boxes.old.id, firstReply);
    const shot = artifactPath('ai-session-map.png');
    const colour = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const near = (hex, rgb) => colour(hex).every((v, i) => Math.abs(v - rgb[i]) <= 40);
    // inside each box, away from its text: blue for the retry, pink for the others; the gold ring 4 px outside the
    // current leaf and the gold border of the question on the path
    // the gold of the path, also where a thin line covers a pixel only in part (dark or pink behind it)
    const goldish = (hex) => {
      const [r, gr, b] = colour(hex);
      return r >= 0xa0 && gr >= 0x78 && b <= 0x70 && r - b >= 0x50;
    };
    let seen = null;
    await waitFor(async () => {
      await display.screenshot(shot);
      const at = (b, dx, dy) => pixelAt(shot, Math.round(g.X + b.x + dx), Math.round(g.Y + b.y + dy));
      // a thin line: any of the pixels across it
      const goldAcross = async (b, from, to) => {
        for (let dy = from; dy <= to; dy++) if (goldish(await at(b, b.w / 2, dy))) return true;
        return false;
      };
      seen = [await at(boxes.retry, 6, boxes.retry.h / 2), await at(boxes.old, 6, boxes.old.h / 2)];
      seen.push(await goldAcross(boxes.retry, -6, -2), await goldAcross(boxes.question, -2, 2), await goldAcross(boxes.old, -2, 2));
      return near(seen[0], [0x5b, 0x8d, 0xef]) && near(seen[1], [0xff, 0x7e, 0xaa]) && seen[2] && seen[3] && !seen[4];
    }, { what: 'the map on the screen', timeout: 8000, interval: 200 }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(seen)}`); });

    // right-click the old reply, then 切换
    await pointerTo(boxes.old.x + boxes.old.w / 2, boxes.old.y + boxes.old.h / 2);
    await xdo('click', 3);
    await waitFor(() => shown('sessionMapContextMenu'), { what: 'the context menu' });
    await click('#sessionMapContextMenu [data-action="switch"]');
    await waitFor(async () => !(await shown('sessionMapModal')), { what: 'the map closed by 切换' });
    assert.deepEqual(await page('return window.__switched'), [firstReply]);
    assert.equal(await page('return App.agent.getHistory().at(-1).content'), '第一个回答');
    // the chat shows that branch
    await waitFor(() => page(`const t = document.getElementById('aiChatHistory').textContent;
      return t.includes('第一个回答') && !t.includes('重试后的回答')`), { what: 'the chat showing the old reply' });

    // Escape: the menu first, then the map
    await page('App.ui.openSessionMap(); return true;');
    await waitFor(() => shown('sessionMapModal'), { what: 'the map again' });
    await settled();
    await pointerTo(boxes.retry.x + boxes.retry.w / 2, boxes.retry.y + boxes.retry.h / 2);
    await xdo('click', 3);
    await waitFor(() => shown('sessionMapContextMenu'), { what: 'the context menu again' });
    await focusWindow(display, win);
    await xdo('key', 'Escape');
    await waitFor(async () => !(await shown('sessionMapContextMenu')), { what: 'the menu closed' });
    assert.equal(await shown('sessionMapModal'), true);
    await xdo('key', 'Escape');
    await waitFor(async () => !(await shown('sessionMapModal')), { what: 'the map closed' });
  });
  await t.test('会话地图 of 34 messages: labels of 11 px or more, the current message centred across and on the screen', async () => {
    // the conversation itself is set up in the store: seventeen questions and their answers
    await page(`App.agent.newSession();
      for (let i = 1; i <= 17; i++) {
        const q = App.agent._addMessage('user', '第 ' + i + ' 个问题', App.agent.session.currentLeafId);
        App.agent._addMessage('assistant', '第 ' + i + ' 个回答', q.id);
      }
      App.agent._historyUpdated(); return true;`);
    assert.equal(await page('return App.agent.getHistory().length'), 34);
    // the assistant's panel opened by its title-bar button, when it is not open already
    const onScreen = () => page(`const r = document.getElementById('sessionMapBtn').getBoundingClientRect();
      return r.width > 0 && r.left >= 0 && r.right <= innerWidth && document.getAnimations().every((a) => a.playState !== 'running')`);
    if (!(await onScreen())) {
      await click('#toggleRightSidebar');
      await waitFor(onScreen, { what: 'the assistant panel open' });
    }
    await click('#sessionMapBtn');
    await waitFor(() => shown('sessionMapModal'), { what: 'the session map' });
    await page('await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))); return true;');
    const view = await page(`const m = App.ui._sessionMap, c = document.getElementById('sessionMapCanvas').getBoundingClientRect();
      const r = m.boxRect(m.currentLeafId);
      return { label: m.view.scale * 12, width: m.width, height: m.height, box: { x: c.left + r.left, y: c.top + r.top, w: r.width, h: r.height },
        centre: r.left + r.width / 2, top: r.top, bottom: r.bottom };`);
    assert.ok(view.label >= 11, `labels drawn at ${view.label} px`);
    assert.ok(Math.abs(view.centre - view.width / 2) < 1, 'the current message in the middle across');
    assert.ok(view.top >= 0 && view.bottom <= view.height, 'and on the screen');
    const shot = artifactPath('session-map-34.png');
    await waitFor(async () => {
      await display.exec('import', ['-window', 'root', '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', shot]);
      const hex = await pixelAt(shot, Math.round(view.box.x + 6), Math.round(view.box.y + view.box.h / 2));
      const [r, gr, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
      return Math.abs(r - 0xff) <= 40 && Math.abs(gr - 0x7e) <= 40 && Math.abs(b - 0xaa) <= 40;
    }, { what: 'the current message\'s box on the screen', timeout: 10000, interval: 200 });
    await focusWindow(display, win);
    await xdo('key', 'Escape');
    await waitFor(async () => !(await shown('sessionMapModal')), { what: 'the map closed' });
  });

  await t.test('上传文件: a 3-KB .md through the file dialog, read by the model, its chip opens the viewer; an eleventh is refused', async () => {
    const dir = path.join(home.root, 'docs');
    mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'notes.md');
    writeFileSync(file, '# 笔记\n' + 'a'.repeat(3072 - Buffer.byteLength('# 笔记\n')));
    // the panel's attachment bar; a stand-in container while the page has none
    await page(`if (!document.getElementById('aiAttachmentBar')) { const bar = document.createElement('div'); bar.id = 'aiAttachmentBar';
      bar.style.cssText = 'position: fixed; left: 600px; bottom: 60px; z-index: 5000; display: flex; gap: 4px'; document.body.appendChild(bar); App.ui.elements.aiAttachmentBar = bar; }
      return true;`);
    await page('App.ui.pickAiAttachments(); return true;');
    await answerDialog(display, { text: file, location: true });
    await waitFor(() => page('return App.agent.getQueueSnapshot().length === 1'), { what: 'the file queued' });
    const chipText = await page('return document.querySelector("#aiAttachmentBar .ai-attach-name").textContent');
    assert.equal(chipText, '📄 notes.md');
    const [meta] = await page('return App.agent.getQueueSnapshot()');
    assert.deepEqual([meta.name, meta.size], ['notes.md', 3072]);

    chat.clearLog();
    chat.next('script', { toolCalls: [{ name: 'get_current_message_attachments', arguments: {} }] });
    chat.next('script', { content: '附件是一份笔记。' });
    await ask('看看附件');
    const toolMessage = JSON.parse(chat.posts()[1].raw).messages.find((m) => m.role === 'tool');
    assert.ok(toolMessage && toolMessage.content.includes('notes.md'), toolMessage && toolMessage.content);
    assert.equal(await page('return document.getElementById("aiAttachmentBar").style.display'), 'none', 'the bar empties with the send');

    // the question's chip (placed where the panel puts it) opens the viewer
    await page(`const q = App.agent.getHistory().filter((m) => m.role === 'user').at(-1);
      const chips = App.ui.buildAiAttachmentChips(q.attachments); chips.id = 'e2eQuestionChips';
      chips.style.cssText = 'position: fixed; left: 600px; top: 300px; z-index: 5000'; document.body.appendChild(chips); return true;`);
    await click('#e2eQuestionChips .ai-attach-chip');
    await waitFor(() => shown('fileViewerModal'), { what: 'the file viewer' });
    await page('await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))); return true;');
    assert.deepEqual(await page('return ["fileViewerTitle", "fileViewerSize", "fileViewerType"].map((id) => document.getElementById(id).textContent)'),
      ['notes.md', '大小：3.0 KB', '类型：' + (meta.type || '未知')]);
    await click('#fileViewerClose');
    await waitFor(async () => !(await shown('fileViewerModal')), { what: 'the viewer closed' });

    // ten queued: the eleventh picked is refused
    await page('for (let i = 0; i < 10; i++) App.agent.addFile({ name: "f" + i + ".txt", content: "c" }); return true;');
    await page('App.ui.pickAiAttachments(); return true;');
    await answerDialog(display, { text: file, location: true });
    await waitFor(() => page('return document.getElementById("aiToast").textContent === "最多上传 10 个文件"'), { what: 'the refusal' });
    assert.equal(await page('return App.agent.getQueueSnapshot().length'), 10);
    await page('for (const f of App.agent.getQueueSnapshot()) App.agent.removeFromQueue(f.id); document.getElementById("e2eQuestionChips").remove(); return true;');
  });

});
