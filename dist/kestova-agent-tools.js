// AI 助手的工具（ToolRegistry）：模型通过这些工具读写用户的图，只经图仓库与控制器。
// 依赖 kestova-core.js 一组与 kestova-agent.js。
'use strict';

// ===========================================================================
// 助手的工具：模型通过这些工具读写用户的图。节点对模型只用 hexId（四位大写十六进制）称呼。
// 工具只经图仓库与控制器改图；失败是带 error 的结果，不抛异常（编程错误由对话循环接住）。
// ===========================================================================

const MAX_TOOL_TEXT_CHARS = 12000;
const NOTE_PREVIEW_CHARS = 120;
const SELECTED_NODES_LIMIT = 40;
const NEIGHBORS_LIMIT = 30;
const SEARCH_RESULTS_LIMIT = 40;
const EXPORT_NODES_LIMIT = 200;
const SUBGRAPH_NODES_LIMIT = 100;
const HUB_LIST_LIMIT = 50;
const DEEPEST_LIST_LIMIT = 5;
const AI_GLOW_MS = 3000;
const NO_SEARCH_COMPONENT_NOTICE = '本地搜索组件未安装，去 设置 → 组件 里下载（约 131 MB）';
const NO_SEARCH_COMPONENT_MS = 4000;

const _agPresent = (v) => v !== null && v !== undefined;
const _agVisible = (n) => Boolean(n) && !_agPresent(n.mergedInto);
const _agStr = (v) => (typeof v === 'string' ? v : '');

function _agHexOf(n) {
  return n.toString(16).toUpperCase().padStart(4, '0');
}

// 前 n 个字符（按码点，不切开代理对）；返回 {text, length, cut}，length 是全文的码点数。
function _agHead(text, n) {
  const s = String(text);
  const step = (i) => {
    const c = s.charCodeAt(i);
    return c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length ? 2 : 1;
  };
  let i = 0;
  let count = 0;
  while (i < s.length && count < n) {
    i += step(i);
    count++;
  }
  if (i >= s.length) return { text: s, length: count, cut: false };
  let total = count;
  for (let j = i; j < s.length; j += step(j)) total++;
  return { text: s.slice(0, i), length: total, cut: true };
}

const IDHelper = {
  // 1..FFFF 里最小的、不是任何节点（隐藏成员也算）hexId 的值；全占了为 null。每次现算。
  nextHexId(store) {
    return IDHelper.allocator(store)();
  },

  // 一次多个：记下图里此刻占用的值，每次给出下一个空位（给出的也算占用）。
  allocator(store) {
    const used = new Uint8Array(0x10000);
    for (const n of store.nodes) {
      const h = n.hexId;
      if (typeof h !== 'string' || h.length !== 4 || !/^[0-9A-F]{4}$/.test(h)) continue;
      used[parseInt(h, 16)] = 1;
    }
    let v = 1;
    return () => {
      while (v <= 0xFFFF && used[v]) v++;
      if (v > 0xFFFF) return null;
      used[v] = 1;
      return _agHexOf(v);
    };
  },
};

// 新节点的位置。items：[{refs: [{node, isNew, index}]}]（refs 是解析过的引用；新节点引用新节点时 index 是它在本次里的下标），
// hints：{anchor: {x, y} | null, selectionAnchor, viewportCenter}。返回与 items 同序的 [{x, y}]。random 可换（测试）。
const PositionCalculator = {
  place(items, hints = {}, random = Math.random) {
    const n = items.length;
    if (n === 0) return [];
    const oldRefs = [];
    for (const it of items) for (const r of it.refs) if (!r.isNew) oldRefs.push(r.node);
    let pos;
    if (oldRefs.length === 0) {
      const at = [hints.anchor, hints.selectionAnchor, hints.viewportCenter].find((p) => p && Number.isFinite(p.x) && Number.isFinite(p.y)) ||
        { x: 0, y: 0 };
      pos = items.map(() => ({ x: at.x, y: at.y }));
    } else if (oldRefs.every((o) => o === oldRefs[0])) {
      pos = items.map(() => ({ x: oldRefs[0].x, y: oldRefs[0].y }));
    } else {
      pos = PositionCalculator._forceLayout(items, random);
    }
    PositionCalculator._spreadIfCoincident(pos, random);
    PositionCalculator._separate(pos);
    return pos;
  },

  // 增量力导向：有旧引用的从它们的中心加 ±10 的随机偏移出发，没有的从 (500 + r×200, 500 + r×200) 出发；40 轮。
  _forceLayout(items, random) {
    const pos = items.map((it) => {
      const olds = it.refs.filter((r) => !r.isNew).map((r) => r.node);
      if (olds.length === 0) return { x: 500 + random() * 200, y: 500 + random() * 200 };
      const cx = olds.reduce((s, o) => s + o.x, 0) / olds.length;
      const cy = olds.reduce((s, o) => s + o.y, 0) / olds.length;
      return { x: cx + (random() * 20 - 10), y: cy + (random() * 20 - 10) };
    });
    for (let iter = 0; iter < 40; iter++) {
      for (let i = 0; i < items.length; i++) {
        const p = pos[i];
        let dx = 0;
        let dy = 0;
        for (const r of items[i].refs) {
          const t = r.isNew ? pos[r.index] : r.node;
          dx += (t.x - p.x) * 0.05;
          dy += (t.y - p.y) * 0.05;
        }
        for (let j = 0; j < pos.length; j++) {
          if (j === i) continue;
          const ex = p.x - pos[j].x;
          const ey = p.y - pos[j].y;
          const d = Math.hypot(ex, ey);
          if (d >= 80 || d === 0) continue;
          const push = ((80 - d) / 80) * 3;
          dx += (ex / d) * push;
          dy += (ey / d) * push;
        }
        p.x += dx;
        p.y += dy;
      }
    }
    return pos;
  },

  // 全部重合（两个方向都在 0.01 内）时散开：一个往右 60，多个排在半径 60 的圆上；然后每个加 ±5 的随机偏移。
  _spreadIfCoincident(pos, random) {
    const first = pos[0];
    if (!pos.every((p) => Math.abs(p.x - first.x) <= 0.01 && Math.abs(p.y - first.y) <= 0.01)) return;
    const cx = first.x;
    const cy = first.y;
    if (pos.length === 1) {
      pos[0].x = cx + 60;
    } else {
      pos.forEach((p, i) => {
        const a = (i / pos.length) * 2 * Math.PI;
        p.x = cx + 60 * Math.cos(a);
        p.y = cy + 60 * Math.sin(a);
      });
    }
    for (const p of pos) {
      p.x += random() * 10 - 5;
      p.y += random() * 10 - 5;
    }
  },

  // 分开：最多 12 遍，相距不到 10 的一对各推开 (10 − d)/2 + 0.5；一遍什么也没动就停。
  _separate(pos) {
    for (let pass = 0; pass < 12; pass++) {
      let moved = false;
      for (let i = 0; i < pos.length; i++) {
        for (let j = i + 1; j < pos.length; j++) {
          let ex = pos[j].x - pos[i].x;
          let ey = pos[j].y - pos[i].y;
          let d = Math.hypot(ex, ey);
          if (d >= 10) continue;
          if (d < 0.001) {
            const l = Math.hypot(1, 0.618);
            ex = 1 / l;
            ey = 0.618 / l;
          } else {
            ex /= d;
            ey /= d;
          }
          const push = (10 - d) / 2 + 0.5;
          pos[i].x -= ex * push;
          pos[i].y -= ey * push;
          pos[j].x += ex * push;
          pos[j].y += ey * push;
          moved = true;
        }
      }
      if (!moved) break;
    }
  },
};

// 搜索服务原始错误文本 → 给人看的说明（不分大小写，第一条命中的为准）。
const SEARCH_FRIENDLY_ERRORS = [
  [/deadline exceeded|timed? ?out/i, '搜索超时：DuckDuckGo 上游不可达。若在国内网络环境，请为系统配置代理（如 V2RayN 127.0.0.1:10808）后重启应用重试。'],
  [/unreachable|every query failed|every url failed|connection refused|no route/i,
    '搜索上游不可达：本地搜索服务连不上搜索服务。请检查网络，或为系统配置代理后重试。'],
  [/invalid document|failed to be scraped|no extractable/i, '网页抓取失败：目标页面无可提取的正文（可能被反爬或页面结构不支持）。'],
];

function friendlySearchError(raw) {
  const text = typeof raw === 'string' ? raw : raw === null || raw === undefined ? '' : String(raw);
  for (const [re, msg] of SEARCH_FRIENDLY_ERRORS) if (re.test(text)) return msg;
  return text !== '' ? text : 'MCP 调用失败';
}

function _firstContentText(r) {
  const c = _agIsObj(r) && Array.isArray(r.content) ? r.content[0] : null;
  return _agIsObj(c) && typeof c.text === 'string' ? c.text : null;
}

function _normalizeSearchItems(list) {
  return list.filter(_agIsObj).map((it) => ({
    title: _agStr(it.title),
    link: _agStr(it.url) || _agStr(it.link),
    snippet: _agStr(it.snippet) || _agStr(it.content),
  }));
}

// 搜索服务的一次 web_search 结果 → {results} 或 {error}。三种形状按顺序认。
function parseSearchResult(r) {
  if (_agIsObj(r) && _agIsObj(r.structuredContent) && Array.isArray(r.structuredContent.results)) {
    if (r.isError === true) return { error: friendlySearchError(_firstContentText(r) || '搜索失败') };
    const results = [];
    for (const entry of r.structuredContent.results) {
      if (!_agIsObj(entry) || !Array.isArray(entry.snippets)) continue;
      for (const s of entry.snippets) {
        if (!_agIsObj(s)) continue;
        results.push({ title: _agStr(s.title), link: _agStr(s.url) || _agStr(s.link), snippet: _agStr(s.snippet) || _agStr(s.content),
          source: _agStr(s.source) || _agStr(entry.source) || _agStr(entry.query) });
      }
    }
    return { results };
  }
  if (Array.isArray(r)) return { results: _normalizeSearchItems(r) };
  if (_agIsObj(r) && Array.isArray(r.results)) return { results: _normalizeSearchItems(r.results) };
  const text = _firstContentText(r);
  if (text === null) return { results: [] };
  let parsed;
  try {
    parsed = parseOutsideJson(text);
  } catch (_) {
    return { results: [] };
  }
  if (Array.isArray(parsed)) return { results: _normalizeSearchItems(parsed) };
  if (_agIsObj(parsed)) {
    if (Array.isArray(parsed.results) && parsed.results.length > 0) return { results: _normalizeSearchItems(parsed.results) };
    if (_agPresent(parsed.error) && parsed.error !== '') return { error: friendlySearchError(String(parsed.error)) };
    if (Array.isArray(parsed.results)) return { results: [] };
  }
  return { results: [] };
}

// 一次 web_fetch 结果 → {text, title} 或 {error}。
function parseScrapeResult(r) {
  if (_agIsObj(r) && _agIsObj(r.structuredContent) && Array.isArray(r.structuredContent.results)) {
    if (r.isError === true) return { error: friendlySearchError(_firstContentText(r) || '抓取失败') };
    const first = r.structuredContent.results[0];
    const data = _agIsObj(first) && _agIsObj(first.scraped_data) ? first.scraped_data : {};
    return { text: _agStr(data.markdown), title: _agStr(data.title) };
  }
  if (typeof r === 'string') return { text: r, title: '' };
  let text = _firstContentText(r);
  if (text === null && _agIsObj(r) && typeof r.content === 'string') text = r.content;
  if (text === null) return { text: '', title: '' };
  let parsed;
  try {
    parsed = parseOutsideJson(text);
  } catch (_) {
    return { text, title: '' };
  }
  if (_agIsObj(parsed)) {
    if (typeof parsed.body === 'string') return { text: parsed.body, title: _agStr(parsed.title) };
    if (_agPresent(parsed.error) && parsed.error !== '') return { error: friendlySearchError(String(parsed.error)) };
    return { text: '', title: _agStr(parsed.title) };
  }
  return { text, title: '' };
}

// 把命令的失败说成一段文本（桥给的可能是字符串、Error 或 {message}）。
function _agErrorText(err) {
  return userFailureText(err, '未知原因');
}

function _agInvoke(cmd, args) {
  if (typeof zqInvoke === 'function') return zqInvoke(cmd, args);
  if (typeof FileBackend !== 'undefined' && typeof FileBackend._invoke === 'function') return FileBackend._invoke(cmd, args);
  return Promise.reject(new Error('后端桥不可用'));
}

// 工具说明（给模型看的中文）与参数的 JSON Schema，按工具表的顺序。
const _S = (type, description, extra = {}) => ({ type, description, ...extra });
const TOOL_DEFINITIONS = [
  ['list_selected_nodes',
    '列出用户在画布上当前选中的节点。\nWHEN TO USE: 用户说"这些节点""选中的""这个"等指代画布选择时，先调用它弄清对象。\n' +
    'WHEN NOT TO USE: 已知 hexId 时用 get_node_connections 或 get_subgraph；按关键词找节点用 search_nodes。\n' +
    'IMPORTANT: all 最多 ' + SELECTED_NODES_LIMIT + ' 个节点（备注为预览），allCount 是选中总数，allTruncated 为 true 表示还有更多；active（当前活动节点）从不截断。\n' +
    'RETURNS: {active, all, allCount, allTruncated}；没有选中时 {active: null, all: [], allCount: 0}。',
    {}, []],
  ['get_node_connections',
    '查看一个节点直接相连的邻居节点。\nWHEN TO USE: 需要了解某节点周围有什么、它连着谁时。\n' +
    'WHEN NOT TO USE: 需要两层以内的结构用 get_subgraph；找两个节点的路径用 highlight_path。\n' +
    'IMPORTANT: 最多返回 ' + NEIGHBORS_LIMIT + ' 个邻居，truncated 为 true 表示还有更多，totalCount 是总数；brief 为 true 时只返回 hexId。\n' +
    'RETURNS: {hexId, neighbors, totalCount, truncated}；节点不存在时 {error}。',
    { hexId: _S('string', '节点的 hexId（四位十六进制）'), brief: _S('boolean', '只要邻居的 hexId') }, ['hexId']],
  ['create_nodes',
    '在画布上创建新节点，并可同时创建连线。\nWHEN TO USE: 用户要求添加、拆解、扩展、整理出新的节点时。\n' +
    'WHEN NOT TO USE: 只改已有节点的名称或备注用 update_nodes；只在已有节点之间连线用 create_edges。\n' +
    'IMPORTANT: 位置由程序计算，不要给坐标。connections 会创建真实连线：引用已有节点写它的 hexId，引用本次调用里的另一个新节点写它在 nodes 里的 0 起下标' +
    '（新节点的 hexId 在调用前无法得知），例如三个两两相连的节点，connections 分别是 [1,2]、[0,2]、[0,1]。anchor 只影响摆放位置，且只在所有新节点都没有 connections 时起作用。\n' +
    'RETURNS: {hexIds}，顺序与 nodes 相同。',
    {
      nodes: _S('array', '要创建的节点', {
        items: {
          type: 'object',
          properties: {
            name: _S('string', '节点名称'),
            note: _S('string', '节点备注（可空）'),
            connections: _S('array', '要连到的节点：已有节点的 hexId，或本次 nodes 里的下标', { items: { type: ['string', 'integer'] } }),
          },
          required: ['name'],
        },
      }),
      anchor: _S('string', '摆放位置参考的已有节点 hexId'),
    }, ['nodes']],
  ['create_edges',
    '在已有节点之间创建连线。\nWHEN TO USE: 用户要求把已存在的节点连起来时。\n' +
    'WHEN NOT TO USE: 新建节点并连线用 create_nodes 的 connections，一次完成。\n' +
    'IMPORTANT: 同一对节点只能有一条连线；节点不能连到自己。\n' +
    'RETURNS: 数组，每对一项 {from, to, status: "success"} 或 {from, to, status: "failed", reason}。',
    {
      edges: _S('array', '要创建的连线', {
        items: { type: 'object', properties: { from: _S('string', '起点 hexId'), to: _S('string', '终点 hexId') }, required: ['from', 'to'] },
      }),
    }, ['edges']],
  ['update_nodes',
    '修改已有节点的名称或备注。\nWHEN TO USE: 用户要求改名、补充或改写备注时。\n' +
    'WHEN NOT TO USE: 新建节点用 create_nodes。\n' +
    'IMPORTANT: updates 永远是数组，只改一个节点也要写成数组；空值会被忽略。note 会替换整段备注（除非用户要求重写，必须保留原有内容），' +
    'noteAppend 在备注末尾追加，是补充内容最省的方式。每项只能用一种备注操作；两项可以指向同一个节点。\n' +
    'RETURNS: 数组，每项 {hexId, status: "success", changes}、{hexId, status: "skipped", reason} 或 {hexId, status: "failed", reason}。',
    {
      updates: _S('array', '要做的修改', {
        items: {
          type: 'object',
          properties: {
            hexId: _S('string', '节点 hexId'),
            name: _S('string', '新名称'),
            note: _S('string', '新的完整备注（替换原备注）'),
            noteAppend: _S('string', '追加到备注末尾的内容'),
          },
          required: ['hexId'],
        },
      }),
    }, ['updates']],
  ['search_nodes',
    '按关键词在节点名称和备注里查找节点（区分大小写的子串匹配）。\nWHEN TO USE: 用户提到某个主题、需要找到相关节点时。\n' +
    'WHEN NOT TO USE: 找用户选中的节点用 list_selected_nodes。\n' +
    'IMPORTANT: 最多返回 ' + SEARCH_RESULTS_LIMIT + ' 个匹配（备注为预览），truncated 为 true 表示还有更多，totalMatches 是总数。\n' +
    'RETURNS: {matches, totalMatches, truncated}。',
    { keyword: _S('string', '关键词') }, ['keyword']],
  ['select_nodes',
    '在画布上选中一组节点（替换当前选择），或清空选择。\nWHEN TO USE: 要让用户看到某些节点，或在 arrange_selected 之前选好要整理的节点。\n' +
    'WHEN NOT TO USE: 只是读取节点信息时不必选中。\n' +
    'IMPORTANT: 空数组清空选择。\nRETURNS: {selected, notFound}；清空时 {status: "cleared"}。',
    { hexIds: _S('array', '要选中的节点 hexId', { items: { type: 'string' } }) }, ['hexIds']],
  ['arrange_selected',
    '自动整理当前选中的节点的位置。\nWHEN TO USE: 用户要求把选中的节点排整齐时。\n' +
    'WHEN NOT TO USE: 新建的节点程序会自动整理，不必调用。\nIMPORTANT: 没有选中节点时失败，可先用 select_nodes。\n' +
    'RETURNS: {status: "success", count}。',
    {}, []],
  ['get_subgraph',
    '取一个节点周围一到两层的子图（节点与连线）。\nWHEN TO USE: 需要理解一块区域的结构时。\n' +
    'WHEN NOT TO USE: 只要直接邻居及其备注用 get_node_connections；整体概况用 get_node_stats。\n' +
    'IMPORTANT: 最多 ' + SUBGRAPH_NODES_LIMIT + ' 个节点，超过时有 warning；depth 只能是 1 或 2。\n' +
    'RETURNS: {center, nodes, edges, warning}。',
    { hexId: _S('string', '中心节点 hexId'), depth: _S('integer', '层数：1 或 2，默认 1', { enum: [1, 2] }) }, ['hexId']],
  ['get_node_stats',
    '统计整张图：节点数、平均连接数、枢纽节点、末端节点、深度。\nWHEN TO USE: 用户问图的整体结构、哪些是核心时。\n' +
    'WHEN NOT TO USE: 看局部结构用 get_subgraph。\n' +
    'IMPORTANT: 图没有内置方向，层级与深度是从连接最多的节点出发按连线推断的；hubNodes 最多 ' + HUB_LIST_LIMIT + ' 个（hubTruncated），deepestNodes 最多 ' +
    DEEPEST_LIST_LIMIT + ' 个。\nRETURNS: {totalNodes, avgConnections, stdDev, hubCount, hubNodes, hubTruncated, leafCount, maxDepth, avgDepth, deepestNodes}。',
    {}, []],
  ['highlight_path',
    '找出两个节点之间的最短路径并在画布上高亮。\nWHEN TO USE: 用户问两个概念怎么联系起来时。\n' +
    'WHEN NOT TO USE: 只看一个节点的邻居用 get_node_connections。\nIMPORTANT: 路径节点发金色光 3 秒。\n' +
    'RETURNS: {path, length}；没有通路时 {path: null, error}。',
    { fromHexId: _S('string', '起点 hexId'), toHexId: _S('string', '终点 hexId') }, ['fromHexId', 'toHexId']],
  ['export_as_markdown',
    '把图（或某个节点下的部分）导出为 Markdown 大纲。\nWHEN TO USE: 用户要求总结、导出、写成文档时。\n' +
    'WHEN NOT TO USE: 只要统计数字用 get_node_stats。\n' +
    'IMPORTANT: 图没有内置方向，层级是按连线推断的，取决于所选的根；最多导出 ' + EXPORT_NODES_LIMIT + ' 个节点（truncated）。\n' +
    'RETURNS: {markdown, nodeCount, exportedCount, truncated}。',
    { rootHexId: _S('string', '根节点 hexId（可选）') }, []],
  ['read_attached_file',
    '读取用户附加到对话里的文件内容。\nWHEN TO USE: 用户的问题涉及附件时。\n' +
    'WHEN NOT TO USE: 不知道文件 id 时先用 get_current_message_attachments。\n' +
    'IMPORTANT: 只返回前 ' + MAX_TOOL_TEXT_CHARS + ' 个字符，truncated 与 fullLength 说明是否截断；没有偏移参数，不要尝试分段读取其余部分。\n' +
    'RETURNS: {content, name, size, truncated, fullLength}。',
    { fileId: _S('string', '文件 id') }, ['fileId']],
  ['get_current_message_attachments',
    '列出用户当前这条消息附带的文件（scope 为 "all" 时还包括本会话的其它文件）。',
    { scope: _S('string', '"current"（默认）或 "all"', { enum: ['current', 'all'] }) }, []],
  ['web_search',
    '在网上搜索，返回标题、链接与摘要的列表（最多 20 条，默认 10 条；只在桌面程序里可用，普通浏览器里不可用）。',
    { query: _S('string', '搜索词'), max_results: _S('integer', '结果数，1 到 20，默认 10') }, ['query']],
  ['web_scrape',
    '抓取一个网页的正文。\nWHEN TO USE: 需要某个链接的具体内容时（通常在 web_search 之后）。\n' +
    'WHEN NOT TO USE: 只需要找资料的线索时用 web_search。\n' +
    'IMPORTANT: 只返回前 ' + MAX_TOOL_TEXT_CHARS + ' 个字符，truncated 与 fullLength 说明是否截断；没有偏移参数，不要尝试分段读取其余部分。只在桌面程序里可用，普通浏览器里不可用。\n' +
    'RETURNS: {status: "success", url, content, title, truncated, fullLength}。',
    { url: _S('string', '网页地址（http 或 https）') }, ['url']],
].map(([name, description, properties, required]) => Object.freeze({
  type: 'function',
  function: { name, description, parameters: { type: 'object', properties, required } },
}));
const WEB_TOOL_NAMES = new Set(['web_search', 'web_scrape']);

class ToolRegistry {
  constructor(app, agent) {
    this.app = app || null;
    this.agent = agent || null;
    this.lastAffectedIds = new Set();
    this.lastGeneratedHexIds = [];
    // 本次回答冻结的位置提示 {selectionAnchor, viewportCenter}
    this.hints = null;
    this.searchReady = false;
    // 本次回答里新建的节点（内部 id），回答结束时一起整理
    this.pendingArrange = new Set();
    this.random = Math.random;
  }

  get store() {
    return this.app.graphStore;
  }

  getDefinitions() {
    return TOOL_DEFINITIONS.filter((d) => this.searchReady || !WEB_TOOL_NAMES.has(d.function.name))
      .map((d) => JSON.parse(JSON.stringify(d)));
  }

  // 每条用户消息之前问一次组件仓库；任何失败都算没准备好。
  async refreshSearchReady() {
    try {
      const r = await _agInvoke('zq_search_status', {});
      this.searchReady = Boolean(r && r.ready === true);
    } catch (_) {
      this.searchReady = false;
    }
    return this.searchReady;
  }

  // 按名字运行工具；结果是对象或数组（web 工具是它们的 Promise）。
  execute(name, params) {
    this.lastAffectedIds = new Set();
    const fn = Object.prototype.hasOwnProperty.call(ToolRegistry.TOOLS, name) ? ToolRegistry.TOOLS[name] : null;
    if (!fn) return { error: '未知工具: ' + name };
    return fn.call(this, _agIsObj(params) ? params : {});
  }

  // ----- 节点的样子

  _find(hexId) {
    if (typeof hexId !== 'string' || hexId === '') return null;
    return this.store.findByHexId(hexId.toUpperCase()) || this.store.findByHexId(hexId);
  }

  _connectedHexIds(node) {
    const out = [];
    for (const other of this.store.getAdjacentNodes(node)) {
      if (!_agVisible(other) || typeof other.hexId !== 'string' || other.hexId === '') continue;
      out.push(other.hexId);
    }
    return out;
  }

  _neighbors(node) {
    return this.store.getAdjacentNodes(node).filter((o) => _agVisible(o) && typeof o.hexId === 'string' && o.hexId !== '');
  }

  // 节点给模型看的样子；preview 为真时备注超过 120 字截断（并给 noteLen）。
  _snapshot(node, preview) {
    const snap = { hexId: node.hexId, name: node.text };
    const note = _agStr(node.note);
    const head = preview ? _agHead(note, NOTE_PREVIEW_CHARS) : { text: note, cut: false };
    snap.note = head.cut ? head.text + '…' : note;
    if (head.cut) snap.noteLen = head.length;
    const core = node.coreLevel > 0;
    if (core && node.coreLevel <= 3) snap.level = 'Lv.' + node.coreLevel;
    const count = core ? -1 : this.store.getConnectionCount(node);
    snap.type = count === 0 ? 'δ' : count === 1 ? 'α' : '';
    snap.connections = this._connectedHexIds(node);
    return snap;
  }

  _touch(...nodes) {
    for (const n of nodes) if (n) this.lastAffectedIds.add(n.id);
  }

  _selectedIdsInOrder() {
    const app = this.app;
    const vs = app.viewState;
    const selected = vs && vs.selectedNodeIds ? new Set(vs.selectedNodeIds) : new Set();
    const out = [];
    for (const id of Array.isArray(app._selectionOrder) ? app._selectionOrder : []) if (selected.has(id) && !out.includes(id)) out.push(id);
    for (const id of selected) if (!out.includes(id)) out.push(id);
    return out.filter((id) => this.store.getNode(id));
  }

  // 回答结束（或停止）时清空：待整理的节点与冻结的提示。
  resetReply(hints) {
    this.pendingArrange = new Set();
    this.hints = hints || null;
  }
}

// 工具实现：this 是 ToolRegistry。
ToolRegistry.TOOLS = {
  list_selected_nodes() {
    const ids = this._selectedIdsInOrder();
    if (ids.length === 0) return { active: null, all: [], allCount: 0 };
    const vs = this.app.viewState || {};
    const activeId = _agPresent(vs.activeNodeId) && ids.includes(vs.activeNodeId) ? vs.activeNodeId : ids[ids.length - 1];
    const nodes = ids.map((id) => this.store.getNode(id));
    return {
      active: this._snapshot(this.store.getNode(activeId), false),
      all: nodes.slice(0, SELECTED_NODES_LIMIT).map((n) => this._snapshot(n, true)),
      allCount: ids.length,
      allTruncated: ids.length > SELECTED_NODES_LIMIT,
    };
  },

  get_node_connections({ hexId, brief }) {
    const node = this._find(hexId);
    if (!node) return { error: '节点不存在: ' + hexId };
    const all = this._neighbors(node);
    const shown = all.slice(0, NEIGHBORS_LIMIT);
    const out = {
      hexId: node.hexId,
      neighbors: brief === true ? shown.map((n) => n.hexId) : shown.map((n) => this._snapshot(n, true)),
      totalCount: all.length,
    };
    if (all.length > NEIGHBORS_LIMIT) out.truncated = true;
    return out;
  },

  create_nodes({ nodes: items, anchor }) {
    if (!Array.isArray(items) || items.length === 0) return { hexIds: [], error: '未提供节点数据' };
    const store = this.store;
    const made = [];
    const nextHexId = IDHelper.allocator(store);
    for (const raw of items) {
      const it = _agIsObj(raw) ? raw : {};
      const name = typeof it.name === 'string' && it.name !== '' ? it.name : _agPresent(it.name) && it.name !== '' ? String(it.name) : '新节点';
      const note = typeof it.note === 'string' ? it.note : '';
      const hexId = nextHexId();
      const data = { text: name, note, x: 0, y: 0 };
      if (hexId !== null) data.hexId = hexId;
      made.push(store.addNode(data));
    }
    const isNew = new Map(made.map((n, i) => [n, i]));
    // 每个新节点解析过的引用
    const placing = made.map((node, i) => {
      const it = _agIsObj(items[i]) ? items[i] : {};
      const refs = [];
      for (const ref of Array.isArray(it.connections) ? it.connections : []) {
        let target = null;
        if (typeof ref === 'number' || (typeof ref === 'string' && /^\d{1,3}$/.test(ref))) {
          const k = Number(ref);
          if (Number.isInteger(k) && k >= 0 && k < made.length) target = made[k];
        } else if (typeof ref === 'string') {
          target = this._find(ref);
        }
        if (!target || target === node || refs.some((r) => r.node === target)) continue;
        refs.push({ node: target, isNew: isNew.has(target), index: isNew.has(target) ? isNew.get(target) : -1 });
      }
      return { node, refs };
    });
    for (const { node, refs } of placing) {
      for (const r of refs) if (store.addConnection(node.id, r.node.id)) this._touch(node, r.node);
    }
    const anchorNode = typeof anchor === 'string' && anchor !== '' ? this._find(anchor) : null;
    const h = this.hints || {};
    const pos = PositionCalculator.place(placing, {
      anchor: _agVisible(anchorNode) ? { x: anchorNode.x, y: anchorNode.y } : null,
      selectionAnchor: h.selectionAnchor || null,
      viewportCenter: h.viewportCenter || null,
    }, this.random);
    made.forEach((n, i) => store.updateNodePosition(n.id, pos[i].x, pos[i].y));
    for (const n of made) this.pendingArrange.add(n.id);
    this._touch(...made);
    this.lastGeneratedHexIds = made.map((n) => n.hexId).filter((h) => typeof h === 'string');
    return { hexIds: made.map((n) => n.hexId) };
  },

  create_edges({ edges }) {
    if (!Array.isArray(edges)) return { results: [], error: 'edges 必须是数组' };
    return edges.map((e) => {
      const from = _agIsObj(e) ? e.from : undefined;
      const to = _agIsObj(e) ? e.to : undefined;
      const a = this._find(from);
      const b = this._find(to);
      if (!a || !b) return { from, to, status: 'failed', reason: '节点不存在' };
      if (!this.store.addConnection(a.id, b.id)) return { from, to, status: 'failed', reason: '连线已存在或无效' };
      this._touch(a, b);
      return { from, to, status: 'success' };
    });
  },

  update_nodes({ updates }) {
    if (!Array.isArray(updates)) {
      const kind = updates === null ? 'null' : typeof updates === 'string' ? '字符串' : typeof updates;
      const content = typeof updates === 'string' ? '（内容：' + _agHead(updates, 200).text + '）' : '';
      return { results: [], error: 'updates 应该是数组，收到' + kind + content + '。正确形式：' + JSON.stringify([{ hexId: '0001', note: '...' }]) };
    }
    const store = this.store;
    return updates.map((raw) => {
      const u = _agIsObj(raw) ? raw : {};
      const hexId = u.hexId;
      const node = this._find(hexId);
      if (!node) return { hexId, status: 'failed', reason: '节点不存在' };
      const ops = ['note', 'noteAppend'].filter((k) => typeof u[k] === 'string' && u[k] !== '');
      if (ops.length > 1) return { hexId, status: 'failed', reason: '备注操作参数互斥：' + ops.join(' / ') };
      const changes = {};
      if (typeof u.name === 'string' && u.name !== '' && u.name !== node.text) changes.text = u.name;
      let note = null;
      if (ops[0] === 'note') {
        note = u.note;
      } else if (ops[0] === 'noteAppend') {
        const add = u.noteAppend.trim();
        const old = _agStr(node.note);
        if (add !== '') note = old.trim() === '' ? add : old.replace(/\s+$/, '') + '\n\n' + add;
      }
      if (note !== null && note !== _agStr(node.note)) changes.note = note;
      if (Object.keys(changes).length === 0) return { hexId, status: 'skipped', reason: '无有效更新字段' };
      if (_agHas(changes, 'text')) store.updateNodeText(node.id, changes.text);
      if (_agHas(changes, 'note')) store.updateNodeNote(node.id, changes.note);
      this._touch(node);
      return { hexId, status: 'success', changes };
    });
  },

  search_nodes({ keyword }) {
    if (typeof keyword !== 'string' || keyword === '') return { matches: [], totalMatches: 0 };
    const hits = this.store.nodes.filter((n) => _agVisible(n) && (_agStr(n.text).includes(keyword) || _agStr(n.note).includes(keyword)));
    const out = { matches: hits.slice(0, SEARCH_RESULTS_LIMIT).map((n) => this._snapshot(n, true)), totalMatches: hits.length };
    if (hits.length > SEARCH_RESULTS_LIMIT) out.truncated = true;
    return out;
  },

  select_nodes({ hexIds }) {
    if (!Array.isArray(hexIds)) return { error: 'hexIds 必须是数组' };
    if (hexIds.length === 0) {
      this.app.clearSelection();
      this.app.requestRender();
      return { status: 'cleared' };
    }
    const ids = [];
    const notFound = [];
    for (const h of hexIds) {
      const n = this._find(h);
      if (!n) notFound.push(h);
      else if (!ids.includes(n.id)) ids.push(n.id);
    }
    if (ids.length === 0) return { error: '未找到任何有效节点', notFound };
    this.app.selectNodes(ids);
    const out = { selected: ids.length };
    if (notFound.length > 0) out.notFound = notFound;
    return out;
  },

  arrange_selected() {
    const ids = this._selectedIdsInOrder();
    if (ids.length === 0) return { error: '当前没有选中的节点' };
    // 这一轮的撤销步骤与批次已经包含了整理的移动；批次结束时照常保存
    const done = this.app.autoArrange('selected', ids, { silent: true, history: false, save: false });
    if (done && typeof done.catch === 'function') done.catch(() => {});
    for (const id of ids) this.lastAffectedIds.add(id);
    return { status: 'success', count: ids.length };
  },

  get_subgraph({ hexId, depth }) {
    if (typeof hexId !== 'string' || hexId === '') return { error: 'hexId 是必填参数' };
    const center = this._find(hexId);
    if (!center) return { error: '中心节点不存在: ' + hexId };
    const maxDepth = depth === 2 ? 2 : 1;
    const seen = new Map([[center, 0]]);
    const queue = [center];
    const edges = [];
    let cut = false;
    for (let head = 0; head < queue.length; head++) {
      const u = queue[head];
      if (seen.get(u) >= maxDepth) continue;
      for (const v of this.store.getAdjacentNodes(u)) {
        if (!_agVisible(v) || seen.has(v)) continue;
        if (queue.length >= SUBGRAPH_NODES_LIMIT) {
          cut = true;
          break;
        }
        seen.set(v, seen.get(u) + 1);
        queue.push(v);
        edges.push({ from: u.hexId, to: v.hexId });
      }
      if (cut) break;
    }
    const out = {
      center: { hexId: center.hexId, name: center.text },
      nodes: queue.map((n) => ({ hexId: n.hexId, name: n.text })),
      edges,
    };
    if (cut) out.warning = '子图节点数超过 ' + SUBGRAPH_NODES_LIMIT + '，已截断';
    return out;
  },

  get_node_stats() {
    const { nodes: visible, degree, depth } = ToolRegistry._tree(this.store);
    const n = visible.length;
    if (n === 0) {
      return { totalNodes: 0, avgConnections: 0, stdDev: 0, hubCount: 0, hubNodes: [], leafCount: 0, maxDepth: 0, avgDepth: 0, deepestNodes: [] };
    }
    let sum = 0;
    let squares = 0;
    let leaves = 0;
    let depthSum = 0;
    let maxDepth = 0;
    for (let i = 0; i < n; i++) {
      sum += degree[i];
      squares += degree[i] * degree[i];
      if (degree[i] === 1) leaves++;
      const d = Math.max(0, depth[i]);
      depthSum += d;
      if (d > maxDepth) maxDepth = d;
    }
    const mean = sum / n;
    const std = Math.sqrt(Math.max(0, squares / n - mean * mean));
    const hubs = [];
    for (let i = 0; i < n; i++) if (degree[i] > mean + std) hubs.push(i);
    hubs.sort((a, b) => degree[b] - degree[a] || a - b);
    // the five deepest, deepest first, ties in node order
    const deepest = [];
    for (let i = 0; i < n; i++) {
      const d = Math.max(0, depth[i]);
      if (deepest.length === DEEPEST_LIST_LIMIT && d <= Math.max(0, depth[deepest[DEEPEST_LIST_LIMIT - 1]])) continue;
      let at = deepest.length;
      while (at > 0 && Math.max(0, depth[deepest[at - 1]]) < d) at--;
      deepest.splice(at, 0, i);
      if (deepest.length > DEEPEST_LIST_LIMIT) deepest.pop();
    }
    const round = (x) => Math.round(x * 100) / 100;
    const out = {
      totalNodes: n,
      avgConnections: round(mean),
      stdDev: round(std),
      hubCount: hubs.length,
      hubNodes: hubs.slice(0, HUB_LIST_LIMIT).map((i) => ({ hexId: visible[i].hexId, name: visible[i].text, connections: degree[i] })),
    };
    if (hubs.length > HUB_LIST_LIMIT) out.hubTruncated = true;
    Object.assign(out, {
      leafCount: leaves,
      maxDepth,
      avgDepth: round(depthSum / n),
      deepestNodes: deepest.map((i) => ({ hexId: visible[i].hexId, name: visible[i].text, depth: Math.max(0, depth[i]) })),
    });
    return out;
  },

  highlight_path({ fromHexId, toHexId }) {
    if (typeof fromHexId !== 'string' || fromHexId === '' || typeof toHexId !== 'string' || toHexId === '') {
      return { error: 'fromHexId 和 toHexId 都是必填参数' };
    }
    const a = this._find(fromHexId);
    if (!a) return { error: '节点不存在: ' + fromHexId };
    const b = this._find(toHexId);
    if (!b) return { error: '节点不存在: ' + toHexId };
    if (a === b) return { error: '起点和终点不能相同' };
    const prev = new Map([[a, null]]);
    const queue = [a];
    for (let head = 0; head < queue.length && !prev.has(b); head++) {
      for (const v of this.store.getAdjacentNodes(queue[head])) {
        if (!_agVisible(v) || prev.has(v)) continue;
        prev.set(v, queue[head]);
        queue.push(v);
      }
    }
    if (!prev.has(b)) return { path: null, error: '两个节点之间不存在通路' };
    const path = [];
    for (let v = b; v; v = prev.get(v)) path.unshift(v);
    if (typeof this.app._highlightAINodes === 'function') this.app._highlightAINodes(path.map((v) => v.id), AI_GLOW_MS);
    this.app.requestRender();
    return { path: path.map((v) => v.hexId), length: path.length };
  },

  export_as_markdown({ rootHexId }) {
    const store = this.store;
    const tree = ToolRegistry._tree(store);
    const { nodes: visible, depth } = tree;
    if (visible.length === 0) return { markdown: '', nodeCount: 0, exportedCount: 0 };
    let roots;
    if (typeof rootHexId === 'string' && rootHexId !== '') {
      const root = this._find(rootHexId);
      const at = root ? tree.index.get(root.id) : undefined;
      if (at === undefined) return { error: '根节点不存在' };
      roots = [at];
    } else {
      roots = tree.root < 0 ? [] : [tree.root];
      for (let i = 0; i < visible.length; i++) if (depth[i] < 0) roots.push(i);
      if (roots.length === 0) roots = visible.map((_, i) => i);
    }
    const lines = [];
    let truncated = false;
    const write = (i, level) => {
      if (lines.length >= EXPORT_NODES_LIMIT) {
        truncated = true;
        return;
      }
      lines.push('  '.repeat(level) + '- ' + _agStr(visible[i].text).split('\n')[0]);
      for (const c of tree.childrenOf(i)) write(c, level + 1);
    };
    for (const r of roots) write(r, 0);
    const out = { markdown: lines.join('\n'), nodeCount: visible.length, exportedCount: lines.length };
    if (truncated) out.truncated = true;
    return out;
  },

  read_attached_file({ fileId }) {
    if (typeof fileId !== 'string' || fileId.trim() === '') return { error: 'fileId 不能为空' };
    if (!this.agent) return { error: '文件存储不可用' };
    const f = this.agent.getFileContent(fileId);
    if (!f) return { error: '文件不存在: ' + fileId };
    const head = _agHead(f.content, MAX_TOOL_TEXT_CHARS);
    const out = { content: head.text, name: f.name, size: f.size };
    if (head.cut) Object.assign(out, { truncated: true, fullLength: head.length });
    return out;
  },

  get_current_message_attachments({ scope }) {
    const agent = this.agent;
    if (!agent) return { error: 'Agent 未初始化' };
    const meta = (f) => ({ id: f.id, name: f.name, size: f.size, type: f.type || '未知' });
    const currentIds = new Set();
    const current = [];
    for (const a of Array.isArray(agent.currentAttachments) ? agent.currentAttachments : []) {
      const f = a && agent.fileStore.get(a.id);
      if (!f || currentIds.has(f.id)) continue;
      currentIds.add(f.id);
      current.push(meta(f));
    }
    if (scope !== 'all') return current;
    return { current, history: [...agent.fileStore.values()].filter((f) => !currentIds.has(f.id)).map(meta) };
  },

  web_search({ query, max_results: max }) {
    if (!this.searchReady) return this._noSearchComponent();
    const q = typeof query === 'string' ? query.trim() : '';
    if (q === '') return { error: 'query 不能为空' };
    let n = typeof max === 'number' ? Math.trunc(max) : parseInt(max, 10);
    if (!Number.isFinite(n) || n === 0) n = 10;
    n = Math.min(20, Math.max(1, n));
    return this._callSearch('mcp_search', { query: q, maxResults: n }, (raw) => {
      const r = parseSearchResult(raw);
      return r.error !== undefined ? { error: r.error } : { status: 'success', query: q, results: r.results };
    });
  },

  web_scrape({ url }) {
    if (!this.searchReady) return this._noSearchComponent();
    const u = typeof url === 'string' ? url.trim() : '';
    if (u === '') return { error: 'url 不能为空' };
    return this._callSearch('mcp_scrape', { url: u }, (raw) => {
      const r = parseScrapeResult(raw);
      if (r.error !== undefined) return { error: r.error };
      const head = _agHead(r.text, MAX_TOOL_TEXT_CHARS);
      const out = { status: 'success', url: u, content: head.text, title: r.title };
      if (head.cut) Object.assign(out, { truncated: true, fullLength: head.length });
      return out;
    });
  },
};

Object.assign(ToolRegistry.prototype, {
  _noSearchComponent() {
    const app = this.app;
    if (app && app.ui && typeof app.ui.notify === 'function') app.ui.notify(NO_SEARCH_COMPONENT_NOTICE, { duration: NO_SEARCH_COMPONENT_MS, dismissible: true });
    if (app && typeof app._uiCall === 'function') app._uiCall('openSettingsPanel', 'components');
    return { ok: false, reason: 'no-component', error: '本地搜索组件未安装' };
  },

  async _callSearch(cmd, args, read) {
    let raw;
    try {
      raw = await _agInvoke(cmd, args);
    } catch (err) {
      const msg = _agErrorText(err);
      if (msg.includes('组件未安装') || msg.includes('组件不完整')) return { ok: false, reason: 'no-component', error: msg };
      return { error: '调用后端搜索失败：' + msg };
    }
    return read(raw);
  },
});

// 统计与导出推断的树：可见节点之间的非分隔连线（按连线顺序）建成邻接表，从连线最多的可见节点（并列取节点顺序靠前的）
// 广度优先。返回 {nodes, degree, depth, parent, root, childrenOf(i)}，都按可见节点的下标；没到达的 depth 为 -1。
ToolRegistry._tree = function (store) {
  const nodes = store.getVisibleNodes();
  const n = nodes.length;
  const index = new Map();
  nodes.forEach((v, i) => index.set(v.id, i));
  const ends = [];
  const degree = new Int32Array(n);
  for (const c of store.connections) {
    if (c.separator) continue;
    const a = index.get(c.from.id);
    const b = index.get(c.to.id);
    if (a === undefined || b === undefined || a === b || nodes[a] !== c.from || nodes[b] !== c.to) continue;
    ends.push(a, b);
    degree[a]++;
    degree[b]++;
  }
  const offsets = new Int32Array(n + 1);
  for (let i = 0; i < n; i++) offsets[i + 1] = offsets[i] + degree[i];
  const fill = offsets.slice(0, n);
  const neighbour = new Int32Array(ends.length);
  for (let e = 0; e < ends.length; e += 2) {
    neighbour[fill[ends[e]]++] = ends[e + 1];
    neighbour[fill[ends[e + 1]]++] = ends[e];
  }
  const depth = new Int32Array(n).fill(-1);
  const parent = new Int32Array(n).fill(-1);
  let root = -1;
  for (let i = 0; i < n; i++) if (root < 0 || degree[i] > degree[root]) root = i;
  if (root >= 0) {
    const queue = new Int32Array(n);
    let tail = 0;
    queue[tail++] = root;
    depth[root] = 0;
    for (let head = 0; head < tail; head++) {
      const u = queue[head];
      for (let k = offsets[u]; k < offsets[u + 1]; k++) {
        const v = neighbour[k];
        if (depth[v] >= 0) continue;
        depth[v] = depth[u] + 1;
        parent[v] = u;
        queue[tail++] = v;
      }
    }
  }
  // u 的孩子：它在广度优先里最先到达的邻居，按到达的先后
  const childrenOf = (u) => {
    const out = [];
    for (let k = offsets[u]; k < offsets[u + 1]; k++) {
      const v = neighbour[k];
      if (parent[v] === u && !out.includes(v)) out.push(v);
    }
    return out;
  };
  return { nodes, index, degree, depth, parent, root, childrenOf };
};
