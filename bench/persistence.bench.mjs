// The page's persistence in the real web view, through the real bridge and
// file commands:
// - one write-ahead-log append: a node move recorded by the store, drained,
//   written as one line and appended to wal.jsonl with zq_append_line and
//   awaited (the web view's clock ticks in whole milliseconds, so each sample
//   is a block of 50 appends divided by 50; median of 15 blocks after 2
//   warm-up blocks; target ≤ 0.6 ms; last round 0.52–1.04 ms, median 0.68, on
//   a machine loaded 17–37 on 8 cores);
// - one full save of the 10,000-node, 20,000-connection document: composed,
//   serialised in slices as the application does, written to main.json with
//   zq_write_atomic and the log cleared (emptied in place, as every save of a
//   run after its first: no line in it is newer than the save; the application
//   then copies main.json to the active save's file, not timed here)
//   (median of 9 after one warm-up; target ≤ 80 ms; last round 83–129 ms,
//   median 98, on that loaded machine, where the build before took 134–243).
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    const r = await app.eval('main', `
      const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
      const sm = new StorageManager();
      await sm.init();
      if (!sm.isFileMode) throw new Error('not in file mode');
      const store = new GraphStore();
      const wal = new WalWriter(sm, store);
      // as the application saves: the document taken at once, written in slices, sent as its UTF-8 bytes
      const compose = (gen) => Serializer.serializeGraphInSlices(
        WalWriter.stampGeneration(Serializer.composeDocument(store.getFullState(), {}, Date.now()), gen));

      store.replaceState([{ id: 1, text: '节点', x: 0, y: 0 }], [], { silent: true });
      await wal.saveMain(compose);
      const appends = [];
      for (let block = 0; block < 17; block++) {
        const t = performance.now();
        for (let i = 0; i < 50; i++) {
          store.updateNodePosition(1, block, i);
          if (!(await wal.appendPending())) throw new Error('append failed');
        }
        if (block >= 2) appends.push((performance.now() - t) / 50);
      }

      const N = 10000;
      const nodes = [];
      for (let i = 0; i < N; i++) {
        nodes.push({ id: i + 1, text: '节点 ' + i, x: (i % 100) * 120, y: Math.floor(i / 100) * 120,
          note: i % 10 === 0 ? '第 ' + i + ' 个节点的笔记' : '' });
      }
      const conns = [];
      for (let i = 0; i < N; i++) {
        conns.push({ id: 100000 + 2 * i, from: i + 1, to: ((i + 1) % N) + 1 });
        conns.push({ id: 100001 + 2 * i, from: i + 1, to: ((i + 37) % N) + 1 });
      }
      store.replaceState(nodes, conns, { silent: true });
      if (store.connections.length !== 2 * N) throw new Error('graph not built');
      const saves = [];
      let text = '';
      for (let i = 0; i <= 9; i++) {
        const t = performance.now();
        text = await wal.saveMain(compose);
        if (i > 0) saves.push(performance.now() - t);
      }
      const back = await sm.loadMainSave();
      if (back.length !== text.length) throw new Error('main.json not written');
      return { append: median(appends), save: median(saves), bytes: text.length };`);
    report('wal_append_median', r.append, 'ms');
    report('full_save_10k_median', r.save, 'ms');
    report('full_save_10k_size', r.bytes / 1e6, 'MB');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}
