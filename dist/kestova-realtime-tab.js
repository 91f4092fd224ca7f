// ===========================================================================
// 界面：设置 → 翻译 → 屏幕实时翻译 选项卡的内容
// 一个开始/停止按钮、一个打开实时翻译历史的按钮和四个只读数字；数字每 500 ms 从会话的 getState 刷新。
// 会话的状态都在 window.RealtimeSession 里，这里不存；每次显示选项卡都重建。
// ===========================================================================

const REALTIME_TAB_REFRESH_MS = 500;
const REALTIME_TAB_MAX_VIEWPORTS = 6;

function _rtTabSession() {
  const s = typeof window !== 'undefined' && window ? window.RealtimeSession : null;
  return s && typeof s === 'object' ? s : null;
}

// 语言代码的显示名：语言表里有就用它，否则就是代码本身
function realtimeTabLangLabel(code) {
  try {
    const hit = Translator.listLangs().find((l) => l && l.code === code);
    if (hit && typeof hit.label === 'string' && hit.label) return hit.label;
  } catch (_) { /* the code itself */ }
  return String(code);
}

// 四个数字（会话的状态快照 state，能否读到翻译配置由 readConfig 决定）
function realtimeTabFigures(state, running, readConfig) {
  const s = state && typeof state === 'object' ? state : {};
  const figures = {
    status: !running ? '已停止' : s.paused ? '已暂停' : '运行中',
    viewports: `${Array.isArray(s.viewports) ? s.viewports.length : 0} / ${REALTIME_TAB_MAX_VIEWPORTS}`,
    langs: s.from && s.to ? `${realtimeTabLangLabel(s.from)} → ${realtimeTabLangLabel(s.to)}` : '—',
    engine: '—',
  };
  try {
    const cfg = readConfig() || {};
    const engines = Array.isArray(cfg.engines) ? cfg.engines : [];
    const active = engines[cfg.activeIndex];
    figures.engine = active && typeof active.label === 'string' && active.label ? active.label : '未知';
  } catch (_) {
    figures.engine = '—';
  }
  return figures;
}

const UIRealtimeTab = {
  _renderRealtimeTab(body) {
    this._stopRealtimeTabPoll();
    const panel = _uiEl('div', 'translate-tab-body');
    const row = _uiEl('div', 'settings-row');
    const main = _uiEl('div', 'settings-row-main');
    main.appendChild(_uiEl('div', 'settings-label', '屏幕实时翻译'));
    main.appendChild(_uiEl('div', 'settings-hint', '框住一块区域持续翻译并原位覆盖 · 快捷键 Ctrl+Shift+"'));
    const reason = _x11ReasonEl();
    if (reason) {
      row.classList.add('needs-x11');
      main.appendChild(reason);
    }
    const control = _uiEl('div', 'settings-control');
    const session = _rtTabSession();
    const toggle = this._mkSettingsBtn(session && session.isRunning() ? '停止实时翻译' : '开始实时翻译');
    toggle.classList.add('rt-tab-toggle');
    const records = this._mkSettingsBtn('打开实时翻译历史');
    records.classList.add('rt-tab-records');
    records.title = '屏幕实时翻译的记录（独立保存，不混入手动翻译历史）';
    control.appendChild(toggle);
    control.appendChild(records);
    row.appendChild(main);
    row.appendChild(control);
    panel.appendChild(row);

    const grid = _uiEl('div', 'rt-stats');
    const cells = {};
    for (const [key, label] of [['status', '状态'], ['viewports', '视口数'], ['langs', '语言对'], ['engine', '引擎']]) {
      const cell = _uiEl('div', 'rt-stat');
      cell.setAttribute('data-stat', key);
      cell.appendChild(_uiEl('div', 'rt-stat-label', label));
      cells[key] = _uiEl('div', 'rt-stat-value', '—');
      cell.appendChild(cells[key]);
      grid.appendChild(cell);
    }
    panel.appendChild(grid);
    body.appendChild(panel);

    this._rtTabPanel = panel;
    this._rtTabCells = cells;
    this._rtTabToggle = toggle;

    _listen(toggle, 'click', () => this._realtimeTabToggle());
    _listen(records, 'click', () => {
      Promise.resolve()
        .then(() => FileBackend._invoke('rt_records_open', {}))
        .catch(() => this._showToast('打开实时翻译历史失败', 2500));
    });

    this._rtTabTimer = setTimeout(() => {
      this._rtTabTimer = null;
      if (!_trInPage(panel)) return;
      this._refreshRealtimeTab();
      this._rtTabTimer = setInterval(() => this._refreshRealtimeTab(), REALTIME_TAB_REFRESH_MS);
    }, 0);
  },

  // 按钮在切换进行中保持禁用：连点两下只切一次。会话脚本在首帧之后才载入，还没载到就先等它
  _realtimeTabToggle() {
    const button = this._rtTabToggle;
    if (!button || button.disabled) return;
    button.disabled = true;
    button.textContent = '处理中…';
    let session = _rtTabSession();
    Promise.resolve(session ? null : whenLateScripts())
      .then(() => {
        session = _rtTabSession();
        if (!session) {
          this._showToast('实时翻译模块未加载', 2500);
          return undefined;
        }
        return session.toggle();
      })
      .catch((err) => this._showToast('实时翻译启动失败：' + userFailureText(err, '未知原因'), 3000))
      .then(() => {
        if (!_trInPage(button)) return;
        button.disabled = false;
        button.textContent = session && session.isRunning() ? '停止实时翻译' : '开始实时翻译';
        this._refreshRealtimeTab();
      });
  },

  _refreshRealtimeTab() {
    const panel = this._rtTabPanel;
    if (!_trInPage(panel)) {
      this._stopRealtimeTabPoll();
      return;
    }
    const session = _rtTabSession();
    let state = null;
    let running = false;
    try {
      running = Boolean(session && session.isRunning());
      state = session ? session.getState() : null;
    } catch (_) {
      state = null;
    }
    const figures = realtimeTabFigures(state, running, () => this.controller.getTranslateConfig());
    for (const key of Object.keys(figures)) {
      const cell = this._rtTabCells && this._rtTabCells[key];
      if (cell && cell.textContent !== figures[key]) cell.textContent = figures[key];
    }
    const button = this._rtTabToggle;
    if (button && !button.disabled) button.textContent = running ? '停止实时翻译' : '开始实时翻译';
  },

  _stopRealtimeTabPoll() {
    if (this._rtTabTimer) {
      clearTimeout(this._rtTabTimer);
      clearInterval(this._rtTabTimer);
    }
    this._rtTabTimer = null;
  },
};

if (typeof UIManager === 'function') Object.assign(UIManager.prototype, UIRealtimeTab);
