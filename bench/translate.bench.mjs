// The translator in the real program, with the AI settings pointing at the chat fake:
// - translate_cache_hit: one translateOne answered from the cache, a 200-character text, timed in 21 batches of
//   1,000 calls; the median batch's time per call. Target: at most 0.05 ms.
// - translate_ai_round_trip: translateOne with noCache through the page's fetch to a chat fake that answers at
//   once, timed in 15 batches of 10 calls after 10 warm-up calls (the page's clock counts whole milliseconds);
//   the median batch's time per call. Target: at most 8 ms.
// The page's console is not copied to the program's output here, as when users run it.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const chat = await startChatFake();
  const app = await startApp({ display, env: { VORELIN_PAGE_CONSOLE: '0' } });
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
      const call = async () => {
        const r = await Translator.translateOne('Hello world', { source: 'en', target: 'zh', noCache: true });
        if (!r.ok) throw new Error('round trip failed: ' + r.reason);
      };
      for (let i = 0; i < 10; i++) await call();
      const perCall = [];
      for (let b = 0; b < 15; b++) {
        const t = performance.now();
        for (let i = 0; i < 10; i++) await call();
        perCall.push((performance.now() - t) / 10);
      }
      perCall.sort((a, b) => a - b);
      return perCall[7];`);
    report('translate_ai_round_trip', trip, 'ms');
  } finally {
    await app.stop();
    await chat.stop();
    await display.stop();
    app.home.remove();
  }
}
