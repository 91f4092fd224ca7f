// The agent's tools over the real controller and graph store (fake bridge): hexId allocation, node creation and
// placement, updates, selection, paths, sub-graphs, statistics, export, attachments and the web tools' result shapes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf } from './app-harness.mjs';

// A document from [hexId, text, x, y, extra] rows and [fromHexId, toHexId] pairs; node ids are 1, 2, … in row order.
function doc(rows, pairs = []) {
  const id = new Map(rows.map((r, i) => [r[0], i + 1]));
  return {
    version: 3,
    nodes: rows.map(([hexId, text, x = 0, y = 0, extra = {}], i) => ({ id: i + 1, text, x, y, radius: 30, hexId, ...extra })),
    connections: pairs.map(([a, b, separator = false], i) => ({ id: 100 + i, from: id.get(a), to: id.get(b), separator })),
    quickCaptureSlots: [null, null, null, null],
    offsetX: 0,
    offsetY: 0,
    scale: 1,
  };
}

async function tools(rows, pairs) {
  const h = await startController({ files: seededFiles(doc(rows, pairs)) });
  const reg = h.app.agent.tools;
  let seed = 1;
  reg.random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const run = async (name, params) => plainOf(await reg.execute(name, params));
  const byHex = (hexId) => h.app.graphStore.findByHexId(hexId);
  return { h, reg, run, store: h.app.graphStore, byHex };
}

test('nextHexId takes the smallest free value, counting hidden members, and answers null when all are taken', async () => {
  const { h, store } = await tools([['0001', 'a'], ['0003', 'b'], ['0002', 'hidden', 0, 0, { mergedInto: 1 }]]);
  const IDHelper = h.get('IDHelper');
  assert.equal(IDHelper.nextHexId(store), '0004');
  assert.equal(IDHelper.nextHexId({ nodes: [{ hexId: '0002' }] }), '0001');
  const full = [];
  for (let v = 1; v <= 0xFFFF; v++) full.push({ hexId: v.toString(16).toUpperCase().padStart(4, '0') });
  assert.equal(IDHelper.nextHexId({ nodes: full }), null);
});

test('create_nodes', async (t) => {
  await t.test('connections by index make a triangle, "12" is dropped and "0209" names an old node', async () => {
    const { run, store, byHex } = await tools([['0001', '旧', 300, 300], ['0209', '远', 900, 300]]);
    const r = await run('create_nodes', { nodes: [
      { name: 'A', connections: [1, 2] },
      { name: 'B', connections: [0, '2', '12'] },
      { name: 'C', note: 'n', connections: ['0', 1, '0209'] },
    ] });
    assert.deepEqual(r, { hexIds: ['0002', '0003', '0004'] });
    const pairs = plainOf(store.connections.map((c) => [c.from.hexId, c.to.hexId].sort().join('-'))).sort();
    assert.deepEqual(pairs, ['0002-0003', '0002-0004', '0003-0004', '0004-0209']);
    assert.equal(byHex('0004').note, 'n');
    // the new nodes are placed apart from each other
    const [a, b, c] = ['0002', '0003', '0004'].map(byHex);
    for (const [p, q] of [[a, b], [a, c], [b, c]]) assert.ok(Math.hypot(p.x - q.x, p.y - q.y) >= 10);
  });

  await t.test('one node without references or hints lands 60 right of the origin, give or take 5', async () => {
    const { reg, run, byHex } = await tools([['0001', 'x', 500, 500]]);
    reg.hints = null;
    const r = await run('create_nodes', { nodes: [{ name: '' }] });
    const n = byHex(r.hexIds[0]);
    assert.equal(n.text, '新节点');
    assert.ok(Math.abs(n.x - 60) <= 5 && Math.abs(n.y) <= 5, `${n.x},${n.y}`);
    assert.deepEqual([...reg.pendingArrange], [n.id]);
  });

  await t.test('placement follows the anchor, then the selection anchor, then the view centre; one old node is the centre', async () => {
    const { reg, run, byHex } = await tools([['0001', 'x', 1000, 1000], ['0002', 'y', -400, 0]]);
    const near = (n, x, y, r) => Math.abs(Math.hypot(n.x - x, n.y - y) - r) <= 8;
    reg.hints = { selectionAnchor: { x: 200, y: 200 }, viewportCenter: { x: -50, y: -50 } };
    let r = await run('create_nodes', { nodes: [{ name: 'a' }], anchor: '0001' });
    assert.ok(near(byHex(r.hexIds[0]), 1000, 1000, 60));
    r = await run('create_nodes', { nodes: [{ name: 'b' }, { name: 'c' }] });
    assert.ok(near(byHex(r.hexIds[0]), 200, 200, 60) && near(byHex(r.hexIds[1]), 200, 200, 60));
    reg.hints = { viewportCenter: { x: -50, y: -50 } };
    r = await run('create_nodes', { nodes: [{ name: 'd' }] });
    assert.ok(near(byHex(r.hexIds[0]), -50, -50, 60));
    r = await run('create_nodes', { nodes: [{ name: 'e', connections: ['0002'] }, { name: 'f', connections: ['0002', 0] }] });
    assert.ok(near(byHex(r.hexIds[0]), -400, 0, 60) && near(byHex(r.hexIds[1]), -400, 0, 60));
    // two different old references: the force layout puts the child between them
    r = await run('create_nodes', { nodes: [{ name: 'g', connections: ['0001', '0002'] }] });
    const g = byHex(r.hexIds[0]);
    assert.ok(g.x > -400 && g.x < 1000, `${g.x}`);
    assert.equal(reg.pendingArrange.size, 7);
    assert.deepEqual(plainOf(reg.lastGeneratedHexIds), r.hexIds);
  });

  await t.test('no nodes is an error and changes nothing', async () => {
    const { run, store } = await tools([['0001', 'x']]);
    for (const nodes of [undefined, [], 'a']) assert.deepEqual(await run('create_nodes', { nodes }), { hexIds: [], error: '未提供节点数据' });
    assert.equal(store.nodes.length, 1);
  });
});

test('update_nodes applies each item on its own', async () => {
  const { run, byHex } = await tools([['0001', 'a', 0, 0, { note: 'a\n' }], ['0002', 'b', 0, 0, { note: 'keep' }], ['0003', 'c', 0, 0, { note: '  ' }]]);
  const r = await run('update_nodes', { updates: [
    { hexId: '0001', noteAppend: ' more ' },
    { hexId: '0002', note: 'x', noteAppend: 'y' },
    { hexId: '0003', noteAppend: 'first', name: 'C' },
    { hexId: '0002', note: 'keep', name: '' },
    { hexId: '0002', noteAppend: '   ' },
    { hexId: '7777', name: 'z' },
  ] });
  assert.deepEqual(r, [
    { hexId: '0001', status: 'success', changes: { note: 'a\n\nmore' } },
    { hexId: '0002', status: 'failed', reason: '备注操作参数互斥：note / noteAppend' },
    { hexId: '0003', status: 'success', changes: { text: 'C', note: 'first' } },
    { hexId: '0002', status: 'skipped', reason: '无有效更新字段' },
    { hexId: '0002', status: 'skipped', reason: '无有效更新字段' },
    { hexId: '7777', status: 'failed', reason: '节点不存在' },
  ]);
  assert.equal(byHex('0001').note, 'a\n\nmore');
  assert.equal(byHex('0002').note, 'keep');
  assert.deepEqual([byHex('0003').text, byHex('0003').note], ['C', 'first']);

  const example = '。正确形式：[{"hexId":"0001","note":"..."}]';
  for (const [updates, kind] of [['[{"hexId":"0001"}]', '字符串（内容：[{"hexId":"0001"}]）'], [null, 'null'], [{}, 'object'], [3, 'number']]) {
    assert.deepEqual(await run('update_nodes', { updates }), { results: [], error: 'updates 应该是数组，收到' + kind + example });
  }
});

test('create_edges, select_nodes, list_selected_nodes and search_nodes', async () => {
  const long = '长'.repeat(130);
  const { h, run, byHex } = await tools([['0001', 'a', 0, 0, { note: long, coreLevel: 2 }], ['0002', 'b'], ['0003', 'b2'], ['0004', 'hid', 0, 0, { mergedInto: 3 }]],
    [['0001', '0002']]);
  assert.deepEqual(await run('create_edges', { edges: [{ from: '0002', to: '0003' }, { from: '0001', to: '0002' }, { from: '0001', to: '0001' },
    { from: '0001', to: '9999' }] }), [
    { from: '0002', to: '0003', status: 'success' },
    { from: '0001', to: '0002', status: 'failed', reason: '连线已存在或无效' },
    { from: '0001', to: '0001', status: 'failed', reason: '连线已存在或无效' },
    { from: '0001', to: '9999', status: 'failed', reason: '节点不存在' },
  ]);
  assert.deepEqual(await run('create_edges', { edges: 'x' }), { results: [], error: 'edges 必须是数组' });

  assert.deepEqual(await run('list_selected_nodes', {}), { active: null, all: [], allCount: 0 });
  assert.deepEqual(await run('select_nodes', { hexIds: ['0003', '0001', 'FFFF'] }), { selected: 2, notFound: ['FFFF'] });
  const listed = await run('list_selected_nodes', {});
  assert.equal(listed.allCount, 2);
  assert.equal(listed.allTruncated, false);
  assert.equal(listed.active.hexId, '0001');
  assert.equal(listed.active.note, long);
  const a = listed.all.find((s) => s.hexId === '0001');
  assert.deepEqual(a, { hexId: '0001', name: 'a', note: '长'.repeat(120) + '…', noteLen: 130, level: 'Lv.2', type: '', connections: ['0002'] });
  assert.deepEqual(listed.all.find((s) => s.hexId === '0003'), { hexId: '0003', name: 'b2', note: '', type: 'α', connections: ['0002'] });

  assert.deepEqual(await run('select_nodes', { hexIds: 'x' }), { error: 'hexIds 必须是数组' });
  assert.deepEqual(await run('select_nodes', { hexIds: ['FFFF'] }), { error: '未找到任何有效节点', notFound: ['FFFF'] });
  assert.deepEqual(await run('select_nodes', { hexIds: [] }), { status: 'cleared' });
  assert.equal(h.app.viewState.selectedNodeIds.size, 0);
  assert.deepEqual(await run('arrange_selected', {}), { error: '当前没有选中的节点' });

  const found = await run('search_nodes', { keyword: 'b' });
  assert.deepEqual(found.matches.map((m) => m.hexId), ['0002', '0003']);
  assert.equal(found.totalMatches, 2);
  assert.equal('truncated' in found, false);
  assert.deepEqual(await run('search_nodes', { keyword: 'B' }), { matches: [], totalMatches: 0 });
  assert.deepEqual(await run('search_nodes', { keyword: '' }), { matches: [], totalMatches: 0 });
  assert.equal(byHex('0004').id, 3);
});

test('paths, sub-graphs, connections, statistics and export', async () => {
  // a chain 0001-0002-0003-0004 with a hub 0002, an island 0005-0006, and a separator 0004|0005
  const { h, run } = await tools([['0001', 'one'], ['0002', 'hub\nsecond line'], ['0003', 'three'], ['0004', 'four'], ['0005', 'five'], ['0006', 'six'], ['0007', 'leaf']],
    [['0001', '0002'], ['0002', '0003'], ['0003', '0004'], ['0005', '0006'], ['0004', '0005', true], ['0002', '0007']]);
  assert.deepEqual(await run('highlight_path', { fromHexId: '0001', toHexId: '0005' }), { path: null, error: '两个节点之间不存在通路' });
  assert.deepEqual(await run('highlight_path', { fromHexId: '0001', toHexId: '0004' }), { path: ['0001', '0002', '0003', '0004'], length: 4 });
  assert.deepEqual(plainOf(h.app._aiHighlightIds), [1, 2, 3, 4]);
  for (const [p, error] of [[{ fromHexId: '0001' }, 'fromHexId 和 toHexId 都是必填参数'], [{ fromHexId: '0001', toHexId: '0001' }, '起点和终点不能相同'],
    [{ fromHexId: 'AAAA', toHexId: '0001' }, '节点不存在: AAAA']]) assert.deepEqual(await run('highlight_path', p), { error });

  const one = await run('get_subgraph', { hexId: '0002', depth: 3 });
  assert.deepEqual(one.nodes.map((n) => n.hexId), ['0002', '0001', '0003', '0007']);
  assert.deepEqual(one.edges, [{ from: '0002', to: '0001' }, { from: '0002', to: '0003' }, { from: '0002', to: '0007' }]);
  assert.equal('warning' in one, false);
  const two = await run('get_subgraph', { hexId: '0001', depth: 2 });
  assert.deepEqual(two.nodes.map((n) => n.hexId), ['0001', '0002', '0003', '0007']);
  assert.deepEqual(await run('get_subgraph', {}), { error: 'hexId 是必填参数' });
  assert.deepEqual(await run('get_subgraph', { hexId: 'ABCD' }), { error: '中心节点不存在: ABCD' });

  const conn = await run('get_node_connections', { hexId: '0002', brief: true });
  assert.deepEqual(conn, { hexId: '0002', neighbors: ['0001', '0003', '0007'], totalCount: 3 });
  assert.deepEqual(await run('get_node_connections', { hexId: '0009' }), { error: '节点不存在: 0009' });

  const stats = await run('get_node_stats', {});
  // degrees 1,3,2,1,1,1,1: mean 10/7, hubs above mean + sd
  assert.equal(stats.totalNodes, 7);
  assert.equal(stats.avgConnections, 1.43);
  assert.deepEqual(stats.hubNodes, [{ hexId: '0002', name: 'hub\nsecond line', connections: 3 }]);
  assert.equal(stats.leafCount, 5);
  assert.equal(stats.maxDepth, 2);
  assert.deepEqual(stats.deepestNodes.map((d) => [d.hexId, d.depth]), [['0004', 2], ['0001', 1], ['0003', 1], ['0007', 1], ['0002', 0]]);

  const md = await run('export_as_markdown', {});
  assert.deepEqual(md.markdown.split('\n'), ['- hub', '  - one', '  - three', '    - four', '  - leaf', '- five', '- six']);
  assert.deepEqual([md.nodeCount, md.exportedCount, 'truncated' in md], [7, 7, false]);
  assert.equal((await run('export_as_markdown', { rootHexId: '0003' })).markdown, '- three\n  - four');
  assert.deepEqual(await run('export_as_markdown', { rootHexId: 'EEEE' }), { error: '根节点不存在' });
});

test('the attachment tools read the session\'s file store', async () => {
  const { h, run } = await tools([['0001', 'x']]);
  const agent = h.app.agent;
  const a = agent.addFile({ name: 'a.txt', content: 'x'.repeat(12005), type: '' });
  const b = agent.addFile({ name: 'b.md', content: 'bee', type: 'text/markdown' });
  agent.currentAttachments = agent.commitQueue().filter((m) => m.id === a);
  const read = await run('read_attached_file', { fileId: a });
  assert.deepEqual([read.content.length, read.truncated, read.fullLength, read.name], [12000, true, 12005, 'a.txt']);
  assert.deepEqual(await run('read_attached_file', { fileId: b }), { content: 'bee', name: 'b.md', size: 3 });
  assert.deepEqual(await run('read_attached_file', { fileId: ' ' }), { error: 'fileId 不能为空' });
  assert.deepEqual(await run('read_attached_file', { fileId: 'nope' }), { error: '文件不存在: nope' });
  assert.deepEqual(await run('get_current_message_attachments', {}), [{ id: a, name: 'a.txt', size: 12005, type: '未知' }]);
  assert.deepEqual(await run('get_current_message_attachments', { scope: 'all' }),
    { current: [{ id: a, name: 'a.txt', size: 12005, type: '未知' }], history: [{ id: b, name: 'b.md', size: 3, type: 'text/markdown' }] });
  assert.deepEqual(await run('no_such_tool', {}), { error: '未知工具: no_such_tool' });
});

test('the web tools', async (t) => {
  await t.test('without the component they refuse, show the notice and open the settings at the components', async () => {
    const { h, reg, run } = await tools([['0001', 'x']]);
    h.bridge.define('zq_search_status', () => ({ ready: false, reason: 'no-component' }));
    assert.equal(await reg.refreshSearchReady(), false);
    assert.deepEqual(plainOf(reg.getDefinitions().map((d) => d.function.name)), ['list_selected_nodes', 'get_node_connections', 'create_nodes', 'create_edges',
      'update_nodes', 'search_nodes', 'select_nodes', 'arrange_selected', 'get_subgraph', 'get_node_stats', 'highlight_path', 'export_as_markdown',
      'read_attached_file', 'get_current_message_attachments']);
    let opened = null;
    h.ui.openSettingsPanel = (group) => { opened = group; };
    assert.deepEqual(await run('web_search', { query: 'q' }), { ok: false, reason: 'no-component', error: '本地搜索组件未安装' });
    assert.equal(opened, 'components');
    assert.equal(h.ui.notices.at(-1), '本地搜索组件未安装，去 设置 → 组件 里下载（约 131 MB）');
    assert.equal(h.bridge.calls.some(([c]) => c === 'mcp_search'), false);
    h.bridge.failNext('zq_search_status', 'boom');
    h.bridge.define('zq_search_status', () => ({ ready: true }));
    assert.equal(await reg.refreshSearchReady(), false);
  });

  await t.test('arguments, result shapes and errors', async () => {
    const { h, reg, run } = await tools([['0001', 'x']]);
    h.bridge.define('zq_search_status', () => ({ ready: true, reason: 'ok' }));
    await reg.refreshSearchReady();
    assert.equal(reg.getDefinitions().length, 16);
    let answer = null;
    const asked = [];
    h.bridge.define('mcp_search', (args) => { asked.push(args.maxResults); return answer; });
    h.bridge.define('mcp_scrape', () => answer);
    answer = [];
    for (const max of [50, 'abc', 0, undefined, 3, -4]) await run('web_search', { query: 'q', max_results: max });
    assert.deepEqual(asked, [20, 10, 10, 10, 3, 1]);
    assert.deepEqual(await run('web_search', { query: '  ' }), { error: 'query 不能为空' });
    assert.deepEqual(await run('web_scrape', { url: '' }), { error: 'url 不能为空' });

    const text = (v) => ({ content: [{ type: 'text', text: typeof v === 'string' ? v : JSON.stringify(v) }], isError: false });
    const cases = [
      [{ structuredContent: { results: [{ source: 'ddg', snippets: [{ title: 'T', url: 'https://a', snippet: 's' }] }] } },
        { results: [{ title: 'T', link: 'https://a', snippet: 's', source: 'ddg' }] }],
      [{ isError: true, content: [{ type: 'text', text: 'context deadline exceeded' }], structuredContent: { results: [] } },
        { error: '搜索超时：DuckDuckGo 上游不可达。若在国内网络环境，请为系统配置代理（如 V2RayN 127.0.0.1:10808）后重启应用重试。' }],
      [[{ title: 'A', url: 'https://x', content: 'c' }], { results: [{ title: 'A', link: 'https://x', snippet: 'c' }] }],
      [{ results: [{ link: 'https://y' }] }, { results: [{ title: '', link: 'https://y', snippet: '' }] }],
      [text({ results: [{ title: 'J', link: 'https://j', snippet: 'jj' }] }), { results: [{ title: 'J', link: 'https://j', snippet: 'jj' }] }],
      [text({ error: 'Connection refused by upstream' }), { error: '搜索上游不可达：本地搜索服务连不上搜索服务。请检查网络，或为系统配置代理后重试。' }],
      [text({ error: 'weird' }), { error: 'weird' }],
      [text('plain words'), { results: [] }],
    ];
    for (const [raw, want] of cases) {
      answer = raw;
      const got = await run('web_search', { query: 'q' });
      assert.deepEqual(got, want.error ? want : { status: 'success', query: 'q', ...want }, JSON.stringify(raw));
    }

    const scrapes = [
      [{ structuredContent: { results: [{ scraped_data: { markdown: 'md', title: 'Ti' } }] } }, { content: 'md', title: 'Ti' }],
      [{ isError: true, content: [], structuredContent: { results: [] } }, { error: '抓取失败' }],
      ['raw page', { content: 'raw page', title: '' }],
      [text({ body: 'b'.repeat(12001), title: 'x' }), { content: 'b'.repeat(12000), title: 'x', truncated: true, fullLength: 12001 }],
      [text({ error: 'Document has no extractable text' }), { error: '网页抓取失败：目标页面无可提取的正文（可能被反爬或页面结构不支持）。' }],
      [text('not json at all'), { content: 'not json at all', title: '' }],
      [{ content: 'loose content' }, { content: 'loose content', title: '' }],
    ];
    for (const [raw, want] of scrapes) {
      answer = raw;
      const got = await run('web_scrape', { url: 'https://p' });
      assert.deepEqual(got, want.error ? want : { status: 'success', url: 'https://p', ...want }, JSON.stringify(raw).slice(0, 80));
    }

    h.bridge.failNext('mcp_search', '搜索组件未安装：请先下载');
    assert.deepEqual(await run('web_search', { query: 'q' }), { ok: false, reason: 'no-component', error: '搜索组件未安装：请先下载' });
    h.bridge.failNext('mcp_scrape', 'pipe closed');
    assert.deepEqual(await run('web_scrape', { url: 'https://p' }), { error: '调用后端搜索失败：未知原因（pipe closed）' });
  });

  await t.test('the friendly-error table', async () => {
    const { h } = await tools([['0001', 'x']]);
    const friendly = h.get('friendlySearchError');
    const timeout = friendly('context deadline exceeded');
    const upstream = friendly('unreachable');
    const scrape = friendly('invalid document');
    const table = [
      ['Request TIMED OUT', timeout], ['timeout after 5s', timeout], ['timedout', timeout], ['Deadline Exceeded', timeout],
      ['Every query failed', upstream], ['every URL failed', upstream], ['No route to host', upstream], ['connection refused', upstream],
      ['page failed to be scraped', scrape], ['No extractable content', scrape],
      ['something else', 'something else'], ['', 'MCP 调用失败'], [null, 'MCP 调用失败'],
    ];
    for (const [raw, want] of table) assert.equal(friendly(raw), want, String(raw));
    assert.match(timeout, /^搜索超时/);
    assert.match(upstream, /不可达/);
  });
});

test('arrange_selected moves the selection without an undo step or a save of its own', async () => {
  const { h, run, store } = await tools([['0001', 'a', 0, 0], ['0002', 'b', 1, 0], ['0003', 'c', 2, 0], ['0004', 'd', 3, 0]],
    [['0001', '0002'], ['0002', '0003'], ['0003', '0004']]);
  await h.idle();
  const steps = h.app.historyManager.history.length;
  const callsBefore = h.bridge.calls.length;
  const before = plainOf(store.nodes.map((n) => [n.x, n.y]));
  await run('select_nodes', { hexIds: ['0002', '0003', '0004'] });
  store.beginBatch();
  assert.deepEqual(await run('arrange_selected', {}), { status: 'success', count: 3 });
  store.endBatch();
  await h.advance(100);
  const after = plainOf(store.nodes.map((n) => [n.x, n.y]));
  assert.deepEqual(after[0], before[0]);
  assert.notDeepEqual(after.slice(1), before.slice(1));
  assert.equal(h.app.historyManager.history.length, steps);
  // the round's batch line reaches the log; no full save runs in the middle of the round
  const since = h.bridge.calls.slice(callsBefore);
  assert.equal(since.filter(([c, a]) => c === 'zq_write_atomic' && a.name === 'main.json').length, 0);
  assert.equal(since.filter(([c, a]) => c === 'zq_append_line' && a.line.startsWith('{"type":"batch"')).length, 1);
});
