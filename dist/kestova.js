// 启动脚本：主窗口页面的最后一个脚本。自检关键全局，建控制器与界面，等控制器初始化，
// 报告就绪（后端这时显示窗口），发布 window.App，排下第一帧之后的启动保存与晚载的脚本，最后启动自更新。
'use strict';

const BOOT_ABORT_TEXT = '[启动中止] 关键全局缺失（检查 kestova.html 脚本加载顺序）：';
// 隐藏启动（开机自启）的窗口不画帧：晚载的脚本最迟这么久之后照样载入
const LATE_SCRIPTS_LATEST_MS = 1000;

// 第一帧之后载入首帧用不到的脚本；先用到它们的功能会更早开始载入（whenLateScripts）。
// OCR 引擎载入之后才有启动预热可排。
function loadLateScriptsAfterFirstFrame(app) {
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    whenLateScripts().then(() => {
      if (app) app._quietly('_scheduleOcrPrewarm');
    });
  };
  _frame(() => setTimeout(start, 0));
  setTimeout(start, LATE_SCRIPTS_LATEST_MS);
}

async function boot() {
  try {
    // 任一全局缺失时这里抛 ReferenceError
    void [Logger, GraphStore, LayoutEngine, AgentController, UIManager, NoteWindow];
  } catch (err) {
    console.error(BOOT_ABORT_TEXT + (err && err.message ? err.message : String(err)));
    return;
  }

  let app = null;
  try {
    app = new AppController(document.getElementById('networkCanvas'), document.getElementById('selectionCanvas'));
    const ui = new UIManager(app);
    ui.init();
    await app.init();
  } catch (err) {
    // 初始化失败也照样报告就绪：窗口照常出现，看门狗 20 秒后留下启动失败报告
    Logger.error('应用初始化失败:', err);
  }

  try {
    await FileBackend._invoke('zq_window_ready', {});
  } catch (_) { /* 普通浏览器里没有桥；调用失败也不挡后面 */ }

  if (app) {
    window.App = app;
    // 窗口已经出现：它的第一帧画完，再整份保存一次载入的文档
    app.saveAfterFirstFrame();
  }
  loadLateScriptsAfterFirstFrame(app);

  const update = typeof window !== 'undefined' ? window.ZQUpdate : undefined;
  if (update && typeof update.boot === 'function') {
    try {
      await update.boot();
    } catch (_) { /* 自更新失败不影响使用 */ }
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => { boot(); });
else boot();
