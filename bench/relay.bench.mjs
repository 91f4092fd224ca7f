// The pages' HTTP relay and a vendor engine in the real program:
// - relay_overhead: a POST of 1 KiB answered with 1 KiB by the echo fake, through the translator's _proxyFetch
//   (bridge, zq_http_proxy, the shared client, the reply's decoding) against the same request sent from node over
//   a kept-alive connection; medians of 15 batches of 20 calls each way after 20 warm-up calls, the page's minus
//   node's. Target: at most 2 ms.
// - vendor_translate_round_trip: translateOne with noCache through the Volcengine routine (signing, relay, the
//   fake's signature check), the median of 15 batches of 10 calls after 10 warm-up calls. Target: at most 10 ms.
// The page's clock counts whole milliseconds, hence the batches.
import http from 'node:http';
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';
import { startEchoFake } from '../tests/fakes/echo.mjs';
import { startVendorFakes, VENDOR_KEYS } from '../tests/fakes/vendors.mjs';

const ROUNDS = 15;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The same request from node: the median time of one call, in ms.
async function nodeMedian(url, body) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const call = () => new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', agent, headers: { 'Content-Type': 'text/plain', 'Content-Length': body.length } }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(body);
  });
  for (let i = 0; i < 20; i++) await call();
  const perCall = [];
  for (let b = 0; b < ROUNDS; b++) {
    const t = performance.now();
    for (let i = 0; i < 20; i++) await call();
    perCall.push((performance.now() - t) / 20);
  }
  agent.destroy();
  return median(perCall);
}

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const echo = await startEchoFake();
  const vendors = await startVendorFakes();
  const app = await startApp({ display, env: { VORELIN_PAGE_CONSOLE: '0', ...vendors.env } });
  try {
    await app.waitForReady();
    const url = `${echo.origin}/big?bytes=1024`;
    const body = 'x'.repeat(1024);
    const page = await app.eval('main', `
      const call = async () => {
        const res = await Translator._proxyFetch(${JSON.stringify(url)}, { method: 'POST', headers: { 'Content-Type': 'text/plain' },
          body: ${JSON.stringify(body)} });
        if ((await res.text()).length !== 1024) throw new Error('short reply');
      };
      for (let i = 0; i < 20; i++) await call();
      const perCall = [];
      for (let b = 0; b < ${ROUNDS}; b++) {
        const t = performance.now();
        for (let i = 0; i < 20; i++) await call();
        perCall.push((performance.now() - t) / 20);
      }
      return perCall.sort((a, b) => a - b)[${Math.floor(ROUNDS / 2)}];`);
    const fromNode = await nodeMedian(url, body);
    report('relay_overhead', page - fromNode, 'ms');

    const trip = await app.eval('main', `
      const engine = { type: 'dedicated', provider: 'volcengine', providers: { volcengine: ${JSON.stringify(VENDOR_KEYS.volcengine)} } };
      const call = async () => {
        const r = await Translator.translateOne('Hello world', { engine, source: 'en', target: 'zh', noCache: true });
        if (!r.ok) throw new Error('round trip failed: ' + r.reason);
      };
      for (let i = 0; i < 10; i++) await call();
      const perCall = [];
      for (let b = 0; b < ${ROUNDS}; b++) {
        const t = performance.now();
        for (let i = 0; i < 10; i++) await call();
        perCall.push((performance.now() - t) / 10);
      }
      return perCall.sort((a, b) => a - b)[${Math.floor(ROUNDS / 2)}];`);
    report('vendor_translate_round_trip', trip, 'ms');
  } finally {
    await app.stop();
    await vendors.stop();
    await echo.stop();
    await display.stop();
    app.home.remove();
  }
}
