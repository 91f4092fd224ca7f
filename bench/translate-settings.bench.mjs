// The settings group 翻译's history tab in the real program, over a history of 10,000 entries read at start, with
// real input (xdotool), timed in the page from the input's first event there (the click's mousedown, the key's
// keydown, taken before any handler of the page) to the list laid out (event time stamps of this web view are not
// on the page's clock):
// - translate_history_tab_open_ms: a click on the tab 历史 (the group open at its tab 引擎) until the list of the
//   new tab is laid out (median of 15); target at most 100 ms;
// - translate_history_search_keystroke_ms: one key in its search box (a "7" that makes "group " into "group 7",
//   keeping a tenth of the entries, then a BackSpace that brings all of them back) until the list is laid out again
//   (median of 20); target at most 50 ms.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, settledWindow, pagePointer, focusWindow, waitFor } from '../tests/e2e/harness.mjs';

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function historyLines(n) {
  const start = Date.UTC(2026, 0, 1);
  const lines = [];
  for (let i = 0; i < n; i++) {
    const e = { id: `h_${(start + i * 60000).toString(36)}_${i.toString(36)}`, ts: start + i * 60000, source: 'en', target: 'zh',
      origin: i % 3 ? 'in' : 'out', src: `Entry number ${i} with some words to translate, group ${i % 10}`, dst: `第 ${i} 条译文` };
    lines.push(JSON.stringify(e));
  }
  return lines.join('\n') + '\n';
}

// Page code: from the input event that starts a change (`startType`, heard first on the window) to the list laid
// out after the page's own handlers of `doneType` ran (a listener on the document runs after them). Each sample is
// pushed to window.__samples.
const TIMER = `
  window.__samples = [];
  window.__timing = (startType, doneType, match) => {
    let t0 = null;
    window.addEventListener(startType, (e) => { if (match(e)) t0 = performance.now(); }, true);
    document.addEventListener(doneType, (e) => {
      if (t0 === null || !match(e)) return;
      const list = document.querySelector('.tr-history-list');
      if (!list) return;
      list.getBoundingClientRect();
      for (const row of list.querySelectorAll('.tr-history-row')) row.getBoundingClientRect();
      window.__samples.push(performance.now() - t0);
      t0 = null;
    });
  };
  return true;`;

export async function run(report) {
  const display = await startDisplay();
  const home = makeHome();
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'translateHistory.jsonl'), historyLines(10000));
  const app = await startApp({ display, home });
  try {
    await app.waitForReady();
    const { winId, g } = await settledWindow(display);
    const page = (js) => app.eval('main', js);
    // the start-up reads the newest entries; the earlier ones come in when the page is idle
    const count = await page('await App.whenTranslateHistoryLoaded(); return App.getTranslateHistory().length');
    if (count !== 10000) throw new Error(`the history holds ${count} entries`);
    await focusWindow(display, winId);
    const pointerTo = await pagePointer(display, app, g);
    const xdo = (...args) => display.exec('xdotool', args.map(String));
    const clickOn = async (selector) => {
      const p = await waitFor(() => page(`const el = document.querySelector(${JSON.stringify(selector)});
        if (!el) return null; const r = el.getBoundingClientRect(); return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;`),
      { what: selector });
      await pointerTo(p.x, p.y);
      await xdo('click', 1);
    };
    const samples = async (n) => waitFor(() => page(`return window.__samples.length >= ${n} && window.__samples.slice()`),
      { what: `${n} samples`, timeout: 30000, interval: 20 });

    await page(`App.ui._translateSettingsTab = 'engine'; App.ui.openSettingsPanel('translate');
      await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))); ${TIMER}`);
    await page(`window.__timing('mousedown', 'click', (e) => Boolean(e.target.closest && e.target.closest('.tr-tab[data-tab="history"]'))); return true;`);
    const open = [];
    for (let i = 0; i < 17; i++) {
      await clickOn('.tr-tab[data-tab="history"]');
      const s = await samples(i + 1);
      if (i >= 2) open.push(s[i]);
      await clickOn('.tr-tab[data-tab="engine"]');
      await waitFor(() => page("return Boolean(document.querySelector('.tr-tab-body[data-tab=\"engine\"]'))"), { what: 'the engine tab' });
    }

    await clickOn('.tr-tab[data-tab="history"]');
    await clickOn('.tr-history-search');
    await waitFor(() => page("return document.activeElement === document.querySelector('.tr-history-search')"), { what: 'the search box focused' });
    await xdo('type', '--delay', 60, 'group ');
    await waitFor(() => page("return document.querySelector('.tr-history-search').value === 'group '"), { what: 'the query typed' });
    await page(`window.__samples = []; window.__timing('keydown', 'input', (e) => e.target.classList && e.target.classList.contains('tr-history-search'));
      return true;`);
    const search = [];
    for (let i = 0; i < 22; i++) {
      await xdo('key', i % 2 ? 'BackSpace' : '7');
      const s = await samples(i + 1);
      const want = i % 2 ? 10000 : 1000;
      const shown = await page('return App.ui._historyShown.length');
      if (shown !== want) throw new Error(`the query kept ${shown} entries, not ${want}`);
      if (i >= 2) search.push(s[i]);
    }
    await page('App.ui.closeSettingsPanel(); return true;');
    report('translate_history_tab_open_ms', median(open), 'ms');
    report('translate_history_search_keystroke_ms', median(search), 'ms');
  } finally {
    await app.stop();
    await display.stop();
    home.remove();
  }
}
