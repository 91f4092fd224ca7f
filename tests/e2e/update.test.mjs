// Self-update against the update fake, with real clicks and keys: the newer release is downloaded in the
// background and announced; 关于 shows the version, the data directory, the legal row and the ready update; a stored
// installer changed by one byte is refused, dropped with its record and the program stays, and the next check
// downloads it again; "放弃这个更新" discards it; a rename followed at once by "立即重启并更新" is saved before the
// verified installer (a shell script writing its arguments and its own hash) starts and the program exits with 0.
// A start with a tampered pending record refuses it once; the start after has nothing left of it and downloads the
// release again, and the start after that installs it at boot. In another home: the card after an update, a
// page-side hash mismatch that leaves nothing behind, and a manual check that is up to date.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, pixelAt } from './harness.mjs';
import { startUpdateFake, fakeInstaller, sha256Hex } from '../fakes/update.mjs';

const NODES = [
  { id: 101, text: '甲', x: -150, y: 0, radius: 40, color: '#E53935' },
  { id: 102, text: '乙', x: 150, y: 0, radius: 40, color: '#43A047' },
];

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  const doc = { version: 3, nodes: NODES, connections: [], quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 400 };
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify(doc));
}

async function launch(display, home, env) {
  const app = await startApp({ display, home, env });
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const moveTo = await pagePointer(display, app, g);
  const until = (js, what, timeout = 10000) => waitFor(() => page(js), { what, timeout });
  const centre = (selector) => until(`const el = document.querySelector(${JSON.stringify(selector)});
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, `${selector} on the page`);
  const clickAt = async (p) => {
    await moveTo(p.x, p.y);
    await xdo('click', 1);
  };
  const click = async (selector) => clickAt(await centre(selector));
  const key = (combo) => xdo('key', '--clearmodifiers', combo);
  const toast = (text, timeout = 10000) => until(`return document.getElementById('aiToast').textContent === ${JSON.stringify(text)}`, `the toast "${text}"`, timeout);
  // 设置 → 关于, opened with Tab on the canvas and a click on the group
  const openAbout = async () => {
    const c = await centre('#networkCanvas');
    await clickAt({ x: c.x, y: c.y + 250 });
    await key('Tab');
    await until('return App.ui._isSettingsOpen()', 'the settings panel');
    await click('.settings-nav-item[data-group="about"]');
    await until("return document.getElementById('settingsContent').getAttribute('data-group') === 'about'", 'the group 关于');
  };
  // a screenshot once the pixel `dx` px into `selector`, vertically centred, passes `test` ([r, g, b])
  const shot = async (name, selector, dx, test) => {
    await moveTo(10, 10);
    const file = artifactPath(name);
    await waitFor(async () => {
      // read the place at each try: the panel may still be settling from its opening animation
      const p = await until(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        return { x: Math.round(r.left + ${dx}), y: Math.round(r.top + r.height / 2) }`, selector);
      await display.screenshot(file);
      const hex = await pixelAt(file, g.X + p.x, g.Y + p.y);
      return test([1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
    }, { what: `${name} showing ${selector}`, timeout: 30000 });
  };
  return { app, page, xdo, until, centre, click, clickAt, key, toast, openAbout, shot };
}

const aboutText = (key) => `return document.querySelector('#settingsContent [data-key="${key}"] input').value`;
const statusIs = (text) => `return document.getElementById('updateStatusText').textContent === ${JSON.stringify(text)}`;
// the update row at rest in the phase "ready": both buttons, enabled
const READY_ROW = `return document.getElementById('updateCheckBtn').textContent === '立即重启并更新' &&
  !document.getElementById('updateCheckBtn').disabled && document.getElementById('updateDiscardBtn').style.display === '' &&
  !document.getElementById('updateDiscardBtn').disabled`;
// the refusal of an installer changed by one byte
const refusal = (hash, damaged) => `更新包未通过校验，已丢弃：更新包内容校验失败（sha256 不一致）：期望 ${hash.slice(0, 16)}、实际 ${sha256Hex(damaged).slice(0, 16)}。下次检查会重新下载`;
const oneByteChanged = (bytes) => {
  const damaged = Buffer.from(bytes);
  damaged[damaged.length - 2] ^= 1;
  return damaged;
};

test('self-update: background download, 关于, a refused installer, installing now and at boot', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const update = await startUpdateFake();
  t.after(() => update.stop());
  const bytes = fakeInstaller('v0.3.1');
  const hash = sha256Hex(bytes);
  update.publish({ version: '0.3.1', bytes, notes: '修复若干问题' });

  const home = makeHome();
  placeDocument(home);
  t.after(() => home.remove());
  const marker = path.join(home.root, 'installer-ran.txt');
  const env = { ...update.env, VORELIN_FAKE_INSTALLER_MARKER: marker };
  const stored = path.join(home.dataDir, 'updates', 'vorelin-notes-update.run');
  const stateFile = () => JSON.parse(readFileSync(path.join(home.dataDir, 'update.json'), 'utf8'));

  const ui = await launch(display, home, env);
  t.after(() => ui.app.stop());
  const { page, until, click, key } = ui;

  await t.test('about 8 s after the start the newer release is downloaded and announced', async () => {
    await ui.toast('新版本 v0.3.1 已就绪，下次启动自动更新', 40000);
    assert.ok(readFileSync(stored).equals(bytes));
    assert.deepEqual(stateFile().pending, { version: '0.3.1', size: bytes.length, sha256: hash, sig: update.state.manifest.sig,
      notes: '修复若干问题', pubDate: '2026-12-01' });
    const check = update.calls().find((r) => r.path === '/updates/latest.json');
    assert.match(check.query.t, /^\d{13}$/);
  });

  await t.test('关于 shows the version, the data directory, the legal row and the ready update', async () => {
    await ui.openAbout();
    await until(`${aboutText('appVersion')} === 'Vorelin v0.3.0'`, 'the version');
    assert.equal(await page(aboutText('dataDir')), home.dataDir);
    // the legal row closes the section, before the feedback row
    assert.deepEqual(await page(`return Array.from(document.querySelector('#settingsContent .settings-section.first').children,
      (el) => el.getAttribute('data-key') || el.className)`),
    ['settings-section-title', 'appVersion', 'dataDir', 'settings-row legal-docs-row', 'settings-row feedback-row']);
    await until(`return document.getElementById('updateStatusText').textContent === 'v0.3.1 已就绪，下次启动自动安装' &&
      document.getElementById('updateCheckBtn').textContent === '立即重启并更新' && !document.getElementById('updateCheckBtn').disabled`,
    'the ready update row');
    // the button's own face (#30313a), not the canvas or the dimmed overlay
    await ui.shot('about-update-ready.png', '#updateCheckBtn', 4, ([r, g, b]) => Math.abs(r - 48) < 10 && Math.abs(g - 49) < 10 && Math.abs(b - 58) < 10);
  });

  await t.test('a stored installer changed by one byte is refused and dropped; the next check downloads it again', async () => {
    const damaged = oneByteChanged(bytes);
    writeFileSync(stored, damaged);
    await click('#updateCheckBtn');
    await ui.toast(refusal(hash, damaged));
    assert.equal(ui.app.proc.exitCode, null);
    assert.ok(!existsSync(marker));
    // neither the record nor the installer nor a copy of it is left to try again
    assert.equal(stateFile().pending, null);
    assert.deepEqual(readdirSync(path.dirname(stored)), []);
    await until(`${statusIs('刚刚发现更新包未通过校验，已丢弃')} && document.getElementById('updateCheckBtn').textContent === '检查更新' &&
      document.getElementById('updateDiscardBtn').style.display === 'none'`, 'the row after the refusal');
    await click('#updateCheckBtn');
    await until(READY_ROW, 'the release downloaded again', 30000);
    assert.ok(readFileSync(stored).equals(bytes));
  });

  await t.test('"放弃这个更新" beside "立即重启并更新" discards it; a manual check brings it back', async () => {
    // the button's face (#30313a) where the discard button stands
    await ui.shot('about-update-discard.png', '#updateDiscardBtn', 4, ([r, g, b]) => Math.abs(r - 48) < 10 && Math.abs(g - 49) < 10 && Math.abs(b - 58) < 10);
    await click('#updateDiscardBtn');
    await ui.toast('已放弃 v0.3.1 的更新');
    await until(`${statusIs('刚刚放弃了 v0.3.1，自动检查不再下载它')} && document.getElementById('updateCheckBtn').textContent === '检查更新'`, 'the row after discarding');
    assert.deepEqual([stateFile().pending, stateFile().skippedVersion], [null, '0.3.1']);
    assert.deepEqual(readdirSync(path.dirname(stored)), []);
    await click('#updateCheckBtn');
    await until(READY_ROW, 'the release downloaded again', 30000);
    assert.equal(stateFile().skippedVersion, '');
  });

  await t.test('a rename followed at once by "立即重启并更新": saved, verified, installed, exit 0', async () => {
    await key('Escape');
    await until('return !App.ui._isSettingsOpen()', 'the panel closed');
    const p = await page('return App.getNodeScreenPosition(101)');
    await ui.clickAt(p);
    await until('return App.viewState.selectedNodeIds.has(101)', 'the node selected');
    await key('n');
    await until("return document.activeElement === document.getElementById('nodeInput')", 'the name box');
    await ui.xdo('type', '--delay', 80, 'renamed');
    await until("return document.getElementById('nodeInput').value === 'renamed'", 'the name typed');
    await key('Return');
    await until("return App.graphStore.getNode(101).text === 'renamed'", 'the rename');
    // the main save's write waits 2 s: the installer may start only after it
    await ui.app.hold('zq_write_atomic', { name: 'main.json' }, 2000);
    await ui.openAbout();
    await click('#updateCheckBtn');
    const { code } = await waitFor(() => Promise.race([ui.app.exit, new Promise((r) => setTimeout(() => r(false), 200))]),
      { what: 'the program to exit', timeout: 30000 });
    assert.equal(code, 0);
    await waitFor(() => existsSync(marker), { what: 'the installer to run', timeout: 10000 });
    assert.equal(readFileSync(marker, 'utf8'), `args /S /R /NS\nsha256 ${hash}\n`);
    const log = readFileSync(path.join(home.dataDir, 'logs', 'update.log'), 'utf8').trim().split('\n');
    assert.equal(log.length, 1);
    assert.match(log[0], new RegExp(`^\\d{13}\\tapply verified sha256=${hash} path=${path.dirname(stored)}/run-[^/]+/vorelin-notes-update\\.run$`));
    const doc = JSON.parse(readFileSync(path.join(home.dataDir, 'main.json'), 'utf8'));
    assert.equal(doc.nodes.find((n) => n.id === 101).text, 'renamed');
    assert.equal(stateFile().pending, null);
  });

  await t.test('a tampered pending record at start is refused once; the next start downloads again, the one after installs', async () => {
    rmSync(marker, { force: true });
    const file = stateFile();
    file.pending = { version: '0.3.1', size: bytes.length, sha256: hash, sig: update.state.manifest.sig, notes: '', pubDate: '' };
    writeFileSync(path.join(home.dataDir, 'update.json'), JSON.stringify(file));
    const damaged = oneByteChanged(bytes);
    writeFileSync(stored, damaged);
    const toastIs = (app, text, timeout = 20000) => waitFor(() => app.eval('main', `return document.getElementById('aiToast').textContent === ${JSON.stringify(text)}`)
      .catch(() => false), { what: `the toast "${text}"`, timeout });

    const refused = await startApp({ display, home, env });
    t.after(() => refused.stop());
    await toastIs(refused, refusal(hash, damaged));
    assert.equal(refused.proc.exitCode, null);
    assert.equal(stateFile().pending, null);
    assert.deepEqual(readdirSync(path.dirname(stored)), []);
    await refused.stop();

    // nothing of it is left to refuse again: the automatic check fetches the release afresh
    const next = await startApp({ display, home, env });
    t.after(() => next.stop());
    await toastIs(next, '新版本 v0.3.1 已就绪，下次启动自动更新', 40000);
    assert.ok(readFileSync(stored).equals(bytes));
    assert.ok(!existsSync(marker));
    await next.stop();

    const app = await startApp({ display, home, env });
    t.after(() => app.stop());
    await toastIs(app, '正在完成更新到 v0.3.1…');
    const { code } = await app.exit;
    assert.equal(code, 0);
    await waitFor(() => existsSync(marker), { what: 'the installer to run', timeout: 10000 });
    assert.equal(readFileSync(marker, 'utf8'), `args /S /R /NS\nsha256 ${hash}\n`);
  });
});

test('self-update: the card after an update, a page-side hash mismatch, an up-to-date manual check', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const update = await startUpdateFake();
  t.after(() => update.stop());
  update.publish({ version: '0.3.1', bytes: fakeInstaller('v0.3.1') });
  update.state.installer = fakeInstaller('not the published one');

  const home = makeHome();
  placeDocument(home);
  t.after(() => home.remove());
  writeFileSync(path.join(home.dataDir, 'update.json'), JSON.stringify({
    lastSeenVersion: '0.2.9', pending: null,
    notesCache: { '0.3.0': { notes: '新增：自动更新\n修复：<b>不会</b>被当成标记的说明', pubDate: '2026-11-20' } },
  }));
  const ui = await launch(display, home, update.env);
  t.after(() => ui.app.stop());
  const { page, until, click } = ui;

  await t.test('the card "已更新到 v0.3.0" with the notes as text', async () => {
    await until("const m = document.getElementById('zqUpdateModal'); return m && m.style.display === 'flex'", 'the card');
    assert.equal(await page("return document.querySelector('#zqUpdateModal .modal-title').textContent"), '已更新到 v0.3.0');
    assert.equal(await page("return document.getElementById('zqUpdateNotes').textContent"), '新增：自动更新\n修复：<b>不会</b>被当成标记的说明');
    assert.equal(await page("return document.getElementById('zqUpdateNotes').children.length"), 0);
    await ui.shot('update-card.png', '#zqUpdateOk', 4, ([r, , b]) => b - r > 80);  // the accent blue of 知道了
    await click('#zqUpdateOk');
    await until("return document.getElementById('zqUpdateModal').style.display === 'none'", 'the card closed');
    assert.equal(JSON.parse(readFileSync(path.join(home.dataDir, 'update.json'), 'utf8')).lastSeenVersion, '0.3.0');
  });

  await t.test('an installer that is not the published one ends the download with HASH_MISMATCH and leaves nothing', async () => {
    await until("return ZQUpdate.state.phase === 'error'", 'the failed download', 40000);
    await ui.openAbout();
    await until("return document.getElementById('updateStatusText').textContent === '上次下载失败：HASH_MISMATCH'", 'the status');
    const updates = path.join(home.dataDir, 'updates');
    assert.deepEqual(existsSync(updates) ? readdirSync(updates) : [], []);
    assert.equal(JSON.parse(readFileSync(path.join(home.dataDir, 'update.json'), 'utf8')).pending, null);
  });

  await t.test('a manual check with the running version published: up to date', async () => {
    update.publish({ version: '0.3.0', bytes: fakeInstaller('v0.3.0') });
    await click('#updateCheckBtn');
    await ui.toast('已是最新版本 v0.3.0');
    await until(`${statusIs('刚刚检查：已是最新版本')} && !document.getElementById('updateCheckBtn').disabled`, 'the row with the check');
  });
});
