// The round trip of one invoke call from the main page through the real
// bridge: 10,000 sequential calls of a small command, timed in 100 batches
// of 100 (the page's clock is too coarse for a single call); the figure is
// the median batch's time per call. Target: at most 0.5 ms.
// Large strings through the same bridge (no target; they show what any command carrying megabytes pays): a Base64
// text of 14 MB (a 10 MB package) as a reply (zq_read_text of that text) and as an argument (zq_blueprint_unpack_bytes
// refusing it at its first symbol, so the back end does no other work), beside the page's own UTF-8 encoding of it,
// which both ways need in some form; median of 5 each.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    const median = await app.eval('main', `
      for (let i = 0; i < 500; i++) await FileBackend._invoke('zq_get_quick_capture_logo');  // warm-up
      const perCall = [];
      for (let b = 0; b < 100; b++) {
        const t = performance.now();
        for (let i = 0; i < 100; i++) await FileBackend._invoke('zq_get_quick_capture_logo');
        perCall.push((performance.now() - t) / 100);
      }
      perCall.sort((a, b) => a - b);
      return (perCall[49] + perCall[50]) / 2;`);
    report('invoke_round_trip_median', median, 'ms');

    const dir = await app.eval('main', "return (await FileBackend._invoke('zq_data_dir')).path");
    const bytes = Buffer.alloc(10 * 1024 * 1024 + 300000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
    writeFileSync(path.join(dir, 'bench-large.txt'), bytes.toString('base64'));
    const large = await app.eval('main', `
      const med = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
      const args = { root: ${JSON.stringify(dir)}, name: 'bench-large.txt' };
      const reply = [], argument = [], encode = [];
      let text = '';
      for (let k = 0; k < 5; k++) {
        let t = performance.now();
        text = await FileBackend._invoke('zq_read_text', args);
        reply.push(performance.now() - t);
        const bad = '!' + text.slice(1);
        t = performance.now();
        const refused = await FileBackend._invoke('zq_blueprint_unpack_bytes', { data: bad }).then(() => '', (e) => String(e));
        argument.push(performance.now() - t);
        if (!refused.includes('base64')) throw new Error('the argument was not refused at once: ' + refused);
        t = performance.now();
        new TextEncoder().encode(text);
        encode.push(performance.now() - t);
      }
      if (text.length < 14000000) throw new Error('the reply is too short: ' + text.length);
      return { reply: med(reply), argument: med(argument), encode: med(encode) };`);
    report('invoke_reply_base64_14mb', large.reply, 'ms');
    report('invoke_argument_base64_14mb', large.argument, 'ms');
    report('invoke_page_utf8_encoding_14mb', large.encode, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}
