// 快捷记录小窗：选目标节点（四个槽位、搜索或历史），填名称与备注后提交，主窗口把节点接到目标旁边。
// 小窗不碰图谱与存储：显示的一切来自主窗口存在后端的快照（zq_get_quick_capture_payload），
// 决定的一切以广播事件交回主窗口（quickCapture:submit / uiState / history）。
// QuickCaptureModel 是不含 DOM 的状态与规则（node 测试直接驱动它），QuickCaptureView 把它画到页面上。
'use strict';

const QC_MAX_SEARCH_RESULTS = 20;
const QC_MAX_HISTORY_SHOWN = 10;
const QC_LIST_CLOSE_DELAY_MS = 120;
const QC_SUBMIT_HIDE_DELAY_MS = 300;

function qcIsSlotIndex(v) {
  return Number.isInteger(v) && v >= 0 && v <= 3;
}

function qcFileName(path) {
  const s = String(path || '');
  const parts = s.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last || s;
}

class QuickCaptureModel {
  // invoke(cmd, args) → Promise；emit(name, payload) → Promise
  constructor({ invoke, emit } = {}) {
    this._invoke = invoke || (() => Promise.reject('后端桥不可用'));
    this._emit = emit || (() => Promise.resolve());
    this.slots = [null, null, null, null];
    this.nodes = [];
    this.history = [];
    this.selectedSlot = -1;
    this.preferredSlot = 0;
    this.target = null;
    this.listed = [];
    this.imagePath = null;
    this.imagePreview = null;
    this.hint = '';
  }

  _call(cmd, args) {
    try {
      return Promise.resolve(this._invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  _broadcast(name, payload) {
    try {
      Promise.resolve(this._emit(name, payload)).catch(() => {});
    } catch (_) { /* 广播失败不影响小窗 */ }
  }

  // 读快照；空文字、坏 JSON 或调用失败都保持原状。答是否读到了。
  async loadSnapshot() {
    let text;
    try {
      text = await this._call('zq_get_quick_capture_payload');
    } catch (_) {
      return false;
    }
    if (typeof text !== 'string' || text === '') return false;
    let snap;
    try {
      snap = JSON.parse(text);
    } catch (_) {
      return false;
    }
    if (!snap || typeof snap !== 'object' || Array.isArray(snap)) return false;
    this.applySnapshot(snap);
    return true;
  }

  applySnapshot(snap) {
    const rawSlots = Array.isArray(snap.slots) ? snap.slots : [];
    this.slots = [0, 1, 2, 3].map((i) => {
      const s = rawSlots[i];
      if (!s || typeof s !== 'object' || s.id === undefined || s.id === null) return null;
      return { id: s.id, name: String(s.name ?? '') };
    });
    this.nodes = (Array.isArray(snap.nodes) ? snap.nodes : []).filter((n) => n && typeof n === 'object' && n.id !== undefined);
    this.history = (Array.isArray(snap.history) ? snap.history : []).filter((h) => h && typeof h.name === 'string');
    this.preferredSlot = qcIsSlotIndex(snap.lastSlot) ? snap.lastSlot : 0;
    const last = snap.lastTargetId;
    const hit = last !== undefined && last !== null ? this.nodes.find((n) => n.id === last) : null;
    if (hit) {
      this.target = { id: hit.id, name: String(hit.name ?? '') };
      this.selectedSlot = -1;
    } else {
      this.target = null;
      this.selectedSlot = this.preferredSlot;
    }
    this.listed = [];
  }

  slotTip(i) {
    const s = this.slots[i];
    return s ? `${i + 1} 号：${s.name}` : `${i + 1} 号（未设置）`;
  }

  isSlotSelected(i) {
    return !this.target && this.selectedSlot === i;
  }

  // 点槽位：空槽只给提示，什么也不改。答提示文字（空为没有）。
  clickSlot(i) {
    if (!qcIsSlotIndex(i)) return '';
    if (!this.slots[i]) {
      this.hint = `${i + 1} 号槽位未设置节点`;
      return this.hint;
    }
    this.target = null;
    this.selectedSlot = i;
    this.preferredSlot = i;
    this.hint = '';
    this.listed = [];
    this.broadcastSelection();
    return '';
  }

  // 下拉列表的条目：有搜索词时是名字包含它的节点（至多 20），否则是历史（至多 10）。
  listFor(query) {
    const q = String(query || '').trim().toLowerCase();
    if (q) {
      const out = [];
      for (const n of this.nodes) {
        if (String(n.name ?? '').toLowerCase().includes(q)) out.push({ kind: 'node', id: n.id, name: String(n.name ?? ''), note: String(n.note ?? '') });
        if (out.length >= QC_MAX_SEARCH_RESULTS) break;
      }
      this.listed = out;
    } else {
      this.listed = this.history.slice(0, QC_MAX_HISTORY_SHOWN)
        .map((h) => ({ kind: 'history', id: h.id ?? null, name: h.name, note: typeof h.note === 'string' ? h.note : '' }));
    }
    return this.listed;
  }

  emptyListText(query) {
    return String(query || '').trim() ? '无匹配节点' : '暂无历史记录';
  }

  selectTarget(item) {
    if (!item) return;
    this.target = { id: item.id ?? null, name: String(item.name ?? '') };
    this.selectedSlot = -1;
    this.listed = [];
    this.hint = '';
    this.broadcastSelection();
  }

  clearTarget() {
    this.target = null;
    this.selectedSlot = this.preferredSlot;
    this.broadcastSelection();
  }

  // 删除一条历史：同名同备注的全部删去（缺备注按空），再把余下的整份广播回主窗口。
  deleteHistory(entry) {
    const name = entry ? entry.name : undefined;
    const note = entry && typeof entry.note === 'string' ? entry.note : '';
    this.history = this.history.filter((h) => !(h.name === name && (typeof h.note === 'string' ? h.note : '') === note));
    this._broadcast('quickCapture:history', { history: this.history.slice() });
  }

  broadcastSelection() {
    const lastSlot = qcIsSlotIndex(this.selectedSlot) ? this.selectedSlot : this.preferredSlot;
    this._broadcast('quickCapture:uiState', { lastSlot, lastTargetId: this.target ? this.target.id : null });
  }

  // 附图：空路径取消附图；回复只在同一路径仍附着时才显示（晚到的旧回复丢掉）。
  async attachImage(path) {
    if (!path) {
      this.detachImage();
      return;
    }
    this.imagePath = path;
    this.imagePreview = null;
    let data;
    try {
      data = await this._call('zq_read_image', { path });
    } catch (_) {
      return;
    }
    if (this.imagePath === path && typeof data === 'string' && data !== '') this.imagePreview = `data:image/png;base64,${data}`;
  }

  detachImage() {
    this.imagePath = null;
    this.imagePreview = null;
  }

  removeImage() {
    this.detachImage();
    this._call('zq_clear_quick_capture_image').catch(() => {});
  }

  get imageName() {
    return this.imagePath ? qcFileName(this.imagePath) : '';
  }

  get mainLabel() {
    return this.imagePath ? '记到画布' : '保存';
  }

  submission(name, note) {
    const slot = this.target ? null : (qcIsSlotIndex(this.selectedSlot) ? this.selectedSlot : null);
    return {
      text: String(name ?? '').trim(),
      note: String(note ?? ''),
      targetId: this.target ? this.target.id : null,
      targetName: this.target ? this.target.name : null,
      slot,
      imagePath: this.imagePath || null,
    };
  }

  submit(name, note) {
    const payload = this.submission(name, note);
    this._broadcast('quickCapture:submit', payload);
    this.hint = '✓ 已记录';
    return payload;
  }

  // 收起小窗。后端收起时清掉待附的图，页面也放下它：下次带文字打开时不能还挂着这张旧图
  hide() {
    this.detachImage();
    this._call('zq_quick_capture_hide').catch(() => {});
  }
}

// ---------------------------------------------------------------- 页面

class QuickCaptureView {
  constructor(doc, model) {
    this.doc = doc;
    this.m = model;
    this.$ = (id) => doc.getElementById(id);
    this._closeTimer = null;
    this._listOpen = false;
  }

  start() {
    this._bind();
    this._readLogo();
    this.m.loadSnapshot().then(() => this.redraw());
    this.redraw();
    this.$('qcName').focus();
    this.m._call('zq_take_quick_capture_prefill').then((text) => this.prefill(text)).catch(() => {});
    this.m._call('zq_get_quick_capture_image').then((p) => { if (p) this._attach(p); }).catch(() => {});
    zqListen('quickCapture:focus', () => this.onFocus());
    zqListen('quickCapture:prefill', (e) => this.prefill(e && e.payload ? e.payload.text : ''));
    zqListen('quickCapture:image', (e) => {
      this._setHint('');  // a new image: the last capture's "recorded" no longer applies
      this._attach(e && e.payload ? e.payload.path : '');
    });
  }

  _readLogo() {
    this.m._call('zq_get_quick_capture_logo').then((show) => {
      this.$('qcLogo').style.display = show === false ? 'none' : '';
    }).catch(() => {});
  }

  async onFocus() {
    this.$('qcName').value = '';
    this.$('qcNote').value = '';
    this._setHint('');
    this._hideSlotTip();
    this._readLogo();
    let p = '';
    try {
      p = await this.m._call('zq_get_quick_capture_image');
    } catch (_) {
      p = '';
    }
    this._attach(typeof p === 'string' ? p : '');
    await this.m.loadSnapshot();
    this.redraw();
    this.$('qcName').focus();
  }

  prefill(text) {
    if (typeof text !== 'string' || text === '') return;
    const note = this.$('qcNote');
    note.value = text;
    note.focus();
  }

  _attach(path) {
    const p = this.m.attachImage(path);
    this._drawImage();
    p.then(() => this._drawImage());
  }

  _setHint(text) {
    this.m.hint = text;
    this.$('qcHint').textContent = text;
  }

  redraw() {
    const m = this.m;
    this.doc.querySelectorAll('.qc-slot').forEach((b) => {
      const i = Number(b.dataset.slot);
      b.classList.toggle('empty', !m.slots[i]);
      b.classList.toggle('selected', m.isSlotSelected(i));
    });
    const wrap = this.$('qcSearchWrap');
    const toggle = this.$('qcSearchToggle');
    wrap.classList.toggle('has-target', Boolean(m.target));
    this.$('qcSearch').style.display = m.target ? 'none' : '';
    const name = this.$('qcTargetName');
    name.style.display = m.target ? '' : 'none';
    name.textContent = m.target ? (m.target.name || '（未命名）') : '';
    toggle.textContent = m.target ? '×' : '🔍';
    toggle.dataset.tooltip = m.target ? '清除选中的目标节点' : '搜索 / 历史';
    this.$('qcHint').textContent = m.hint;
    this._drawImage();
  }

  _drawImage() {
    const m = this.m;
    this.$('qcShotWrap').style.display = m.imagePath ? 'block' : 'none';
    this.$('qcShotName').textContent = m.imageName;
    const img = this.$('qcShotImg');
    if (m.imagePreview) img.src = m.imagePreview;
    else img.removeAttribute('src');
    this.$('qcSave').textContent = m.mainLabel;
  }

  openList() {
    clearTimeout(this._closeTimer);
    const q = this.$('qcSearch').value;
    const items = this.m.listFor(q);
    const box = this.$('qcDropdown');
    box.textContent = '';
    if (items.length === 0) {
      const empty = this.doc.createElement('div');
      empty.className = 'qc-empty';
      empty.textContent = this.m.emptyListText(q);
      box.appendChild(empty);
    }
    for (const item of items) {
      const row = this.doc.createElement('div');
      row.className = 'qc-item';
      if (this.m.target && this.m.target.id === item.id && item.id !== null) row.classList.add('current');
      const text = this.doc.createElement('div');
      text.className = 'qc-item-text';
      const nm = this.doc.createElement('div');
      nm.className = 'qc-item-name';
      nm.textContent = item.name || '（未命名）';
      text.appendChild(nm);
      if (item.note) {
        const nt = this.doc.createElement('div');
        nt.className = 'qc-item-note';
        nt.textContent = item.note;
        text.appendChild(nt);
      }
      row.appendChild(text);
      row.addEventListener('mousedown', (e) => {
        e.preventDefault();  // 不从搜索框拿走焦点
        this.choose(item);
      });
      if (item.kind === 'history') {
        const del = this.doc.createElement('button');
        del.className = 'qc-item-del';
        del.textContent = '×';
        del.dataset.tooltip = '从历史中删除';
        del.addEventListener('mousedown', (e) => {
          e.preventDefault();
          e.stopPropagation();
          this.m.deleteHistory(item);
          this.openList();
        });
        row.appendChild(del);
      }
      box.appendChild(row);
    }
    box.style.display = 'block';
    this._listOpen = true;
  }

  closeList() {
    clearTimeout(this._closeTimer);
    this.$('qcDropdown').style.display = 'none';
    this._listOpen = false;
    this.m.listed = [];
  }

  choose(item) {
    this.m.selectTarget(item);
    this.$('qcSearch').value = '';
    this.closeList();
    this.redraw();
    this._setHint('');
    this.$('qcName').focus();
  }

  clearTarget() {
    this.m.clearTarget();
    this.redraw();
    this.$('qcSearch').focus();
    this.openList();
  }

  submit() {
    this.m.submit(this.$('qcName').value, this.$('qcNote').value);
    this._setHint('✓ 已记录');
    setTimeout(() => {
      this.$('qcName').value = '';
      this.$('qcNote').value = '';
      this.hide();
    }, QC_SUBMIT_HIDE_DELAY_MS);
  }

  hide() {
    this.m.hide();
    this._drawImage();
  }

  _showSlotTip(btn) {
    const tip = this.$('qcSlotTip');
    tip.textContent = this.m.slotTip(Number(btn.dataset.slot));
    tip.style.display = 'block';
    const r = btn.getBoundingClientRect();
    const w = tip.offsetWidth;
    const left = Math.max(4, Math.min(r.left, window.innerWidth - w - 4));
    tip.style.left = `${left}px`;
    tip.style.top = `${r.bottom + 4}px`;
  }

  _hideSlotTip() {
    this.$('qcSlotTip').style.display = 'none';
  }

  _bind() {
    const $ = this.$;
    this.doc.querySelectorAll('.qc-slot').forEach((b) => {
      b.addEventListener('click', () => {
        const hint = this.m.clickSlot(Number(b.dataset.slot));
        if (!hint) this.closeList();
        this.redraw();
      });
      b.addEventListener('mouseenter', () => this._showSlotTip(b));
      b.addEventListener('mouseleave', () => this._hideSlotTip());
    });
    const search = $('qcSearch');
    search.addEventListener('focus', () => this.openList());
    search.addEventListener('input', () => this.openList());
    search.addEventListener('blur', () => {
      clearTimeout(this._closeTimer);
      this._closeTimer = setTimeout(() => this.closeList(), QC_LIST_CLOSE_DELAY_MS);
    });
    search.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (this._listOpen && this.m.listed.length > 0) this.choose(this.m.listed[0]);
        else this.submit();
      } else if (e.key === 'Escape') {
        this.closeList();
      }
    });
    $('qcSearchToggle').addEventListener('click', () => {
      if (this.m.target) this.clearTarget();
      else {
        search.focus();
        this.openList();
      }
    });
    $('qcName').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        this.submit();
      }
    });
    $('qcNote').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        this.submit();
      }
    });
    $('qcSave').addEventListener('click', () => this.submit());
    $('qcCancel').addEventListener('click', () => this.hide());
    $('qcClose').addEventListener('click', () => this.hide());
    $('qcShotRemove').addEventListener('click', () => {
      this.m.removeImage();
      this._drawImage();
    });
    // Escape hides the window on its release: a window hidden while the key is down leaves the release to
    // another window, and the web view then drops the first key after the next show.
    let escapeDown = false;
    this.doc.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') escapeDown = true;
    });
    this.doc.addEventListener('keyup', (e) => {
      if (e.key !== 'Escape' || !escapeDown) return;
      escapeDown = false;
      this.hide();
    });
    if (this.doc.defaultView) this.doc.defaultView.addEventListener('blur', () => { escapeDown = false; });
    this.doc.addEventListener('mousedown', (e) => {
      if (!$('qcTopRow').contains(e.target) && !$('qcDropdown').contains(e.target)) this.closeList();
    });
  }
}

if (typeof document !== 'undefined' && document && document.getElementById && document.getElementById('qcName')) {
  const qcModel = new QuickCaptureModel({ invoke: zqInvoke, emit: zqEmit });
  window.__quickCapture = new QuickCaptureView(document, qcModel);
  window.__quickCapture.start();
}
