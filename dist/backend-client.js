// 云端服务的客户端 BackendClient（也发布为 window.BackendClient）：通往我们自己的云端服务的唯一通道。
// 它只管传输：只记着服务地址和账户令牌，不碰存储、不发事件、不显示任何东西。每个操作都返回一个
// 总会兑现、从不拒绝的 promise：要么是服务回的 JSON 对象（业务成败看它的 ok），要么是失败对象
// {ok: false, error, message?, httpStatus?}。
'use strict';

// 外部服务的地址：宿主在文档开始时交给我们自己的页面（window.__VORELIN_ORIGINS__，冻结的对象
// {cloud, site, ai, updates, components}）。普通浏览器里没有宿主，地址都是空文本，云端客户端就不可用。
const SERVICE_ORIGINS = (() => {
  const given = typeof window !== 'undefined' && window ? window.__VORELIN_ORIGINS__ : null;
  const pick = (k) => (given && typeof given[k] === 'string' ? given[k].trim().replace(/\/+$/, '') : '');
  return Object.freeze({ cloud: pick('cloud'), site: pick('site'), ai: pick('ai'), updates: pick('updates'), components: pick('components') });
})();

const BackendClient = (() => {
  const API_PREFIX = '/api/v1';
  const DEFAULT_BASE_URL = SERVICE_ORIGINS.cloud;
  const TIMEOUT_SHORT = 8000;
  const TIMEOUT_LONG = 30000;
  // 一个 JSON 回答体最多读这么多（云端存档本身以 10 MB 为限）
  const BODY_LIMIT = 16 * 1024 * 1024;

  let _baseUrl = '';
  let _token = '';

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (v === null || v === undefined ? '' : String(v));
  const enc = (v) => encodeURIComponent(str(v));
  const given = (v) => v !== null && v !== undefined && v !== '';

  function fail(error, message, httpStatus) {
    const out = { ok: false, error };
    if (message !== undefined) out.message = message;
    if (httpStatus !== undefined) out.httpStatus = httpStatus;
    return out;
  }

  // ----- 配置

  // 地址为 baseUrl 去掉首尾空白，空的就用默认地址；传了 token（null 与空文本也算）就交给 setToken，没传则令牌不变。
  function configure(baseUrl, token) {
    const b = typeof baseUrl === 'string' ? baseUrl.trim() : '';
    _baseUrl = b || DEFAULT_BASE_URL;
    if (arguments.length >= 2) setToken(token);
  }

  function setToken(token) {
    _token = str(token).trim();
  }

  const getToken = () => _token;
  const getBaseUrl = () => _baseUrl || DEFAULT_BASE_URL;
  const isConfigured = () => _baseUrl !== '';

  // 地址、前缀、路径，再接查询串（[[名, 值], …]，值为 undefined 的跳过）
  function url(path, query) {
    let q = '';
    for (const [k, v] of query || []) {
      if (v === undefined) continue;
      q += (q ? '&' : '?') + encodeURIComponent(k) + '=' + enc(v);
    }
    return _baseUrl.replace(/\/+$/, '') + API_PREFIX + path + q;
  }

  function bearer(headers) {
    if (_token) headers.Authorization = 'Bearer ' + _token;
    return headers;
  }

  // 嵌套过深的回答带着说明（too-deep）；不是 JSON 的只说不行
  const parseJson = (text) => {
    try {
      return { ok: true, value: parseOutsideJson(text) };
    } catch (err) {
      return err && err.code === 'too-deep' ? { ok: false, message: err.message } : { ok: false };
    }
  };

  // ----- 非 2xx 的回答变成失败对象

  // 401 的说明取 error，再取 detail.error；别的状态以 detail（是对象时，服务把错误包在那里）或整个回答为源。
  function _errorFromResponse(status, text) {
    const p = parseJson(text);
    const body = p.ok && isObj(p.value) ? p.value : null;
    if (status === 401) {
      let message = 'HTTP 401';
      if (body && typeof body.error === 'string') message = body.error;
      else if (body && isObj(body.detail) && typeof body.detail.error === 'string') message = body.detail.error;
      return fail('UNAUTHORIZED', message, 401);
    }
    return _codeAndMessage(body, status);
  }

  // 上传的失败：源同上；401 的说明取 message，再取 error。
  function _errorFromXhr(status, text) {
    const p = parseJson(text);
    const body = p.ok && isObj(p.value) ? p.value : null;
    if (status === 401) {
      const src = body && isObj(body.detail) ? body.detail : body || {};
      let message = 'HTTP 401';
      if (typeof src.message === 'string') message = src.message;
      else if (typeof src.error === 'string') message = src.error;
      return fail('UNAUTHORIZED', message, 401);
    }
    return _codeAndMessage(body, status);
  }

  function _codeAndMessage(body, status) {
    const src = body ? (isObj(body.detail) ? body.detail : body) : {};
    const code = typeof src.error === 'string' && src.error !== '' ? src.error : 'HTTP_' + status;
    const message = typeof src.message === 'string' && src.message !== '' ? src.message : 'HTTP ' + status;
    return fail(code, message, status);
  }

  function _thrown(err, timedOut) {
    if (err && err.name === 'AbortError') return timedOut ? fail('TIMEOUT', '请求超时') : fail('NETWORK', '请求已取消');
    return fail('NETWORK', (err && err.message) || '网络错误');
  }

  // ----- 三种请求

  // 限时的 fetch：回答交给 use(res) 处理，读回答体也算在时限里；计时器在每条路上都清掉。
  async function timedFetch(target, init, ms, use) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, ms);
    try {
      return await use(await fetch(target, { ...init, signal: controller.signal }));
    } catch (err) {
      return _thrown(err, timedOut);
    } finally {
      clearTimeout(timer);
    }
  }

  // JSON 请求。opts: body（有才发，并带 Content-Type）、headers、timeoutMs（默认 8 s）、query。
  function _request(method, path, opts = {}) {
    if (!_baseUrl) return Promise.resolve(fail('NOT_CONFIGURED'));
    const headers = { ...(opts.headers || {}) };
    const hasBody = opts.body !== undefined;
    if (hasBody) headers['Content-Type'] = 'application/json';
    bearer(headers);
    const init = { method, headers, body: hasBody ? JSON.stringify(opts.body) : undefined };
    return timedFetch(url(path, opts.query), init, opts.timeoutMs || TIMEOUT_SHORT, async (res) => {
      let text;
      try {
        text = await readBoundedText(res, BODY_LIMIT, '云端服务的回答');
      } catch (err) {
        if (err && err.code === 'too-large') return fail('TOO_LARGE', err.message, res.status);
        throw err;
      }
      if (res.status < 200 || res.status > 299) return _errorFromResponse(res.status, text);
      const p = parseJson(text);
      if (!p.ok) return p.message ? fail('TOO_DEEP', p.message) : fail('PARSE', '响应不是合法 JSON');
      if (!isObj(p.value)) return fail('PARSE', '响应结构异常');
      return p.value;
    });
  }

  // 多部分表单的上传，报告真实的上传进度：opts.onProgress(已发字节, 总字节)。不设 Content-Type，让表单带上自己的分隔符。
  function _requestMultipart(path, formData, method = 'POST', opts = {}) {
    if (!_baseUrl) return Promise.resolve(fail('NOT_CONFIGURED'));
    return new Promise((resolve) => {
      let settled = false;
      let timer = null;
      const done = (value) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(value);
      };
      try {
        const xhr = new XMLHttpRequest();
        xhr.open(method, url(path), true);
        if (_token) xhr.setRequestHeader('Authorization', 'Bearer ' + _token);
        if (opts && typeof opts.onProgress === 'function') {
          xhr.upload.onprogress = (e) => {
            if (!e.lengthComputable || !(e.total > 0)) return;
            try {
              opts.onProgress(e.loaded, e.total);
            } catch (_) { /* 进度回调出错不影响上传 */ }
          };
        }
        xhr.onload = () => {
          if (xhr.status < 200 || xhr.status > 299) {
            done(_errorFromXhr(xhr.status, xhr.responseText));
            return;
          }
          const p = parseJson(xhr.responseText);
          done(p.ok && isObj(p.value) ? p.value : fail('PARSE', '响应不是合法 JSON'));
        };
        xhr.onerror = () => done(fail('NETWORK', '网络错误'));
        xhr.onabort = () => done(fail('NETWORK', '请求已取消'));
        timer = setTimeout(() => {
          done(fail('TIMEOUT', '请求超时'));
          try {
            xhr.abort();
          } catch (_) { /* 已经结束 */ }
        }, TIMEOUT_LONG);
        xhr.send(formData);
      } catch (err) {
        done(fail('NETWORK', (err && err.message) || '网络错误'));
      }
    });
  }

  // 二进制下载：{ok: true, blob}。Content-Type 是 JSON 的回答是业务失败，不是文件。
  function _requestBlob(path, method = 'GET') {
    if (!_baseUrl) return Promise.resolve(fail('NOT_CONFIGURED'));
    return timedFetch(url(path), { method, headers: bearer({}) }, TIMEOUT_LONG, async (res) => {
      if (res.status < 200 || res.status > 299) return _errorFromResponse(res.status, await res.text());
      const type = String(res.headers.get('Content-Type') || '').toLowerCase();
      if (type.includes('application/json')) {
        const p = parseJson(await res.text());
        if (p.ok && isObj(p.value) && p.value.ok === false) {
          const code = typeof p.value.error === 'string' && p.value.error !== '' ? p.value.error : 'UNKNOWN';
          return { ok: false, error: code, httpStatus: res.status };
        }
        return fail('PARSE', '响应结构异常');
      }
      return { ok: true, blob: await res.blob() };
    });
  }

  // 字节按 32768 一段转成二进制文本（免得一次调用的参数太多），再编成 Base64。
  async function _blobToBase64(blob) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(bin);
  }

  // ----- 查询参数的规整

  const finiteFloor = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.floor(v) : null);
  // 不小于 1 的整数，否则用默认值（0 也算无效）
  const atLeastOne = (v, dflt) => {
    const n = finiteFloor(v);
    return n !== null && n >= 1 ? n : dflt;
  };
  const list = (v) => (Array.isArray(v) ? v.join(',') : v);

  function blueprintForm(blob, fileName) {
    const fd = new FormData();
    fd.append('zqbp', blob, typeof fileName === 'string' && fileName !== '' ? fileName : 'blueprint.zqbp');
    return fd;
  }

  // ----- 路由

  const routes = {
    health: () => _request('GET', '/health'),
    translate: (text, fromLang, toLang) => _request('POST', '/translate', {
      timeoutMs: TIMEOUT_LONG,
      body: { text: str(text), from: fromLang || 'auto', to: toLang || 'zh' },
    }),
    translateBatch: (items, fromLang, toLang) => _request('POST', '/translate/batch', {
      timeoutMs: TIMEOUT_LONG,
      body: {
        items: (Array.isArray(items) ? items : []).map((it) => ({ id: str(it && it.id), text: str(it && it.text) })),
        from: fromLang || 'auto',
        to: toLang || 'zh',
      },
    }),
    getUsage: () => _request('GET', '/usage'),
    meCredits: () => _request('GET', '/me/credits'),
    meCreditsLog: (offset, limit, category, kinds) => {
      const off = finiteFloor(offset);
      const lim = finiteFloor(limit);
      return _request('GET', '/me/credits/log', {
        query: [['offset', off !== null && off > 0 ? off : 0], ['limit', lim === null ? 20 : Math.max(1, lim)],
          ['category', given(category) ? category : undefined], ['kinds', given(kinds) ? list(kinds) : undefined]],
      });
    },
    meCreditsUsage: (days, month) => {
      if (typeof month === 'string' && month.trim() !== '') return _request('GET', '/me/credits/usage', { query: [['month', month.trim()]] });
      const d = finiteFloor(days);
      return _request('GET', '/me/credits/usage', { query: [['days', d === null ? 30 : Math.min(90, Math.max(1, d))]] });
    },
    meCreditsPanel: (range, month, logLimit) => {
      const n = finiteFloor(logLimit);
      return _request('GET', '/me/credits/panel', {
        query: [['range', given(range) ? range : '30d'], ['month', given(month) ? month : undefined], ['log_limit', n === null ? 16 : n]],
      });
    },
    authRegister: (email, password, nickname, code) => _request('POST', '/auth/register', {
      body: { email: str(email), password: str(password), nickname: str(nickname), code: str(code) },
    }),
    authMe: () => _request('GET', '/me'),
    listTokens: () => _request('GET', '/me/tokens'),
    revokeToken: (id) => _request('DELETE', '/me/tokens/' + enc(id)),
    feedbackSend: (payload) => {
      const p = isObj(payload) ? payload : {};
      return _request('POST', '/feedback', { body: { content: str(p.content), contact: str(p.contact), version: str(p.version), os: str(p.os) } });
    },
    authSendCode: (email, purpose, pow) => {
      const body = { email: str(email), purpose: purpose || 'register' };
      if (given(pow)) body.pow = pow;
      return _request('POST', '/auth/send-code', { body });
    },
    authVerifyCode: (email, code, purpose) => _request('POST', '/auth/verify-code', {
      body: { email: str(email), code: str(code), purpose: purpose || 'register' },
    }),
    authLogin: (email, password) => _request('POST', '/auth/login', { body: { email: str(email), password: str(password) } }),
    authDelete: () => _request('POST', '/auth/delete'),
    authLogout: () => _request('POST', '/auth/logout'),
    notesList: () => _request('GET', '/notes'),
    notesGetByName: (name) => _request('GET', '/notes/' + enc(name), { timeoutMs: TIMEOUT_LONG }),
    notesPutByName: (name, data) => _request('PUT', '/notes/' + enc(name), { timeoutMs: TIMEOUT_LONG, body: { data } }),
    notesDeleteByName: (name) => _request('DELETE', '/notes/' + enc(name)),
    blueprintCreate: (blob, fileName, opts) => _requestMultipart('/blueprints', blueprintForm(blob, fileName), 'POST', opts),
    blueprintUpdate: (id, blob, fileName, opts) => _requestMultipart('/blueprints/' + enc(id), blueprintForm(blob, fileName), 'PUT', opts),
    blueprintList: (page, pageSize) => _request('GET', '/blueprints', {
      query: [['page', atLeastOne(page, 1)], ['pageSize', atLeastOne(pageSize, 20)]],
    }),
    blueprintGet: (id) => _request('GET', '/blueprints/' + enc(id)),
    blueprintThumb: async (id) => {
      const r = await _requestBlob('/blueprints/' + enc(id) + '/thumb');
      if (!r.ok) return r;
      try {
        return { ok: true, base64: await _blobToBase64(r.blob) };
      } catch (_) {
        return fail('PARSE', '缩略图解码失败');
      }
    },
    blueprintDownload: (id) => _requestBlob('/blueprints/' + enc(id) + '/download'),
    blueprintDelete: (id) => _request('DELETE', '/blueprints/' + enc(id)),
  };

  return Object.freeze({
    API_PREFIX,
    DEFAULT_BASE_URL,
    TIMEOUT_SHORT,
    TIMEOUT_LONG,
    configure,
    setToken,
    getToken,
    getBaseUrl,
    isConfigured,
    ...routes,
    _request,
    _requestMultipart,
    _requestBlob,
    _errorFromResponse,
    _errorFromXhr,
    _blobToBase64,
  });
})();

if (typeof window !== 'undefined' && window) window.BackendClient = BackendClient;
