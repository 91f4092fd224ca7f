// The settings panel and the global hotkeys in the real program:
// - settings_panel_open_ms: openSettingsPanel to the panel laid out (median of
//   20 batches of 5 openings); target at most 30 ms;
// - settings_rerender_after_set_ms: one setSetting and the re-render it
//   causes, laid out (median of 20 batches of 5); target at most 15 ms;
// - global_shortcuts_apply_ms: zq_apply_global_shortcuts with the eight
//   defaults through the bridge, grabs and X round trips included (median of
//   20 batches of 5); target at most 20 ms;
// - hotkey_to_page_ms: from xdotool's press of Ctrl+Shift+' to
//   "realtime:toggle" in the main page (median of 15, wall clock on both
//   sides, so xdotool's own start is included); target at most 40 ms.
import { startDisplay, startApp, visibleWindows, waitFor, sleep } from '../tests/e2e/harness.mjs';

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

export async function run(report) {
  const display = await startDisplay();
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { what: 'main shown' });
    const page = (js) => app.eval('main', js);

    // the page's clock counts whole milliseconds: each sample is a batch of 5, divided
    const times = await page(`
      const ui = App.ui;
      const content = () => document.getElementById('settingsContent');
      const open = [], rerender = [];
      for (let b = 0; b < 22; b++) {
        let total = 0;
        for (let i = 0; i < 5; i++) {
          ui.closeSettingsPanel();
          content() && content().getBoundingClientRect();
          const t = performance.now();
          ui.openSettingsPanel('view');
          content().getBoundingClientRect();
          total += performance.now() - t;
        }
        if (b >= 2) open.push(total / 5);
      }
      for (let b = 0; b < 22; b++) {
        const t = performance.now();
        for (let i = 0; i < 5; i++) {
          App.setSetting('maxZoomScale', 3 + ((b * 5 + i) % 2));
          content().getBoundingClientRect();
        }
        if (b >= 2) rerender.push((performance.now() - t) / 5);
      }
      App.setSetting('maxZoomScale', 3);
      ui.closeSettingsPanel();
      return { open, rerender };`);
    report('settings_panel_open_ms', median(times.open), 'ms');
    report('settings_rerender_after_set_ms', median(times.rerender), 'ms');

    const apply = await page(`
      const out = [];
      for (let b = 0; b < 22; b++) {
        const t = performance.now();
        for (let i = 0; i < 5; i++) await FileBackend._invoke('zq_apply_global_shortcuts', { map: {} });
        if (b >= 2) out.push((performance.now() - t) / 5);
      }
      return out;`);
    report('global_shortcuts_apply_ms', median(apply), 'ms');

    await page(`window.__toggleAt = [];
      await window.__VORELIN__.event.listen('realtime:toggle', () => { window.__toggleAt.push(Date.now()); });
      return true`);
    const delays = [];
    for (let i = 0; i < 16; i++) {
      const t = Date.now();
      await display.exec('xdotool', ['key', 'ctrl+shift+apostrophe']);
      const at = await waitFor(() => page(`return window.__toggleAt.length > ${i} && window.__toggleAt[${i}]`), { interval: 5, what: 'the toggle' });
      if (i > 0) delays.push(at - t);
      await sleep(50);
    }
    report('hotkey_to_page_ms', median(delays), 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}
