// Blueprints in the real web view, with a blueprint of 2,000 nodes (1,999 connections) of which 50 name a picture
// of 200 KB (random bytes, so the archive cannot shrink them):
// - packing it through the bridge (zq_blueprint_pack_bytes, the Base64 answer included); median of 5. Target ≤ 400 ms.
// - importing it into an empty library with an empty images folder (zq_blueprint_unpack_bytes and the index entry);
//   median of 3. Target ≤ 500 ms.
// - importing it again, every picture reused; median of 5. Target ≤ 200 ms.
// - inserting it into a graph of 10,000 nodes (read, prepare, one batch, hex ids, selection and the full save of the
//   12,000 nodes the insertion starts at once); median of 5. Target ≤ 250 ms.
// - its thumbnail (the off-screen frame and the WebP encoding); median of 5. Target ≤ 250 ms.
import { randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome } from '../tests/e2e/harness.mjs';

const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const home = makeHome();
  const app = await startApp({ display, home });
  try {
    await app.waitForReady();
    const page = (js) => app.eval('main', js);
    const imagesRoot = await page("return FileBackend._invoke('zq_image_dir', {})");
    const images = path.join(imagesRoot, 'images');
    const library = path.join(home.dataDir, 'blueprints');
    const putImages = () => {
      mkdirSync(images, { recursive: true });
      for (let i = 0; i < 50; i++) writeFileSync(path.join(images, `bench-${i}.png`), randomBytes(200 * 1024));
    };
    putImages();
    const id = await page(`
      const nodes = Array.from({ length: 2000 }, (_, i) => ({ x: (i % 50) * 120, y: Math.floor(i / 50) * 120,
        hexId: (i + 1).toString(16).toUpperCase().padStart(4, '0'), text: '节点 ' + i, radius: 40, color: '#43A047',
        ...(i < 50 ? { imagePath: 'images/bench-' + i + '.png', imageAspect: 1 } : {}) }));
      const connections = nodes.slice(1).map((n, i) => ({ from: nodes[i].hexId, to: n.hexId }));
      const e = await App.blueprintStore.create({ name: 'bench' }, { nodes, connections });
      return e.id;`);

    const pack = await page(`
      const times = [];
      let size = 0;
      for (let k = 0; k < 5; k++) {
        const t = performance.now();
        const b64 = await FileBackend._invoke('zq_blueprint_pack_bytes', { id: ${JSON.stringify(id)} });
        times.push(performance.now() - t);
        size = b64.length;
      }
      window.__benchPackage = await FileBackend._invoke('zq_blueprint_pack_bytes', { id: ${JSON.stringify(id)} });
      return { times, size };`);
    if (pack.size < 50 * 200 * 1024) throw new Error(`the package is too small: ${pack.size}`);
    report('blueprint_pack_2000_nodes_50_images', median(pack.times), 'ms');

    // one import into an empty library, the images folder emptied before each
    const importOnce = () => page(`
      const t = performance.now();
      const r = await FileBackend._invoke('zq_blueprint_unpack_bytes', { data: window.__benchPackage });
      const entry = await App.blueprintStore.adopt(r.id);
      const ms = performance.now() - t;
      if (!entry || entry.nodeCount !== 2000) throw new Error('import');
      return { ms, copied: r.imagesCopied, reused: r.imagesReused, id: r.id };`);
    const fresh = [];
    for (let k = 0; k < 3; k++) {
      for (const f of readdirSync(library)) if (f !== `${id}.json`) rmSync(path.join(library, f));
      rmSync(images, { recursive: true, force: true });
      await page('App.blueprintStore._dirPromise = null; return true;');
      const r = await importOnce();
      if (r.copied !== 50) throw new Error(`copied ${r.copied}`);
      fresh.push(r.ms);
    }
    report('blueprint_import_empty_library', median(fresh), 'ms');
    const again = [];
    for (let k = 0; k < 5; k++) {
      const r = await importOnce();
      if (r.reused !== 50 || r.copied !== 0) throw new Error(`reused ${r.reused}`);
      again.push(r.ms);
    }
    report('blueprint_import_all_reused', median(again), 'ms');

    const insert = await page(`
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const big = Array.from({ length: 10000 }, (_, i) => ({ id: i + 1, text: 'n' + i, x: (i % 100) * 100, y: Math.floor(i / 100) * 100, radius: 30 }));
      const times = [];
      for (let k = 0; k < 6; k++) {
        App.graphStore.replaceState(big, [], { silent: true });
        await frame();
        // the previous insertion's save done and the files lane empty, so the read does not wait behind them
        while (App._saveRunning) await App._saveRunning;
        await FileBackend._invoke('zq_data_dir', {});
        const t = performance.now();
        const r = await App.mergeLocalBlueprintToCurrent(${JSON.stringify(id)});
        times.push(performance.now() - t);
        if (!r.ok || r.addedNodes !== 2000) throw new Error('insert: ' + JSON.stringify(r));
      }
      return times.slice(1);`);
    report('blueprint_insert_into_10000_nodes', median(insert), 'ms');

    const thumb = await page(`
      const doc = await App.blueprintStore.read(${JSON.stringify(id)});
      const times = [];
      for (let k = 0; k < 6; k++) {
        const t = performance.now();
        const b64 = await ThumbnailGenerator.generate(doc.graph);
        times.push(performance.now() - t);
        if (!b64 || !atob(b64.slice(0, 16)).startsWith('RIFF')) throw new Error('thumbnail');
      }
      return times.slice(1);`);
    report('blueprint_thumbnail_2000_nodes', median(thumb), 'ms');
  } finally {
    await app.stop();
    await display.stop();
    home.remove();
  }
}
