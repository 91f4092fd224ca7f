// Cloud saves in the real page, against the cloud fake on 127.0.0.1:
// - building the upload payload of the 10,000-node, 20,000-connection document from the graph (median of 9 after
//   one warm-up; target ≤ 60 ms);
// - pulling the active 10,000-node save from the fake until the graph is drawn and saved: the request, the
//   manual save before it, the graph replaced, the full save awaited and the next frame painted (median of 3;
//   target ≤ 1.5 s);
// - the read-only viewer's first frame on a 10,000-node copy: the dialog shown, the canvas sized, the viewer built
//   and its first frame drawn (median of 5; target ≤ 250 ms).
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';
import { startCloudFake, putCloudSave } from '../tests/fakes/cloud.mjs';

const N = 10000;

function bigPayload() {
  const nodes = [];
  for (let i = 0; i < N; i++) {
    nodes.push({ id: i + 1, hexId: (i + 1).toString(16).toUpperCase().padStart(4, '0'), text: '节点 ' + i,
      note: i % 10 === 0 ? `第 ${i} 个节点的笔记` : '', x: (i % 100) * 120, y: Math.floor(i / 100) * 120, radius: 40, color: '#FF7EAA' });
  }
  const connections = [];
  for (let i = 0; i < N; i++) {
    connections.push({ from: i + 1, to: ((i + 1) % N) + 1 });
    connections.push({ from: i + 1, to: ((i + 37) % N) + 1, ...(i % 50 === 0 ? { separator: true } : {}) });
  }
  return { protocolVersion: 1, nodes, connections, quickCaptureSlots: [null, null, null, null], quickCaptureUiState: {} };
}

export async function run(report) {
  const display = await startDisplay();
  const cloud = await startCloudFake();
  const app = await startApp({ display, env: cloud.env });
  try {
    await app.waitForReady();
    const payload = bigPayload();
    const active = await app.eval('main', `await App.setBackendConfig({ account: { uid: 'u', token: 'tok-bench', email: 'b@example.com' } });
      return App.getActiveSaveName();`);
    putCloudSave(cloud.state, active, payload);

    const r = await app.eval('main', `
      const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
      const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
      const pulls = [];
      for (let i = 0; i < 3; i++) {
        const t = performance.now();
        const r = await App.downloadCloudSave(${JSON.stringify(active)});
        await frame();
        pulls.push(performance.now() - t);
        if (!r.ok || !r.applied || App.graphStore.nodes.length !== ${N}) throw new Error('pull failed: ' + JSON.stringify(r));
      }
      const builds = [];
      for (let i = 0; i <= 9; i++) {
        const t = performance.now();
        const p = App.buildSyncPayload();
        if (i > 0) builds.push(performance.now() - t);
        if (p.nodes.length !== ${N} || p.connections.length !== ${2 * N}) throw new Error('payload incomplete');
      }
      const copy = await App.fetchCloudSave(${JSON.stringify(active)});
      if (!copy.ok) throw new Error('fetch failed');
      const views = [];
      for (let i = 0; i < 5; i++) {
        const t = performance.now();
        App.ui.openMobileSaveViewer('bench', copy.data);
        views.push(performance.now() - t);
        if (!App.ui._mobileViewer) throw new Error('no viewer');
        App.ui.closeMobileSaveViewer();
        await frame();
      }
      return { build: median(builds), pull: median(pulls), view: median(views) };`);
    report('cloud_payload_10k_median', r.build, 'ms');
    report('cloud_pull_active_10k_median', r.pull, 'ms');
    report('cloud_viewer_first_frame_10k_median', r.view, 'ms');
  } finally {
    await app.stop();
    await cloud.stop();
    await display.stop();
    app.home.remove();
  }
}
