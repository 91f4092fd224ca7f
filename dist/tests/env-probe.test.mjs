// The environment probe and the diagnostics package: scale steps, path traits,
// the baseline and its differences, the clock check, and the package's
// sections, scrubbing, cap and export through the save dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf } from './app-harness.mjs';

const logLines = (h) => {
  const day = h.page.run('ErrorLog._dayKey()');
  return (h.bridge.text(`logs/app-${day}.log`) || '').split('\n').filter(Boolean);
};

test('snapshot facts', async () => {
  const h = await startController({ files: seededFiles(), init: false });
  const EnvProbe = h.get('EnvProbe');
  for (const [ratio, step] of [[1, 1], [1.3, 1.25], [1.375, 1.25], [1.38, 1.5], [2.75, 2.5], [2.76, 3], [4, 3], [0.5, 1]]) {
    assert.equal(EnvProbe.scaleStep(ratio), step, String(ratio));
  }
  assert.deepEqual(plainOf(EnvProbe.pathFeatures('/home/u/OneDrive/笔记 本/Vorelin')),
    { oneDrive: true, cjk: true, space: true, programFiles: false, unc: false, longPath: false, nonAscii: true });
  assert.deepEqual(plainOf(EnvProbe.pathFeatures('/home/u/.local/share/com.vorelin.app/Vorelin')),
    { oneDrive: false, cjk: false, space: false, programFiles: false, unc: false, longPath: false, nonAscii: false });
  assert.equal(EnvProbe.pathFeatures('/x/' + 'a'.repeat(200)).longPath, true);

  const snap = { app: { version: '1' }, clock: { now: 5 }, errCount: { L0: 1 }, list: [1, 2], none: undefined, _ms: 3 };
  assert.deepEqual(plainOf(EnvProbe._flatten(snap)), { 'app.version': '1', 'clock.now': 5, 'errCount.L0': 1, list: [1, 2], none: null });
  assert.equal(EnvProbe.toText(snap), 'app.version: 1\nclock.now: 5\nerrCount.L0: 1\nlist: [1,2]\nnone: null');
  const base = { app: { version: '1', gone: 'x' }, clock: { now: 1 }, errCount: { L0: 9 }, list: [1, 2], none: null };
  assert.deepEqual(plainOf(EnvProbe.diffBaseline({ ...snap, app: { version: '2' } }, base)), ['app.version', 'app.gone']);
  assert.deepEqual(plainOf(EnvProbe.diffBaseline(snap, { ...base, app: { version: '1' } })), []);
});

test('the first probe writes the baseline, later ones report what changed', async () => {
  const h = await startController({ files: seededFiles() });
  await h.advance(3000);
  await h.advance(500);
  const baseline = JSON.parse(h.bridge.text('logs/env-baseline.json'));
  assert.equal(baseline.app.version, '0.3.0');
  assert.equal(baseline.webview.version, '2.50.1');
  assert.equal(baseline.os.name, 'Debian GNU/Linux 12 (bookworm)');
  assert.equal(baseline.os.desktop, 'XFCE');
  assert.equal(baseline.data.path, '<data>');
  assert.equal(baseline.store.backend, 'file');
  assert.equal(typeof baseline._ms, 'number');
  assert.deepEqual(logLines(h).filter((l) => l.includes('[env]')), []);

  // The same environment again: clock and session differ, nothing is reported.
  const same = await h.restart();
  await same.advance(3500);
  assert.deepEqual(logLines(same).filter((l) => l.includes('[env]')), []);
  assert.equal(same.bridge.text('logs/env-baseline.json'), h.bridge.text('logs/env-baseline.json'), 'written once');

  // Another window size and another version: one line for each changed key.
  const later = await h.restart({
    before(app, page) {
      page.context.innerWidth = 900;
      page.context.innerHeight = 700;
      page.run('APP_VERSION = "0.3.1"');
    },
  });
  await later.advance(3500);
  const lines = logLines(later).filter((l) => l.includes('[env]'));
  assert.equal(lines.length, 2, lines.join('\n'));
  assert.match(lines[0], /L1 {2}\[env\] {2}运行环境有变化｜\{"key":"app.version","from":"0.3.0","to":"0.3.1"\}/);
  assert.match(lines[1], /\{"key":"display.winInner","from":"null","to":"900×700"\}/);
});

test('a main save stamped eight days away marks the clock suspect', async () => {
  for (const days of [8, -8]) {
    const doc = { nodes: [{ id: 1, text: 'a', x: 0, y: 0 }], connections: [], lastTimestamp: Date.now() + days * 86400000 };
    const h = await startController({ files: seededFiles(doc) });
    await h.advance(3500);
    const snap = h.app._envSnapshot;
    assert.equal(snap.clock.suspect, true);
    assert.equal(snap.clock.mainTs, doc.lastTimestamp);
    assert.equal(logLines(h).filter((l) => l.includes('[clock]  系统时间看起来不太对')).length, 1);
  }
});

test('the diagnostics package', async (t) => {
  const day = (offset) => {
    const d = new Date(Date.now() - offset * 86400000);
    return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}${String(d.getDate()).padStart(2, '0')}`;
  };

  await t.test('sections, scrubbed credentials, the last three days of logs, saved through the save dialog', async () => {
    const files = {
      ...seededFiles(),
      [`logs/app-${day(5)}.log`]: 'too old\n',
      [`logs/app-${day(2)}.log`]: 'first day\n\nrequest {"apiKey":"sk-secret-111"}\n',
      [`logs/app-${day(1)}.log`]: 'Authorization: Bearer tok-secret-222\npassword=hunter2\n',
      [`logs/app-${day(0)}.log`]: 'today\n',
    };
    const h = await startController({ files });
    h.page.run('Logger.warn("调用失败 token=tok-secret-333")');
    const text = await h.app.buildDiagnostics();
    assert.ok(text.startsWith('Vorelin 诊断包\n生成时间：'));
    assert.match(text, /\n版本：0\.3\.0\n说明：本文件只含环境与运行统计/);
    assert.match(text, /===== 环境快照 =====\napp\.version: 0\.3\.0\napp\.build: vorelin\nos\.name: Debian/);
    assert.match(text, /===== 本次会话最近事件 =====\n.*L0 {2}\[boot\] {2}启动/);
    assert.match(text, /===== 最近日志（最近 3 天，最多 2000 行）=====\nfirst day\nrequest \{"apiKey":"<redacted>"\}\n/);
    assert.ok(!text.includes('too old'));
    assert.match(text, /===== 【自救说明】\n1\. .*\n2\. .*\n3\. .*只有环境与统计信息。 =====\n$/);
    for (const secret of ['sk-secret-111', 'tok-secret-222', 'hunter2', 'tok-secret-333']) assert.ok(!text.includes(secret), secret);

    h.bridge.folders.add('/home/tester/Desktop');
    h.bridge.dialog.save.push('/home/tester/Desktop/诊断.txt');
    const r = plainOf(await h.app.saveDiagnostics(text));
    assert.deepEqual(r, { ok: true, path: '/home/tester/Desktop/诊断.txt' });
    assert.equal(h.bridge.text(r.path), text);
    const [asked] = h.bridge.host.saveDialogs;
    assert.match(asked.defaultName, /^Vorelin-诊断-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/);
    assert.equal(asked.defaultDir, h.bridge.dataDir);
    assert.deepEqual(plainOf(await h.app.saveDiagnostics(text)), { ok: false, canceled: true });
  });

  await t.test('a package past the limit keeps its newest part and ends with the marker', async () => {
    const long = Array.from({ length: 2100 }, (_, i) => `${i} ${'中'.repeat(1100)}`).join('\n') + '\n最后一行\n';
    const h = await startController({ files: { ...seededFiles(), [`logs/app-${day(0)}.log`]: long } });
    const text = await h.app.buildDiagnostics();
    assert.equal(text.length, 2097152 + '\n[已截断]\n'.length);
    assert.ok(text.endsWith('\n[已截断]\n'));
    assert.ok(!text.startsWith('Vorelin 诊断包'));
    assert.match(text, /最后一行\n===== 【自救说明】/);
  });

  await t.test('without a data directory the log part says so', async () => {
    const h = await startController({ files: seededFiles() });
    h.app.storageManager._fileMode = false;
    assert.equal(await h.app._readRecentLogs(3, 2000), '（浏览器模式无日志文件）');
    assert.deepEqual(plainOf(await h.app.openLogsFolder()), { ok: false, reason: 'no-dir' });
  });
});
