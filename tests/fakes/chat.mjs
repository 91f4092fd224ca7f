// An OpenAI-compatible chat-completions endpoint, faked (see README.md). It answers POST /v1/chat/completions
// from modes: the default mode, one-shot modes queued with `next`, and modes for one input text with `when`.
//
//   const chat = await startChatFake();            // chat.url is the full address to configure
//   chat.when('Hello world', 'status', { status: 401 });
//   chat.next('delay', { ms: 35000 });
//   chat.mode('whitespace');
//   await chat.down(); await chat.up();            // refused connections, then back on the same port
//   chat.inputs(), chat.count()                     // the input texts and the number of the POSTs so far
//   chat.failWith(429); chat.slow(2000); chat.reset() // every request 429 (or 503, …), or late, until reset
//   await chat.stop();
import { startFakeServer, runFakeAsProgram, floodReply } from './fake-server.mjs';

export const CHAT_PATH = '/v1/chat/completions';
// the platform's route on the AI origin (the same answers; the account token instead of a key)
export const PLATFORM_CHAT_PATH = '/api/v1/ai/chat/completions';

// Known answers, found whatever white space the input has (OCR may run small words together); any other
// text comes back as "译:" and the text.
export const CHAT_TRANSLATIONS = Object.freeze({
  'Hello world': '你好，世界',
  'Open the door': '打开门',
  'Close the window': '关上窗户',
});
const squeezed = (text) => String(text).replace(/\s+/g, '');
const KNOWN = new Map(Object.entries(CHAT_TRANSLATIONS).map(([k, v]) => [squeezed(k), v]));
export const knownTranslation = (text) => KNOWN.get(squeezed(text));

// The input text of a request: the last user message's content, without the "<input>" wrapper when it has one.
export function inputOf(body) {
  const messages = body && Array.isArray(body.messages) ? body.messages : [];
  const user = [...messages].reverse().find((m) => m && m.role === 'user');
  const content = user && typeof user.content === 'string' ? user.content : '';
  const wrapped = /^<input>\n([\s\S]*)\n<\/input>$/.exec(content);
  return wrapped ? wrapped[1] : content;
}

function completion(body, content, extra = {}) {
  return {
    json: {
      id: 'chatcmpl-fake',
      object: 'chat.completion',
      created: Math.floor(Date.now() / 1000),
      model: (body && body.model) || 'fake-model',
      choices: [{ index: 0, message: { role: 'assistant', content, ...extra }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 40, completion_tokens: [...String(content ?? '')].length, total_tokens: 40 + [...String(content ?? '')].length,
        prompt_cache_hit_tokens: 0, prompt_cache_miss_tokens: 40 },
    },
  };
}

// The modes: each turns a request ({body, text}, text being its input) and the mode's options into a reply of the
// shared fake server. A later need adds a mode here.
export const CHAT_MODES = {
  // a translation: `content` when given, else the known answer or "译:" and the input
  translate: ({ body, text }, o) => completion(body, o.content ?? knownTranslation(text) ?? `译:${text}`),
  // the content only white space
  whitespace: ({ body }) => completion(body, ' \n\t '),
  // a status outside 2xx with an error body (401 by default)
  status: (_, o) => ({ status: o.status ?? 401, json: o.json ?? { error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } } }),
  // a 200 whose body is not JSON
  'not-json': () => ({ status: 200, contentType: 'application/json', text: '<html>gateway says hello</html>' }),
  // a 200 of `size` bytes that never end a JSON value (floodReply of fake-server.mjs; `declare` sends its length)
  flood: (_, o) => floodReply(o.size ?? 300e6, o),
  // another mode's reply (`then`, with `options`), `ms` later
  delay: (req, o) => ({ ...reply(o.then || 'translate', o.options || {}, req), delay: o.ms ?? 1000 }),
  // the connection closed without an answer
  drop: () => ({ drop: true }),
  // accepted, and then never a byte (not even the headers)
  hang: () => ({ hang: true }),
  // an agent's answer from a script (see scriptReply): streamed as server-sent events when the request asks for a
  // stream, else one completion
  script: ({ body }, o) => {
    if (typeof o.onRequest === 'function') o.onRequest(body);
    return scriptReply(body, o);
  },
};

// Members a strict endpoint accepts in a request message; anything else is answered 400.
export const CHAT_MESSAGE_MEMBERS = Object.freeze(['role', 'content', 'name', 'tool_calls', 'tool_call_id', 'reasoning_content']);

// A request a strict endpoint refuses: a message member it does not know, or a tool message without tool_call_id.
export function strictProblem(body) {
  for (const m of body && Array.isArray(body.messages) ? body.messages : []) {
    const extra = Object.keys(m || {}).filter((k) => !CHAT_MESSAGE_MEMBERS.includes(k));
    if (extra.length > 0) return `unknown message member: ${extra.join(', ')}`;
    if (m.role === 'tool' && (typeof m.tool_call_id !== 'string' || m.tool_call_id === '')) return 'tool message without tool_call_id';
  }
  return null;
}

// Splits text into n pieces of about equal length (by UTF-16 units; never inside a surrogate pair).
function pieces(text, n) {
  const chars = [...text];
  const size = Math.max(1, Math.ceil(chars.length / Math.max(1, n)));
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

// The events of a scripted answer. Options:
//   reasoning, content: texts (each sent in `pieces` parts, 2 by default)
//   toolCalls: [{name, arguments (object or JSON text), id (null: none sent), index}] (ids "call_fake_<i>" by
//     default); `reverse: true` sends the calls with the higher index first; `argPieces` splits the arguments
//   usage: the usage chunk's object (null: no usage chunk)
export function scriptEvents(o = {}) {
  const n = o.pieces ?? 2;
  const events = [];
  const delta = (d) => ({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', choices: [{ index: 0, delta: d, finish_reason: null }] });
  if (o.reasoning) for (const p of pieces(o.reasoning, n)) events.push(delta({ reasoning_content: p }));
  if (o.content) for (const p of pieces(o.content, n)) events.push(delta({ role: 'assistant', content: p }));
  const calls = (o.toolCalls || []).map((c, i) => ({ ...c, index: c.index ?? i }));
  const ordered = o.reverse ? calls.slice().reverse() : calls;
  for (const c of ordered) {
    const args = typeof c.arguments === 'string' ? c.arguments : JSON.stringify(c.arguments ?? {});
    const head = { index: c.index, type: 'function', function: { name: c.name, arguments: '' } };
    if (c.id !== null) head.id = c.id ?? `call_fake_${c.index}`;
    events.push(delta({ tool_calls: [head] }));
    for (const p of pieces(args, o.argPieces ?? 3)) events.push(delta({ tool_calls: [{ index: c.index, function: { arguments: p } }] }));
  }
  events.push({ id: 'chatcmpl-fake', object: 'chat.completion.chunk',
    choices: [{ index: 0, delta: {}, finish_reason: calls.length > 0 ? 'tool_calls' : 'stop' }] });
  const usage = o.usage === undefined ? { prompt_tokens: 50, completion_tokens: 7, total_tokens: 57 } : o.usage;
  if (usage) events.push({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', choices: [], usage });
  return events;
}

// A scripted answer as a reply of the shared fake server. Besides scriptEvents' options:
//   crlf: "\r\n" line ends; split: the body in pieces of that many bytes (mid-line and mid-character)
//   headerDelay: ms before the headers; firstByteDelay: ms before the first piece; chunkDelay: ms between pieces
//   stopAfter: send only that many pieces and keep the connection open (a model that stops talking)
//   onSent: called when the whole answer has been written (a benchmark's start); onWrite(i): called as piece i is
//     written
//   onRequest (the mode's option): called with the request's body when it arrives, before anything is answered
export function scriptReply(body, o = {}) {
  if (body && body.stream === false) {
    const calls = (o.toolCalls || []).map((c, i) => ({ id: c.id === null ? undefined : c.id ?? `call_fake_${i}`, type: 'function',
      function: { name: c.name, arguments: typeof c.arguments === 'string' ? c.arguments : JSON.stringify(c.arguments ?? {}) } }));
    const extra = {};
    if (o.reasoning) extra.reasoning_content = o.reasoning;
    if (calls.length > 0) extra.tool_calls = calls;
    return { ...completion(body, o.content ?? '', extra), delay: o.headerDelay ?? 0 };
  }
  const eol = o.crlf ? '\r\n' : '\n';
  const text = scriptEvents(o).map((e) => `data: ${JSON.stringify(e)}${eol}${eol}`).join('') + `data: [DONE]${eol}${eol}`;
  const bytes = Buffer.from(text, 'utf8');
  let parts;
  if (o.split > 0) {
    parts = [];
    for (let at = 0; at < bytes.length; at += o.split) parts.push(bytes.subarray(at, at + o.split));
  } else {
    parts = text.split(`${eol}${eol}`).filter((t) => t !== '').map((t) => Buffer.from(t + eol + eol, 'utf8'));
  }
  const end = o.stopAfter === undefined;
  if (!end) parts = parts.slice(0, o.stopAfter);
  const chunks = parts.map((data, i) => ({ data, delay: i === 0 ? o.firstByteDelay ?? 0 : o.chunkDelay ?? 0,
    onWrite: typeof o.onWrite === 'function' ? () => o.onWrite(i) : undefined }));
  return { status: 200, contentType: 'text/event-stream; charset=utf-8', chunks, end, delay: o.headerDelay ?? 0, onSent: o.onSent };
}

function reply(name, options, req) {
  const mode = CHAT_MODES[name];
  if (!mode) return { status: 500, text: `chat fake: no mode ${name}` };
  return mode(req, options);
}

// Options as startFakeServer's (logFile, …).
export async function startChatFake(options = {}) {
  const rules = { default: ['translate', {}], queued: [], byText: new Map() };
  const fake = await startFakeServer({
    name: 'chat',
    logRaw: true,
    cors: { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'authorization, content-type',
      'Access-Control-Allow-Methods': 'POST' },
    routes: [CHAT_PATH, PLATFORM_CHAT_PATH].map((path) => ({
      method: 'POST',
      path,
      reply: ({ body }) => {
        const problem = strictProblem(body);
        if (problem) return { status: 400, json: { error: { message: problem, type: 'invalid_request_error' } } };
        const text = inputOf(body);
        const [name, o] = rules.byText.get(text) || rules.queued.shift() || rules.default;
        return reply(name, o, { body, text });
      },
    })),
    ...options,
  });
  return Object.assign(fake, {
    url: fake.origin + CHAT_PATH,
    // VORELIN_AI_ORIGIN for a program whose platform route should reach this fake
    aiEnv: { VORELIN_AI_ORIGIN: fake.origin },
    // the mode of every request that no other rule takes
    mode: (name, o = {}) => { rules.default = [name, o]; },
    // the mode of the next request (queued ones are used up in order)
    next: (name, o = {}) => { rules.queued.push([name, o]); },
    // the mode of every request for this input text
    when: (text, name, o = {}) => { rules.byText.set(text, [name, o]); },
    reset: () => {
      rules.default = ['translate', {}];
      rules.queued.length = 0;
      rules.byText.clear();
    },
    posts: () => fake.requests.filter((r) => r.method === 'POST'),
    // how many chat requests (POSTs) arrived so far
    count: () => fake.requests.filter((r) => r.method === 'POST').length,
    // every request answered with this HTTP status (429, 503, …) until `reset` or another `mode`
    failWith: (status) => { rules.default = ['status', { status, json: { error: { message: `fake status ${status}`, type: 'fake' } } }]; },
    // every request answered `ms` late (with the translation) until `reset` or another `mode`
    slow: (ms) => { rules.default = ['delay', { ms }]; },
    inputs: () => fake.requests.filter((r) => r.method === 'POST').map((r) => inputOf(r.body)),
  });
}

runFakeAsProgram(import.meta.url, startChatFake);
