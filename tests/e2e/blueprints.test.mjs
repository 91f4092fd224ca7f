// Blueprints in the real program: nodes box-selected with the mouse are saved as a blueprint (its document and,
// in the background, its WebP thumbnail), exported as a package through the native save dialog and straight into
// the chosen export folder, imported again through the native open dialog (its picture reused), inserted at the
// centre of the canvas and taken out again with one Ctrl+Z. Its cloud copy goes to the loopback fake of the cloud
// service and comes back from it; a cloud reply of 300 MB is refused early.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, settledWindow, waitFor, sleep, artifactPath, pagePointer, canvasPixel,
  answerDialog, startCall, fileDialogs } from './harness.mjs';
import { startCloudFake } from '../fakes/cloud.mjs';
import { floodReply } from '../fakes/fake-server.mjs';

const NODES = [
  { id: 101, text: '甲', x: -150, y: -100, radius: 40, color: '#E53935' },
  { id: 102, text: '乙', x: 300, y: -100, radius: 40, color: '#43A047', imagePath: 'images/bp-e2e.png', imageAspect: 1 },
  { id: 103, text: '丙', x: 400, y: 200, radius: 40, color: '#1E88E5' },
];

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3, nodes: NODES, connections: [{ id: 201, from: 101, to: 102, separator: false }],
    quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 382, fontSize: 14,
  }));
}

// The size a WebP file declares in its VP8 / VP8L / VP8X chunk.
function webpSize(buf) {
  const kind = buf.subarray(12, 16).toString('latin1');
  if (kind === 'VP8 ') return [buf.readUInt16LE(26) & 0x3fff, buf.readUInt16LE(28) & 0x3fff];
  if (kind === 'VP8L') {
    const b = buf.readUInt32LE(21);
    return [(b & 0x3fff) + 1, ((b >> 14) & 0x3fff) + 1];
  }
  if (kind === 'VP8X') return [buf.readUIntLE(24, 3) + 1, buf.readUIntLE(27, 3) + 1];
  return null;
}

test('blueprints in the real program', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  placeDocument(home);
  const cloud = await startCloudFake();
  const app = await startApp({ display, home, env: cloud.env });
  t.after(async () => {
    await app.stop();
    await cloud.stop();
    await display.stop();
    home.remove();
  });
  await app.waitForReady();
  const main = await settledWindow(display);
  const winId = main.winId;
  let g = main.g;
  const page = (js) => app.eval('main', js);
  const call = (js) => page(`return ${js}`);
  const until = (js, what, timeout = 5000) => waitFor(() => page(js), { what, timeout });
  const moveTo = await pagePointer(display, app, g);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const point = (p) => waitFor(() => moveTo(p.x, p.y).then(() => true, () => false),
    { what: `the page sees the pointer at (${p.x}, ${p.y})`, timeout: 20000 });
  const client = (x, y) => page(`const r = App.renderer.canvas.getBoundingClientRect(), v = App.getView();
    return { x: r.left + ${x} * v.scale + v.offsetX, y: r.top + ${y} * v.scale + v.offsetY };`);
  const library = path.join(home.dataDir, 'blueprints');
  const imagesDir = await call(`FileBackend._invoke('zq_image_dir', {})`);
  mkdirSync(path.join(imagesDir, 'images'), { recursive: true });
  // the picture the blueprint's image node names
  await display.exec('convert', ['-size', '96x96', 'gradient:#FFD54F-#8E24AA', `png:${path.join(imagesDir, 'images', 'bp-e2e.png')}`]);
  const pictures = () => readdirSync(path.join(imagesDir, 'images')).sort();

  let id = null;
  await t.test('box-selected nodes saved as a blueprint: the document, then an 800 × 450 WebP thumbnail', async () => {
    await point(await client(-300, 250));
    await xdo('click', 1);
    await until('return App.viewState.selectedNodeIds.size === 0', 'nothing selected');
    const from = await client(-230, -180);
    const to = await client(360, -20);
    // the factory mouse scheme draws the box with the right button
    await point(from);
    await xdo('mousedown', 3);
    for (let i = 1; i <= 8; i++) {
      const p = { x: from.x + ((to.x - from.x) * i) / 8, y: from.y + ((to.y - from.y) * i) / 8 };
      await xdo('mousemove', Math.round(g.X + p.x), Math.round(g.Y + p.y));
      await sleep(30);
    }
    await xdo('mouseup', 3);
    await until("return [...App.viewState.selectedNodeIds].sort().join() === '101,102' && !App.viewState.isSelecting",
      'the two nodes box-selected');

    const r = await call(`App.saveAsBlueprint({ name: 'e2e 蓝图', description: '两个节点', tags: ['测试'] })`);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.nodeCount, 2);
    id = r.id;
    const doc = JSON.parse(readFileSync(path.join(library, `${id}.json`), 'utf8'));
    const hex = Object.fromEntries(doc.graph.nodes.map((n) => [n.text, n.hexId]));
    assert.match(hex['甲'], /^[0-9A-F]{4}$/);
    assert.deepEqual(doc.graph.connections, [{ from: hex['甲'], to: hex['乙'] }]);
    assert.equal(doc.graph.nodes.some((n) => 'id' in n), false, 'no numeric ids');

    const thumb = path.join(library, `${id}.webp`);
    await waitFor(() => existsSync(thumb), { what: 'the thumbnail', timeout: 10000 });
    const webp = readFileSync(thumb);
    assert.equal(webp.subarray(0, 4).toString('latin1'), 'RIFF');
    assert.equal(webp.subarray(8, 12).toString('latin1'), 'WEBP');
    assert.deepEqual(webpSize(webp), [800, 450]);
    // the library's entry names the picture once its file is written
    const entry = await waitFor(async () => {
      const e = await call(`App.getBlueprintEntry(${JSON.stringify(id)})`);
      return e && e.thumbFile ? e : null;
    }, { what: 'the entry naming its thumbnail', timeout: 10000 });
    assert.equal(entry.thumbFile, `${id}.webp`);
  });

  const exportDir = path.join(home.root, 'exports');
  mkdirSync(exportDir);
  const target = path.join(exportDir, 'e2e-blueprint.zqbp');
  await t.test('export through the save dialog (the path typed, Enter) and straight into the chosen export folder', async () => {
    const pending = await startCall(app, `App.exportBlueprint(${JSON.stringify(id)})`);
    await answerDialog(display, { text: target });
    assert.deepEqual(await pending.result(), { ok: true, path: target });
    assert.equal(readFileSync(target).subarray(0, 2).toString('latin1'), 'PK');

    const oneClick = path.join(home.HOME, 'oneclick');  // export folders lie in the home folder
    mkdirSync(oneClick);
    assert.equal((await call(`App.setSetting('defaultExportDir', ${JSON.stringify(oneClick)})`)).ok, true);
    const choose = await startCall(app, 'App.chooseDefaultExportDir()');
    await answerDialog(display);
    assert.deepEqual(await choose.result(), { ok: true, path: oneClick });
    // started apart, so that a save dialog shown by mistake fails the test instead of holding it
    const r = await (await startCall(app, `App.exportBlueprint(${JSON.stringify(id)})`)).result();
    assert.deepEqual(r, { ok: true, path: path.join(oneClick, 'e2e 蓝图.zqbp') });
    assert.deepEqual(readFileSync(r.path), readFileSync(target), 'one blueprint packs to the same bytes');
    assert.equal((await fileDialogs(display)).length, 0, 'no dialog was shown');
    assert.equal((await call(`App.setSetting('defaultExportDir', '')`)).ok, true);
  });

  let imported = null;
  await t.test('import through the open dialog: an imported entry, its picture reused', async () => {
    const before = pictures();
    const pending = await startCall(app, 'App.importBlueprint()');
    await answerDialog(display, { text: target, location: true });
    const r = await pending.result();
    assert.equal(r.ok, true, JSON.stringify(r));
    imported = r.entry;
    assert.equal(imported.source, 'imported');
    assert.notEqual(imported.id, id);
    assert.equal(imported.thumbFile, `${imported.id}.webp`);
    assert.deepEqual(pictures(), before, 'no copy of the picture');
    const doc = JSON.parse(readFileSync(path.join(library, `${imported.id}.json`), 'utf8'));
    assert.equal(doc.graph.nodes.find((n) => n.text === '乙').imagePath, 'images/bp-e2e.png');
    assert.equal(doc.meta.id, imported.id);
  });

  await t.test('the cloud copy: one upload with rising progress, an update, a download; nothing asked signed out or switched off', async () => {
    await call(`App.setBackendConfig({ account: { uid: 'u1', token: 'tok-bp', email: 'a@example.org', phone: '', nickname: '甲' } }) && true`);
    cloud.clearLog();
    const merged = await call('App.listBlueprintsMerged()');
    assert.deepEqual(merged.map((i) => i.syncState), ['not-uploaded', 'not-uploaded']);
    assert.deepEqual(cloud.calls(), [], 'with the switch off the merged list asks nothing');

    const up = await page(`const progress = [];
      const r = await App.uploadBlueprint(${JSON.stringify(id)}, (p) => progress.push(p));
      return { r, progress };`);
    assert.deepEqual(up.r, { ok: true, cloudId: 'bp_fake_1' });
    assert.deepEqual(up.progress.slice(0, 2), [2, 10]);
    assert.equal(up.progress.at(-1), 100);
    assert.ok(up.progress.every((p, i) => i === 0 || p >= up.progress[i - 1]), JSON.stringify(up.progress));
    assert.ok(up.progress.slice(2, -1).length > 0 && up.progress.slice(2, -1).every((p) => p >= 10 && p <= 95), 'upload progress');
    const posts = cloud.calls().filter((r) => r.method === 'POST');
    assert.equal(posts.length, 1);
    assert.equal(posts[0].path, '/api/v1/blueprints');
    const part = posts[0].body.parts.find((p) => p.name === 'zqbp');
    assert.equal(part.filename, 'e2e 蓝图.zqbp');
    assert.deepEqual(Buffer.from(part.base64, 'base64'), readFileSync(target), 'the package the program imported');
    const linked = await call(`App.getBlueprintEntry(${JSON.stringify(id)})`);
    assert.deepEqual([linked.cloudId, linked.cloudVersion], ['bp_fake_1', 1]);

    cloud.scenario('PUT /blueprints/:id', [{ json: { ok: false, error: 'NOT_FOUND' } }]);
    assert.deepEqual(await call(`App.updateCloudBlueprint(${JSON.stringify(id)})`), { ok: false, reason: 'cloud-deleted', httpStatus: 0 });
    assert.equal((await call(`App.getBlueprintEntry(${JSON.stringify(id)})`)).cloudId, 'bp_fake_1', 'the link stays');
    const updated = await call(`App.updateCloudBlueprint(${JSON.stringify(id)})`);
    const held = cloud.state.blueprints.get('bp_fake_1');
    assert.deepEqual(updated, { ok: true, version: held.version });
    assert.ok(held.version > 1, 'the version raised');
    assert.equal((await call(`App.getBlueprintEntry(${JSON.stringify(id)})`)).cloudVersion, held.version);

    const down = await call(`App.downloadCloudBlueprint('bp_fake_1', ${held.version})`);
    assert.equal(down.ok, true, JSON.stringify(down));
    const entry = await call(`App.getBlueprintEntry(${JSON.stringify(down.id)})`);
    assert.deepEqual([entry.source, entry.cloudId, entry.cloudVersion], ['imported', 'bp_fake_1', held.version]);
    assert.equal(JSON.parse(readFileSync(path.join(library, `${down.id}.json`), 'utf8')).meta.cloudId, 'bp_fake_1');

    await call('App.setBackendConfig({ account: null }) && true');
    cloud.clearLog();
    assert.deepEqual(await call(`App.uploadBlueprint(${JSON.stringify(id)})`), { ok: false, reason: 'NEED_LOGIN', action: '上传蓝图' });
    assert.deepEqual(cloud.calls(), [], 'signed out: no request');
  });

  await t.test('a cloud reply of 300 MB is refused before 16 MiB of it are read', async () => {
    const refusal = { ok: false, error: 'TOO_LARGE', message: '云端服务的回答超过 16 MiB 上限，已停止读取', httpStatus: 200 };
    // The fake's count is read at the wall-clock moment the page has its answer: the engine's network layer may go
    // on draining the connection after the page has let go of the body.
    const ask = async (flood) => {
      const r = await page(`const t0 = performance.now(); const r = await BackendClient.getUsage();
        return { r, ms: performance.now() - t0, at: Date.now() };`);
      return { ...r, sent: flood.sentBy(r.at) };
    };
    // with its length: refused before a byte of the body is read (at 16 MB/s at most, 16 MiB take 1 s or more)
    const declared = floodReply(300e6, { declare: true, paceMs: 4 });
    cloud.scenario('GET /usage', [declared]);
    const first = await ask(declared);
    assert.deepEqual(first.r, refusal);
    t.diagnostic(`with its length: refused after ${Math.round(first.ms)} ms, ${first.sent} bytes sent by then`);
    assert.ok(first.sent < 16 * 1024 * 1024, `${first.sent} bytes sent before the refusal`);
    assert.ok(first.ms < 2000, `refused after ${first.ms} ms`);
    // without: refused once more than 16 MiB have come, long before the 300 MB (19 s or more at this pace)
    const streamed = floodReply(300e6, { paceMs: 4 });
    cloud.scenario('GET /usage', [streamed]);
    const second = await ask(streamed);
    assert.deepEqual(second.r, refusal);
    t.diagnostic(`without: refused after ${Math.round(second.ms)} ms, ${second.sent} bytes sent by then`);
    assert.ok(second.sent > 16 * 1024 * 1024 && second.sent < 48 * 1024 * 1024, `${second.sent} bytes sent before the refusal`);
  });

  await t.test('inserting draws the block selected at the canvas centre; one Ctrl+Z removes it', async () => {
    const before = await call('App.getStats()');
    const r = await call(`App.mergeLocalBlueprintToCurrent(${JSON.stringify(imported.id)})`);
    assert.deepEqual(r, { ok: true, addedNodes: 2, addedConnections: 1 });
    const placed = await page(`const ids = [...App.viewState.selectedNodeIds];
      const nodes = ids.map((i) => App.graphStore.getNode(i));
      const r = App.renderer.canvas.getBoundingClientRect(), v = App.getView();
      const xs = nodes.map((n) => [n.x - n.radius, n.x + n.radius]).flat(), ys = nodes.map((n) => [n.y - n.radius, n.y + n.radius]).flat();
      const red = nodes.find((n) => n.text === '甲');
      return { count: ids.length, cx: (Math.min(...xs) + Math.max(...xs)) / 2 * v.scale + v.offsetX,
        cy: (Math.min(...ys) + Math.max(...ys)) / 2 * v.scale + v.offsetY, w: r.width, h: r.height,
        red: { x: r.left + red.x * v.scale + v.offsetX, y: r.top + red.y * v.scale + v.offsetY } };`);
    assert.equal(placed.count, 2, 'the new nodes are the selection');
    assert.ok(Math.abs(placed.cx - placed.w / 2) < 1 && Math.abs(placed.cy - placed.h / 2) < 1, JSON.stringify(placed));
    await waitFor(async () => (await canvasPixel(app, placed.red.x, placed.red.y + 25)) === '#e53935',
      { what: 'the inserted red node drawn at the centre', timeout: 5000 });
    await page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
    const file = artifactPath('blueprint-inserted.png');
    await display.screenshot(file);
    await display.exec('convert', [file, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', file]);
    t.diagnostic(`screenshot: ${file}`);

    // the keyboard goes to the window as it is; a click on the canvas would be a selection step of its own
    await xdo('windowactivate', '--sync', winId);
    await xdo('key', '--clearmodifiers', 'ctrl+z');
    await until(`return App.getStats().nodes === ${before.nodes} && App.getStats().connections === ${before.connections}`,
      'one undo removes the block');
  });
});
