#include "host/bridge_script.h"

#include "common/json.h"

namespace host {

namespace {
// Every call carries the per-launch key; arguments and replies cross as JSON
// text so that object key order survives. A reply is "[1, value]" or
// "[0, error]"; an error value rejects the promise unchanged (a plain string
// for every back-end failure).
//
// Large strings (a whole save, an image) would cost more to escape and
// parse as JSON than to carry: a top-level string argument longer than
// BIG is uploaded ahead of the message as UTF-8 bytes (POST to
// /__bridge/upload with the key; the web view copies bytes far faster than
// it copies a long string inside a message), and the JSON text holds
// {"\u0000upload": number} in its place. Should an upload fail, the string
// travels beside the JSON text instead, marked {"\u0000blob": index}.
// A byte array argument (Uint8Array or ArrayBuffer, any size) is uploaded
// the same way as raw bytes ("application/octet-stream") and named by
// {"\u0000bytes": number}: the command sees a binary value. Should uploads
// fail, it travels as Base64 text instead.
// Messages leave in call order: one waiting for its uploads holds back the
// calls made after it. Replies carry large strings beside the JSON text too,
// the reply itself or its top-level fields.
constexpr const char* kTemplate = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__VORELIN__) return;
  const KEY = __KEY__;
  const LABEL = __LABEL__;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorelin;
  function post(msg) {
    if (!port) return Promise.reject('bridge unavailable: no host channel');
    return port.postMessage(JSON.stringify(msg));
  }
  const BIG = 65536;
  const BLOB = '\u0000blob';
  function unpackValue(v, blobs) {
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const keys = Object.keys(v);
      if (keys.length === 1 && keys[0] === BLOB) return blobs[v[BLOB]];
      for (const k of keys) {
        const f = v[k];
        if (f && typeof f === 'object' && !Array.isArray(f) && BLOB in f) v[k] = blobs[f[BLOB]];
      }
    }
    return v;
  }
  const UPLOAD = '\u0000upload';
  let uploading = typeof fetch === 'function';
  let queue = null;  // the sending of the latest call that waits for uploads
  function upload(s) {
    // the web view encodes a string body as UTF-8 itself, far faster than TextEncoder does
    return fetch('/__bridge/upload', { method: 'POST', headers: { 'X-Vorelin-Key': KEY }, body: s })
      .then((res) => (res.ok ? res.text() : Promise.reject(new Error('upload answered ' + res.status))))
      .then((id) => ({ [UPLOAD]: Number(id) }));
  }
  const BYTES = '\u0000bytes';
  const isBytes = (v) => v instanceof Uint8Array || v instanceof ArrayBuffer;
  function uploadBytes(v) {
    const headers = { 'X-Vorelin-Key': KEY, 'Content-Type': 'application/octet-stream' };
    return fetch('/__bridge/upload', { method: 'POST', headers: headers, body: v })
      .then((res) => (res.ok ? res.text() : Promise.reject(new Error('upload answered ' + res.status))))
      .then((id) => ({ [BYTES]: Number(id) }));
  }
  function base64(v) {
    const b = v instanceof Uint8Array ? v : new Uint8Array(v);
    const parts = [];
    for (let i = 0; i < b.length; i += 24576) parts.push(btoa(String.fromCharCode.apply(null, b.subarray(i, i + 24576))));
    return parts.join('');
  }
  // Byte arrays as Base64 text; the large texts join `big`, to go beside the message.
  function asText(a, bytes, big) {
    for (const [k, v] of bytes) {
      const s = base64(v);
      a[k] = s;
      if (s.length > BIG) big.push([k, s]);
    }
  }
  function message(cmd, a, big) {
    const blobs = [];
    for (const [k, v] of big) a[k] = { [BLOB]: blobs.push(v) - 1 };
    const text = JSON.stringify({ k: KEY, t: 'invoke', c: String(cmd), a: a });
    return blobs.length ? { m: text, b: blobs } : text;
  }
  function invoke(cmd, args) {
    let a = args === undefined || args === null ? {} : args;
    const big = [];
    const bytes = [];
    let msg = null;
    try {
      if (typeof a === 'object' && !Array.isArray(a)) {
        for (const k of Object.keys(a)) {
          const v = a[k];
          if (typeof v === 'string' && v.length > BIG) big.push([k, v]);
          else if (isBytes(v)) bytes.push([k, v]);
        }
        if (big.length || bytes.length) a = Object.assign({}, a);
      }
      if (bytes.length && !uploading) {
        asText(a, bytes, big);
        bytes.length = 0;
      }
      if ((!big.length && !bytes.length) || !uploading) {
        msg = message(cmd, a, big);
      } else {
        // refuses what cannot be sent before anything is uploaded
        const probe = Object.assign({}, a);
        for (const [k] of bytes) probe[k] = null;
        JSON.stringify(probe);
      }
    } catch (e) {
      return Promise.reject('invalid args for command ' + cmd + ': ' + (e && e.message));
    }
    if (!port) return Promise.reject('bridge unavailable: no host channel');
    let sent;
    if (msg !== null && queue === null) {
      sent = port.postMessage(msg);
    } else {
      const ready = msg !== null ? Promise.resolve(msg)
        : Promise.all(big.map(([k, v]) => upload(v).then((ref) => { a[k] = ref; }))
          .concat(bytes.map(([k, v]) => uploadBytes(v).then((ref) => { a[k] = ref; }))))
          .then(() => JSON.stringify({ k: KEY, t: 'invoke', c: String(cmd), a: a }), () => {
            uploading = false;
            asText(a, bytes, big);
            return message(cmd, a, big);
          });
      const mine = (queue || Promise.resolve()).then(() => ready).then((m) => ({ reply: port.postMessage(m) }));
      const settled = mine.then(() => undefined, () => undefined);
      queue = settled;
      settled.then(() => { if (queue === settled) queue = null; });
      sent = mine.then((s) => s.reply);
    }
    return sent.then((reply) => {
      let r;
      if (Array.isArray(reply)) {
        r = JSON.parse(reply[0]);
        r[1] = unpackValue(r[1], reply.slice(1));
      } else {
        r = JSON.parse(reply);
      }
      if (r[0] === 1) return r[1];
      throw r[1];
    });
  }
  const listeners = new Map();
  let nextId = 1;
  function listen(name, handler) {
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => { const m = listeners.get(name); if (m) m.delete(id); });
  }
  function once(name, handler) {
    let off = null;
    const p = listen(name, (e) => { if (off) off(); handler(e); });
    p.then((f) => { off = f; });
    return p;
  }
  function emit(name, payload) {
    return post({ k: KEY, t: 'emit', e: String(name), p: payload === undefined ? null : payload })
      .then(() => undefined);
  }
  function deliver(name, payload) {
    const m = listeners.get(name);
    if (!m) return;
    for (const h of Array.from(m.values())) {
      try { h({ event: name, windowLabel: LABEL, payload: payload }); }
      catch (e) { console.error('[bridge] listener of ' + name + ' failed:', e); }
    }
  }
  Object.defineProperty(window, '__vorelinDeliver', { value: deliver });
  Object.defineProperty(window, '__vorelinInvoke', { value: invoke });
  Object.defineProperty(window, '__VORELIN_INTERNALS__', { value: Object.freeze({ invoke }) });
  Object.defineProperty(window, '__VORELIN__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen, once, emit }),
      window: Object.freeze({ label: LABEL }),
    }),
  });
})();
)JS";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}
}  // namespace

std::string bridge_script(const std::string& key, const std::string& label) {
  std::string s = kTemplate;
  replace_all(s, "__KEY__", vorelin::Json(key).dump());
  replace_all(s, "__LABEL__", vorelin::Json(label).dump());
  return s;
}

}  // namespace host
