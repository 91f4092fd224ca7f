// The maker's cloud service under "/api/v1", faked: every route the program's cloud client speaks, each answering
// a plausible success unless a scenario says otherwise (see README.md).
//
//   const cloud = await startCloudFake();
//   cloud.scenario('PUT /notes/:name', { status: 413, json: { detail: { error: 'PAYLOAD_TOO_LARGE' } } });
//   const app = await startApp({ display, env: cloud.env });
//   await cloud.waitForRequest((r) => r.method === 'HEAD' && r.path === '/api/v1/health');
//   await cloud.stop();
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';

export const CLOUD_PREFIX = '/api/v1';

// A 1 × 1 PNG: the thumbnail the blueprint routes answer.
export const TINY_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');

const ok = (json) => ({ json: { ok: true, ...json } });
const NEED_LOGIN = { json: { ok: false, error: 'NEED_LOGIN' } };
const cloudTranslation = (state, text) => ((state.mockTexts || []).includes(text) ? `[MOCK ${text}]` : `译:${text}`);
const now = () => Date.now();
const NOTES_UNAUTHORIZED = { status: 401, json: { detail: { error: 'UNAUTHORIZED', message: '登录已失效' } } };

export const NOTES_QUOTA = 42;
export const NOTES_MAX_BYTES = 10 * 1024 * 1024;
const notesOf = (state) => (state.notes ||= new Map());

// Seeds (or replaces) the cloud save `name` of a fake's state; `size` is the length of its JSON.
export function putCloudSave(state, name, data, updatedAt = now()) {
  notesOf(state).set(name, { data, updatedAt, size: Buffer.byteLength(JSON.stringify(data ?? null)) });
}

// The routes by area. A later feature adds its routes (or state in `req.state`) to its area.
export const CLOUD_ROUTES = {
  health: [
    { method: 'GET', path: '/health', reply: ok({ version: 'fake-1', capabilities: ['translate', 'notes', 'blueprints', 'chat'] }) },
  ],
  // Cloud translation: signed out, {ok: false, error: "NEED_LOGIN"}; texts listed in `state.mockTexts` come back as
  // the service's placeholder "[MOCK text]". Error codes and a dropped connection are scenarios:
  // cloud.scenario('POST /translate', { json: { ok: false, error: 'INSUFFICIENT_CREDIT' } }) or { drop: true }.
  translate: [
    {
      method: 'POST', path: '/translate',
      reply: ({ body, headers, state }) => (headers.authorization ? ok({ translated: cloudTranslation(state, body && body.text),
        usage: { cost: 1, balance: 99 } }) : NEED_LOGIN),
    },
    {
      method: 'POST', path: '/translate/batch',
      reply: ({ body, headers, state }) => {
        if (!headers.authorization) return NEED_LOGIN;
        const items = body && Array.isArray(body.items) ? body.items : [];
        return ok({
          results: items.map((it) => ({ id: it.id, translated: cloudTranslation(state, it.text), ok: true, cost: 1 })),
          usage: { cost: items.length, balance: 99 },
        });
      },
    },
  ],
  account: [
    { method: 'POST', path: '/auth/register', reply: ({ body }) => ok({ uid: 'u_fake', token: 'tok_fake', email: body && body.email, nickname: body && body.nickname }) },
    { method: 'POST', path: '/auth/login', reply: ({ body }) => ok({ uid: 'u_fake', token: 'tok_fake', email: body && body.email, phone: '', nickname: '测试' }) },
    { method: 'POST', path: '/auth/logout', reply: ok({}) },
    { method: 'POST', path: '/auth/delete', reply: () => ok({ deletedAt: now(), recoverableUntil: now() + 30 * 86400000 }) },
    { method: 'POST', path: '/auth/send-code', reply: ok({ cooldownLeft: 60 }) },
    { method: 'POST', path: '/auth/verify-code', reply: ok({}) },
    {
      method: 'GET', path: '/auth/pow/challenge',
      reply: { json: { algorithm: 'SHA-256', challenge: '0'.repeat(64), maxnumber: 1000, salt: 'fake-salt', signature: 'fake-signature' } },
    },
    { method: 'GET', path: '/me', reply: ok({ uid: 'u_fake', email: 'tester@example.invalid', nickname: '测试' }) },
    { method: 'GET', path: '/me/tokens', reply: () => ok({ devices: [{ id: 't1', current: true, lastUsedAt: now(), createdAt: now(), ua: 'Vorelin' }] }) },
    { method: 'DELETE', path: '/me/tokens/:id', reply: ok({ loggedOutSelf: false }) },
    { method: 'POST', path: '/feedback', reply: ok({}) },
  ],
  credits: [
    { method: 'GET', path: '/usage', reply: ok({ used: 0 }) },
    {
      method: 'GET', path: '/me/credits',
      reply: ok({ available: { cost_unit: 100000, credits: 100 }, frozen: { cost_unit: 0, credits: 0 }, ledger: { cost_unit: 100000, credits: 100 } }),
    },
    { method: 'GET', path: '/me/credits/log', reply: ok({ items: [], total: 0 }) },
    { method: 'GET', path: '/me/credits/usage', reply: ({ query }) => ok({ month: query.month || null, items: [] }) },
    {
      method: 'GET', path: '/me/credits/panel',
      reply: ok({ credit_scale: 1000, balance: { available: 100, frozen: 0 }, signup_month: '2026-01', usage: { month: null, items: [] },
        log: { ok: true, items: [], total: 0 } }),
    },
  ],
  // Cloud saves, kept in `state.notes` (name → {data, updatedAt, size}; `putCloudSave` seeds one). Without a bearer
  // token every route answers 401. A PUT of a new name past `state.notesQuota` saves (42) answers 403
  // QUOTA_EXCEEDED, a body past `state.notesMaxBytes` (10 MB) 413 PAYLOAD_TOO_LARGE; an unknown name is
  // {ok: false, error: "NOT_FOUND"}. A 502 page or a slow reply are scenarios.
  notes: [
    {
      method: 'GET', path: '/notes',
      reply: ({ headers, state }) => {
        if (!headers.authorization) return NOTES_UNAUTHORIZED;
        const saves = [...notesOf(state)].map(([name, n]) => ({ name, updatedAt: n.updatedAt, size: n.size }))
          .sort((a, b) => b.updatedAt - a.updatedAt);
        return ok({ saves });
      },
    },
    {
      method: 'GET', path: '/notes/:name',
      reply: ({ headers, params, state }) => {
        if (!headers.authorization) return NOTES_UNAUTHORIZED;
        const n = notesOf(state).get(params.name);
        return n ? ok({ name: params.name, data: n.data, updatedAt: n.updatedAt }) : { json: { ok: false, error: 'NOT_FOUND' } };
      },
    },
    {
      method: 'PUT', path: '/notes/:name',
      reply: ({ headers, params, body, raw, state }) => {
        if (!headers.authorization) return NOTES_UNAUTHORIZED;
        const kept = notesOf(state);
        if (raw.length > (state.notesMaxBytes ?? NOTES_MAX_BYTES)) return { status: 413, json: { detail: { error: 'PAYLOAD_TOO_LARGE' } } };
        if (!kept.has(params.name) && kept.size >= (state.notesQuota ?? NOTES_QUOTA)) {
          return { status: 403, json: { detail: { error: 'QUOTA_EXCEEDED', message: `at most ${state.notesQuota ?? NOTES_QUOTA} saves` } } };
        }
        const updatedAt = Math.max(now(), (kept.get(params.name)?.updatedAt ?? 0) + 1);
        putCloudSave(state, params.name, body && body.data, updatedAt);
        return ok({ updatedAt });
      },
    },
    {
      method: 'DELETE', path: '/notes/:name',
      reply: ({ headers, params, state }) => {
        if (!headers.authorization) return NOTES_UNAUTHORIZED;
        notesOf(state).delete(params.name);
        return ok({});
      },
    },
  ],
  // Uploaded packages are kept in `state.blueprints` (id → {bytes, title, version, createdAt, updatedAt}): the list
  // shows them, an update raises the version, a download answers the bytes uploaded (an unknown id: an empty archive).
  blueprints: [
    {
      method: 'GET', path: '/blueprints',
      reply: ({ state }) => {
        const blueprints = [...(state.blueprints || new Map())].map(([id, b]) => ({ id, title: b.title, version: b.version,
          createdAt: b.createdAt, updatedAt: b.updatedAt, hasThumb: false }));
        return ok({ blueprints, total: blueprints.length, hasMore: false });
      },
    },
    {
      method: 'POST', path: '/blueprints',
      reply: ({ body, state }) => {
        const kept = (state.blueprints ||= new Map());
        state.blueprintSeq = (state.blueprintSeq || 0) + 1;
        const id = `bp_fake_${state.blueprintSeq}`;
        const part = body && Array.isArray(body.parts) ? body.parts.find((p) => p.name === 'zqbp') : null;
        const t = now();
        kept.set(id, { bytes: Buffer.from(part ? part.base64 : '', 'base64'), title: part ? String(part.filename).replace(/\.zqbp$/, '') : '',
          version: 1, createdAt: t, updatedAt: t });
        return ok({ id, createdAt: t });
      },
    },
    {
      method: 'PUT', path: '/blueprints/:id',
      reply: ({ params, body, state }) => {
        const b = state.blueprints && state.blueprints.get(params.id);
        if (!b) return ok({ version: 2 });
        const part = body && Array.isArray(body.parts) ? body.parts.find((p) => p.name === 'zqbp') : null;
        if (part) b.bytes = Buffer.from(part.base64, 'base64');
        b.version++;
        b.updatedAt = now();
        return ok({ version: b.version });
      },
    },
    { method: 'GET', path: '/blueprints/:id', reply: ({ params }) => ok({ id: params.id, name: '蓝图', thumbnail: TINY_PNG.toString('base64'), graph: { nodes: [], connections: [] } }) },
    { method: 'GET', path: '/blueprints/:id/thumb', reply: { bytes: TINY_PNG, contentType: 'image/png' } },
    {
      method: 'GET', path: '/blueprints/:id/download',
      reply: ({ params, state }) => {
        const b = state.blueprints && state.blueprints.get(params.id);
        return { bytes: b ? b.bytes : Buffer.from('PK\u0005\u0006' + '\u0000'.repeat(18), 'latin1') };
      },
    },
    {
      method: 'DELETE', path: '/blueprints/:id',
      reply: ({ params, state }) => {
        if (state.blueprints) state.blueprints.delete(params.id);
        return ok({});
      },
    },
  ],
};

// `routes`: more routes, matched before the table's. Other options as startFakeServer's.
export function startCloudFake({ routes = [], ...options } = {}) {
  return startFakeServer({
    name: 'cloud',
    prefix: CLOUD_PREFIX,
    envName: 'VORELIN_CLOUD_ORIGIN',
    routes: [...routes, ...Object.values(CLOUD_ROUTES).flat()],
    ...options,
  });
}

runFakeAsProgram(import.meta.url, startCloudFake);
