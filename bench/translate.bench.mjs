// The translator in the real program, with the AI settings pointing at the chat fake:
// - translate_cache_hit: one translateOne answered from the cache, a 200-character text, timed in 21 batches of
//   1,000 calls; the median batch's time per call. Target: at most 0.05 ms.
// - translate_ai_round_trip: translateOne with noCache through the page's fetch to a chat fake that answers at
//   once; the median of 60 calls after 10 warm-up calls. Target: at most 8 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const chat = await startChatFake();
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    await app.eval('main', `saveConfig({ ...loadConfig(), apiKey: 'sk-bench', baseURL: ${JSON.stringify(chat.url)}, model: 'm' });
      return true;`);
    const hit = await app.eval('main', `
      const text = 'The quick brown fox jumps over the lazy dog. '.repeat(5).slice(0, 200);
      const first = await Translator.translateOne(text, { source: 'en', target: 'zh' });
      if (!first.ok) throw new Error('first translation failed: ' + first.reason);
      const perCall = [];
      for (let b = 0; b < 21; b++) {
        const t = performance.now();
        for (let i = 0; i < 1000; i++) await Translator.translateOne(text, { source: 'en', target: 'zh' });
        perCall.push((performance.now() - t) / 1000);
      }
      perCall.sort((a, b) => a - b);
      return perCall[10];`);
    report('translate_cache_hit', hit, 'ms');
    const trip = await app.eval('main', `
      const times = [];
      for (let i = 0; i < 70; i++) {
        const t = performance.now();
        const r = await Translator.translateOne('Hello world', { source: 'en', target: 'zh', noCache: true });
        if (!r.ok) throw new Error('round trip failed: ' + r.reason);
        if (i >= 10) times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return (times[29] + times[30]) / 2;`);
    report('translate_ai_round_trip', trip, 'ms');
  } finally {
    await app.stop();
    await chat.stop();
    await display.stop();
    app.home.remove();
  }
}
