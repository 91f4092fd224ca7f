// The settings group 翻译's history tab in the real program, over a history of 10,000 entries read at start:
// - translate_history_tab_open_ms: opening the settings panel at the history tab until it is laid out (median of
//   15); target at most 150 ms;
// - translate_history_search_keystroke_ms: one keystroke in the search box (an input event with a query that keeps
//   about a tenth of the entries, then one that keeps all of them) until the list is laid out again (median of 20);
//   target at most 50 ms.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, waitFor } from '../tests/e2e/harness.mjs';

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

export async function run(report) {
  const display = await startDisplay();
  const home = makeHome();
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'translateHistory.jsonl'), historyLines(10000));
  const app = await startApp({ display, home });
  try {
    await app.waitForReady();
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { what: 'main shown' });
    const page = (js) => app.eval('main', js);
    // the start-up reads the newest entries; the earlier ones come in when the page is idle
    const count = await page('await App.whenTranslateHistoryLoaded(); return App.getTranslateHistory().length');
    if (count !== 10000) throw new Error(`the history holds ${count} entries`);
    const times = await page(`
      const ui = App.ui;
      const content = () => document.getElementById('settingsContent');
      const open = [], search = [];
      ui._translateSettingsTab = 'history';
      for (let i = 0; i < 17; i++) {
        ui.closeSettingsPanel();
        content() && content().getBoundingClientRect();
        const t = performance.now();
        ui.openSettingsPanel('translate');
        document.querySelector('.tr-history-list').getBoundingClientRect();
        if (i >= 2) open.push(performance.now() - t);
      }
      const box = document.querySelector('.tr-history-search');
      for (let i = 0; i < 22; i++) {
        box.value = i % 2 ? '' : 'group 7';
        const t = performance.now();
        box.dispatchEvent(new Event('input'));
        document.querySelector('.tr-history-list').getBoundingClientRect();
        if (i >= 2) search.push(performance.now() - t);
      }
      ui.closeSettingsPanel();
      return { open, search };`);
    report('translate_history_tab_open_ms', median(times.open), 'ms');
    report('translate_history_search_keystroke_ms', median(times.search), 'ms');
  } finally {
    await app.stop();
    await display.stop();
    home.remove();
  }
}
