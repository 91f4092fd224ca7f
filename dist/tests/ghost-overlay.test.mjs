// The drag-out overlay page without a window: the card stack it draws from the
// payload, where it puts the stack beside the pointer, and which input ends the
// drag-out. The page runs over small stand-in elements and a recording bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { settle } from './fake-bridge.mjs';

// An element with inline style, a class name, text and children.
class El {
  constructor(tag, id = null) {
    Object.assign(this, { tagName: tag.toUpperCase(), id, className: '', style: {}, children: [], _text: '' });
  }
  appendChild(c) { this.children.push(c); return c; }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set textContent(v) { this._text = String(v); this.children = []; }
  find(cls) {
    const out = [];
    const walk = (e) => { for (const c of e.children) { if (c.className === cls) out.push(c); walk(c); } };
    walk(this);
    return out;
  }
}

// The page on a recording bridge. `payload`, `cursor`: what the back end answers;
// `rejects`: commands that fail.
function overlay({ payload, cursor = { x: 500, y: 400, left: 0, top: 0, scale: 1 }, rejects = [], size = [1920, 1080] } = {}) {
  const els = { stack: new El('div', 'stack'), backdrop: new El('img', 'backdrop') };
  const listeners = {};
  const calls = [];
  const answers = { zq_get_ghost_payload: () => payload, zq_get_ghost_cursor: () => cursor };
  const win = {
    innerWidth: size[0],
    innerHeight: size[1],
    setTimeout, clearTimeout,
    addEventListener: (type, fn) => { (listeners[type] ||= []).push(fn); },
    __vorelinInvoke: (cmd, args) => {
      calls.push(cmd);
      if (rejects.includes(cmd)) return Promise.reject(`${cmd} failed`);
      return Promise.resolve(answers[cmd] ? answers[cmd](args) : null);
    },
    __VORELIN__: { event: { listen: (name, fn) => { (listeners[name] ||= []).push(fn); return Promise.resolve(() => {}); } } },
  };
  const doc = { getElementById: (id) => els[id] || null, createElement: (tag) => new El(tag) };
  loadPage(['zq-invoke.js', 'ghost-drag-overlay.js'], { window: win, document: doc });
  const fire = (type, props = {}) => {
    const ev = { type, defaultPrevented: false, preventDefault() { ev.defaultPrevented = true; }, ...props };
    for (const fn of listeners[type] || []) fn(ev);
    return ev;
  };
  const cards = () => els.stack.find('ghost-card');
  return { win, els, calls, fire, cards, ended: () => calls.filter((c) => c === 'zq_ghost_drop' || c === 'zq_ghost_cancel') };
}

const nodes = (n) => JSON.stringify({ nodes: Array.from({ length: n }, (_, i) => ({ text: `N${i + 1}`, color: i === 1 ? '#ff0000' : undefined })) });

test('five nodes give three cards, the first in front with the count, each shifted and turned by its depth', async () => {
  const o = overlay({ payload: nodes(5) });
  await settle();
  const byDepth = [...o.cards()].sort((a, b) => Number(b.style.zIndex) - Number(a.style.zIndex));
  assert.equal(byDepth.length, 3);
  assert.deepEqual(byDepth.map((c) => c.find('ghost-name')[0].textContent), ['N1', 'N2', 'N3']);
  assert.deepEqual(byDepth.map((c) => c.style.zIndex), ['100', '99', '98']);
  assert.deepEqual(byDepth.map((c) => c.style.transform), [
    'translate(0px, 0px) rotate(0deg)', 'translate(7px, -7px) rotate(0.9deg)', 'translate(14px, -14px) rotate(-1.8deg)']);
  assert.deepEqual(byDepth.map((c) => c.find('ghost-badge').map((b) => b.textContent)), [['×5'], [], []]);
  assert.deepEqual(byDepth.map((c) => c.find('ghost-bar')[0].style.background), ['#4d86c8', '#ff0000', '#4d86c8']);
  // the stack beside the pointer, and the window shown only once drawn
  assert.equal(o.els.stack.style.left, '514px');
  assert.equal(o.els.stack.style.top, '414px');
  assert.deepEqual(o.calls, ['zq_get_ghost_payload', 'zq_get_ghost_cursor', 'zq_show_ghost_overlay']);
});

test('the stack flips to the other side of the pointer near the right and bottom edges, never past the left and top', async () => {
  const cases = [
    // pointer (physical, monitor at 1000, 200, scale 2) → page point → stack corner
    [{ x: 1200, y: 400 }, ['114px', '114px']],
    [{ x: 1000 + 2 * 1700, y: 400 }, ['1436px', '114px']],  // 1714 + 250 > 1920
    [{ x: 1200, y: 200 + 2 * 1050 }, ['114px', '990px']],   // 1064 + 46 > 1080
    [{ x: 1000 + 2 * 1910, y: 200 + 2 * 1070 }, ['1646px', '1010px']],
  ];
  for (const [p, [left, top]] of cases) {
    const o = overlay({ payload: nodes(1), cursor: { ...p, left: 1000, top: 200, scale: 2 } });
    await settle();
    assert.deepEqual([o.els.stack.style.left, o.els.stack.style.top], [left, top], JSON.stringify(p));
  }
  const small = overlay({ payload: nodes(1), size: [200, 40] });
  await settle();
  small.fire('mousemove', { clientX: 100, clientY: 20 });
  assert.deepEqual([small.els.stack.style.left, small.els.stack.style.top], ['0px', '0px']);
});

test('a missing scale, left or top counts as 1, 0, 0; a failed cursor leaves the stack until the pointer moves', async () => {
  const o = overlay({ payload: nodes(2), cursor: { x: 30, y: 40, scale: null } });
  await settle();
  assert.deepEqual([o.els.stack.style.left, o.els.stack.style.top], ['44px', '54px']);
  const failed = overlay({ payload: nodes(2), rejects: ['zq_get_ghost_cursor'] });
  await settle();
  assert.equal(failed.els.stack.style.left, undefined);
  assert.equal(failed.cards().length, 2);
  assert.ok(failed.calls.includes('zq_show_ghost_overlay'));
  failed.fire('mousemove', { clientX: 10, clientY: 20 });
  assert.deepEqual([failed.els.stack.style.left, failed.els.stack.style.top], ['24px', '34px']);
});

test('an unreadable payload draws no cards; blank names read 节点', async () => {
  for (const payload of ['', '{', '{"nodes":{}}', null, '{"items":[]}']) {
    const o = overlay({ payload });
    await settle();
    assert.equal(o.cards().length, 0, String(payload));
  }
  const o = overlay({ payload: JSON.stringify({ nodes: [{ text: '' }, {}] }) });
  await settle();
  assert.deepEqual(o.cards().map((c) => c.find('ghost-name')[0].textContent).sort(), ['节点', '节点']);
});

test('input ends the drag-out once, and only after the cards are drawn', async () => {
  const cases = [
    ['mousedown', { button: 0 }, 'zq_ghost_drop'],
    ['mousedown', { button: 2 }, 'zq_ghost_cancel'],
    ['keydown', { key: 'Enter' }, 'zq_ghost_drop'],
    ['keydown', { key: 'Escape' }, 'zq_ghost_cancel'],
  ];
  for (const [type, props, cmd] of cases) {
    const o = overlay({ payload: nodes(2) });
    o.fire(type, props);  // before the pull has finished: not ready yet
    await settle();
    assert.deepEqual(o.ended(), [], `${type} early`);
    o.fire(type, props);
    await settle();
    assert.deepEqual(o.ended(), [cmd], type);
    // after the done mark: every further input is ignored, the stack stays
    const left = o.els.stack.style.left;
    for (const [t, p] of cases) o.fire(t, p);
    o.fire('mousemove', { clientX: 5, clientY: 5 });
    await settle();
    assert.deepEqual(o.ended(), [cmd], `${type} then more`);
    assert.equal(o.els.stack.style.left, left);
  }
});

test('a drop that fails cancels; the context menu is always suppressed; a refresh pulls the new payload', async () => {
  const o = overlay({ payload: nodes(2), rejects: ['zq_ghost_drop'] });
  assert.equal(o.fire('contextmenu').defaultPrevented, true);
  await settle();
  o.fire('keydown', { key: 'Enter' });
  await settle();
  assert.deepEqual(o.ended(), ['zq_ghost_drop', 'zq_ghost_cancel']);
  assert.equal(o.fire('contextmenu').defaultPrevented, true);

  // the reused window: new cards, and input works again
  o.fire('ghostOverlay:refresh');
  assert.equal(o.cards().length, 0);  // the old cards go at once
  await settle();
  assert.equal(o.cards().length, 2);
  o.fire('mousedown', { button: 2 });
  await settle();
  assert.deepEqual(o.ended(), ['zq_ghost_drop', 'zq_ghost_cancel', 'zq_ghost_cancel']);
  assert.equal(o.calls.filter((c) => c === 'zq_show_ghost_overlay').length, 2);
});
