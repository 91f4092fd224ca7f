// 组件包下载的读取端：在专用 Worker 里 fetch 组件包、读响应体，把收到的字节攒成整块交回页面，页面再交给
// 后端追加到 .part 文件（由 kestova-component.js 启动；起不了 Worker 时页面把同一段代码放在自己线程里跑）。
//
// 知道包的大小时按窗口要：每次 Range "bytes=a-b" 要页面给的 window 这么多（8 MiB），读这一窗的同时已经发出
// 下一窗的请求，所以同时在路上的最多两窗。WebKitGTK 不会因为页面读得慢就让网络那头停下，没读的字节都堆在网页
// 进程里；有界的窗口让堆起来的最多是两窗。服务器不理 Range（第一次就答 200）时，改读这一个完整的响应。
// 不知道大小时只发一个请求，从 offset 要到底。
//
// 读得不比写快：页面每写完一块才发一次 "pull"（同时把那块的缓冲区还回来重用），这边手里最多攒
// 页面要过的块数，攒满了就停下不读。
//
// 不会交出超过包大小的字节：一个响应给的比它该给的多（比窗口的 Content-Range 多，或者整个比包大），
// 交到该给的为止，然后以 code "overflow" 结束。206 的 Content-Range 不是从要的位置开始的，或者后面的窗口
// 改答 200，什么都不交，以 code "misplaced" 结束（页面从 0 重来）。
//
// 页面发来：{type:'start', url, offset, size, window}、{type:'pull', buffer?}、{type:'stop'}（暂停或出错：停止
// 读取，已收到的字节照样交回去）。这边发出：{type:'head', status, ok}（第一个响应的状态）、
// {type:'chunk', buffer, length}（buffer 转移过去）、{type:'end', error, code, aborted}，end 之后不再有消息。
'use strict';

const COMPONENT_CHUNK_BYTES = 4 * 1024 * 1024;
// 网络停顿这么久还没攒满一块时，先把攒着的交出去（服务器卡住时，已收到的字节也会落盘）
const COMPONENT_IDLE_MS = 200;

// "bytes a-b/total" → {start, end}；没有或读不懂时为 null
function componentContentRange(text) {
  const m = /^\s*bytes\s+(\d+)\s*-\s*(\d+)\s*\/\s*(\d+|\*)\s*$/i.exec(String(text || ''));
  if (!m) return null;
  const start = Number(m[1]);
  const end = Number(m[2]);
  return Number.isSafeInteger(start) && Number.isSafeInteger(end) && end >= start ? { start, end } : null;
}

function componentDownloadWorker(scope, { chunkBytes = COMPONENT_CHUNK_BYTES, idleMs = COMPONENT_IDLE_MS } = {}) {
  let credits = 0;
  let creditWaiter = null;
  const spare = [];
  let stopped = false;
  const controllers = new Set();
  let reader = null;
  let started = false;

  const post = (msg, transfer) => scope.postMessage(msg, transfer || []);
  const messageOf = (err) => (err && typeof err.message === 'string' && err.message !== '' ? err.message : String(err));
  const cut = (err) => `下载连接中断（${messageOf(err)}）`;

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
    for (const c of controllers) c.abort();
    wakeCredit();
  }

  // 一个请求：last 为 null 时从 from 要到底（from 为 0 时不带 Range），否则要 from..last 这一窗
  function request(url, from, last) {
    const controller = new AbortController();
    controllers.add(controller);
    const headers = {};
    if (last !== null) headers.Range = `bytes=${from}-${last}`;
    else if (from > 0) headers.Range = `bytes=${from}-`;
    const answer = fetch(url, { cache: 'no-store', headers, signal: controller.signal });
    answer.catch(() => {});  // 提前发出的下一窗可能不再要了
    return { from, answer, controller };
  }

  function drop(res) {
    try {
      if (res && res.body) res.body.cancel().catch(() => {});
    } catch (_) { /* 不要了 */ }
  }

  async function run(url, offset, size, windowBytes) {
    const windowed = size > 0 && windowBytes > 0;
    const lastOf = (from) => (windowed ? Math.min(from + windowBytes, size) - 1 : null);
    let res;
    try {
      res = await request(url, offset, lastOf(offset)).answer;
    } catch (err) {
      post({ type: 'end', error: stopped ? null : messageOf(err), code: null, aborted: stopped });
      return;
    }
    post({ type: 'head', status: res.status, ok: res.ok });
    if (!res.ok) {
      drop(res);
      post({ type: 'end', error: null, code: null, aborted: stopped });
      return;
    }

    let buf = freshBuffer();
    let fill = 0;
    let pos = 0;  // 下一个字节在包里的位置
    const send = () => {
      post({ type: 'chunk', buffer: buf, length: fill }, [buf]);
      if (credits > 0) credits -= 1;
      buf = freshBuffer();
      fill = 0;
    };
    async function take(block) {
      while (block.length > 0) {
        const n = Math.min(block.length, chunkBytes - fill);
        new Uint8Array(buf, fill, n).set(block.subarray(0, n));
        fill += n;
        pos += n;
        block = block.subarray(n);
        if (fill === chunkBytes) {
          await credit();
          send();
        }
      }
    }

    // 读一个响应体，字节只要到包里的 limit 为止。答复 "complete"（正好读到 limit，limit 为 Infinity 时读完）、
    // "short"（没到 limit 就结束了）、"overflow"、"failed"（连接断了：failure 里是原因）或 "stopped"。
    let failure = null;
    async function readBody(answer, limit) {
      const settle = (done) => {
        if (stopped) return 'stopped';
        if (failure) return 'failed';
        return done && (limit === Infinity || pos === limit) ? 'complete' : 'short';
      };
      const accept = async (block) => {
        const room = limit - pos;
        if (block.length <= room) {
          await take(block);
          return false;
        }
        await take(block.subarray(0, room));
        return true;
      };
      if (!answer.body || typeof answer.body.getReader !== 'function') {
        // 没有流：整个读完一次交出去
        let all;
        try {
          all = new Uint8Array(await answer.arrayBuffer());
        } catch (err) {
          if (!stopped) failure = cut(err);
          return settle(false);
        }
        if (stopped) return 'stopped';
        return (await accept(all)) ? 'overflow' : settle(true);
      }
      reader = answer.body.getReader();
      if (stopped) reader.cancel().catch(() => {});
      // 连接断了当作读完：已收到的照样交出去，页面下次从 part 的大小接着下
      const read = () => reader.read().catch((err) => {
        if (!stopped) failure = cut(err);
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
        if (r.done) return settle(true);
        const v = r.value;
        if (ArrayBuffer.isView(v) && (await accept(new Uint8Array(v.buffer, v.byteOffset, v.byteLength)))) {
          reader.cancel().catch(() => {});
          return 'overflow';
        }
        if (stopped) return 'stopped';
      }
    }

    let code = null;
    let from = offset;
    for (;;) {
      let limit;
      if (res.status === 206) {
        const range = componentContentRange(res.headers && res.headers.get ? res.headers.get('content-range') : null);
        if (range && range.start !== from) {
          drop(res);
          code = 'misplaced';
          break;
        }
        // 服务器说的这一段到哪里为止就读到哪里（读不到 Content-Range 时按要的窗口），但不超过包的大小
        let last = range ? range.end : lastOf(from);
        if (last === null) last = Infinity;
        if (size > 0) last = Math.min(last, size - 1);
        pos = from;
        limit = last + 1;
      } else if (res.status === 200 && from === offset) {
        // 不理 Range：整个包从头来，读完这一个响应
        pos = 0;
        limit = size > 0 ? size : Infinity;
      } else {
        // 后面的窗口改答 200：服务器不再按 Range 给了，交给页面从 0 重来；别的状态就是出错
        drop(res);
        if (res.status === 200) code = 'misplaced';
        else failure = `HTTP ${res.status}`;
        break;
      }
      // 读这一窗的同时发出下一窗
      const next = windowed && res.status === 206 && limit < size ? request(url, limit, lastOf(limit)) : null;
      const how = await readBody(res, limit);
      reader = null;
      if (how === 'overflow') code = 'overflow';
      else if (how === 'short' && limit !== Infinity) failure = '下载连接中断（数据不完整）';
      if (how !== 'complete' || !next) break;
      try {
        res = await next.answer;
      } catch (err) {
        if (!stopped) failure = cut(err);
        break;
      }
      from = limit;
    }
    for (const c of controllers) c.abort();
    if (fill > 0) send();
    post({ type: 'end', error: failure, code, aborted: stopped });
  }

  scope.onmessage = (e) => {
    const msg = e && e.data ? e.data : {};
    if (msg.type === 'start' && !started) {
      started = true;
      const num = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);
      run(String(msg.url), num(msg.offset), num(msg.size), num(msg.window))
        .catch((err) => post({ type: 'end', error: messageOf(err), code: null, aborted: stopped }));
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
