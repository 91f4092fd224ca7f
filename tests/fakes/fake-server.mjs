// The shared body of every fake service (see README.md): a node http server on
// 127.0.0.1 at a free port, a table of routes with default replies, scenario
// switches, CORS preflights and one JSON line per request.
import http from 'node:http';
import { appendFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { pathToFileURL } from 'node:url';

const BODY_FIELDS = ['json', 'html', 'text', 'bytes'];

// A path pattern such as "/notes/:name" as a matcher of raw (still encoded) paths.
function compile(pattern) {
  const names = [];
  const source = pattern.split('/').map((seg) => {
    if (seg.startsWith(':')) {
      names.push(seg.slice(1));
      return '([^/]+)';
    }
    return seg.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }).join('/');
  const re = new RegExp(`^${source}$`);
  return (path) => {
    const m = re.exec(path);
    if (!m) return null;
    const params = {};
    names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
    return params;
  };
}

// The request body for the log: JSON parsed, text as text, a multipart form as its parts, other bytes in Base64.
function describeBody(buf, contentType) {
  if (buf.length === 0) return null;
  const type = String(contentType || '').toLowerCase();
  if (type.includes('application/json')) {
    try {
      return JSON.parse(buf.toString('utf8'));
    } catch {
      return buf.toString('utf8');
    }
  }
  const boundary = /multipart\/form-data;.*boundary=("?)([^";]+)\1/i.exec(contentType || '');
  if (boundary) return { parts: parseMultipart(buf, boundary[2]) };
  if (type.startsWith('text/') || type === '') {
    const text = buf.toString('utf8');
    if (!text.includes('\uFFFD')) return text;
  }
  return { base64: buf.toString('base64') };
}

function parseMultipart(buf, boundary) {
  const parts = [];
  const sep = Buffer.from(`--${boundary}`);
  let at = buf.indexOf(sep);
  while (at >= 0) {
    const start = at + sep.length;
    if (buf.slice(start, start + 2).toString() === '--') break;
    const next = buf.indexOf(sep, start);
    if (next < 0) break;
    const chunk = buf.slice(start + 2, next - 2);  // after CRLF, before CRLF
    const headEnd = chunk.indexOf('\r\n\r\n');
    const head = chunk.slice(0, headEnd).toString('utf8');
    const data = chunk.slice(headEnd + 4);
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] || '';
    parts.push({
      name: /\bname="([^"]*)"/.exec(disposition)?.[1] ?? null,
      filename: /\bfilename="([^"]*)"/.exec(disposition)?.[1] ?? null,
      contentType: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1] ?? null,
      size: data.length,
      base64: data.toString('base64'),
    });
    at = next;
  }
  return parts;
}

function corsHeaders(req) {
  return {
    'Access-Control-Allow-Origin': req.headers.origin || '*',
    'Access-Control-Allow-Methods': 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '*',
    'Access-Control-Max-Age': '600',
    Vary: 'Origin',
  };
}

// A fake's request log: `record(entry)` keeps an entry (and appends it to `logFile` as one JSON line) and wakes
// the waiters it matches; `note(entry)` only writes the line (a fake's other events); `waitForRequest(match,
// timeout)` resolves with the first entry for which `match(entry)` is true.
export function requestLog(name, logFile) {
  const requests = [];
  const waiters = new Set();
  const note = (entry) => {
    if (logFile) appendFileSync(logFile, JSON.stringify(entry) + '\n');
  };
  return {
    requests,
    note,
    record(entry) {
      requests.push(entry);
      note(entry);
      for (const w of [...waiters]) {
        if (w.match(entry)) {
          waiters.delete(w);
          clearTimeout(w.timer);
          w.resolve(entry);
        }
      }
    },
    waitForRequest(match, timeout = 15000) {
      const seen = requests.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        w.timer = setTimeout(() => {
          waiters.delete(w);
          reject(new Error(`${name}: no matching request within ${timeout} ms (saw ${requests.map((r) => `${r.method} ${r.path}`).join(', ') || 'none'})`));
        }, timeout);
        waiters.add(w);
      });
    },
    stopWaiting() {
      for (const w of waiters) clearTimeout(w.timer);
    },
  };
}

// Starts a fake. `routes`: [{ method, path, reply(req) }] where `req` is {method, path, params, query, headers,
// body, raw, url, state, note} (`raw`: the body's bytes as sent; `url`: the request target as sent; `note(what)`: a
// line of what the route did, kept in `fake.notes` and written to the log file) and `reply` answers
// {status, json | html | text | bytes, contentType, headers, delay} (or a promise of one), or {drop: true} to close
// the connection without an answer. `prefix` is taken off the path before matching ("/api/v1"). `envName` names the
// program's environment variable for this service's origin (fake.env). `scenario` presets scenario switches. `cors`
// replaces the CORS headers of the preflights and replies (an object, or a function of the request). `logRaw` adds
// the body as sent (UTF-8 text) to each log line as `raw`.
export async function startFakeServer({ name, routes, prefix = '', envName = null, scenario = {}, logFile = null, state = {},
  cors = corsHeaders, logRaw = false }) {
  const allow = typeof cors === 'function' ? cors : () => cors;
  const table = routes.map((r) => ({ ...r, key: `${r.method} ${r.path}`, match: compile(r.path) }));
  const scenarios = new Map(Object.entries(scenario));
  const log = requestLog(name, logFile);
  const { requests, record } = log;
  const sockets = new Set();
  const timers = new Set();
  const started = Date.now();
  // what a route did besides answering (a code it "mailed", say): kept in `fake.notes` and written to the log file
  const notes = [];
  const note = (what) => {
    const line = { t: Date.now() - started, note: what };
    notes.push(line);
    log.note(line);
  };

  const find = (method, path) => {
    if (!path.startsWith(prefix)) return null;
    const rest = path.slice(prefix.length) || '/';
    for (const m of method === 'HEAD' ? ['HEAD', 'GET'] : [method]) {
      for (const route of table) {
        if (route.method !== m) continue;
        const params = route.match(rest);
        if (params) return { route, params };
      }
    }
    return null;
  };

  const takeScenario = (keys) => {
    for (const key of keys) {
      if (!scenarios.has(key)) continue;
      const s = scenarios.get(key);
      if (!Array.isArray(s)) return s;
      const first = s.shift();
      if (s.length === 0) scenarios.delete(key);
      return first;
    }
    return null;
  };

  // A reply may also be {hang: true} (never answered, not even the headers), {chunks: [{data, delay}], end,
  // onSent} (a body streamed piece by piece, see streamChunks) or {write(res, req)} (the route writes the body).
  const send = (req, res, reply) => {
    if (reply.drop) {
      req.socket.destroy();
      return;
    }
    // never answers (not even the headers); stop() or down() closes the connection
    if (reply.hang) return;
    const headers = { ...allow(req), ...(reply.headers || {}) };
    if (Array.isArray(reply.chunks)) {
      streamChunks(res, reply, headers);
      return;
    }
    // a body the route writes itself (large or cut short): the status and headers go out first
    if (typeof reply.write === 'function') {
      if (reply.contentType) headers['Content-Type'] = reply.contentType;
      res.writeHead(reply.status ?? 200, headers);
      reply.write(res, req);
      return;
    }
    let body = '';
    let type = reply.contentType;
    if (reply.json !== undefined) {
      body = typeof reply.json === 'string' ? reply.json : JSON.stringify(reply.json);
      type ||= 'application/json; charset=utf-8';
    } else if (reply.html !== undefined) {
      body = reply.html;
      type ||= 'text/html; charset=utf-8';
    } else if (reply.text !== undefined) {
      body = reply.text;
      type ||= 'text/plain; charset=utf-8';
    } else if (reply.bytes !== undefined) {
      body = Buffer.from(reply.bytes);
      type ||= 'application/octet-stream';
    }
    if (type) headers['Content-Type'] = type;
    res.writeHead(reply.status ?? 200, headers);
    res.end(body);
  };

  // A streamed body: the headers at once, then each chunk {data, delay, onWrite} after its delay (ms), `onWrite` called
  // as soon as that chunk is written; `end: false` keeps the
  // response open after the last chunk (a service that stops talking); `onSent` is called once all is written.
  const streamChunks = (res, reply, headers) => {
    res.writeHead(reply.status ?? 200, { 'Content-Type': reply.contentType || 'text/event-stream; charset=utf-8', ...headers });
    res.flushHeaders();
    const queue = reply.chunks.slice();
    const next = () => {
      if (res.destroyed) return;
      const chunk = queue.shift();
      if (!chunk) {
        if (reply.end !== false) res.end(() => { if (typeof reply.onSent === 'function') reply.onSent(); });
        return;
      }
      const write = () => {
        if (res.destroyed) return;
        res.write(typeof chunk.data === 'string' ? chunk.data : Buffer.from(chunk.data));
        if (typeof chunk.onWrite === 'function') chunk.onWrite();
        next();
      };
      if (chunk.delay > 0) {
        const timer = setTimeout(() => { timers.delete(timer); write(); }, chunk.delay);
        timers.add(timer);
      } else {
        write();
      }
    };
    next();
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const path = req.url.split('?')[0];
      const found = req.method === 'OPTIONS' ? null : find(req.method, path);
      const buf = Buffer.concat(chunks);
      const entry = {
        t: Date.now() - started,
        method: req.method,
        path,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body: describeBody(buf, req.headers['content-type']),
        route: found ? found.route.key : null,
      };
      if (logRaw) entry.raw = buf.toString('utf8');
      record(entry);
      if (req.method === 'OPTIONS') {
        res.writeHead(204, allow(req));
        res.end();
        return;
      }
      let reply;
      try {
        const keys = found ? [`${req.method} ${found.route.path}`, found.route.key, '*'] : ['*'];
        const override = takeScenario(keys);
        const own = found && found.route.reply;
        // a scenario that names the body answers for the route, which then does not run (its state stays as it was)
        const answered = override && BODY_FIELDS.some((f) => override[f] !== undefined);
        const base = found && answered ? {} : found
          ? await (typeof own === 'function' ? own({ method: req.method, path, params: found.params, query: entry.query,
            headers: req.headers, body: entry.body, raw: buf, url: req.url, state: fake.state, note }) : own)
          : { status: 404, json: { detail: { error: 'NOT_FOUND', message: `${name} has no route ${req.method} ${path}` } } };
        reply = override ? mergeReply(base, override) : base;
      } catch (e) {
        reply = { status: 500, text: String(e && e.stack || e) };
      }
      if (reply.delay > 0) {
        const timer = setTimeout(() => {
          timers.delete(timer);
          send(req, res, reply);
        }, reply.delay);
        timers.add(timer);
        res.on('close', () => { clearTimeout(timer); timers.delete(timer); });
      } else {
        send(req, res, reply);
      }
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  const listen = (at) => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(at, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });
  const closeAll = () => {
    for (const t of timers) clearTimeout(t);
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(() => resolve()));
  };
  await listen(0);
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;

  const fake = {
    name,
    port,
    origin,
    env: envName ? { [envName]: origin } : {},
    requests,
    notes,
    state,
    scenario(key, reply) {
      if (reply === null || reply === undefined) scenarios.delete(key);
      else scenarios.set(key, Array.isArray(reply) ? reply.slice() : reply);
    },
    clearScenarios: () => scenarios.clear(),
    clearLog: () => { requests.length = 0; },
    // The logged requests other than CORS preflights.
    calls: () => requests.filter((r) => r.method !== 'OPTIONS'),
    waitForRequest: log.waitForRequest,
    // The service goes away (connections are refused) and comes back on the same port.
    down: () => (server.listening ? closeAll() : Promise.resolve()),
    up: () => (server.listening ? Promise.resolve() : listen(port)),
    async stop() {
      log.stopWaiting();
      if (server.listening) await closeAll();
    },
  };
  return fake;
}

// A scenario reply over the route's own: the scenario's body, when it names one, replaces the route's.
function mergeReply(base, override) {
  const out = { ...base, ...override };
  if (BODY_FIELDS.some((f) => override[f] !== undefined)) {
    for (const f of BODY_FIELDS) if (override[f] === undefined) delete out[f];
    if (override.contentType === undefined) delete out.contentType;
  }
  return out;
}

// A reply whose body is `size` bytes ("[" and then spaces: never a whole JSON value), for a client that must stop
// reading: written in 64 KiB pieces with backpressure, one piece per `paceMs` (0: as fast as the client reads), with
// its Content-Length when `declare`. `flood.sent` counts the bytes handed to the connection so far and
// `flood.sentBy(ms)` those handed over by the wall-clock time `ms` (Date.now() of any process on this machine);
// `flood.ended` resolves with 'complete' or 'closed' (the client went away first). Use it as a route's reply or a
// scenario.
export function floodReply(size, { declare = false, paceMs = 0 } = {}) {
  let ended;
  const marks = [];  // [wall-clock ms, bytes handed over by then]
  const flood = {
    sent: 0,
    sentBy: (ms) => {
      let n = 0;
      for (const [t, sent] of marks) if (t <= ms) n = sent;
      return n;
    },
    ended: new Promise((resolve) => { ended = resolve; }),
    contentType: 'application/json',
    headers: declare ? { 'Content-Length': String(size) } : {},
    write(res) {
      const spaces = Buffer.alloc(64 * 1024, 0x20);
      const first = Buffer.from(spaces);
      first[0] = 0x5b;  // "["
      res.on('close', () => ended(flood.sent >= size ? 'complete' : 'closed'));
      const pump = () => {
        while (!res.destroyed && flood.sent < size) {
          const n = Math.min(spaces.length, size - flood.sent);
          const more = res.write((flood.sent === 0 ? first : spaces).subarray(0, n));
          flood.sent += n;
          marks.push([Date.now(), flood.sent]);
          const next = paceMs > 0 ? () => setTimeout(pump, paceMs) : pump;
          if (!more) return void res.once('drain', next);
          if (paceMs > 0) return void next();
        }
        if (!res.destroyed) res.end();
      };
      pump();
    },
  };
  return flood;
}

// Runs a fake as a program when its module is the entry point: `--log file` and `--scenario file.json`, then one
// JSON line {name, port, origin} on standard output; SIGTERM or SIGINT stops it.
export async function runFakeAsProgram(moduleUrl, start) {
  if (!process.argv[1] || pathToFileURL(process.argv[1]).href !== moduleUrl) return;
  const arg = (flag) => {
    const i = process.argv.indexOf(flag);
    return i > 0 ? process.argv[i + 1] : null;
  };
  const scenarioFile = arg('--scenario');
  const scenario = scenarioFile ? JSON.parse(await readFile(scenarioFile, 'utf8')) : {};
  const fake = await start({ logFile: arg('--log'), scenario });
  process.stdout.write(JSON.stringify({ name: fake.name, port: fake.port, origin: fake.origin }) + '\n');
  const quit = () => fake.stop().then(() => process.exit(0));
  process.on('SIGTERM', quit);
  process.on('SIGINT', quit);
}
