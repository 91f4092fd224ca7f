// The real-time pages and the records store in the real program under Xvfb with openbox and xcompmgr, medians:
//   rt_overlay_paint_50_fit_median      50 units that fit their boxes, from `main`'s call to the overlay's render done
//                                       (target: at most 16 ms)
//   rt_overlay_paint_50_shrink_median   50 units that must all shrink to fit (target: at most 50 ms)
//   rt_overlay_paint_identical_median   the same paint again, which rebuilds nothing (target: at most 2 ms)
//   rt_rec_list_2000_median             rt_rec_list {limit: 2000} over a day of 2,000 lines (target: at most 25 ms)
//   rt_rec_list_61_days_query_median    rt_rec_list with a query over the store's bound: 61 days of 2,000 lines
//                                       (target: at most 500 ms)
//   rt_rec_append_median                one append (target: at most 1 ms)
//   rt_rec_append_trim_median           the append that cuts the day back to 2,000 lines (target: at most 30 ms)
//   rt_records_render_2000_median       the records window from a click on "加载更多" to 2,000 lines drawn and laid
//                                       out (target: at most 150 ms)
// The page clocks count whole milliseconds: one-off times are medians of many, short calls are timed in batches.
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, waitFor, sleep } from '../tests/e2e/harness.mjs';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const pad = (n) => String(n).padStart(2, '0');
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
function dayFile(date, n, base) {
  const lines = [];
  for (let i = 0; i < n; i++) {
    lines.push(JSON.stringify({ id: `r_${base}_${i}`, ts: date.getTime() + i, from: 'en', to: 'zh', engine: 'cloud',
      text: `Line ${i} of the window the user is reading, with a few words more`, translated: `用户正在阅读的窗口的第 ${i} 行，多几个字` }));
  }
  return lines.join('\n') + '\n';
}

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const app = await startApp({ display });
  const invoke = async (cmd, args = {}) => {
    const r = await app.invoke('main', cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.value;
  };
  try {
    await app.waitForReady();

    // ---- the overlay's paint, timed from the call in `main` to the end of the page's render (the bench's listener
    // runs right after the page's own); both clocks are the machine's, through timeOrigin
    await invoke('rt_overlay_open', { slot: 0, rect: { x: 100, y: 100, w: 1200, h: 800 } });
    await app.waitForPage('realtime-overlay-0');
    await app.eval('realtime-overlay-0', `window.__done = 0;
      __VORELIN__.event.listen('rt:paint', () => { window.__done = performance.timeOrigin + performance.now(); }); return true;`);
    const grid = (text, fontPx, w, h) => Array.from({ length: 50 }, (_, i) => ({
      x: (i % 5) * 240, y: Math.floor(i / 5) * 80, w, h, text: `${text} ${i}`, fg: '#ffffff', bg: 'rgba(0,0,0,0.6)', font_px: fontPx }));
    const fit = grid('短句', 16, 230, 70);
    const shrink = grid('这一段译文比它的方框长得多，只有把字号一点点缩小才放得下，所以每个单元都要量好几次', 40, 230, 70);
    const paintTime = async (units) => {
      const t0 = await app.eval('main', `const t0 = performance.timeOrigin + performance.now();
        await FileBackend._invoke('rt_overlay_paint', { slot: 0, units: ${JSON.stringify(units)} }); return t0;`);
      const done = await waitFor(async () => {
        const d = await app.eval('realtime-overlay-0', 'return window.__done');
        return d > t0 && d;
      }, { interval: 5, what: 'the paint done' });
      return done - t0;
    };
    const timesOf = async (rounds, pick) => {
      const out = [];
      for (let i = 0; i < rounds; i++) out.push(await pick(i));
      return out;
    };
    // each round alternates the unit texts so that every paint rebuilds
    const vary = (units, i) => units.map((u) => ({ ...u, text: u.text + (i % 2 ? '' : '。') }));
    report('rt_overlay_paint_50_fit_median', median(await timesOf(30, (i) => paintTime(vary(fit, i)))), 'ms');
    report('rt_overlay_paint_50_shrink_median', median(await timesOf(30, (i) => paintTime(vary(shrink, i)))), 'ms');
    await paintTime(fit);
    report('rt_overlay_paint_identical_median', median(await timesOf(30, () => paintTime(fit))), 'ms');
    await invoke('rt_overlay_close_all');

    // ---- the records store through the bridge
    const dir = path.join((await invoke('zq_data_dir')).path, 'realtime-records');
    mkdirSync(dir, { recursive: true });
    const today = new Date();
    today.setHours(12, 0, 0, 0);
    writeFileSync(path.join(dir, `${dayKey(today)}.jsonl`), dayFile(today, 2000, 0));
    const batchTime = (cmd, args, { rounds = 15, batch = 10 } = {}) => app.eval('main', `
      const times = [];
      for (let r = 0; r < ${rounds}; r++) {
        const t = performance.now();
        for (let k = 0; k < ${batch}; k++) await FileBackend._invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});
        times.push((performance.now() - t) / ${batch});
      }
      times.sort((a, b) => a - b);
      return times[Math.floor(times.length / 2)];`);
    report('rt_rec_list_2000_median', await batchTime('rt_rec_list', { limit: 2000 }), 'ms');

    for (let d = 1; d <= 60; d++) {
      const day = new Date(today);
      day.setDate(day.getDate() - d);
      writeFileSync(path.join(dir, `${dayKey(day)}.jsonl`), dayFile(day, 2000, d));
    }
    report('rt_rec_list_61_days_query_median', await batchTime('rt_rec_list', { query: '第 1999 行', limit: 500 }, { rounds: 7, batch: 1 }), 'ms');

    // appends: today's file is at 2,000 lines, so every 51st append trims it
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, `${dayKey(today)}.jsonl`), dayFile(today, 2000, 0));
    const entry = { id: 'r_bench', ts: Date.now(), from: 'en', to: 'zh', engine: 'cloud', text: 'A line of the window', translated: '窗口里的一行' };
    const each = await app.eval('main', `const out = [];
      for (let i = 0; i < 51 * 8; i++) {
        const t = performance.now();
        await FileBackend._invoke('rt_rec_append', { entry: ${JSON.stringify(entry)} });
        out.push(performance.now() - t);
      }
      return out;`);
    // the first append of the process reads the file (2,001 lines), the 51st after it trims, and so on
    report('rt_rec_append_trim_median', median(each.filter((_, i) => i % 51 === 50)), 'ms');
    report('rt_rec_append_median', await batchTime('rt_rec_append', { entry }, { rounds: 15, batch: 20 }), 'ms');

    // ---- the records window: 2,500 records, "加载更多" three times, the last drawing 2,000 lines
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, `${dayKey(today)}.jsonl`), dayFile(today, 2500, 0));
    await invoke('rt_records_open');
    await app.waitForPage('rt-records');
    await sleep(500);
    const renders = [];
    for (let round = 0; round < 7; round++) {
      renders.push(await app.eval('rt-records', `
        const list = document.getElementById('rrList');
        const items = () => list.querySelectorAll('.rr-item').length;
        const drawn = (n) => new Promise((resolve) => {
          const watch = new MutationObserver(() => {
            if (items() !== n) return;
            watch.disconnect();
            list.offsetHeight;  // laid out
            resolve(performance.now());
          });
          watch.observe(list, { childList: true });
        });
        document.getElementById('rrRefresh').click();
        await drawn(500);
        for (const n of [1000, 1500]) { const d = drawn(n); document.getElementById('rrMore').click(); await d; }
        const d = drawn(2000);
        const t = performance.now();
        document.getElementById('rrMore').click();
        return (await d) - t;`));
    }
    report('rt_records_render_2000_median', median(renders), 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}
