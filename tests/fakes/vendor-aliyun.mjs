// Aliyun machine translation, general edition (RPC action TranslateGeneral), faked: every parameter rides in the
// query of a POST without a body, in the vendor's order with Signature last; the HMAC-SHA256 signature over the
// twice-encoded canonical query is checked with node's crypto. Errors come with 4xx and a Code; a success carries
// Code "200" and Data.Translated = "[target] text".
//
//   aliyun.state.numericCode = true    // a success whose Code is the number 200
import { createHmac } from 'node:crypto';
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';
import { VENDOR_KEYS } from './vendor-keys.mjs';

export const ALIYUN_HOST = 'mt.cn-hangzhou.aliyuncs.com';

const ORDER = ['Action', 'Version', 'Format', 'AccessKeyId', 'SignatureMethod', 'SignatureVersion', 'SignatureNonce', 'Timestamp',
  'FormatType', 'SourceLanguage', 'TargetLanguage', 'SourceText', 'Scene', 'Signature'];
const ALIYUN_CODES = new Set(['auto', 'zh', 'en', 'ja', 'ko', 'fr', 'de', 'es', 'ru', 'it', 'pt']);
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const fault = (status, Code, Message) => ({ status, json: { RequestId: 'fake', HostId: ALIYUN_HOST, Code, Message } });

// The parameters exactly as they came: [name, value] pairs in their order, decoded.
function rawParams(rawQuery) {
  return rawQuery.split('&').filter(Boolean).map((p) => {
    const at = p.indexOf('=');
    return [decodeURIComponent(p.slice(0, at)), decodeURIComponent(p.slice(at + 1))];
  });
}

export function aliyunSignature(params, secret) {
  const canonical = params.filter(([k]) => k !== 'Signature').sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([k, v]) => `${enc(k)}=${enc(v)}`).join('&');
  return createHmac('sha256', `${secret}&`).update(`POST&${enc('/')}&${enc(canonical)}`).digest('base64');
}

export async function startAliyunFake({ keys = VENDOR_KEYS.aliyun, logFile = null, scenario = {} } = {}) {
  const fake = await startFakeServer({
    name: 'aliyun',
    logFile,
    scenario,
    state: { numericCode: false },
    routes: [{
      method: 'POST', path: '/',
      reply: ({ url, raw, state }) => {
        if (raw.length > 0) return fault(400, 'InvalidParameter', 'The request has a body');
        const params = rawParams(url.split('?')[1] || '');
        if (params.map(([k]) => k).join() !== ORDER.join()) return fault(400, 'MissingParameter', `parameters ${params.map(([k]) => k)}`);
        const p = Object.fromEntries(params);
        if (p.Action !== 'TranslateGeneral' || p.Version !== '2018-10-12' || p.SignatureMethod !== 'HMAC-SHA256') {
          return fault(400, 'InvalidParameter', 'unknown action, version or method');
        }
        if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(p.Timestamp)) return fault(400, 'InvalidTimeStamp.Format', 'bad Timestamp');
        if (p.AccessKeyId !== keys.accessKeyId) return fault(404, 'InvalidAccessKeyId.NotFound', 'Specified access key is not found.');
        if (p.Signature !== aliyunSignature(params, keys.accessKeySecret)) {
          return fault(400, 'SignatureDoesNotMatch', 'Specified signature is not matched with our calculation.');
        }
        if (!ALIYUN_CODES.has(p.SourceLanguage) || !ALIYUN_CODES.has(p.TargetLanguage) || p.TargetLanguage === 'auto') {
          return fault(400, 'InvalidParameter.Language', 'unsupported language');
        }
        const text = `[${p.TargetLanguage}] ${p.SourceText}`;
        return { json: { RequestId: 'fake', Code: state.numericCode ? 200 : '200', Data: { Translated: text, WordCount: String(p.SourceText.length) } } };
      },
    }],
  });
  return fake;
}

runFakeAsProgram(import.meta.url, startAliyunFake);
