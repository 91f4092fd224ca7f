// Volcengine machine translation (TranslateText), faked: it checks the HMAC-SHA256 signature as the vendor does, with
// node's crypto and the Host header the request came with, and the body's key order; it answers "[target] text".
//
//   const volc = await startVolcengineFake();            // keys: VENDOR_KEYS.volcengine
//   volc.scenario('POST /', { status: 401, json: {} });  // or { text: 'not json' }
import { createHash, createHmac } from 'node:crypto';
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';
import { VENDOR_KEYS } from './vendor-keys.mjs';

export const VOLCENGINE_HOST = 'translate.volcengineapi.com';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => createHmac('sha256', key).update(data).digest();
// RFC 3986 encoding, as the canonical query wants it.
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

const error = (Code, Message) => ({ json: { ResponseMetadata: { Action: 'TranslateText', Version: '2020-06-01', Error: { Code, Message } } } });

// The signature the vendor computes for this request, or the reason it cannot.
export function volcengineSignature({ method, path, query, headers, raw, secretAccessKey }) {
  const auth = /^HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/
    .exec(headers.authorization || '');
  if (!auth) return { problem: 'MissingAuthenticationToken' };
  const [, accessKeyId, shortDate, region, service, signed, signature] = auth;
  const xDate = headers['x-date'] || '';
  if (!/^\d{8}T\d{6}Z$/.test(xDate) || xDate.slice(0, 8) !== shortDate) return { problem: 'InvalidTimestamp' };
  if (headers['x-content-sha256'] !== sha256(raw)) return { problem: 'InvalidContentSha256' };
  const names = signed.split(';');
  const canonicalHeaders = names.map((n) => `${n}:${String(headers[n] ?? '').trim()}\n`).join('');
  const canonicalQuery = Object.entries(query).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([k, v]) => `${enc(k)}=${enc(v)}`).join('&');
  const canonicalRequest = [method, path, canonicalQuery, canonicalHeaders, signed, headers['x-content-sha256']].join('\n');
  const scope = `${shortDate}/${region}/${service}/request`;
  const stringToSign = ['HMAC-SHA256', xDate, scope, sha256(canonicalRequest)].join('\n');
  let key = hmac(secretAccessKey, shortDate);
  for (const part of [region, service, 'request']) key = hmac(key, part);
  return { accessKeyId, region, service, names, signature, expected: createHmac('sha256', key).update(stringToSign).digest('hex') };
}

export async function startVolcengineFake({ keys = VENDOR_KEYS.volcengine, logFile = null, scenario = {} } = {}) {
  return startFakeServer({
    name: 'volcengine',
    logFile,
    scenario,
    logRaw: true,
    routes: [{
      method: 'POST', path: '/',
      reply: ({ method, path, query, headers, body, raw }) => {
        if (query.Action !== 'TranslateText' || query.Version !== '2020-06-01') return error('InvalidActionOrVersion', 'unknown action');
        const s = volcengineSignature({ method, path, query, headers, raw, secretAccessKey: keys.secretAccessKey });
        if (s.problem) return error(s.problem, s.problem);
        if (s.accessKeyId !== keys.accessKeyId) return error('InvalidAccessKey', 'The access key is invalid');
        if (s.region !== 'cn-north-1' || s.service !== 'translate') return error('InvalidCredential', 'wrong scope');
        if (!['content-type', 'host', 'x-content-sha256', 'x-date'].every((n) => s.names.includes(n))) {
          return error('InvalidAuthorization', 'a required header is not signed');
        }
        if (s.signature !== s.expected) return error('SignatureDoesNotMatch', 'The request signature we calculated does not match');
        const keysInOrder = body && typeof body === 'object' ? Object.keys(body).join(',') : '';
        if (!/^TargetLanguage,TextList(,SourceLanguage)?$/.test(keysInOrder) || !Array.isArray(body.TextList)) {
          return error('InvalidParameter', `body keys ${keysInOrder}`);
        }
        return {
          json: {
            TranslationList: body.TextList.map((t) => ({ Translation: `[${body.TargetLanguage}] ${t}`, DetectedSourceLanguage: body.SourceLanguage || 'en' })),
            ResponseMetadata: { RequestId: 'fake', Action: 'TranslateText', Version: '2020-06-01', Service: 'translate', Region: 'cn-north-1' },
          },
        };
      },
    }],
  });
}

runFakeAsProgram(import.meta.url, startVolcengineFake);
