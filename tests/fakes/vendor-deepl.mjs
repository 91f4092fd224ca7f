// DeepL's /v2/translate on both its hosts, faked by one server that tells them apart by the Host header the request
// came with: a Free key (ending ":fx") on the Pro host, or a Pro key on the Free host, is refused with the vendor's
// 403 and message. The body's keys must come in the order text, target_lang, source_lang; answers "[TARGET] text".
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';
import { VENDOR_KEYS } from './vendor-keys.mjs';

export const DEEPL_FREE_HOST = 'api-free.deepl.com';
export const DEEPL_PRO_HOST = 'api.deepl.com';

const DEEPL_CODES = new Set(['ZH', 'EN', 'JA', 'KO', 'FR', 'DE', 'ES', 'RU', 'EN-US', 'EN-GB', 'PT-BR', 'IT']);

export async function startDeepLFake({ keys = VENDOR_KEYS.deepl, logFile = null, scenario = {} } = {}) {
  return startFakeServer({
    name: 'deepl',
    logFile,
    scenario,
    routes: [{
      method: 'POST', path: '/v2/translate',
      reply: ({ headers, body }) => {
        const key = /^DeepL-Auth-Key (.+)$/.exec(headers.authorization || '')?.[1];
        if (key !== keys.free && key !== keys.pro) return { status: 403, json: { message: 'Authorization failed. Please supply a valid auth_key parameter.' } };
        const host = headers.host;
        if (key.endsWith(':fx') && host === DEEPL_PRO_HOST) return { status: 403, json: { message: `Wrong endpoint. Use https://${DEEPL_FREE_HOST}` } };
        if (!key.endsWith(':fx') && host === DEEPL_FREE_HOST) return { status: 403, json: { message: `Wrong endpoint. Use https://${DEEPL_PRO_HOST}` } };
        if (!String(headers['content-type'] || '').startsWith('application/json') || !body || typeof body !== 'object') {
          return { status: 400, json: { message: 'Invalid request: expected a JSON body' } };
        }
        const order = Object.keys(body).join(',');
        if (!/^text,target_lang(,source_lang)?$/.test(order)) return { status: 400, json: { message: `Invalid request: keys ${order}` } };
        if (!DEEPL_CODES.has(body.target_lang) || (body.source_lang !== undefined && !DEEPL_CODES.has(body.source_lang))) {
          return { status: 400, json: { message: "Value for 'target_lang' not supported." } };
        }
        return {
          json: { translations: body.text.map((t) => ({ detected_source_language: body.source_lang || 'EN', text: `[${body.target_lang}] ${t}` })) },
        };
      },
    }],
  });
}

runFakeAsProgram(import.meta.url, startDeepLFake);
