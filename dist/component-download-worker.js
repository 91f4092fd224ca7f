// 组件包下载的读取端（专用 Worker，由 kestova-component.js 启动）：在这里 fetch 组件包、读响应体，
// 把收到的字节攒成整块交回页面，页面再交给后端追加到 .part 文件。
//
// 读得不比写快：页面每写完一块才发一次 "pull"（同时把那块的缓冲区还回来重用），这边手里最多攒
// PULL_AHEAD 块，攒满了就停下不读，让字节留在网络那一侧，而不是在网页进程里越堆越多。
//
// 页面发来：{type:'start', url, headers}、{type:'pull', buffer?}、{type:'stop'}（暂停或出错：停止读取，
// 已收到的字节照样交回去）。这边发出：{type:'head', status, ok}、{type:'chunk', buffer, length}（buffer 转移过去）、
// {type:'end', error, aborted}，end 之后不再有消息。
'use strict';

const COMPONENT_CHUNK_BYTES = 4 * 1024 * 1024;
// 网络停顿这么久还没攒满一块时，先把攒着的交出去（服务器卡住时，已收到的字节也会落盘）
const COMPONENT_IDLE_MS = 200;

function componentDownloadWorker(scope, { chunkBytes = COMPONENT_CHUNK_BYTES, idleMs = COMPONENT_IDLE_MS } = {}) {
  let credits = 0;
  let creditWaiter = null;
  const spare = [];
  let stopped = false;
  let controller = null;
  let reader = null;
  let started = false;

  const post = (msg, transfer) => scope.postMessage(msg, transfer || []);
  const messageOf = (err) => (err && typeof err.message === 'string' && err.message !== '' ? err.message : String(err));

  function wakeCredit() {
    if (creditWaiter) {
      const w = creditWaiter;
      creditWaiter = null;
      w();
    }
  }

  // 等到页面要下一块（或者被叫停）
  function credit() {
    if (credits > 0 || stopped) return Promise.resolve();
    return new Promise((resolve) => { creditWaiter = resolve; });
  }

  function freshBuffer() {
    const b = spare.pop();
    return b && b.byteLength === chunkBytes ? b : new ArrayBuffer(chunkBytes);
  }

  function stop() {
    if (stopped) return;
    stopped = true;
    if (reader) reader.cancel().catch(() => {});
    if (controller) controller.abort();
    wakeCredit();
  }

  async function run(url, headers) {
    controller = new AbortController();
    let res;
    try {
      res = await fetch(url, { cache: 'no-store', headers: headers || {}, signal: controller.signal });
    } catch (err) {
      post({ type: 'end', error: stopped ? null : messageOf(err), aborted: stopped });
      return;
    }
    post({ type: 'head', status: res.status, ok: res.ok });
    if (!res.body || typeof res.body.getReader !== 'function') {
      // 没有流：整个读完一次交出去
      await credit();
      let failure = null;
      if (!stopped) {
        try {
          const all = await res.arrayBuffer();
          if (all.byteLength > 0) post({ type: 'chunk', buffer: all, length: all.byteLength }, [all]);
        } catch (err) {
          if (!stopped) failure = messageOf(err);
        }
      }
      post({ type: 'end', error: failure, aborted: stopped });
      return;
    }
    reader = res.body.getReader();
    if (stopped) reader.cancel().catch(() => {});
    let failure = null;
    let buf = freshBuffer();
    let fill = 0;
    const send = () => {
      post({ type: 'chunk', buffer: buf, length: fill }, [buf]);
      if (credits > 0) credits -= 1;
      buf = freshBuffer();
      fill = 0;
    };
    // 连接断了当作读完：已收到的照样交出去，页面下次从 part 的大小接着下
    const read = () => reader.read().catch((err) => {
      if (!stopped) failure = messageOf(err);
      return { done: true };
    });
    const IDLE = {};
    let pending = null;
    for (;;) {
      if (!pending) pending = read();
      let r;
      if (fill > 0) {
        let timer = null;
        const idle = new Promise((resolve) => { timer = setTimeout(() => resolve(IDLE), idleMs); });
        r = await Promise.race([pending, idle]);
        clearTimeout(timer);
        if (r === IDLE) {
          await credit();
          if (fill > 0) send();
          continue;
        }
      } else {
        r = await pending;
      }
      pending = null;
      if (r.done) break;
      const v = r.value;
      let block = ArrayBuffer.isView(v) ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : new Uint8Array(0);
      while (block.length > 0) {
        const n = Math.min(block.length, chunkBytes - fill);
        new Uint8Array(buf, fill, n).set(block.subarray(0, n));
        fill += n;
        block = block.subarray(n);
        if (fill === chunkBytes) {
          await credit();
          send();
        }
      }
      if (stopped) break;
    }
    if (fill > 0) send();
    post({ type: 'end', error: failure, aborted: stopped });
  }

  scope.onmessage = (e) => {
    const msg = e && e.data ? e.data : {};
    if (msg.type === 'start' && !started) {
      started = true;
      run(String(msg.url), msg.headers).catch((err) => post({ type: 'end', error: messageOf(err), aborted: stopped }));
    } else if (msg.type === 'pull') {
      const b = msg.buffer;
      if (Object.prototype.toString.call(b) === '[object ArrayBuffer]' && b.byteLength === chunkBytes) spare.push(b);
      credits += 1;
      wakeCredit();
    } else if (msg.type === 'stop') {
      stop();
    }
  };
}

if (typeof self !== 'undefined' && self && typeof self.postMessage === 'function' && typeof window === 'undefined') {
  componentDownloadWorker(self);
}
