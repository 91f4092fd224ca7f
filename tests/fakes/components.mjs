// The component server: the component index at /components/index.json and the packages at /packages/<name>, with
// the answers to a Range request that a client must survive. See README.md.
//
//   const server = await startComponentFake();               // t.after(() => server.stop())
//   const pkg = server.addPackage('search-1.0.0.zip', bytes); // {url, size, sha256}
//   server.setIndex([{ id: 'search', version: '1.0.0', ...server.entryFor('search-1.0.0.zip') }]);
//   const app = await startApp({ display, env: server.env });  // VORELIN_COMPONENT_ORIGIN
//   server.state.mode = 'ignore';                             // 'honour' | 'ignore' | 'cut' | '416' | 'misplaced'
//   server.state.overflow = 80e6;                             // every package body runs on past its end
import { createHash } from 'node:crypto';
import { startFakeServer } from './fake-server.mjs';

export const COMPONENT_RANGE_MODES = Object.freeze(['honour', 'ignore', 'cut', '416', 'misplaced']);

// Bytes handed to the socket per write; the next write waits for 'drain' when the socket is full.
const WRITE_SLICE = 256 * 1024;

// "bytes=N-" or "bytes=N-M" (one range); null for anything else.
function parseRange(header, size) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(String(header || '').trim());
  if (!m) return null;
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  return { start, end };
}

// Writes bytes[from, to) to the response with backpressure, stopping early at `stopAt` (absolute offset: the body
// stalls there, the connection held open) or `cutAfter` bytes of this answer (the connection is destroyed), then
// `overflow` zero bytes more (a body longer than it says). Calls done(how, sent) once: "complete", "cut",
// "stalled" or "closed" (the client went away).
function writeBody(res, bytes, from, to, { stopAt = null, cutAfter = null, overflow = 0 }, done) {
  let at = from;
  let extra = 0;
  let finished = false;
  const end = (how) => {
    if (finished) return;
    finished = true;
    done(how, at - from + extra);
  };
  res.on('close', () => end(at >= to && extra >= overflow ? 'complete' : 'closed'));
  const zeros = Buffer.alloc(WRITE_SLICE);
  const pump = () => {
    while (!res.destroyed) {
      if (at >= to) {
        if (extra >= overflow) {
          res.end();
          return;
        }
        const n = Math.min(WRITE_SLICE, overflow - extra);
        extra += n;
        if (!res.write(zeros.subarray(0, n))) {
          res.once('drain', pump);
          return;
        }
        continue;
      }
      let limit = to;
      if (stopAt !== null && stopAt > from) limit = Math.min(limit, stopAt);
      if (cutAfter !== null) limit = Math.min(limit, from + cutAfter);
      if (at >= limit) {
        if (cutAfter !== null && at >= from + cutAfter) {
          // the bytes written still reach the client, then the connection ends short of Content-Length
          end('cut');
          res.socket.end();
        } else {
          end('stalled');  // nothing more is sent; the client's abort or stop() closes it
        }
        return;
      }
      const slice = bytes.subarray(at, Math.min(limit, at + WRITE_SLICE));
      at += slice.length;
      if (!res.write(slice)) {
        res.once('drain', pump);
        return;
      }
    }
  };
  pump();
}

export async function startComponentFake({ logFile = null, index = null } = {}) {
  const state = {
    index,            // the index object answered at /components/index.json; null: 404
    packages: new Map(),  // name -> Buffer
    mode: 'honour',   // how a request with a Range header is answered (COMPONENT_RANGE_MODES)
    cutAt: null,      // mode "cut": the answer's body is cut after this many bytes (half the body when null)
    cuts: 1,          // mode "cut": answers cut before the mode goes back to "honour"
    stallAt: null,    // a package offset where every body that starts before it stops, the connection held open
    misplacements: 1,  // mode "misplaced": answers from the wrong place before the mode goes back to "honour"
    overflow: 0,      // zero bytes sent after every package body, which then has no Content-Length
    served: new Map(),  // name -> body bytes handed to the socket, over all answers
  };
  const answered = [];

  const routes = [
    {
      method: 'GET',
      path: '/components/index.json',
      reply: () => (state.index === null ? { status: 404, json: { error: 'NOT_FOUND' } } : { json: state.index }),
    },
    {
      method: 'GET',
      path: '/packages/:name',
      reply: ({ params, headers, note }) => {
        const bytes = state.packages.get(params.name);
        if (!bytes) return { status: 404, json: { error: 'NOT_FOUND' } };
        const size = bytes.length;
        const range = headers.range !== undefined ? parseRange(headers.range, size) : null;
        const expose = { 'Access-Control-Expose-Headers': 'Content-Range, Content-Length, Accept-Ranges', 'Accept-Ranges': 'bytes' };
        const refuse = () => ({ status: 416, headers: { ...expose, 'Content-Range': `bytes */${size}` }, text: '' });
        let status = 200;
        let from = 0;
        let to = size;
        let cutAfter = null;
        if (headers.range !== undefined && state.mode === '416') return refuse();
        if (range && state.mode !== 'ignore') {
          if (range.start >= size || range.end < range.start) return refuse();
          status = 206;
          from = range.start;
          to = range.end + 1;
          if (state.mode === 'misplaced' && state.misplacements > 0) {
            // as much as asked, from the start when asked for a later offset, else from the middle
            state.misplacements -= 1;
            if (state.misplacements === 0) state.mode = 'honour';
            from = range.start > 0 ? 0 : Math.floor(size / 2);
            to = Math.min(size, from + (range.end - range.start + 1));
          }
        }
        if (state.mode === 'cut' && state.cuts > 0) {
          state.cuts -= 1;
          if (state.cuts === 0) state.mode = 'honour';
          cutAfter = state.cutAt ?? Math.floor((to - from) / 2);
        }
        const head = { ...expose };
        if (!state.overflow) head['Content-Length'] = String(to - from);
        if (status === 206) head['Content-Range'] = `bytes ${from}-${to - 1}/${size}`;
        return {
          status,
          headers: head,
          contentType: 'application/zip',
          write: (res) => {
            const startedAt = Date.now();
            writeBody(res, bytes, from, to, { stopAt: state.stallAt, cutAfter, overflow: state.overflow }, (how, sent) => {
              state.served.set(params.name, (state.served.get(params.name) || 0) + sent);
              const line = { package: params.name, status, from, sent, end: how, range: headers.range ?? null, startedAt };
              answered.push(line);
              note({ answer: line });
            });
          },
        };
      },
    },
  ];

  const fake = await startFakeServer({ name: 'components', routes, envName: 'VORELIN_COMPONENT_ORIGIN', logFile, state });
  // Keeps a package; answers {url, size, sha256} for its index entry.
  fake.addPackage = (name, bytes) => {
    const buf = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
    state.packages.set(name, buf);
    return fake.entryFor(name);
  };
  fake.entryFor = (name) => {
    const buf = state.packages.get(name);
    return { size: buf.length, sha256: createHash('sha256').update(buf).digest('hex'), urls: [`${fake.origin}/packages/${encodeURIComponent(name)}`] };
  };
  // The index: an array of entries ({components: entries}), an object as it stands, or null (404).
  fake.setIndex = (entries) => {
    state.index = Array.isArray(entries) ? { components: entries } : entries;
  };
  // The answers to package requests as they ended: {package, status, from, sent, end, range}, in order.
  fake.answers = answered;
  fake.served = (name) => state.served.get(name) || 0;
  // The package requests as logged (with their headers), preflights left out.
  fake.packageRequests = () => fake.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/packages/'));
  return fake;
}
