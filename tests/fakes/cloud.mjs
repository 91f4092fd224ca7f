// The maker's cloud service under "/api/v1", faked: every route the program's cloud client speaks, each answering
// a plausible success unless a scenario says otherwise (see README.md).
//
//   const cloud = await startCloudFake();
//   cloud.scenario('PUT /notes/:name', { status: 413, json: { detail: { error: 'PAYLOAD_TOO_LARGE' } } });
//   const app = await startApp({ display, env: cloud.env });
//   await cloud.waitForRequest((r) => r.method === 'HEAD' && r.path === '/api/v1/health');
//   await cloud.stop();
import { randomBytes, webcrypto } from 'node:crypto';
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';

export const CLOUD_PREFIX = '/api/v1';

// A 1 × 1 PNG: the thumbnail the blueprint routes answer.
export const TINY_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');

const ok = (json) => ({ json: { ok: true, ...json } });
const NEED_LOGIN = { json: { ok: false, error: 'NEED_LOGIN' } };
const cloudTranslation = (state, text) => ((state.mockTexts || []).includes(text) ? `[MOCK ${text}]` : `译:${text}`);
const now = () => Date.now();
// the notes routes answer a missing login in the service's detailed form
const NOTES_UNAUTHORIZED = { status: 401, json: { detail: { error: 'UNAUTHORIZED', message: '登录已失效' } } };

export const NOTES_QUOTA = 42;
export const NOTES_MAX_BYTES = 10 * 1024 * 1024;
const notesOf = (state) => (state.notes ||= new Map());

// Seeds (or replaces) the cloud save `name` of a fake's state; `size` is the length of its JSON.
export function putCloudSave(state, name, data, updatedAt = now()) {
  notesOf(state).set(name, { data, updatedAt, size: Buffer.byteLength(JSON.stringify(data ?? null)) });
}

const fail = (error, extra = {}) => ({ json: { ok: false, error, ...extra } });
const SIGNED_OUT = { status: 401, json: { error: '登录已失效' } };

// ----- the account's state

const accountsOf = (state) => (state.accounts ||= new Map());
const tokensOf = (state) => (state.tokens ||= new Map());
const codesOf = (state) => (state.codes ||= new Map());

function issueToken(state, account, headers) {
  state.tokenSeq = (state.tokenSeq || 0) + 1;
  const token = `tok_${account.uid}_${state.tokenSeq}_${randomBytes(6).toString('hex')}`;
  const t = now();
  tokensOf(state).set(token, { id: `d${state.tokenSeq}`, uid: account.uid, ua: String(headers['user-agent'] || ''), createdAt: t, lastUsedAt: t });
  return token;
}

// The bearer's session {token, account} when the fake issued that token, else null.
function sessionOf(state, headers) {
  const m = /^Bearer (.+)$/.exec(String(headers.authorization || ''));
  const d = m && tokensOf(state).get(m[1]);
  if (!d) return null;
  d.lastUsedAt = now();
  const account = [...accountsOf(state).values()].find((a) => a.uid === d.uid);
  return account ? { token: m[1], account } : null;
}

// ----- the proof of work: a real ALTCHA challenge; the payload is checked as the service would

const POW_SECRET = 'fake-pow-secret';

async function altcha() {
  // altcha-lib reaches for the global Web Crypto, which node 18 keeps under node:crypto only
  if (!globalThis.crypto) globalThis.crypto = webcrypto;
  const [lib, sha] = await Promise.all([import('altcha-lib'), import('altcha-lib/algorithms/sha')]);
  return { ...lib, deriveKey: sha.deriveKey };
}

async function makePowChallenge(state) {
  const { createChallenge, deriveKey } = await altcha();
  const challenge = await createChallenge({ algorithm: 'SHA-256', cost: 1, deriveKey, hmacSignatureSecret: POW_SECRET,
    expiresAt: Math.floor(now() / 1000) + 600 });
  state.powIssued = (state.powIssued || 0) + 1;
  return challenge;
}

// null when the payload verifies, else the service's code.
async function checkPow(state, pow) {
  let payload;
  try {
    payload = JSON.parse(Buffer.from(String(pow), 'base64').toString('utf8'));
  } catch {
    return 'POW_INVALID';
  }
  if (!payload || !payload.challenge || !payload.solution) return 'POW_INVALID';
  const { verifySolution, deriveKey } = await altcha();
  let result;
  try {
    result = await verifySolution({ challenge: payload.challenge, solution: payload.solution, deriveKey, hmacSignatureSecret: POW_SECRET });
  } catch {
    return 'POW_INVALID';
  }
  if (result.expired) return 'POW_EXPIRED';
  if (!result.verified) return 'POW_INVALID';
  const used = (state.powUsed ||= new Set());
  if (used.has(payload.challenge.signature)) return 'POW_REPLAY';
  used.add(payload.challenge.signature);
  state.powVerified = (state.powVerified || 0) + 1;
  return null;
}

// ----- the canned credits account

const pad = (n) => String(n).padStart(2, '0');
const monthOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
const dayOf = (d) => `${monthOf(d)}-${pad(d.getDate())}`;

function lastDays(n) {
  const out = [];
  const today = new Date();
  for (let i = n - 1; i >= 0; i--) out.push(dayOf(new Date(today.getFullYear(), today.getMonth(), today.getDate() - i)));
  return out;
}

function monthDays(month) {
  const [y, m] = month.split('-').map(Number);
  const count = new Date(y, m, 0).getDate();
  return Array.from({ length: count }, (_, i) => `${month}-${pad(i + 1)}`);
}

// One item per day; every fifth day (by its number) has no use.
function usageDays(dates) {
  return dates.map((date) => {
    const n = Number(date.slice(-2));
    const translate = n % 5 === 0 ? 0 : (n * 37) % 200 + 10;
    const chat = n % 5 === 0 ? 0 : (n * 53) % 150;
    const amount = (cu) => ({ cost_unit: cu, credits: Math.round(cu / 10) / 100 });
    return { date, total: amount(translate + chat), by_category: { translate: amount(translate), chat: amount(chat) } };
  });
}

export const CANNED_LEDGER_TOTAL = 40;

function ledgerPage(offset, limit) {
  const items = [];
  for (let i = Math.max(0, offset); i < Math.min(CANNED_LEDGER_TOTAL, offset + limit); i++) {
    const grant = i % 4 === 0;
    const cu = grant ? 5000 : -(i * 7 + 3);
    items.push({ ts: now() - i * 3600000, note: grant ? `赠送积分 ${i + 1}` : `消费 ${i + 1}`, type: grant ? 'grant' : 'consume',
      amount: { cost_unit: cu, credits: Math.round(cu / 10) / 100 } });
  }
  return { items, total: CANNED_LEDGER_TOTAL };
}

function cannedPanel(query) {
  const today = new Date();
  const signup = monthOf(new Date(today.getFullYear(), today.getMonth() - 2, 1));
  const range = query.range || '30d';
  const usage = range === 'month'
    ? { month: query.month || monthOf(today), items: usageDays(monthDays(query.month || monthOf(today))) }
    : { month: null, items: usageDays(lastDays(range === '7d' ? 7 : 30)) };
  return {
    credit_scale: 1000,
    balance: { available: { credits: 12.34, cost_unit: 12340 }, frozen: { credits: 0.5, cost_unit: 500 } },
    signup_month: signup,
    usage,
    log: { ok: true, ...ledgerPage(0, Number(query.log_limit) || 16) },
  };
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
  // The account: registering needs the 6-digit code that send-code "mails" (a note {mail: {email, code, purpose}} in
  // the log, the last one per address in `state.codes`), and send-code needs a proof of work solved for the
  // challenge route's challenge (made and checked with altcha-lib): without one POW_REQUIRED (unless
  // `state.powOptional`), a wrong one POW_INVALID, a used one POW_REPLAY. Registered accounts live in
  // `state.accounts` (email → {uid, password, nickname, deletedAt}), their tokens in `state.tokens` (token → {id,
  // uid, ua, createdAt, lastUsedAt}); a token the fake never issued gets the plain replies it always had.
  account: [
    {
      method: 'POST', path: '/auth/register',
      reply: ({ body, headers, state }) => {
        const email = String((body && body.email) || '').trim().toLowerCase();
        if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) return fail('INVALID_EMAIL');
        if (String((body && body.password) || '').length < 6) return fail('WEAK_PASSWORD');
        const accounts = accountsOf(state);
        if (accounts.has(email)) return fail('EMAIL_TAKEN');
        const code = codesOf(state).get(email);
        if (!body.code) return fail('CODE_REQUIRED');
        if (!code || code !== String(body.code)) return fail('CODE_INVALID');
        codesOf(state).delete(email);
        state.uidSeq = (state.uidSeq || 0) + 1;
        const account = { uid: `u_${state.uidSeq}`, email, password: body.password, nickname: String(body.nickname || ''), deletedAt: 0 };
        accounts.set(email, account);
        return ok({ uid: account.uid, token: issueToken(state, account, headers), email, nickname: account.nickname });
      },
    },
    {
      method: 'POST', path: '/auth/login',
      reply: ({ body, headers, state }) => {
        const email = String((body && body.email) || '').trim().toLowerCase();
        const account = accountsOf(state).get(email);
        if (!account) return ok({ uid: 'u_fake', token: 'tok_fake', email: body && body.email, phone: '', nickname: '测试' });
        if (account.password !== (body && body.password)) return fail('BAD_CREDENTIALS');
        account.deletedAt = 0;  // signing in within the rest period brings the account back
        return ok({ uid: account.uid, token: issueToken(state, account, headers), email, phone: null, nickname: account.nickname });
      },
    },
    {
      method: 'POST', path: '/auth/logout',
      reply: ({ headers, state }) => {
        const own = sessionOf(state, headers);
        if (own) tokensOf(state).delete(own.token);
        return ok({});
      },
    },
    {
      method: 'POST', path: '/auth/delete',
      reply: ({ headers, state }) => {
        const own = sessionOf(state, headers);
        const t = now();
        if (own) {
          own.account.deletedAt = t;
          for (const [token, d] of tokensOf(state)) if (d.uid === own.account.uid) tokensOf(state).delete(token);
        }
        return ok({ deletedAt: t, recoverableUntil: t + 7 * 86400000 });
      },
    },
    {
      method: 'POST', path: '/auth/send-code',
      reply: async ({ body, state, note }) => {
        const email = String((body && body.email) || '').trim().toLowerCase();
        if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) return fail('INVALID_EMAIL');
        if (body && body.pow) {
          const checked = await checkPow(state, body.pow);
          if (checked) return fail(checked);
        } else if (!state.powOptional) {
          return fail('POW_REQUIRED');
        }
        const code = String(100000 + Math.floor(Math.random() * 900000));
        codesOf(state).set(email, code);
        note({ mail: { email, code, purpose: (body && body.purpose) || 'register' } });
        return ok({ cooldownLeft: 60 });
      },
    },
    { method: 'POST', path: '/auth/verify-code', reply: ok({}) },
    { method: 'GET', path: '/auth/pow/challenge', reply: async ({ state }) => ({ json: await makePowChallenge(state) }) },
    { method: 'GET', path: '/me', reply: ok({ uid: 'u_fake', email: 'tester@example.invalid', nickname: '测试' }) },
    {
      method: 'GET', path: '/me/tokens',
      reply: ({ headers, state }) => {
        const own = sessionOf(state, headers);
        if (!own) return ok({ devices: [{ id: 't1', current: true, lastUsedAt: now(), createdAt: now(), ua: 'Vorelin' }] });
        const devices = [...tokensOf(state)].filter(([, d]) => d.uid === own.account.uid)
          .map(([token, d]) => ({ id: d.id, current: token === own.token, lastUsedAt: d.lastUsedAt, createdAt: d.createdAt, ua: d.ua }));
        return ok({ devices });
      },
    },
    {
      method: 'DELETE', path: '/me/tokens/:id',
      reply: ({ params, headers, state }) => {
        const own = sessionOf(state, headers);
        if (!own) return ok({ loggedOutSelf: false });
        const hit = [...tokensOf(state)].find(([, d]) => d.id === params.id && d.uid === own.account.uid);
        if (!hit) return fail('NOT_FOUND');
        tokensOf(state).delete(hit[0]);
        return ok({ loggedOutSelf: hit[0] === own.token });
      },
    },
    {
      method: 'POST', path: '/feedback',
      reply: ({ body, state }) => {
        (state.feedback ||= []).push(body);
        return ok({});
      },
    },
  ],
  // Credits: /me/credits answers a plain balance; the panel, usage and ledger routes answer a canned account
  // (`cannedPanel`): 12.34 credits available, 0.50 frozen, a first month two months back, a day of use every day
  // but each fifth, and a ledger of 40 rows served in pages. The panel's routes need a bearer token (401 without).
  credits: [
    { method: 'GET', path: '/usage', reply: ok({ used: 0 }) },
    {
      method: 'GET', path: '/me/credits',
      reply: ok({ available: { cost_unit: 100000, credits: 100 }, frozen: { cost_unit: 0, credits: 0 }, ledger: { cost_unit: 100000, credits: 100 } }),
    },
    {
      method: 'GET', path: '/me/credits/log',
      reply: ({ query, headers }) => (headers.authorization ? ok(ledgerPage(Number(query.offset) || 0, Number(query.limit) || 20)) : SIGNED_OUT),
    },
    {
      method: 'GET', path: '/me/credits/usage',
      reply: ({ query, headers }) => {
        if (!headers.authorization) return SIGNED_OUT;
        if (query.month) return ok({ month: query.month, items: usageDays(monthDays(query.month)) });
        const days = Math.min(90, Math.max(1, Number(query.days) || 30));
        return ok({ month: null, items: usageDays(lastDays(days)) });
      },
    },
    {
      method: 'GET', path: '/me/credits/panel',
      reply: ({ query, headers }) => (headers.authorization ? ok(cannedPanel(query)) : SIGNED_OUT),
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
