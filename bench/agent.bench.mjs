// The agent's tool round in the real page.
//
// ai_round_16_tools_10k: one answer of the chat fake that calls each of the 16 tools once, on a graph of 10,000
// nodes (the search component installed, so the web tools reach the fake search server), timed from the moment
// the fake has written the whole answer to the arrival of the next request (reading the stream, running the
// tools in one store batch with the round's undo snapshot, the results for the model, the next request's body);
// median of 5. Target: at most 300 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';
import { installSearchComponent } from '../tests/fakes/search-server/install.mjs';

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ROUND = [
  ['list_selected_nodes', {}],
  ['get_node_connections', { hexId: '0010' }],
  ['create_nodes', { nodes: [{ name: '新甲', connections: [1, '0020'] }, { name: '新乙', connections: [0] }] }],
  ['create_edges', { edges: [{ from: '0030', to: '0031' }] }],
  ['update_nodes', { updates: [{ hexId: '0040', noteAppend: '补充一句' }] }],
  ['search_nodes', { keyword: '节点 12' }],
  ['select_nodes', { hexIds: ['0050', '0051', '0052', '0053'] }],
  ['arrange_selected', {}],
  ['get_subgraph', { hexId: '0060', depth: 2 }],
  ['get_node_stats', {}],
  ['highlight_path', { fromHexId: '0070', toHexId: '0090' }],
  ['export_as_markdown', {}],
  ['read_attached_file', { fileId: 'FILE' }],
  ['get_current_message_attachments', { scope: 'all' }],
  ['web_search', { query: '资料 #results=5' }],
  ['web_scrape', { url: 'https://example.test/page' }],
];

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const chat = await startChatFake();
  const app = await startApp({ display, env: { VORELIN_FAKE_MCP_LOG: '/dev/null' } });
  try {
    await app.waitForReady();
    await installSearchComponent(app, app.home.root);
    await app.eval('main', `saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'bench', apiKey: 'sk-bench', chatMode: 'native' });
      return true;`);
    const times = [];
    for (let k = 0; k < 7; k++) {
      const fileId = await app.eval('main', `
        const nodes = [];
        const conns = [];
        for (let i = 0; i < 10000; i++) {
          nodes.push({ id: i + 1, text: '节点 ' + i, note: i % 7 === 0 ? '备注 ' + i : '', x: (i % 100) * 120, y: Math.floor(i / 100) * 120, radius: 40 });
          if (i > 0) conns.push({ id: 100000 + i, from: Math.floor(i / 3) + 1, to: i + 1, separator: false });
        }
        App.graphStore.replaceState(nodes, conns, { silent: true });
        App.selectNodes([1, 2, 3]);
        return App.agent.addFile({ name: 'a.txt', content: '文'.repeat(20000) });`);
      let sentAt = 0;
      const calls = ROUND.map(([name, args], i) => ({ name, id: 'call_b_' + i,
        arguments: JSON.stringify(args).replace('"FILE"', JSON.stringify(fileId)) }));
      chat.clearLog();
      chat.next('script', { toolCalls: calls, onSent: () => { sentAt = performance.now(); } });
      chat.next('script', { content: '好了' });
      const second = chat.waitForRequest(() => chat.posts().length === 2, 60000).then(() => performance.now());
      await app.eval('main', `App.agent.sendMessage('跑一轮'); return true;`);
      const arrived = await second;
      const ok = await app.eval('main', `
        while (App.agent.isProcessing) await new Promise((r) => setTimeout(r, 20));
        const last = App.agent.getHistory().at(-1);
        return last.rounds && last.rounds[0].tools.length === 16 && last.content === '好了';`);
      if (!ok) throw new Error('the round did not run all 16 tools');
      const tools = JSON.parse(chat.posts()[1].raw).messages.filter((m) => m.role === 'tool');
      if (tools.length !== 16) throw new Error(`the next request carries ${tools.length} tool results`);
      if (k >= 2) times.push(arrived - sentAt);
    }
    report('ai_round_16_tools_10k', median(times), 'ms');
  } finally {
    await app.stop();
    await chat.stop();
    await display.stop();
    app.home.remove();
  }
}
