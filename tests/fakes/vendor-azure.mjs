// Microsoft Translator version 3 (/translate?api-version=3.0&to=…[&from=…]), faked: the subscription key and region
// headers are checked, errors come as {error: {code, message}} with the vendor's statuses, and every element of the
// body's array is answered "[to] Text".
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';
import { VENDOR_KEYS } from './vendor-keys.mjs';

export const AZURE_HOST = 'api.cognitive.microsofttranslator.com';

const AZURE_CODES = new Set(['zh-Hans', 'zh-Hant', 'en', 'ja', 'ko', 'fr', 'de', 'es', 'ru', 'it', 'pt']);
const fault = (status, code, message) => ({ status, json: { error: { code, message } } });

export async function startAzureFake({ keys = VENDOR_KEYS.azure, logFile = null, scenario = {} } = {}) {
  return startFakeServer({
    name: 'azure',
    logFile,
    scenario,
    routes: [{
      method: 'POST', path: '/translate',
      reply: ({ headers, query, body }) => {
        if (headers['ocp-apim-subscription-key'] !== keys.key) {
          return fault(401, 401000, 'The request is not authorized because credentials are missing or invalid.');
        }
        if (headers['ocp-apim-subscription-region'] !== keys.region) return fault(401, 401015, 'The region is not valid for this key.');
        if (query['api-version'] !== '3.0') return fault(400, 400021, 'The API version parameter is missing or invalid.');
        if (!AZURE_CODES.has(query.to)) return fault(400, 400036, 'The target language is not valid.');
        if (query.from !== undefined && !AZURE_CODES.has(query.from)) return fault(400, 400035, 'The source language is not valid.');
        if (!Array.isArray(body) || !body.every((x) => x && typeof x.Text === 'string' && Object.keys(x).join() === 'Text')) {
          return fault(400, 400074, 'The body of the request is not valid JSON.');
        }
        return {
          json: body.map((x) => ({
            ...(query.from ? {} : { detectedLanguage: { language: 'en', score: 1 } }),
            translations: [{ text: `[${query.to}] ${x.Text}`, to: query.to }],
          })),
        };
      },
    }],
  });
}

runFakeAsProgram(import.meta.url, startAzureFake);
