// The settings group 翻译 in the real program, with real pointer and keys (and first, Alt+T without an AI key and its
// message): the engine cards (a stored three-engine
// configuration gains the cloud engine in one change), the provider editor whose keys are sealed at every keystroke,
// the connection test against the chat and Volcengine fakes (a late answer after closing changes nothing), the
// translation-settings tab's switch and language sections, and the history tab's rows, search, retry and selection
// mode. After a restart the provider's fields show the keys again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, makeHome, waitFor, sleep } from './harness.mjs';
import { launchTranslateWindow } from './translate-main-window.mjs';
import { startChatFake } from '../fakes/chat.mjs';
import { startVendorFakes, VENDOR_KEYS } from '../fakes/vendors.mjs';

const KEY = 'sk-e2e-' + 'tr41';

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  const nodes = [{ id: 1, text: 'Hello world', x: 0, y: 0, radius: 36, color: '#1E88E5' }];
  const doc = { version: 3, nodes, connections: [], quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 400 };
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify(doc));
  // a configuration stored before the cloud engine existed: three engines; the quick window's target is no longer listed
  const providers = { 'openai-compatible': { endpoint: '', key: '', model: '' }, volcengine: { accessKeyId: '', secretAccessKey: '' },
    aliyun: { accessKeyId: '', accessKeySecret: '' } };
  const translateConfig = { activeIndex: 0, engines: [{ type: 'ai', label: 'AI 通路' },
    { type: 'dedicated', label: '专用翻译 API', provider: 'openai-compatible', providers }, { type: 'selfHosted', label: 'Vorelin 翻译服务' }],
  defaultSource: 'auto', defaultTarget: 'zh', quickLang: { source: 'auto', target: 'xx' }, quickPinned: false };
  writeFileSync(path.join(home.dataDir, 'appSettings.json'), JSON.stringify({ translateConfig }));
  const at = (h, m) => new Date(2026, 11, 16, h, m).getTime();
  const history = [
    { id: 'h_a_1', ts: at(8, 5), source: 'en', target: 'zh', origin: 'out', src: 'The quick brown fox jumps over the lazy dog again', dst: 'ABC 狐狸' },
    { id: 'h_b_2', ts: at(9, 30), source: 'auto', target: 'ja', origin: 'in', src: 'Good night', dst: 'おやすみ' },
    { id: 'h_c_3', ts: at(10, 45), source: 'en', target: 'zh', origin: 'in', src: 'Hello world', dst: '旧的译文' },
  ];
  writeFileSync(path.join(home.dataDir, 'translateHistory.jsonl'), history.map((e) => JSON.stringify(e)).join('\n') + '\n');
}

test('the settings group 翻译 with real input: engines, provider keys, the connection test, languages, history', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const vendors = await startVendorFakes();
  t.after(() => vendors.stop());
  const env = vendors.env;
  const home = makeHome();
  placeDocument(home);
  let ui = await launchTranslateWindow(display, home, env);
  t.after(() => ui.app.stop());
  const { page, until, click, key } = ui;

  await t.test('Alt+T without an AI key: every item fails "no-api-key", and the message says so', async () => {
    await click(await ui.nodeAt(1));
    await until('return App._selectedNodeIds().length === 1', 'the node selected');
    const n = await ui.notices();
    await key('alt+t');
    await ui.waitNotice(n, '翻译失败：请先在「AI 配置」中填入 API Key');
    assert.equal(await ui.name(1), 'Hello world');
  });

  await page(`saveConfig({ ...loadConfig(), apiKey: ${JSON.stringify(KEY)}, baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e' }); return true;`);

  const settingsFile = () => JSON.parse(readFileSync(path.join(home.dataDir, 'appSettings.json'), 'utf8'));
  const cfgOnDisk = () => settingsFile().translateConfig;
  const openGroup = async (tab) => {
    await page(`App.ui._translateSettingsTab = ${JSON.stringify(tab)}; return true;`);
    if (!(await page('return App.ui._isSettingsOpen()'))) {
      await click({ x: 640, y: 720 });
      await key('Tab');
      await until('return App.ui._isSettingsOpen()', 'the panel opened by Tab');
    }
    await click('.settings-nav-item[data-group="translate"]');
    await until(`return Boolean(document.querySelector('.tr-tab-body[data-tab="${tab}"]'))`, `the tab ${tab}`);
  };
  const statusLine = () => page("const s = document.querySelector('.tr-status'); return s && [s.className, s.textContent]");
  const typeInto = async (selector, text) => {
    await click(selector);
    await until(`return document.activeElement === document.querySelector(${JSON.stringify(selector)})`, `${selector} focused`);
    await key('ctrl+a');
    await ui.xdo('type', '--delay', '30', text);
    await until(`return document.querySelector(${JSON.stringify(selector)}).value === ${JSON.stringify(text)}`, `${text} typed`);
  };
  // a picker changed as its change event (WebKitGTK's pop-up list is a native menu the page does not draw)
  const pick = (selector, value) => page(`const s = document.querySelector(${JSON.stringify(selector)}); s.value = ${JSON.stringify(value)};
    s.dispatchEvent(new Event('change')); return true;`);
  const field = (k) => `.tr-provider-input[data-field="${k}"]`;

  await t.test('the engine tab: the cards, a stored three-engine configuration, the provider editor, the connection test', async () => {
    await openGroup('engine');
    assert.deepEqual(await page("return Array.from(document.querySelectorAll('.tr-tab')).map((b) => b.textContent)"), ['引擎', '历史', '翻译设置', '屏幕实时翻译']);
    assert.deepEqual(await page("return Array.from(document.querySelectorAll('.tr-card-title')).map((b) => b.textContent)"), ['AI 通路', '专用翻译 API', '平台翻译']);
    assert.equal(await page("return document.querySelector('.tr-current').textContent"), '当前引擎：AI 通路');
    t.diagnostic(`screenshot: ${await ui.shot('translate-settings-engine.png', '.tr-card.active', 8, ([r, , b]) => b - r > 15)}`);

    await click('.tr-card[data-pos="3"]');
    await until("return document.querySelector('.tr-current').textContent === '当前引擎：平台翻译'", 'the cloud engine active');
    await page('await App.whenSettingsSaved(); return true;');
    assert.deepEqual([cfgOnDisk().activeIndex, cfgOnDisk().engines.map((e) => e.type)], [3, ['ai', 'dedicated', 'selfHosted', 'backend']]);

    // the connection test on the AI engine: progress, then the chat fake's answer
    await click('.tr-card[data-pos="0"]');
    await until("return document.querySelector('.tr-card.active').getAttribute('data-pos') === '0'", 'the AI card active');
    chat.when('Hello world', 'delay', { ms: 800 });
    await click('.tr-test-btn');
    await until("return document.querySelector('.tr-status').textContent === '测试中…' && document.querySelector('.tr-test-btn').disabled", 'testing');
    await until("return document.querySelector('.tr-status').textContent.startsWith('连接成功')", 'the answer');
    const [cls, text] = await statusLine();
    assert.equal(cls, 'tr-status ok');
    assert.match(text, /^连接成功（\d+ ms）：你好，世界$/);
    assert.equal(await page("return getComputedStyle(document.querySelector('.tr-status')).color"), 'rgb(76, 175, 80)');

    // closing the panel during a slow test changes nothing afterwards
    chat.when('Hello world', 'delay', { ms: 2500 });
    const n = await ui.notices();
    await click('.tr-test-btn');
    await until("return document.querySelector('.tr-status').textContent === '测试中…'", 'testing');
    await key('Escape');
    await until('return !App.ui._isSettingsOpen()', 'the panel closed');
    await chat.waitForRequest((r) => r.method === 'POST' && r.t > 0 && JSON.stringify(r.body).includes('Hello world'));
    await sleep(3000);
    assert.deepEqual(await statusLine(), ['tr-status', '测试中…']);
    assert.equal(await ui.notices(), n, 'no notice');
    chat.when('Hello world', 'translate');

    // the dedicated engine: 火山翻译, both keys typed; each keystroke stored, nothing in the clear on disk
    await openGroup('engine');
    await click('.tr-card[data-pos="1"]');
    await until(`return Boolean(document.querySelector('${field('provider')}'))`, 'the provider editor');
    await pick(field('provider'), 'volcengine');
    await until(`return Boolean(document.querySelector('${field('secretAccessKey')}'))`, 'the Volcengine fields');
    await typeInto(field('accessKeyId'), VENDOR_KEYS.volcengine.accessKeyId);
    await typeInto(field('secretAccessKey'), 'wrong-secret');
    await page('await App.whenSettingsSaved(); return true;');
    const raw = readFileSync(path.join(home.dataDir, 'appSettings.json'), 'utf8');
    const sealed = readFileSync(path.join(home.dataDir, 'secrets.json'), 'utf8');
    assert.ok(!raw.includes('wrong-secret') && !raw.includes(VENDOR_KEYS.volcengine.accessKeyId), 'no secret in appSettings.json');
    assert.ok(sealed.length > 0 && !sealed.includes('wrong-secret') && !sealed.includes(VENDOR_KEYS.volcengine.accessKeyId), 'sealed');
    assert.equal(await page('return App.getTranslateConfig().engines[1].providers.volcengine.secretAccessKey'), 'wrong-secret');
    await click('.tr-test-btn');
    await until("return document.querySelector('.tr-status').className === 'tr-status err'", 'the refusal');
    assert.deepEqual(await statusLine(), ['tr-status err', '翻译服务返回错误（SignatureDoesNotMatch）']);
    assert.equal(await page("return getComputedStyle(document.querySelector('.tr-status')).color"), 'rgb(244, 67, 54)');
    await typeInto(field('secretAccessKey'), VENDOR_KEYS.volcengine.secretAccessKey);
    await click('.tr-test-btn');
    await until("return document.querySelector('.tr-status').className === 'tr-status ok'", 'the vendor answers');

    // 阿里云翻译 has its own, empty AccessKey ID
    await pick(field('provider'), 'aliyun');
    await until(`return document.querySelector('${field('accessKeyId')}').placeholder === 'LTAI...'`, 'the Aliyun fields');
    assert.equal(await page(`return document.querySelector('${field('accessKeyId')}').value`), '');
    await pick(field('provider'), 'volcengine');
    await until(`return document.querySelector('${field('accessKeyId')}').value === ${JSON.stringify(VENDOR_KEYS.volcengine.accessKeyId)}`, 'back to Volcengine');
    await click('.tr-card[data-pos="0"]');
    await until("return App.getTranslateConfig().activeIndex === 0", 'the AI engine active again');
  });

  await t.test('the translation-settings tab: the cache switch in place, each section its own pair', async () => {
    await click('.tr-tab[data-tab="langs"]');
    await until("return Boolean(document.querySelector('.tr-tab-body[data-tab=\"langs\"]'))", 'the tab');
    await page("document.querySelector('.tr-tab-body').__mark = 1; return true;");
    const sw = '.settings-row[data-key="clearCacheOnEngineSwitch"] .toggle-switch';
    assert.equal(await page(`return document.querySelector('${sw}').classList.contains('on')`), true);
    await click(sw);
    await until('return App.getTranslateConfig().clearCacheOnEngineSwitch === false', 'flipped');
    assert.equal(await page(`return document.querySelector('${sw}').classList.contains('on')`), false);
    await ui.xdo('click', '--repeat', '2', '--delay', '80', '1');
    await until(`return document.querySelector('${sw}').classList.contains('on') === false && App.getTranslateConfig().clearCacheOnEngineSwitch === false`, 'two quick clicks');
    assert.equal(await page("return document.querySelector('.tr-tab-body').__mark"), 1, 'not rendered again');
    await page('await App.whenSettingsSaved(); return true;');
    assert.equal(cfgOnDisk().clearCacheOnEngineSwitch, false);

    const picker = (sec, role) => `.tr-lang-section[data-sec="${sec}"] .tr-lang-pick[data-role="${role}"]`;
    assert.equal(await page(`return document.querySelector('${picker('quick', 'target')}').value`), 'zh', 'a stored target that is not listed shows the first option');
    await pick(picker('app', 'source'), 'en');
    await page('await App.whenSettingsSaved(); return true;');
    assert.deepEqual([cfgOnDisk().defaultSource, cfgOnDisk().defaultTarget, cfgOnDisk().quickLang], ['en', 'zh', { source: 'auto', target: 'xx' }]);
    await pick(picker('quick', 'source'), 'ja');
    await page('await App.whenSettingsSaved(); return true;');
    assert.deepEqual([cfgOnDisk().defaultSource, cfgOnDisk().quickLang], ['en', { source: 'ja', target: 'zh' }]);
    await pick(picker('app', 'source'), 'auto');
    await page('await App.whenSettingsSaved(); return true;');
  });

  await t.test('the history tab: rows, search, selection mode and its confirm, the retry', async () => {
    await click('.tr-tab[data-tab="history"]');
    await until("return document.querySelectorAll('.tr-history-row').length === 3", 'three rows');
    const rows = () => page(`return Array.from(document.querySelectorAll('.tr-history-row')).map((r) => [r.getAttribute('data-id'),
      r.querySelector('.tr-history-time').textContent, r.querySelector('.tr-history-dir').textContent, r.querySelector('.tr-history-summary').textContent])`);
    assert.deepEqual(await rows(), [['h_c_3', '10:45', '英文 → 中文', 'Hello world'], ['h_b_2', '09:30', '自动检测 → 日文', 'Good night'],
      ['h_a_1', '08:05', '英文 → 中文', 'The quick brown fox jumps over…']]);
    const origin = () => page("return document.querySelector('.tr-history-detail-origin').textContent");
    assert.equal(await origin(), '来源：软件内');
    await click('.tr-history-row[data-id="h_a_1"]');
    await until("return document.querySelector('.tr-history-detail-origin').textContent === '来源：软件外'", 'the older entry shown');
    t.diagnostic(`screenshot: ${await ui.shot('translate-settings-history.png', '.tr-history-row.selected', 4, ([r, , b]) => b - r > 15)}`);

    await typeInto('.tr-history-search', 'abc');
    await until("return document.querySelectorAll('.tr-history-row').length === 1", 'one match');
    assert.equal(await page("return document.querySelector('.tr-history-row').getAttribute('data-id')"), 'h_a_1');
    await typeInto('.tr-history-search', 'zzz');
    await until("return document.querySelector('.tr-history-list .tr-history-empty')?.textContent === '无匹配记录'", 'no match');
    assert.equal(await page("return document.querySelector('.tr-history-detail').children.length"), 0);
    await key('ctrl+a');
    await key('BackSpace');
    await until("return document.querySelectorAll('.tr-history-row').length === 3", 'all rows again');

    // 重翻 keeps the entry's id and ts
    await click('.tr-history-row[data-id="h_c_3"]');
    await until("return document.querySelector('.tr-history-detail').getAttribute('data-id') === 'h_c_3'", 'the entry shown');
    // 复制译文: its toast clear of the panel (below it, where the window has room), not over its bottom edge
    await click('.tr-history-actions button:nth-child(1)');
    await until("const t = document.getElementById('aiToast'); return t.classList.contains('show') && t.textContent === '已复制'", 'the toast');
    assert.deepEqual(await page(`const t = document.getElementById('aiToast').getBoundingClientRect();
      const p = document.querySelector('#settingsPanel .modal-content').getBoundingClientRect();
      return { below: t.top >= p.bottom, inWindow: t.bottom <= innerHeight };`), { below: true, inWindow: true });
    await click('.tr-history-actions button:nth-child(2)');
    await until("return App.getTranslateHistory().find((e) => e.id === 'h_c_3').dst === '你好，世界'", 'retranslated');
    const lines = () => readFileSync(path.join(home.dataDir, 'translateHistory.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    await waitFor(() => lines().some((e) => e.id === 'h_c_3' && e.dst === '你好，世界'), { what: 'the file rewritten' });
    assert.equal(lines().find((e) => e.id === 'h_c_3').ts, new Date(2026, 11, 16, 10, 45).getTime());

    // selection mode: two ticked, the confirm, the lines leave the file
    await click('.tr-history-toolbar .tr-history-select');
    await until("return Boolean(document.querySelector('.tr-history-tick'))", 'selection mode');
    await click('.tr-history-row[data-id="h_b_2"] .tr-history-tick');
    await click('.tr-history-row[data-id="h_a_1"] .tr-history-tick');
    await until("return document.querySelector('.tr-history-toolbar .tr-history-delete').textContent === '删除选中 (2)'", 'two ticked');
    await click('.tr-history-toolbar .tr-history-delete');
    await until("return document.getElementById('uiConfirmModal')?.style.display === 'flex'", 'the confirm');
    assert.equal(await page("return document.getElementById('uiConfirmBody').textContent"), '确定删除选中的 2 条翻译记录吗？此操作不可恢复。');
    await click('#uiConfirmOk');
    await waitFor(() => lines().length === 1, { what: 'two lines gone' });
    assert.deepEqual(lines().map((e) => e.id), ['h_c_3']);
    await key('Escape');
    await until('return !App.ui._isSettingsOpen()', 'the panel closed');
  });





  await t.test('after a restart the provider fields show the keys from the sealed file', async () => {
    await page('await App.whenSettingsSaved(); return true;');
    await ui.app.stop();
    ui = await launchTranslateWindow(display, home, env);
    await ui.page("App.ui._translateSettingsTab = 'engine'; App.ui.openSettingsPanel('translate'); return true;");
    await ui.click('.tr-card[data-pos="1"]');
    await ui.until(`return document.querySelector('${field('secretAccessKey')}')?.value === ${JSON.stringify(VENDOR_KEYS.volcengine.secretAccessKey)}`, 'the keys shown');
    assert.equal(await ui.page(`return document.querySelector('${field('accessKeyId')}').value`), VENDOR_KEYS.volcengine.accessKeyId);
  });
});
