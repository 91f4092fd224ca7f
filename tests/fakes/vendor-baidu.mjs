// Baidu Fanyi's general translation (/api/trans/vip/translate), faked: a form POST whose fields come in the vendor's
// order, signed with the MD5 of app id + text + salt + key (checked with node's crypto). Errors come with status
// 200 and an error_code, as the vendor sends them; each paragraph is one trans_result, answered "[to] paragraph".
import { createHash } from 'node:crypto';
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';
import { VENDOR_KEYS } from './vendor-keys.mjs';

export const BAIDU_HOST = 'fanyi-api.baidu.com';

const BAIDU_CODES = new Set(['auto', 'zh', 'en', 'jp', 'kor', 'fra', 'de', 'spa', 'ru', 'th', 'ara', 'pt', 'it']);
const fault = (code, msg) => ({ json: { error_code: code, error_msg: msg } });

export async function startBaiduFake({ keys = VENDOR_KEYS.baidu, logFile = null, scenario = {} } = {}) {
  return startFakeServer({
    name: 'baidu',
    logFile,
    scenario,
    logRaw: true,
    routes: [{
      method: 'POST', path: '/api/trans/vip/translate',
      reply: ({ headers, raw }) => {
        if (!String(headers['content-type'] || '').startsWith('application/x-www-form-urlencoded')) return fault('54000', 'Missing content type');
        const form = [...new URLSearchParams(raw.toString('utf8'))];
        if (form.map(([k]) => k).join(',') !== 'q,from,to,appid,salt,sign') return fault('54000', `fields ${form.map(([k]) => k)}`);
        const f = Object.fromEntries(form);
        if (f.appid !== keys.appid) return fault('52003', 'UNAUTHORIZED USER');
        const sign = createHash('md5').update(`${f.appid}${f.q}${f.salt}${keys.appKey}`, 'utf8').digest('hex');
        if (f.sign !== sign) return fault('54001', 'Invalid Sign');
        if (!BAIDU_CODES.has(f.from) || !BAIDU_CODES.has(f.to) || f.to === 'auto') return fault('58001', 'INVALID_LANGUAGE');
        return {
          json: {
            from: f.from === 'auto' ? 'en' : f.from,
            to: f.to,
            trans_result: f.q.split('\n').map((src) => ({ src, dst: `[${f.to}] ${src}` })),
          },
        };
      },
    }],
  });
}

runFakeAsProgram(import.meta.url, startBaiduFake);
