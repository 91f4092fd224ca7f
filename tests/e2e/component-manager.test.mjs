// The settings group 组件 as the user works it, with real clicks (xdotool), against the component server's fake:
// without an index and without a cache the row says so with both buttons disabled; a cached index serves offline;
// a picked package of another hash is refused; 下载 shows the progress while the package comes in 8 MiB Range
// windows, 暂停 keeps the part, 继续 resumes it from there and the row ends at "已安装 v1.0.0" with the search server
// ready; a newer index offers the update, a body cut short fails and 继续 finishes it, a server that ignores Range
// still installs, from byte 0, and so does one whose 206 comes from another place than asked (once); a server
// that sends 80 MB for a small package never takes the part file past its size, and the row says why it failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, answerDialog, repoRoot,
  focusWindow } from './harness.mjs';
import { startComponentFake } from '../fakes/components.mjs';

const makePackage = path.join(repoRoot, 'tests', 'fakes', 'search-server', 'make_package.py');
const WINDOW = 8 * 1048576;
// The Range headers of a download of `size` bytes from `from`, window after window.
const windows = (from, size) => {
  const out = [];
  for (let a = from; a < size; a += WINDOW) out.push(`bytes=${a}-${Math.min(a + WINDOW, size) - 1}`);
  return out;
};

function buildPackage(dir, name, size) {
  const file = path.join(dir, name);
  execFileSync('python3', [makePackage, file, '--size', String(size)]);
  return file;
}

test('the component group: index states, download with pause and resume, updates through a cut, an ignored or misplaced Range, a body past the size', async (t) => {
  const home = makeHome();
  const server = await startComponentFake();
  t.after(() => server.stop());
  const v100 = buildPackage(home.root, 'search-1.0.0.zip', 52428800);
  const v110 = buildPackage(home.root, 'search-1.1.0.zip', 6 * 1048576);
  const v120 = buildPackage(home.root, 'search-1.2.0.zip', 5 * 1048576);
  const v130 = buildPackage(home.root, 'search-1.3.0.zip', 5 * 1048576);
  const v140 = buildPackage(home.root, 'search-1.4.0.zip', 1048576);
  const entry = (version, file) => ({ id: 'search', version, ...server.addPackage(path.basename(file), readFileSync(file)) });

  const display = await startDisplay();
  t.after(() => display.stop());
  const app = await startApp({ display, home, env: { ...server.env, VORELIN_FAKE_MCP_LOG: path.join(home.root, 'mcp.log') } });
  t.after(() => app.stop());
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const moveTo = await pagePointer(display, app, g);
  const until = (js, what, timeout = 15000) => waitFor(() => page(js), { what, timeout });
  const click = async (selector) => {
    const p = await until(`const el = document.querySelector(${JSON.stringify(selector)});
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, `${selector} on the page`);
    await moveTo(p.x, p.y);
    await xdo('click', 1);
  };
  const row = () => page(`const q = (s) => document.querySelector(s);
    return { status: q('#componentSearchStatus').textContent, main: q('#componentSearchMain').textContent,
      mainEnabled: !q('#componentSearchMain').disabled, fileEnabled: !q('#componentSearchFile').disabled };`);
  const statusIs = (test, what, timeout = 60000) => waitFor(async () => {
    const r = await row();
    return (typeof test === 'string' ? r.status === test : test.test(r.status)) && r;
  }, { what: `the status ${what || test}`, timeout });
  const notices = () => page('return App.ui.notices.slice()');
  // the hint line under the row's label
  const hint = () => page(`return document.querySelector('.settings-row[data-key="componentSearch"] .settings-row-info .settings-hint').textContent`);
  const components = path.join(home.dataDir, 'components', 'search');
  const partSize = () => (existsSync(path.join(components, 'download.part')) ? statSync(path.join(components, 'download.part')).size : -1);
  const pointer = () => JSON.parse(readFileSync(path.join(components, 'current.json'), 'utf8'));
  const indexRequests = () => server.requests.filter((r) => r.path === '/components/index.json' && r.method === 'GET').length;
  // opens (or opens again) the group: each opening refreshes the index
  const openGroup = async () => {
    await click('.settings-nav-item[data-group="components"]');
    await until("return Boolean(document.querySelector('#componentSearchMain'))", 'the group 组件');
  };

  await t.test('no index and no cache: the row says so and both buttons are disabled', async () => {
    const c = await until("const r = document.querySelector('#networkCanvas').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }", 'the canvas');
    await moveTo(c.x, c.y + 200);
    await xdo('click', 1);
    await xdo('key', '--clearmodifiers', 'Tab');
    await until('return App.ui._isSettingsOpen()', 'the settings panel');
    await openGroup();
    await waitFor(() => indexRequests() >= 1, { what: 'the index asked for' });
    await until('return Boolean(ZQComponent.state.byId.translate)', 'the refresh done');
    assert.deepEqual(await row(), { status: '未安装（暂时获取不到组件列表）', main: '下载', mainEnabled: false, fileEnabled: false });
    assert.equal(await page("return document.querySelector('#componentSearchMain').parentNode.getAttribute('data-tooltip')"), '暂时获取不到组件列表');
  });

  await t.test('an index is cached and serves offline', async () => {
    server.setIndex([entry('1.0.0', v100)]);
    await openGroup();
    await statusIs('未安装');
    assert.deepEqual(await row(), { status: '未安装', main: '下载（约 50.0 MB）', mainEnabled: true, fileEnabled: true });
    assert.deepEqual(JSON.parse(readFileSync(path.join(home.dataDir, 'components', 'index.json'), 'utf8')), server.state.index);
    await server.down();
    await openGroup();
    await until("return ZQComponent.state.indexSource === 'cache'", 'the refresh from the cache');
    assert.deepEqual(await row(), { status: '未安装', main: '下载（约 50.0 MB）', mainEnabled: true, fileEnabled: true });
    await server.up();
  });

  await t.test('a picked package of another hash is refused', async () => {
    const from = (await notices()).length;
    await click('#componentSearchFile');
    await answerDialog(display, { text: v110, location: true });
    await focusWindow(display, id);  // back in the main window once the dialog has gone
    await until(`return App.ui.notices.slice(${from}).includes('从文件安装失败：校验失败，请重新下载')`, 'the refusal');
    assert.equal((await row()).status, '未安装');
    assert.equal(existsSync(path.join(components, 'current.json')), false);
  });

  await t.test('下载 in 8 MiB Range windows, 暂停 and 继续 from the part file; the row ends installed', async () => {
    const half = 52428800 / 2;
    server.state.stallAt = half;
    server.clearLog();
    // what the page's own thread fetches from the component server, as its resource timing records it
    await page(`window.__ownFetches = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (e.name.startsWith(SERVICE_ORIGINS.components)) window.__ownFetches.push(new URL(e.name).pathname);
      }).observe({ type: 'resource' });
      return true`);
    await click('#componentSearchMain');
    await statusIs(/^正在下载 \d+%$/);
    assert.equal((await row()).main, '暂停');
    // the server holds the body at half: what arrived is written after a short pause in the data
    await statusIs('正在下载 50%');
    await click('#componentSearchMain');
    const paused = await statusIs('已暂停 50%');
    assert.equal(paused.main, '继续');
    await waitFor(() => partSize() === half, { what: 'the part file at half' });
    server.state.stallAt = null;
    await click('#componentSearchMain');
    await statusIs('已安装 v1.0.0', 'installed', 120000);
    const ranges = server.packageRequests().map((r) => r.headers.range ?? null);
    // the windows up to the stalled one and the one asked for while it was read; then on from the part file
    assert.deepEqual(ranges, [...windows(0, 52428800).slice(0, 5), ...windows(half, 52428800)]);
    assert.ok(server.served('search-1.0.0.zip') <= 52428800 + WINDOW, 'no more served twice than one window');
    // the body was read in the download worker, off the page's thread (a fetch of the page's own does show)
    await page("fetch(SERVICE_ORIGINS.components + '/not-a-package').catch(() => {}); return true");
    await until("return window.__ownFetches.includes('/not-a-package')", 'the page\'s own fetch observed');
    assert.deepEqual(await page("return window.__ownFetches.filter((p) => p.startsWith('/packages/'))"), []);
    assert.equal(pointer().version, '1.0.0');
    assert.deepEqual(await app.invoke('main', 'zq_search_status'), { ok: true,
      value: { ready: true, reason: 'ok', version: '1.0.0', root: path.join(components, '1.0.0') } });
    const r = await row();
    assert.deepEqual([r.main, r.mainEnabled, r.fileEnabled], ['检查更新', true, false]);
    assert.ok((await notices()).includes('搜索组件 v1.0.0 已安装'));

    // the screenshot once the page has drawn the installed row
    await moveTo(10, 10);
    await page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true');
    const file = artifactPath('components-installed.png');
    await display.screenshot(file);
  });

  await t.test('a newer index offers the update; a cut body fails and 继续 finishes it', async () => {
    server.setIndex([entry('1.1.0', v110)]);
    await click('#componentSearchMain');  // 检查更新
    await until("return document.querySelector('#aiToast').textContent === '搜索组件有新版本 v1.1.0'", 'the toast of the newer version');
    const r = await statusIs('有新版本 v1.1.0');
    assert.deepEqual([r.main, r.mainEnabled], ['更新（约 6.0 MB）', true]);

    server.state.mode = 'cut';
    server.state.cutAt = 2 * 1048576;
    server.clearLog();
    const from = (await notices()).length;
    await click('#componentSearchMain');
    const failed = await statusIs('失败，可点「继续」重试');
    assert.equal(failed.main, '继续');
    assert.ok((await notices()).slice(from).some((n) => n.startsWith('搜索组件下载失败：')));
    // what reached the page before the cut is kept (the web view drops what it had not handed over yet)
    const kept = partSize();
    assert.ok(kept >= 0 && kept <= 2 * 1048576, `kept ${kept}`);
    await click('#componentSearchMain');
    await statusIs('已安装 v1.1.0', 'installed', 60000);
    assert.deepEqual(server.packageRequests().map((q) => q.headers.range ?? null), [`bytes=0-${6 * 1048576 - 1}`, `bytes=${kept}-${6 * 1048576 - 1}`]);
    assert.equal(pointer().version, '1.1.0');
  });

  await t.test('a server that ignores Range: the resume starts again from byte 0 and installs', async () => {
    const size = 5 * 1048576;
    server.setIndex([entry('1.2.0', v120)]);
    await openGroup();
    await statusIs('有新版本 v1.2.0');
    server.state.stallAt = size / 2;
    server.clearLog();
    await click('#componentSearchMain');
    await statusIs('正在下载 50%');
    await click('#componentSearchMain');
    await statusIs('已暂停 50%');
    await waitFor(() => partSize() === size / 2, { what: 'the part file at half' });
    server.state.stallAt = null;
    server.state.mode = 'ignore';
    await click('#componentSearchMain');
    await statusIs('已安装 v1.2.0', 'installed', 60000);
    assert.deepEqual(server.answers.slice(-1).map((a) => [a.status, a.range, a.from, a.sent]), [[200, `bytes=${size / 2}-${size - 1}`, 0, size]]);
    assert.equal(pointer().version, '1.2.0');
    assert.equal((await app.invoke('main', 'zq_search_status')).value.ready, true);
  });

  await t.test('a 206 from another place than asked: the resume starts again from byte 0 and installs', async () => {
    const size = 5 * 1048576;
    server.state.mode = 'honour';
    server.setIndex([entry('1.3.0', v130)]);
    await openGroup();
    await statusIs('有新版本 v1.3.0');
    server.state.stallAt = size / 2;
    server.clearLog();
    await click('#componentSearchMain');
    await statusIs('正在下载 50%');
    await click('#componentSearchMain');
    await statusIs('已暂停 50%');
    await waitFor(() => partSize() === size / 2, { what: 'the part file at half' });
    server.state.stallAt = null;
    server.state.mode = 'misplaced';
    server.state.misplacements = 1;
    await click('#componentSearchMain');
    await statusIs('已安装 v1.3.0', 'installed', 60000);
    // the resume was answered from byte 0; the download began again there
    assert.deepEqual(server.packageRequests().map((q) => q.headers.range).slice(-2), [`bytes=${size / 2}-${size - 1}`, `bytes=0-${size - 1}`]);
    assert.equal(server.answers.find((a) => a.range === `bytes=${size / 2}-${size - 1}`).from, 0);
    assert.equal(pointer().version, '1.3.0');
  });

  await t.test('80 MB sent for a package of 1 MiB: the part file stops at its size and the row says why', async () => {
    const size = 1048576;
    server.setIndex([entry('1.4.0', v140)]);
    await openGroup();
    await statusIs('有新版本 v1.4.0');
    server.state.overflow = 80 * 1000 * 1000;
    server.clearLog();
    const from = (await notices()).length;
    let most = 0;
    const sampler = setInterval(() => { most = Math.max(most, partSize()); }, 5);
    try {
      await click('#componentSearchMain');
      await statusIs('失败，可点「继续」重试');
    } finally {
      clearInterval(sampler);
    }
    assert.equal(await hint(), '上次失败：下载内容超出声明大小');
    assert.ok((await notices()).slice(from).includes('搜索组件下载失败：下载内容超出声明大小'));
    assert.equal(partSize(), size);
    assert.ok(most <= size + WINDOW, `the part file reached ${most}`);
    // what came before the excess was the package: 继续 goes to the check and installs it
    server.state.overflow = 0;
    await click('#componentSearchMain');
    await statusIs('已安装 v1.4.0', 'installed', 60000);
    assert.equal(server.packageRequests().length, 1);
    assert.equal(await hint(), '本地搜索已可用；有新版本时点「检查更新」');
  });
});
