// FileBackend._invoke and the auxiliary pages' zqInvoke find the host's
// bridge in their fixed order and pass calls through unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const cases = [
  { name: 'the global invoke function comes first', has: ['global', 'internals', 'public'], used: 'global' },
  { name: 'then the internal bridge object', has: ['internals', 'public'], used: 'internals' },
  { name: 'then the public global object', has: ['public'], used: 'public' },
];

function fakeWindow(has, calls) {
  const w = {};
  const fn = (which) => (cmd, args) => { calls.push([which, cmd, args]); return Promise.resolve(which); };
  if (has.includes('global')) w.__vorelinInvoke = fn('global');
  if (has.includes('internals')) w.__VORELIN_INTERNALS__ = { invoke: fn('internals') };
  if (has.includes('public')) w.__VORELIN__ = { core: { invoke: fn('public') } };
  return w;
}

for (const [file, call] of [['kestova-core.js', 'FileBackend._invoke'], ['zq-invoke.js', 'zqInvoke']]) {
  test(`${call} probes the bridge in order`, async () => {
    for (const c of cases) {
      const calls = [];
      const page = loadPage([file], { window: fakeWindow(c.has, calls) });
      const args = { root: '/x', name: 'a b' };
      const r = await page.run(call)('zq_read_text', args);
      assert.equal(r, c.used, c.name);
      assert.equal(calls.length, 1);
      assert.equal(calls[0][1], 'zq_read_text');
      assert.equal(calls[0][2], args, 'arguments are handed on unchanged');
    }
  });

  test(`${call} rejects with a text when there is no bridge`, async () => {
    const page = loadPage([file], { window: {} });
    await assert.rejects(page.run(call)('zq_app_version'), (e) => typeof e === 'string' && e.includes('后端桥不可用'));
    const bare = loadPage([file], { window: undefined });
    await assert.rejects(bare.run(call)('zq_app_version'), (e) => typeof e === 'string');
  });

  test(`${call} hands back the bridge's rejection unchanged`, async () => {
    const page = loadPage([file], { window: { __vorelinInvoke: () => Promise.reject('显示窗口失败: x') } });
    await assert.rejects(page.run(call)('zq_window_ready'), (e) => e === '显示窗口失败: x');
  });
}
