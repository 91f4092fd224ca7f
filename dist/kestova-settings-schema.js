// 应用层的数据：版本、视图状态 ViewState、设置表 SETTINGS_SCHEMA，以及应用设置里的凭据。
// 依赖 kestova-core.js 一组与 kestova-api-config.js。
'use strict';

// ===========================================================================
// 应用层：版本、视图状态与设置表
// ===========================================================================

// 程序版本的缓存：第一次问到后端就记下；问不到时保持"未知"，从不编造一个版本。
let APP_VERSION = '未知';

// 画布的视图数据：由界面创建并持有（bindViewState 交给控制器），控制器只经 updateView 改它。
class ViewState {
  constructor() {
    this.scale = 1;
    this.offsetX = 0;
    this.offsetY = 0;
    this.zoomCenterMode = 'center';
    this.selectedNodeIds = new Set();
    this.selectedConnectionKeys = new Set();
    this.activeNodeId = null;
    this.hoverDelayMs = 500;
    this.selectionBox = null;
    this.isSelecting = false;
    this.hoveredNodeId = null;
    this.hoveredConnectionId = null;
    this.backgroundColor = RENDER_COLOR_DEFAULTS.backgroundColor;
    this.nodeColor = RENDER_COLOR_DEFAULTS.nodeColor;
    this.connectionColor = RENDER_COLOR_DEFAULTS.connectionColor;
    this.selectionColor = RENDER_COLOR_DEFAULTS.selectionColor;
    this.fontColor = RENDER_COLOR_DEFAULTS.fontColor;
    this.fontSize = 14;
    this.nameDisplayChars = 0;
    this.connectedLineColor = RENDER_COLOR_DEFAULTS.connectedLineColor;
    this.connectedNodeOutlineColor = RENDER_COLOR_DEFAULTS.connectedNodeOutlineColor;
    this.lastSelectedColor = RENDER_COLOR_DEFAULTS.lastSelectedColor;
    this.layoutAttractScale = 0.1;
    this.layoutMode = 'force';
    this.layoutCompactness = 0.7;
    this.columnSpacing = 100;
    this.columnMaxPerColumn = 10;
    this.rowSpacing = 100;
    this.rowMaxPerRow = 10;
  }
}

// 图片压缩档：拖入 / 截屏进画布的图片按设置 imageLevel 的档压缩。
const IMAGE_LEVELS = Object.freeze([
  Object.freeze({ id: 'small', label: '省空间（512px）', maxSide: 512, quality: 0.75, hint: '体积最小；含文字的截图会糊' }),
  Object.freeze({ id: 'normal', label: '标准（768px）', maxSide: 768, quality: 0.80, hint: '日常够用；小字仍偏糊' }),
  Object.freeze({ id: 'sharp', label: '清晰（1024px）', maxSide: 1024, quality: 0.85, hint: '小字可辨；体积约 2 倍' }),
  Object.freeze({ id: 'hd', label: '高清（1536px）', maxSide: 1536, quality: 0.88, hint: '默认：教程 / 表格截图的文字清晰' }),
  Object.freeze({ id: 'max', label: '原始（2048px）', maxSide: 2048, quality: 0.90, hint: '接近原图；体积最大' }),
]);
const IMAGE_LEVEL_DEFAULT = 'hd';
const _imageLevelIds = () => IMAGE_LEVELS.map((l) => l.id);

// 设置面板由这张表驱动：加一项设置就是加一行（取值 get 与生效 apply）；面板只遍历它。
// apply 是设置生效的唯一途径（存到控制器并持久化）。
const SETTINGS_SCHEMA = Object.freeze([
  {
    id: 'saves',
    label: '存储',
    sections: [
      { title: '存档管理', custom: 'saves', items: [] },
      { title: '数据位置', custom: 'saveDir', tail: 'shotDir', items: [] },
      {
        title: '导入与导出',
        tail: 'importExport',
        items: [{
          key: 'defaultExportDir', label: '默认导出路径', type: 'path', default: '',
          hint: '留空 = 导出时弹出另存为对话框（记忆上次导出目录）；填写后导出直接写入该目录、不再弹窗，重名自动加序号',
          get: (app) => app.getDefaultExportDir(), apply: (app, v) => app.setDefaultExportDir(v),
        }],
      },
      {
        title: '备份',
        tail: 'backupPaths',
        items: [{
          key: 'backupSizeThreshold', label: '备份比对阈值', type: 'number', min: 0, max: 100, step: 1, default: 10,
          hint: '数据安全措施，当前存档大于此值（KB）时，启动软件会进行一次存档对比，防止因意外造成的数据丢失',
          get: (app) => app.backupSizeThreshold, apply: (app, v) => app.setBackupSizeThreshold(v),
        }],
      },
      { title: '维护', custom: 'imageCleanup', items: [] },
      { title: '诊断', custom: 'diagnostics', items: [] },
    ],
  },
  {
    id: 'view',
    label: '视图',
    sections: [
      {
        title: '画布',
        tail: 'imageRecompress',
        items: [
          {
            key: 'zoomCenter', label: '缩放中心', type: 'select', default: 'center', hint: '滚轮缩放时的锚点',
            options: [{ value: 'center', label: '视口中心' }, { value: 'mouse', label: '鼠标指针' }],
            get: (app) => app.zoomCenterMode, apply: (app, v) => app.setZoomCenterMode(v),
          },
          {
            key: 'maxZoomScale', label: '最大缩放倍率', type: 'number', min: 3.0, max: 12.0, step: 1.0, default: 3.0,
            hint: '300% ~ 1200%（滚轮向上最多放大的倍率）',
            get: (app) => app.maxZoomScale, apply: (app, v) => app.setMaxZoomScale(v),
          },
          {
            key: 'minZoomScale', label: '最小缩放倍率', type: 'number', min: 0.02, max: 0.1, step: 0.01, default: 0.1,
            hint: '2% ~ 10%（值越小，能看到越大的范围）',
            get: (app) => app.minZoomScale, apply: (app, v) => app.setMinZoomScale(v),
          },
          {
            key: 'imageLevel', label: '图片压缩', type: 'select', default: IMAGE_LEVEL_DEFAULT,
            options: IMAGE_LEVELS.map((l) => ({ value: l.id, label: l.label })),
            hint: '拖入 / 截屏进画布的图片按此档压缩；改档只影响新图，已入库的图用下方按钮重新压缩',
            get: (app) => app.imageLevel, apply: (app, v) => app.setImageLevel(v),
          },
        ],
      },
      {
        title: '界面',
        items: [{
          key: 'showHint', label: '显示操作提示', type: 'toggle', default: true, hint: '顶部栏中部的操作提示文字',
          get: (app) => app.showHint, apply: (app, v) => app.setTopbarDisplay({ showHint: v }),
        }],
      },
    ],
  },
  {
    id: 'system',
    label: '系统',
    sections: [
      {
        title: '编辑与历史',
        items: [{
          key: 'historyLimit', label: '撤销次数上限', type: 'number', min: 3, max: 128, step: 1, default: 32,
          hint: '可撤销的最大操作次数（3~128）；调低会立即截断旧历史',
          get: (app) => app.historyManager.maxSteps, apply: (app, v) => app.setHistoryLimit(v),
        }],
      },
      {
        title: '通用',
        items: [
          {
            key: 'mouseScheme', label: '鼠标操作组', type: 'select', default: 'extended',
            options: [
              { value: 'extended', label: '默认（右键框选 · 右键开面板 · Ctrl+右键建节点/拉连线）' },
              { value: 'default', label: '扩展（左键框选 · 双击开面板 · 右键建节点/拉连线）' },
            ],
            hint: '默认组：① 双击弹出面板改为右键点击节点/连线；② 左键 / 中键框选统一改为右键拖拽框选（Shift 加选、Ctrl 反选）；' +
              '③ Ctrl+右键点空白新建节点、点节点拉出连线。扩展组 = 原来的左键那套（左键 / 中键框选、双击开面板、右键建节点）。' +
              '其余操作（左键平移/选中、中键菜单）两组一致',
            get: (app) => app.mouseScheme, apply: (app, v) => app.setMouseScheme(v),
          },
          {
            key: 'closeToTray', label: '关闭窗口时最小化到托盘', type: 'toggle', default: true,
            hint: '关闭主窗口时隐藏到系统托盘（只有托盘的「退出」菜单才真正退出）；关闭则关窗即退出应用',
            get: (app) => app.getCloseToTray(), apply: (app, v) => app.setCloseToTray(v),
          },
          {
            key: 'quickCaptureShowLogo', label: '快捷记录窗显示标识', type: 'toggle', default: true,
            hint: '用 Alt+M 呼出的快捷记录窗在右下角显示 Vorelin 标识',
            get: (app) => app.quickCaptureShowLogo, apply: (app, v) => app.setQuickCaptureShowLogo(v),
          },
          {
            key: 'autoStart', label: '开机自启动', type: 'toggle', default: true,
            hint: '开机后自动启动 Vorelin（写入当前用户的开机启动项，不需要管理员权限；关掉即删除）',
            get: (app) => app.getAutoStart(), apply: (app, v) => app.setAutoStart(v),
          },
        ],
      },
    ],
  },
  { id: 'translate', label: '翻译', custom: 'translate', items: [] },
  { id: 'ocr', label: 'OCR', custom: 'ocr', items: [] },
  { id: 'backend', label: '账户', custom: 'backend', items: [] },
  { id: 'components', label: '组件', custom: 'components', items: [] },
  {
    id: 'about',
    label: '关于',
    sections: [
      { title: '版本信息', custom: 'aboutInfo', tail: 'feedback', items: [] },
      {
        title: '更新',
        tail: 'updateCheck',
        items: [{
          key: 'autoUpdate', label: '自动检查更新', type: 'toggle', default: true,
          hint: '启动后会自动检查新版本，下载好后在下次启动时自动安装（不会打断你正在做的事）',
          get: (app) => app.getAutoUpdate(), apply: (app, v) => app.setAutoUpdate(v),
        }],
      },
    ],
  },
]);

// 一组里的全部设置项：组自己的，再按顺序接上各小节的。
function getGroupSettingItems(group) {
  if (!_isObj(group)) return [];
  const items = Array.isArray(group.items) ? group.items.slice() : [];
  for (const section of Array.isArray(group.sections) ? group.sections : []) {
    if (section && Array.isArray(section.items)) items.push(...section.items);
  }
  return items;
}

function _allSettingItems() {
  const items = [];
  for (const group of SETTINGS_SCHEMA) items.push(...getGroupSettingItems(group));
  return items;
}

// 可以当导出目录的写法：空（不固定目录），盘符加冒号加斜杠，两个反斜杠开头的网络路径，或以 "/" 开头。
// 不检查是否存在、能否写入：写不进去时导出退回另存为对话框。
function isValidExportDirPath(text) {
  const s = String(text ?? '').trim();
  if (s === '') return true;
  return /^[A-Za-z]:[\\/]/.test(s) || s.startsWith('\\\\') || s.startsWith('/');
}

// ---------------------------------------------------------------------------
// 应用设置里的凭据：只在 translateConfig 与 backendConfig 两棵子树里找，键名（不分大小写）恰好是
// 凭据字段名之一、值是非空文本的才算。写盘前拆出来密封进 secrets.json，设置文件里留空文本。
// ---------------------------------------------------------------------------

const CREDENTIAL_KEY = new RegExp(`^(?:${CREDENTIAL_FIELD_NAMES.join('|')})$`, 'i');
const SECRET_ROOTS = Object.freeze(['translateConfig', 'backendConfig']);
const _UNSAFE_SEGMENTS = new Set(['__proto__', 'prototype', 'constructor']);

// 上次同步时间：有限的正数取整，别的都是 0（从未同步）。
function _syncTime(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;
}

// JSON 深拷贝；拷不了（有环、BigInt）时为 undefined，绝不把原对象交出去让人就地改。
function _jsonCopy(value) {
  try {
    const text = JSON.stringify(value);
    return text === undefined ? undefined : JSON.parse(text);
  } catch (_) {
    return undefined;
  }
}

// 深度优先走两棵子树：凭据换成 ""（就地改的是调用方给的拷贝），返回 点分路径 → 值。
function splitAppSecrets(settings) {
  const map = {};
  const walk = (node, path) => {
    if (Array.isArray(node)) {
      node.forEach((v, i) => { if (v && typeof v === 'object') walk(v, `${path}.${i}`); });
      return;
    }
    for (const key of Object.keys(node)) {
      const v = node[key];
      const p = `${path}.${key}`;
      if (CREDENTIAL_KEY.test(key) && typeof v === 'string' && v !== '') {
        map[p] = v;
        node[key] = '';
      } else if (v && typeof v === 'object') {
        walk(v, p);
      }
    }
  };
  for (const root of SECRET_ROOTS) {
    if (settings && settings[root] && typeof settings[root] === 'object') walk(settings[root], root);
  }
  return map;
}

// 把 路径 → 值 写回去，沿路缺的对象补上（下一段全是数字时补数组）；返回写了几条。
// 只写进两棵凭据子树，路径里带原型相关名字的整条跳过。
function applyAppSecrets(settings, map) {
  if (!_isObj(settings) || !_isObj(map)) return 0;
  let written = 0;
  for (const path of Object.keys(map)) {
    const value = map[path];
    const parts = path.split('.');
    if (parts.length < 2 || !SECRET_ROOTS.includes(parts[0]) || typeof value !== 'string') continue;
    if (parts.some((p) => p === '' || _UNSAFE_SEGMENTS.has(p))) continue;
    let node = settings;
    let ok = true;
    for (let i = 0; i < parts.length - 1; i++) {
      const key = parts[i];
      let next = node[key];
      if (!next || typeof next !== 'object') {
        next = /^\d+$/.test(parts[i + 1]) ? [] : {};
        node[key] = next;
      }
      node = next;
      if (!node || typeof node !== 'object') {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    node[parts[parts.length - 1]] = value;
    written++;
  }
  return written;
}

// 内存里的配置还有没有凭据（不动原对象）。
function hasAppSecrets(settings) {
  const copy = _jsonCopy({ translateConfig: settings.translateConfig ?? null, backendConfig: settings.backendConfig ?? null });
  return copy !== undefined && Object.keys(splitAppSecrets(copy)).length > 0;
}

// 翻译配置里引擎 1（专用 API 引擎）的旧平铺字段。
const LEGACY_ENGINE_FLAT_FIELDS = Object.freeze(['endpoint', 'key', 'model', 'appid', 'appKey', 'apiKey', 'plan', 'region',
  'accessKeyId', 'secretAccessKey', 'accessKeySecret']);

// 读回的翻译配置：就地迁移到当前形状。localEnabled：本地离线引擎是否开着（这一版关着）。
function migrateTranslateConfig(cfg, localEnabled) {
  delete cfg.langSyncWithMain;
  const engines = cfg.engines;
  const e1 = engines[1];
  if (_isObj(e1)) {
    if (!e1.provider) e1.provider = 'openai-compatible';
    if (!_isObj(e1.providers)) e1.providers = {};
    for (const k of LEGACY_ENGINE_FLAT_FIELDS) delete e1[k];
  }
  for (const e of engines) {
    if (_isObj(e) && e.type === 'selfHosted' && e.label === 'Orbisk 翻译服务') e.label = 'Vorelin 翻译服务';
  }
  const active = Number.isInteger(cfg.activeIndex) ? engines[cfg.activeIndex] : undefined;
  if (!_isObj(active) || (!localEnabled && active.type === 'local')) cfg.activeIndex = 0;
  return cfg;
}
