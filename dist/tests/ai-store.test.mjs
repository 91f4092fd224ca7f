// The AI data store, the conversation tree and the attachments, in the real controller over the fake bridge: the
// four files and what a first start, an older version and damaged files leave in them; the sealed key; the flush
// before exit; and the agent's tree, session, token and attachment operations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf } from './app-harness.mjs';
import { settle } from './fake-bridge.mjs';

const AI_FILES = ['aiConfig.json', 'aiChat.json', 'aiConversations.json', 'aiFiles.json'];
const writesOf = (h, name) => h.bridge.calls.filter(([c, a]) => c === 'zq_write_atomic' && a.name === name).length;
const json = (h, name) => JSON.parse(h.bridge.text(name));
const flush = (h) => h.get('ZqAiStore').flush();
// Everything the program wrote or said: the data directory's files and the page's console.
const everything = (h) => [...h.bridge.files.values()].map((b) => b.toString('utf8')).join('\n') + h.console.text();

// A conversation file: sessions given as [id, [[msgId, role, parentId, createdAt, extra], …], leafId].
function conversations(...sessions) {
  return {
    version: 2,
    currentSessionId: sessions[0][0],
    sessions: sessions.map(([id, nodes, leaf]) => ({
      id, name: '会话 ' + id, createdAt: 1, updatedAt: 1, currentLeafId: leaf, tokenUsage: { prompt: 0, completion: 0 },
      nodes: Object.fromEntries(nodes.map(([mid, role, parentId, createdAt, extra]) =>
        [mid, { id: mid, role, content: `${role} ${mid}`, parentId, createdAt, ...(extra || {}) }])),
    })),
  };
}

async function withConversations(conv, extraFiles = {}) {
  const h = await startController({ files: { ...seededFiles(), 'aiConversations.json': JSON.stringify(conv), ...extraFiles } });
  const events = [];
  for (const name of ['ai:historyUpdated', 'ai:branchSwitched', 'ai:clear', 'ai:filesUpdated']) {
    h.app.aiEvents.on(name, (p) => events.push([name, plainOf(p === undefined ? null : p)]));
  }
  return { h, agent: h.app.agent, events };
}
const pathIds = (agent) => plainOf(agent.getHistory().map((m) => m.id));
const history = (agent) => plainOf(agent.getHistory());

test('the store\'s files', async (t) => {
  await t.test('a first start writes the configuration, chat and files once, and one empty session', async () => {
    const h = await startController({ files: seededFiles() });
    await h.advance(5000);
    await flush(h);
    for (const name of AI_FILES) assert.equal(writesOf(h, name), 1, name);
    const config = json(h, 'aiConfig.json');
    assert.deepEqual(Object.keys(config), ['baseURL', 'model', 'apiKey', 'chatMode', 'temperature', 'maxTokens', 'enableStream',
      'enableThink', 'promptPresets']);
    assert.equal(config.apiKey, '');
    assert.deepEqual(json(h, 'aiChat.json'), { version: 1, messages: [], sessions: [], currentId: null, lastSessionId: null });
    assert.deepEqual(json(h, 'aiFiles.json'), {});
    const conv = json(h, 'aiConversations.json');
    assert.equal(conv.version, 2);
    assert.equal(conv.sessions.length, 1);
    assert.equal(conv.sessions[0].name, '新对话');
    assert.equal(conv.currentSessionId, conv.sessions[0].id);
    assert.match(conv.sessions[0].id, /^session_\d+$/);

    // a second start reads them and writes none of the three again
    const again = await h.restart();
    await again.advance(5000);
    await flush(again);
    for (const name of ['aiConfig.json', 'aiChat.json', 'aiFiles.json']) assert.equal(writesOf(again, name), 1, name);
    assert.equal(again.app.agent.session.id, conv.sessions[0].id);
  });

  await t.test('changes within 300 ms make one write per changed part', async () => {
    const h = await startController({ files: seededFiles() });
    await h.advance(1000);
    await flush(h);
    const before = writesOf(h, 'aiConfig.json');
    const save = h.get('saveConfig');
    save({ model: 'a' });
    await h.advance(100);
    save({ model: 'b' });
    await h.advance(199);
    assert.equal(writesOf(h, 'aiConfig.json'), before);
    await h.advance(1);
    await flush(h);
    assert.equal(writesOf(h, 'aiConfig.json'), before + 1);
    assert.equal(json(h, 'aiConfig.json').model, 'b');
  });

  await t.test('damaged files are kept aside, then written anew from what could be read', async () => {
    const damaged = { 'aiConfig.json': '{"model": "m-kept", "baseURL": ', 'aiChat.json': '3', 'aiConversations.json': 'null',
      'aiFiles.json': '[1]' };
    const h = await startController({ files: { ...seededFiles(), ...damaged } });
    await h.advance(1000);
    await flush(h);
    for (const [name, text] of Object.entries(damaged)) {
      const copies = h.bridge.names().filter((n) => n.startsWith(`${name}.damaged-`));
      assert.deepEqual(copies.map((n) => h.bridge.text(n)), [text], name);
    }
    assert.equal(json(h, 'aiConfig.json').model, 'm-kept');
    assert.equal(json(h, 'aiChat.json').version, 1);
    assert.equal(json(h, 'aiConversations.json').version, 2);
    assert.deepEqual(json(h, 'aiFiles.json'), {});
    assert.equal(h.ui.banners.filter((b) => /^AI .*已损坏，已另存为 /.test(b.text)).length, 4);
  });

  await t.test('the older browser entries move into the files: two sessions, the current one the last, a system line skipped', async () => {
    const legacy = {
      'kestova:aiConfig': JSON.stringify({ model: 'legacy-model', apiKey: 'sk-legacy' }),
      'kestova:chatSessions': JSON.stringify({
        currentId: 'gone',
        sessions: [
          { id: 's1', name: '第一个', updatedAt: 10, messages: [{ role: 'user', content: 'q1' }, { role: 'assistant', content: 'a1' }] },
          { id: 's2', updatedAt: 20, messages: [{ role: 'user', content: '  第二个   会话的问题，比二十个字还要长得多得多得多  ' },
            { role: 'system', content: '旧的系统提示' }, { role: 'assistant', content: 'a2', aborted: 1 }, { role: 'user', content: 5 }] },
          { id: 's3', messages: [{ role: 'system', content: '只有系统消息' }] },
        ],
      }),
      'kestova:sessionFiles:s1': JSON.stringify([{ id: 'file_1', name: 'a.txt', size: 1, type: 'text/plain', content: 'x' }]),
      'kestova:sessionFiles:s2': '{broken',
    };
    const h = await startController({ files: seededFiles(), legacy });
    await h.advance(1000);
    await flush(h);
    const conv = json(h, 'aiConversations.json');
    assert.deepEqual(conv.sessions.map((s) => [s.id, s.name]), [['s1', '第一个'], ['s2', '第二个 会话的问题，比二十个字还要长得多…']]);
    assert.equal(conv.currentSessionId, 's2');
    const agent = h.app.agent;
    assert.deepEqual(plainOf(agent.getHistory().map((m) => [m.role, m.content, m.aborted ?? null])), [['user', '  第二个   会话的问题，比二十个字还要长得多得多得多  ', null],
      ['assistant', 'a2', true]]);
    assert.equal(agent.getHistory()[1].parentId, agent.getHistory()[0].id, 'the reply hangs under the question, past the system line');
    assert.deepEqual(json(h, 'aiFiles.json'), { s1: [{ id: 'file_1', name: 'a.txt', size: 1, type: 'text/plain', content: 'x' }] });
    const config = json(h, 'aiConfig.json');
    assert.equal(config.model, 'legacy-model');
    assert.equal(config.apiKey, '');
    assert.ok(config.apiKeySealed);
    assert.equal(h.localStorage.getItem('kestova:aiConfig'), null, 'the old entry goes once the file is written');
    assert.equal(h.get('loadConfig')().apiKey, 'sk-legacy');
  });
});

test('the API key is sealed', async (t) => {
  await t.test('it reaches the disk only sealed, comes back after a restart, and a blank save keeps it', async () => {
    const h = await startController({ files: seededFiles() });
    await h.advance(1000);
    const loadConfig = h.get('loadConfig');
    h.get('saveConfig')({ ...loadConfig(), apiKey: 'sk-test', model: 'm1' });
    await h.advance(300);
    await flush(h);
    const file = json(h, 'aiConfig.json');
    assert.equal(file.apiKey, '');
    assert.match(file.apiKeySealed, /^sealed:key-1:/);
    assert.equal(everything(h).includes('sk-test'), false);

    const again = await h.restart();
    assert.equal(again.get('loadConfig')().apiKey, 'sk-test');
    again.get('saveConfig')({ ...again.get('loadConfig')(), apiKey: '', model: 'm2' });
    await again.advance(300);
    await flush(again);
    assert.equal(again.get('loadConfig')().apiKey, 'sk-test');
    assert.equal(json(again, 'aiConfig.json').apiKeySealed, file.apiKeySealed);
    assert.equal(json(again, 'aiConfig.json').model, 'm2');
    assert.equal(everything(again).includes('sk-test'), false);
  });

  await t.test('a failed seal keeps the previous sealed text and never writes the new key', async () => {
    const h = await startController({ files: seededFiles() });
    await h.advance(1000);
    const save = h.get('saveConfig');
    save({ apiKey: 'sk-first' });
    await h.advance(300);
    await flush(h);
    const sealed = json(h, 'aiConfig.json').apiKeySealed;
    h.bridge.failNext('zq_secret_seal', '凭据加密失败');
    save({ apiKey: 'sk-second', model: 'm' });
    await h.advance(300);
    await flush(h);
    const file = json(h, 'aiConfig.json');
    assert.equal(file.apiKeySealed, sealed);
    assert.equal(file.model, 'm');
    assert.equal(everything(h).includes('sk-second'), false);
    assert.ok(h.console.lines.some(([level, text]) => level === 'warn' && text.includes('加密失败')));
  });

  await t.test('an older file\'s plain key is sealed once at load; a key that cannot be opened reads empty', async () => {
    const h = await startController({ files: { ...seededFiles(), 'aiConfig.json': JSON.stringify({ apiKey: 'sk-plain', model: 'kept' }) } });
    await h.advance(1000);
    await flush(h);
    assert.equal(writesOf(h, 'aiConfig.json'), 1);
    assert.equal(json(h, 'aiConfig.json').apiKey, '');
    assert.equal(everything(h).includes('sk-plain'), false);
    assert.equal(h.get('loadConfig')().apiKey, 'sk-plain');

    h.bridge.sealKey = 'another-user';
    const other = await h.restart();
    await other.advance(1000);
    const config = other.get('loadConfig')();
    assert.equal(config.apiKey, '');
    assert.equal(config.model, 'kept');
    assert.equal(other.get('resolveChatMode')(config), 'platform');
    assert.ok(other.console.lines.some(([level, text]) => level === 'warn' && text.includes('无法解密')));
    // the user is told to enter the key again; the sealed text stays in the file until a new key is entered
    assert.ok(other.ui.banners.some((b) => b.text.startsWith('AI 设置里保存的 API Key 无法解密（') &&
      b.text.endsWith('），其余 AI 设置照常可用；请在 AI 设置中重新填写 API Key')), other.ui.banners.map((b) => b.text).join('\n'));
    const sealed = json(other, 'aiConfig.json').apiKeySealed;
    other.get('saveConfig')({ ...config, model: 'changed' });
    await other.advance(300);
    await flush(other);
    assert.deepEqual([json(other, 'aiConfig.json').model, json(other, 'aiConfig.json').apiKeySealed], ['changed', sealed]);
    other.get('saveConfig')({ ...other.get('loadConfig')(), apiKey: 'sk-new' });
    await other.advance(300);
    await flush(other);
    assert.notEqual(json(other, 'aiConfig.json').apiKeySealed, sealed);
    assert.equal(other.get('loadConfig')().apiKey, 'sk-new');
  });
});

test('the answer to the exit question waits for the pending AI write', async () => {
  const h = await startController({ files: seededFiles() });
  await h.advance(1000);
  await flush(h);
  h.get('saveConfig')({ model: '退出前' });
  h.bridge.mark('flushRequested');
  h.host.deliver('app:flushRequested');
  await settle(20);  // no timer runs: only the flush can have written
  await h.idle();
  const seq = h.bridge.sequence();
  const wrote = seq.lastIndexOf('zq_write_atomic aiConfig.json');
  assert.ok(wrote > seq.indexOf('#flushRequested') && wrote < seq.indexOf('#emit app:flushed'), seq.join(' | '));
  assert.equal(json(h, 'aiConfig.json').model, '退出前');
});

test('the conversation tree', async (t) => {
  await t.test('the newest leaf wins; two replies of one millisecond show the later', async () => {
    const { agent, events } = await withConversations(conversations(['s1', [
      ['u1', 'user', null, 1], ['a1', 'assistant', 'u1', 2], ['a2', 'assistant', 'u1', 7], ['a3', 'assistant', 'u1', 7, { origin: 'retry' }],
    ], 'a1']));
    assert.deepEqual(pathIds(agent), ['u1', 'a1']);
    assert.deepEqual(plainOf(agent.getBranchInfoForPath()), { u1: { count: 3, index: 0, childIds: ['a1', 'a2', 'a3'] } });
    assert.equal(agent.switchToBranchAt('u1'), true);
    assert.deepEqual(pathIds(agent), ['u1', 'a3']);
    assert.deepEqual(events.at(-1), ['ai:branchSwitched', { sessionId: 's1', leafId: 'a3', path: ['u1', 'a3'], branchPointNodeId: 'u1',
      targetFirstNodeId: 'a3' }]);
    assert.equal(agent.switchToChildIndex('u1', 1), true);
    assert.deepEqual(pathIds(agent), ['u1', 'a2']);
    assert.equal(agent.switchToChildIndex('u1', 3), false);
    assert.equal(agent.switchToChildIndex('u1', -1), false);
    assert.equal(agent.switchToBranchAt('nope'), false);
    assert.deepEqual(pathIds(agent), ['u1', 'a2']);
    assert.equal(events.filter(([n]) => n === 'ai:historyUpdated').length, 0, 'a switch is announced as a switch only');
  });

  await t.test('deleting with alsoParentUser: the only reply takes its question along, one of two does not', async () => {
    const { agent, events } = await withConversations(conversations(['s1', [
      ['u0', 'user', null, 1], ['a0', 'assistant', 'u0', 2], ['u1', 'user', 'a0', 3], ['a1', 'assistant', 'u1', 4],
      ['u2', 'user', 'a1', 5], ['a2', 'assistant', 'u2', 6], ['a2b', 'assistant', 'u2', 7],
    ], 'a2b']));
    assert.equal(agent.deleteSubtree('a2b', { alsoParentUser: true }), true);
    assert.deepEqual(pathIds(agent), ['u0', 'a0', 'u1', 'a1', 'u2']);
    assert.ok(agent.session.nodes.a2);
    assert.equal(agent.deleteSubtree('a2', { alsoParentUser: true }), true);
    assert.deepEqual(pathIds(agent), ['u0', 'a0', 'u1', 'a1']);
    assert.equal(agent.session.nodes.u2, undefined);
    assert.equal(agent.deleteSubtree('a1', { alsoParentUser: true }), true);
    assert.deepEqual(pathIds(agent), ['u0', 'a0'], 'the leaf moves to the grandparent');
    assert.deepEqual(events.at(-1), ['ai:historyUpdated', { messages: plainOf(agent.getHistory()) }]);
    agent.isProcessing = true;
    assert.equal(agent.deleteSubtree('a0'), false, 'refused while a reply is generated');
    assert.equal(agent.revokeAt('a0'), false);
  });

  await t.test('revoking the first message empties the path; the session keeps its messages and stays listed', async () => {
    const { agent } = await withConversations(conversations(['s1', [['u1', 'user', null, 1], ['a1', 'assistant', 'u1', 2]], 'a1']));
    assert.equal(agent.revokeAt('u1'), true);
    assert.deepEqual(history(agent), []);
    assert.deepEqual(plainOf(Object.keys(agent.session.nodes)), ['u1', 'a1']);
    assert.deepEqual(plainOf(agent.listSessions()).map((s) => [s.id, s.nodeCount]), [['s1', 2]]);
    assert.equal(agent.switchToBranchAt('u1'), true, 'the revoked messages are reachable again');
    assert.deepEqual(pathIds(agent), ['u1', 'a1']);
  });

  await t.test('a parentId cycle ends the path and the leaf search', async () => {
    const { agent } = await withConversations(conversations(['s1', [['x', 'user', 'y', 1], ['y', 'assistant', 'x', 2]], 'y']));
    assert.deepEqual(pathIds(agent), ['x', 'y']);
    assert.equal(agent.switchToBranchAt('x'), true);
    assert.equal(agent.deleteSubtree('x'), true);
    assert.deepEqual(plainOf(agent.session.nodes), {});
  });

  await t.test('the snapshot for the session map shares nothing with the store', async () => {
    const { agent } = await withConversations(conversations(['s1', [['u1', 'user', null, 1, { content: `  一个\n\n${'长'.repeat(30)}  ` }],
      ['a1', 'assistant', 'u1', 2, { content: '', origin: 'retry' }]], 'a1']));
    const snap = agent.getSessionTreeSnapshot();
    assert.deepEqual(plainOf(snap.nodes.map((n) => [n.id, n.parentId, n.origin, n.preview])),
      [['u1', null, null, `一个 ${'长'.repeat(21)}…`], ['a1', 'u1', 'retry', '（空）']]);
    assert.deepEqual(plainOf(snap.pathIds), ['u1', 'a1']);
    snap.nodes[0].content = '改了';
    assert.notEqual(agent.session.nodes.u1.content, '改了');
  });

  await t.test('retrying and editing start a new reply through the send step', async () => {
    const { agent } = await withConversations(conversations(['s1', [['u1', 'user', null, 1, { workflowId: 'organize', attachments: [{ id: 'f1', name: 'a.txt', size: 1, type: '' }] }],
      ['a1', 'assistant', 'u1', 2]], 'a1']));
    const sent = [];
    agent.sendMessage = (text, opts) => sent.push([text, plainOf(opts)]);
    assert.equal(agent.retryAssistant('u1'), false, 'only a reply can be retried');
    assert.equal(agent.retryAssistant('a1'), true);
    assert.deepEqual(pathIds(agent), ['u1']);
    assert.deepEqual(sent.at(-1), ['user u1', { skipPush: true, origin: 'retry', workflowId: 'organize' }]);

    assert.equal(agent.editUserMessage('u1', '   '), false);
    assert.equal(agent.editUserMessage('a1', '新问题'), false);
    assert.equal(agent.editUserMessage('u1', '新问题'), true);
    const edited = agent.getHistory().at(-1);
    assert.deepEqual(plainOf([edited.role, edited.content, edited.parentId, edited.origin, edited.workflowId, edited.attachments]),
      ['user', '新问题', null, 'edit', 'organize', [{ id: 'f1', name: 'a.txt', size: 1, type: '' }]]);
    assert.ok(edited.positionHints && edited.positionHints.viewportCenter, 'the view\'s centre is captured anew');
    assert.deepEqual(sent.at(-1), ['新问题', { skipPush: true, workflowId: 'organize' }]);
    assert.ok(agent.session.nodes.u1, 'the old question stays as a sibling branch');
  });

  await t.test('token counts add up per session and in total and never go down', async () => {
    const { h, agent } = await withConversations(conversations(['s1', [['u1', 'user', null, 1], ['a1', 'assistant', 'u1', 2]], 'a1']));
    assert.deepEqual(plainOf(agent.getTokenUsage()), { session: { prompt: 0, completion: 0 }, total: { prompt: 0, completion: 0 } });
    agent.addTokenUsage({ prompt_tokens: 100, completion_tokens: 20 });
    agent.addTokenUsage({ prompt_tokens: 5 });
    agent.addTokenUsage({ prompt_tokens: -50, completion_tokens: 0 });
    agent.addTokenUsage(null);
    agent.deleteSubtree('a1');
    agent.revokeAt('u1');
    assert.deepEqual(plainOf(agent.getTokenUsage()), { session: { prompt: 105, completion: 20 }, total: { prompt: 105, completion: 20 } });
    agent.newSession();
    agent.addTokenUsage({ prompt_tokens: 1, completion_tokens: 1 });
    assert.deepEqual(plainOf(agent.getTokenUsage()), { session: { prompt: 1, completion: 1 }, total: { prompt: 106, completion: 21 } });
    await h.advance(300);
    await flush(h);
    assert.deepEqual(json(h, 'aiConversations.json').tokenTotal, { prompt: 106, completion: 21 });
  });

  await t.test('sessions: naming on save, listing, switching, deleting', async () => {
    const { h, agent, events } = await withConversations(conversations(
      ['s1', [['u1', 'user', null, 5, { content: '  整理 我的\t读书笔记  ' }], ['a1', 'assistant', 'u1', 6]], 'a1'],
      ['s2', [['v1', 'user', null, 1]], 'v1'],
    ));
    agent.session.name = '新对话';
    agent.saveCurrentSession();
    assert.equal(agent.session.name, '整理 我的 读书笔记');
    const fresh = agent.newSession();
    assert.deepEqual(events.slice(-2).map(([n]) => n), ['ai:clear', 'ai:filesUpdated']);
    assert.deepEqual(plainOf(agent.listSessions()).map((s) => s.id), ['s1', 's2'], 'an empty session is not listed; the latest update first');
    assert.equal(agent.switchSession('nope'), false);
    assert.equal(agent.switchSession('s2'), true);
    assert.deepEqual(pathIds(agent), ['v1']);
    assert.equal(agent.deleteSession('s2'), true);
    assert.equal(agent.session.id, 's1', 'the first remaining session becomes current');
    assert.equal(agent.deleteSession(fresh), true);
    assert.equal(agent.deleteSession('s1'), true);
    assert.equal(agent.conversations.sessions.length, 1);
    assert.equal(agent.session.name, '新对话');
    assert.deepEqual(history(agent), []);
    assert.equal(events.at(-1)[0], 'ai:historyUpdated');
    await h.advance(300);
    await flush(h);
    assert.deepEqual(json(h, 'aiConversations.json').sessions.map((s) => s.id), [agent.session.id]);
  });
});

test('attachments', async (t) => {
  const file = (name, content = 'text') => ({ name, size: Buffer.byteLength(content), type: 'text/plain', content });

  await t.test('the queue takes ten files; refusals add nothing', async () => {
    const { agent, events } = await withConversations(conversations(['s1', [], null]));
    for (let i = 0; i < 10; i++) assert.match(agent.addFile(file(`f${i}.txt`)), /^file_\d+_\d+$/);
    assert.equal(agent.addFile(file('eleventh.txt')), null);
    assert.equal(agent.getQueueSnapshot().length, 10);
    assert.deepEqual(plainOf(events.at(-1)[1].queue.at(-1)), { id: agent.uploadQueue[9], name: 'f9.txt', size: 4, type: 'text/plain' });
    agent.removeFromQueue(agent.uploadQueue[0]);
    const refused = [
      ['no text', { name: 'a.bin', size: 1, content: new Uint8Array(1) }],
      ['empty', file('empty.txt', '')],
      ['too large', { ...file('big.txt'), size: 2 * 1024 * 1024 + 1 }],
      ['not an object', null],
    ];
    for (const [what, f] of refused) assert.equal(agent.addFile(f), null, what);
    assert.equal(agent.getQueueSnapshot().length, 9);
    const id = agent.addFile({ content: '2 MiB exactly'.padEnd(2 * 1024 * 1024, '.') });
    assert.deepEqual(plainOf(agent.getQueueSnapshot().at(-1)), { id, name: '未命名', size: 2 * 1024 * 1024, type: '' });
  });

  await t.test('removing from the queue, committing, and switching sessions empty it', async () => {
    const { agent, events } = await withConversations(conversations(['s1', [['u1', 'user', null, 1]], 'u1'], ['s2', [['v1', 'user', null, 1]], 'v1']));
    const a = agent.addFile(file('a.txt'));
    const b = agent.addFile(file('b.txt'));
    assert.equal(agent.removeFromQueue(a), true);
    assert.equal(agent.removeFromQueue(a), false);
    assert.equal(agent.getFileContent(a), null, 'a removed file leaves the store too');
    assert.deepEqual(plainOf(agent.commitQueue()).map((f) => f.name), ['b.txt']);
    assert.deepEqual(plainOf(agent.getQueueSnapshot()), []);
    assert.equal(agent.getFileContent(b).content, 'text', 'a committed file stays in the store');
    const c = agent.addFile(file('c.txt'));
    assert.equal(agent.switchSession('s2'), true);
    assert.deepEqual(plainOf(agent.getQueueSnapshot()), []);
    assert.deepEqual(events.filter(([n]) => n === 'ai:filesUpdated').at(-1), ['ai:filesUpdated', { queue: [] }]);
    assert.equal(agent.getFileContent(c), null, 'the other session has its own files');
    assert.equal(agent.switchSession('s1'), true);
    assert.deepEqual(plainOf(agent.getHistoryFiles()).map((f) => f.name).sort(), ['b.txt', 'c.txt'], 'saved with the session');
  });

  await t.test('deleting the only question with a file drops the file', async () => {
    const meta = { id: 'file_1_0', name: 'notes.md', size: 4, type: 'text/markdown' };
    const { h, agent } = await withConversations(
      conversations(['s1', [['u1', 'user', null, 1, { attachments: [meta] }], ['a1', 'assistant', 'u1', 2], ['u2', 'user', 'a1', 3]], 'u2']),
      { 'aiFiles.json': JSON.stringify({ s1: [{ ...meta, content: '# hi' }, { id: 'file_1_1', name: 'queued.txt', size: 1, type: '', content: 'q' }] }) },
    );
    assert.equal(agent.getFileContent('file_1_0').content, '# hi');
    assert.equal(agent.deleteSubtree('u2'), true);
    assert.ok(agent.getFileContent('file_1_0'), 'still referenced');
    assert.equal(agent.deleteSubtree('u1'), true);
    assert.equal(agent.getFileContent('file_1_0'), null);
    assert.deepEqual(plainOf(agent.getHistoryFiles()), [], 'a stored file that no message names goes too');
    await h.advance(300);
    await flush(h);
    assert.deepEqual(json(h, 'aiFiles.json'), { s1: [] }, 'and leaves the stored files at once');
    const again = await h.restart();
    assert.deepEqual(plainOf(again.app.agent.getHistoryFiles()), []);
  });
});
