// A raw HTTP/1.1 server for the program's HTTP relay: it takes any method token as sent ("get", "PATCH"), logs
// every connection and every request exactly as it came, and answers by path (see README.md):
//
//   const echo = await startEchoFake();
//   await relay(`${echo.origin}/status/403`);            // {status: 403, body: '{"error":…}'}
//   echo.calls()[0].rawHeaders                          // [[name, value], …] in the order sent
//   echo.connectionCount()                              // connections accepted so far
//   await echo.stop();
//
// node's own http server refuses methods it does not know, so this one reads the wire itself.
import net from 'node:net';
import { requestLog, runFakeAsProgram } from './fake-server.mjs';

const REASONS = { 200: 'OK', 204: 'No Content', 301: 'Moved Permanently', 302: 'Found', 303: 'See Other',
  307: 'Temporary Redirect', 308: 'Permanent Redirect', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden',
  404: 'Not Found', 500: 'Internal Server Error' };

// One request off the front of `buf`: {request, rest}, or null while it is incomplete. Throws on a malformed head.
function takeRequest(buf) {
  const headEnd = buf.indexOf('\r\n\r\n');
  if (headEnd < 0) return null;
  const lines = buf.subarray(0, headEnd).toString('latin1').split('\r\n');
  const m = /^(\S+) (\S+) HTTP\/1\.[01]$/.exec(lines[0]);
  if (!m) throw new Error(`bad request line: ${lines[0]}`);
  const rawHeaders = lines.slice(1).map((l) => {
    const at = l.indexOf(':');
    if (at <= 0) throw new Error(`bad header line: ${l}`);
    return [l.slice(0, at), l.slice(at + 1).trim()];
  });
  const headers = {};
  for (const [k, v] of rawHeaders) {
    const key = k.toLowerCase();
    headers[key] = key in headers ? `${headers[key]}, ${v}` : v;
  }
  let at = headEnd + 4;
  let body;
  if (/chunked/i.test(headers['transfer-encoding'] || '')) {
    const parts = [];
    for (;;) {
      const lineEnd = buf.indexOf('\r\n', at);
      if (lineEnd < 0) return null;
      const size = parseInt(buf.subarray(at, lineEnd).toString('latin1'), 16);
      if (!Number.isFinite(size)) throw new Error('bad chunk size');
      if (buf.length < lineEnd + 2 + size + 2) return null;
      parts.push(buf.subarray(lineEnd + 2, lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
      if (size === 0) break;
    }
    body = Buffer.concat(parts);
  } else {
    const length = Number(headers['content-length'] || 0);
    if (buf.length < at + length) return null;
    body = buf.subarray(at, at + length);
    at += length;
  }
  const [path, search = ''] = m[2].split('?');
  return {
    request: { method: m[1], target: m[2], path, query: Object.fromEntries(new URLSearchParams(search)), headers, rawHeaders, body },
    rest: buf.subarray(at),
  };
}

function head(status, headers) {
  const lines = [`HTTP/1.1 ${status} ${REASONS[status] || 'Status'}`];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  return Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1');
}

function respond(socket, status, headers, body = Buffer.alloc(0)) {
  const b = Buffer.isBuffer(body) ? body : Buffer.from(String(body), 'utf8');
  socket.write(Buffer.concat([head(status, { ...headers, 'Content-Length': b.length }), b]));
}

// The answers, by path. `q` is the decoded query, `timers` collects what a closing socket must cancel.
const ROUTES = {
  // The request as the server saw it.
  '/echo': (socket, req) => respond(socket, 200, { 'Content-Type': 'application/json' }, JSON.stringify({
    method: req.method, path: req.path, query: req.query, rawHeaders: req.rawHeaders,
    body: req.body.toString('utf8'), bodyLength: req.body.length,
  })),
  // Any status with a JSON error body (or `body`, with `type`).
  '/status': (socket, req, q) => {
    const status = Number(q.code || 500);
    respond(socket, status, { 'Content-Type': q.type || 'application/json' }, q.body ?? JSON.stringify({ error: { code: status, message: 'denied' } }));
  },
  // Bytes given in hex, with the Content-Type given (none when `type` is absent).
  '/bytes': (socket, req, q) => respond(socket, 200, q.type ? { 'Content-Type': q.type } : {}, Buffer.from(q.hex || '', 'hex')),
  // Answers after `ms`.
  '/delay': (socket, req, q, timers) => {
    timers.push(setTimeout(() => respond(socket, 200, { 'Content-Type': 'application/json' }, JSON.stringify({ delayed: Number(q.ms) })),
      Number(q.ms || 0)));
  },
  // The head at once, then one byte of the body every `every` ms for `ms`, then the rest.
  '/trickle': (socket, req, q, timers) => {
    const total = Math.ceil(Number(q.ms || 1000) / Number(q.every || 500)) + 1;
    socket.write(head(200, { 'Content-Type': 'text/plain', 'Content-Length': total }));
    let sent = 0;
    const tick = () => {
      if (socket.destroyed) return;
      socket.write('x');
      sent += 1;
      if (sent < total) timers.push(setTimeout(tick, Number(q.every || 500)));
    };
    tick();
  },
  // A redirect to `to` ("self": to this very address, for ever).
  '/redirect': (socket, req, q) => respond(socket, Number(q.code || 302), { Location: q.to === 'self' ? req.target : q.to || '/echo' }),
  // `bytes` bytes of "x", with a Content-Length or (`chunked`=1) without one.
  '/big': (socket, req, q) => {
    const n = Number(q.bytes || 0);
    if (q.chunked !== '1') {
      respond(socket, 200, { 'Content-Type': 'text/plain' }, Buffer.alloc(n, 'x'));
      return;
    }
    socket.write(head(200, { 'Content-Type': 'text/plain', 'Transfer-Encoding': 'chunked' }));
    const block = Buffer.alloc(64 * 1024, 'x');
    for (let left = n; left > 0; left -= block.length) {
      const part = left >= block.length ? block : block.subarray(0, left);
      socket.write(`${part.length.toString(16)}\r\n`);
      socket.write(part);
      socket.write('\r\n');
    }
    socket.write('0\r\n\r\n');
  },
};

export async function startEchoFake({ logFile = null } = {}) {
  const log = requestLog('echo', logFile);
  const { requests, record } = log;
  const connections = [];
  const sockets = new Set();
  const started = Date.now();
  let nextConnection = 1;

  const server = net.createServer((socket) => {
    const connection = nextConnection++;
    const timers = [];
    sockets.add(socket);
    socket.on('close', () => {
      sockets.delete(socket);
      for (const t of timers) clearTimeout(t);
    });
    socket.on('error', () => {});
    const opened = { t: Date.now() - started, event: 'connection', connection };
    connections.push(opened);
    log.note(opened);
    let buf = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        let taken;
        try {
          taken = takeRequest(buf);
        } catch (e) {
          respond(socket, 400, { 'Content-Type': 'text/plain', Connection: 'close' }, String(e.message));
          socket.end();
          return;
        }
        if (!taken) return;
        buf = taken.rest;
        const req = taken.request;
        const text = req.body.toString('utf8');
        record({
          t: Date.now() - started, connection, method: req.method, path: req.path, query: req.query,
          headers: req.headers, rawHeaders: req.rawHeaders, bodyLength: req.body.length,
          body: text.includes('\uFFFD') ? { base64: req.body.toString('base64') } : text, route: req.path in ROUTES ? req.path : null,
        });
        const route = ROUTES[req.path] || ROUTES['/echo'];
        route(socket, req, req.query, timers);
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    name: 'echo',
    port,
    origin: `http://127.0.0.1:${port}`,
    env: {},
    requests,
    connections,
    calls: () => requests,
    connectionCount: () => connections.length,
    clearLog: () => {
      requests.length = 0;
      connections.length = 0;
    },
    waitForRequest: log.waitForRequest,
    async stop() {
      log.stopWaiting();
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

runFakeAsProgram(import.meta.url, startEchoFake);
