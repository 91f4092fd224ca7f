// The records window: the history of real-time translations, newest first and grouped by day, with search, copy,
// delete, clearing a day, paging 500 at a time and the store's figures in the footer. The records come from the
// back end's daily store; texts from outside enter the page as text only.
(function () {
  'use strict';

  // ---------------------------------------------------------------- the bridge
  // The secondary windows' bridge (zq-invoke.js, loaded first). Opened in a browser, nothing is registered and
  // every call rejects.
  const invoke = (cmd, args) => zqInvoke(cmd, args || {});
  const listen = (name, handler) => {
    zqListen(name, (e) => handler((e && e.payload) || {}));
  };

  // ---------------------------------------------------------------- state
  const PAGE_SIZE = 500;
  const TOAST_MS = 1800;
  const CONFIRM_MS = 2500;
  const SEARCH_DELAY_MS = 250;

  const state = { items: [], total: 0, query: '', loading: false };
  let reloadAfter = false;  // a fresh load asked for while another load ran

  const $ = (id) => document.getElementById(id);
  const listEl = $('rrList');
  const moreBtn = $('rrMore');
  const statsEl = $('rrStats');
  const toastEl = $('rrToast');
  const searchBox = $('rrSearch');
  const recordOf = new WeakMap();  // list item -> its record

  const pad2 = (n) => String(n).padStart(2, '0');
  function dayKey(ts) {
    return formatDate(Number(ts));
  }
  function timeText(ts) {
    const d = new Date(Number(ts));
    return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
  }
  function numberOr0(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }
  function bytesText(v) {
    const n = numberOr0(v);
    if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
    return n + ' B';
  }
  const messageOf = (e) => userFailureText(e, '未知原因');

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  let toastTimer = null;
  function toast(text) {
    toastEl.textContent = text;
    toastEl.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => toastEl.classList.remove('show'), TOAST_MS);
  }

  // ---------------------------------------------------------------- loading
  async function load(afresh) {
    if (state.loading) {
      if (afresh) reloadAfter = true;
      return;
    }
    state.loading = true;
    let added = null;  // the records a load of more added to those drawn
    try {
      const r = await invoke('rt_rec_list', { query: state.query, limit: PAGE_SIZE, offset: afresh ? 0 : state.items.length });
      const items = r && Array.isArray(r.items) ? r.items : [];
      if (!afresh && state.items.length) added = items;
      state.items = afresh ? items : state.items.concat(items);
      state.total = r && typeof r.total === 'number' ? r.total : 0;
    } catch (e) {
      if (afresh) {
        state.items = [];
        state.total = 0;
      }
      toast('读取失败：' + messageOf(e));
    }
    state.loading = false;
    if (added) renderMore(added);
    else render();
    refreshStats();
    if (reloadAfter) {
      reloadAfter = false;
      load(true);
    }
  }

  async function refreshStats() {
    try {
      const s = (await invoke('rt_rec_stats', {})) || {};
      statsEl.textContent = `共 ${numberOr0(s.count)} 条 · ${numberOr0(s.days)} 天 · 占用 ${bytesText(s.bytes)}`;
    } catch (_) {
      statsEl.textContent = '统计失败';
    }
  }

  // ---------------------------------------------------------------- drawing
  // The last day group drawn, which records loaded later continue when they are of its day.
  let tail = null;  // {key, list, countEl, count}

  function render() {
    listEl.textContent = '';
    tail = null;
    const out = document.createDocumentFragment();
    if (!state.items.length) {
      out.appendChild(el('div', 'rr-empty', state.query ? `没有匹配「${state.query}」的记录`
        : '还没有实时翻译记录（开启屏幕实时翻译后，每段新译文会自动记一条）'));
    }
    addRecords(out, state.items);
    listEl.appendChild(out);
    showMore();
  }

  // Records loaded after those drawn: they go below them, as a full render would draw them, and what is drawn
  // stays as it is.
  function renderMore(records) {
    const out = document.createDocumentFragment();
    addRecords(out, records);
    listEl.appendChild(out);
    showMore();
  }

  // A new day group wherever the day changes from one record to the next; records of the last group's day go on
  // in it.
  function addRecords(out, records) {
    for (const rec of records) {
      const k = dayKey(rec.ts);
      if (!tail || k !== tail.key) {
        if (tail) tail.countEl.textContent = tail.count + ' 条';
        const section = el('section', 'rr-day');
        const head = el('div', 'rr-day-head');
        const countEl = el('span', 'rr-count');
        const clear = el('button', 'rr-clear', '清空当天');
        clear.dataset.day = k;
        head.append(el('span', 'rr-day-label', k), countEl, clear);
        const list = el('ul', 'rr-list');
        section.append(head, list);
        out.appendChild(section);
        tail = { key: k, list, countEl, count: 0 };
      }
      tail.list.appendChild(buildItem(rec));
      tail.count += 1;
    }
    if (tail) tail.countEl.textContent = tail.count + ' 条';
  }

  function showMore() {
    const left = state.total - state.items.length;
    moreBtn.hidden = !(left > 0);
    moreBtn.textContent = left > 0 ? `加载更多（还有 ${left} 条）` : '加载更多';
  }

  function buildItem(rec) {
    const li = el('li', 'rr-item');
    recordOf.set(li, rec);
    const meta = el('div', 'rr-meta');
    const actions = el('span', 'rr-actions');
    const copy = el('button', '', '复制');
    copy.dataset.act = 'copy';
    const del = el('button', '', '删除');
    del.dataset.act = 'delete';
    actions.append(copy, del);
    meta.append(el('span', '', timeText(rec.ts)), el('span', 'rr-pair', `${rec.from || 'auto'} → ${rec.to || 'zh'}`),
      el('span', '', rec.engine === 'local' ? '本地' : '云端'), actions);
    li.append(meta, el('div', 'rr-src', String(rec.text ?? '')), el('div', 'rr-dst', String(rec.translated ?? '')));
    return li;
  }

  // ---------------------------------------------------------------- acting on records
  // Script dialogs are suppressed in the web views: a destructive button acts on its second click within the time.
  const armed = new WeakMap();  // button -> {on, label, token}
  function armConfirm(btn, armedLabel, run) {
    const st = armed.get(btn);
    if (st && st.on) {
      st.on = false;  // the label and class stay until the time runs out or the list is drawn anew
      run();
      return;
    }
    const label = st ? st.label : btn.textContent;
    const token = {};
    armed.set(btn, { on: true, label, token });
    btn.textContent = armedLabel;
    btn.classList.add('armed');
    setTimeout(() => {
      const cur = armed.get(btn);
      if (!cur || cur.token !== token) return;
      armed.delete(btn);
      if (!btn.isConnected) return;
      btn.textContent = label;
      btn.classList.remove('armed');
    }, CONFIRM_MS);
  }

  async function deleteRecord(rec) {
    try {
      await invoke('rt_rec_delete', { id: rec.id });
    } catch (e) {
      toast('删除失败：' + messageOf(e));
      return;
    }
    // gone from the view even when the store no longer held it
    state.items = state.items.filter((r) => r.id !== rec.id);
    state.total = Math.max(0, state.total - 1);
    render();
    refreshStats();
    toast('已删除 1 条');
  }

  async function clearDay(key) {
    const n = state.items.filter((r) => dayKey(r.ts) === key).length;
    try {
      await invoke('rt_rec_clear', { date: key });
    } catch (e) {
      toast('清空失败：' + messageOf(e));
      return;
    }
    state.items = state.items.filter((r) => dayKey(r.ts) !== key);
    state.total = Math.max(0, state.total - n);
    render();
    refreshStats();
    toast('已清空 ' + key);
  }

  async function copyText(text) {
    if (!text) return false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(text);
        return true;
      }
    } catch (_) { /* the document's copy command below */ }
    try {
      const area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.left = '-9999px';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      const ok = document.execCommand('copy');
      area.remove();
      return Boolean(ok);
    } catch (_) {
      return false;
    }
  }

  listEl.addEventListener('click', (e) => {
    const btn = e.target && e.target.closest ? e.target.closest('button') : null;
    if (!btn) return;
    if (btn.classList.contains('rr-clear')) {
      const day = btn.dataset.day;
      armConfirm(btn, '确认清空当天', () => clearDay(day));
      return;
    }
    const rec = recordOf.get(btn.closest('.rr-item'));
    if (!rec) return;
    if (btn.dataset.act === 'copy') copyText(String(rec.translated ?? '')).then((ok) => toast(ok ? '已复制译文' : '复制失败'));
    else if (btn.dataset.act === 'delete') armConfirm(btn, '确认删除', () => deleteRecord(rec));
  });

  // ---------------------------------------------------------------- the window
  let searchTimer = null;
  searchBox.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      state.query = searchBox.value.trim();
      load(true);
    }, SEARCH_DELAY_MS);
  });
  $('rrRefresh').addEventListener('click', () => load(true));
  moreBtn.addEventListener('click', () => load(false));
  $('rrHeader').addEventListener('mousedown', (e) => {
    if (e.button !== 0 || (e.target.closest && e.target.closest('#rrMin, #rrClose'))) return;
    e.preventDefault();
    invoke('zq_window_start_dragging', {}).catch(() => {});
  });
  $('rrMin').addEventListener('click', () => invoke('zq_window_minimize', {}).catch(() => {}));
  $('rrClose').addEventListener('click', () => invoke('rt_records_close', {}).catch(() => {}));
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    invoke('rt_records_close', {}).catch(() => {});
  });
  listen('rtRec:refresh', () => load(true));
  load(true);
})();
