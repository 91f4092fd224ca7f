// An OpenAI-compatible chat-completions endpoint, faked (see README.md). It answers POST /v1/chat/completions
// from modes: the default mode, one-shot modes queued with `next`, and modes for one input text with `when`.
//
//   const chat = await startChatFake();            // chat.url is the full address to configure
//   chat.when('Hello world', 'status', { status: 401 });
//   chat.next('delay', { ms: 35000 });
//   chat.mode('whitespace');
//   await chat.down(); await chat.up();            // refused connections, then back on the same port
//   chat.inputs()                                   // the input texts of the POSTs so far
//   await chat.stop();
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';

export const CHAT_PATH = '/v1/chat/completions';

// Known answers; any other text comes back as "译:" and the text.
export const CHAT_TRANSLATIONS = Object.freeze({ 'Hello world': '你好，世界' });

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
  translate: ({ body, text }, o) => completion(body, o.content ?? CHAT_TRANSLATIONS[text] ?? `译:${text}`),
  // the content only white space
  whitespace: ({ body }) => completion(body, ' \n\t '),
  // a status outside 2xx with an error body (401 by default)
  status: (_, o) => ({ status: o.status ?? 401, json: o.json ?? { error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } } }),
  // a 200 whose body is not JSON
  'not-json': () => ({ status: 200, contentType: 'application/json', text: '<html>gateway says hello</html>' }),
  // another mode's reply (`then`, with `options`), `ms` later
  delay: (req, o) => ({ ...reply(o.then || 'translate', o.options || {}, req), delay: o.ms ?? 1000 }),
  // the connection closed without an answer
  drop: () => ({ drop: true }),
};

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
    routes: [{
      method: 'POST',
      path: CHAT_PATH,
      reply: ({ body }) => {
        const text = inputOf(body);
        const [name, o] = rules.byText.get(text) || rules.queued.shift() || rules.default;
        return reply(name, o, { body, text });
      },
    }],
    ...options,
  });
  return Object.assign(fake, {
    url: fake.origin + CHAT_PATH,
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
    inputs: () => fake.requests.filter((r) => r.method === 'POST').map((r) => inputOf(r.body)),
  });
}

runFakeAsProgram(import.meta.url, startChatFake);
