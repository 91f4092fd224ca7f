// The settings panel while the user works in it, over a small document with a stand-in controller: a redraw the
// user did not ask for (a setting changed elsewhere, the save list, the devices) waits while a field of the group
// is being typed in or the mouse is held in the panel, and runs once the focus has left the fields or the button is
// released; the user's own choices still redraw as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';
import { quietConsole } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS, manualTimers } from './app-harness.mjs';

function panel() {
  const dom = htmlDom('<body><div id="settingsPanel" class="modal-overlay" style="display: none"></div><input id="elsewhere"></body>');
  const timers = manualTimers();
  const page = loadPage([...SCRIPTS, ...UI_SCRIPTS], { console: quietConsole(), document: dom.document, window: dom.window, ...timers });
  const handlers = new Map();
  const values = { zoomCenter: 'center', maxZoomScale: 3, minZoomScale: 0.1, imageLevel: 'medium', showHint: true };
  const c = {
    values,
    uiEvents: {
      on: (name, fn) => { if (!handlers.has(name)) handlers.set(name, []); handlers.get(name).push(fn); },
      emit: (name, payload) => { for (const fn of handlers.get(name) || []) fn(payload); },
    },
    getSetting: (key) => values[key],
    setSetting(key, raw) {
      values[key] = typeof values[key] === 'number' ? Number(raw) : raw;
      c.uiEvents.emit('settings:changed', { key, value: values[key] });
      return { ok: true, value: values[key] };
    },
  };
  const ui = new (page.get('UIManager'))(c);
  ui._bindAppEvents();
  const notices = [];
  ui.notify = (text) => notices.push(text);
  let renders = 0;
  const render = ui.renderSettingsPanel.bind(ui);
  ui.renderSettingsPanel = () => { renders += 1; render(); };
  const doc = dom.document;
  const q = (sel) => doc.querySelector(sel);
  const field = (key) => q(`#settingsContent .settings-row[data-key="${key}"] .settings-row-control`).firstChild;
  // the focus goes to `next` (null: nowhere) and the field it left says so
  const leave = (from, next) => {
    doc.activeElement = next || doc.body;
    from.fire('focusout', { relatedTarget: next || null });
  };
  ui.openSettingsPanel('view');
  return { dom, doc, ui, c, values, timers, notices, q, field, leave, renders: () => renders };
}

test('a redraw from outside waits while a field of the group is typed in, and runs once the focus leaves the fields', () => {
  for (const event of ['settings:changed', 'saves:changed', 'account:devicesChanged']) {
    const p = panel();
    const max = p.field('maxZoomScale');
    max.focus();
    max.value = '7';
    const before = p.renders();
    p.values.minZoomScale = 0.05;
    p.c.uiEvents.emit(event, {});
    assert.equal(p.renders(), before, `${event}: no redraw under the typing`);
    assert.ok(max.isConnected, `${event}: the field stays on the page`);
    assert.equal(p.doc.activeElement, max, event);
    assert.equal(max.value, '7', `${event}: the typed text stays`);

    // Tab to the next field: still typing, still waiting
    const min = p.field('minZoomScale');
    p.leave(max, min);
    p.timers.tick(0);
    assert.equal(p.renders(), before, `${event}: Tab to another field keeps the redraw waiting`);
    assert.ok(min.isConnected && max.isConnected, event);

    p.leave(min, null);
    p.timers.tick(0);
    assert.equal(p.renders(), before + 1, `${event}: one redraw after the fields are left`);
    assert.ok(!min.isConnected, event);
    assert.equal(p.field('minZoomScale').value, '0.05', `${event}: the redraw shows the new value`);
    p.timers.tick(0);
    assert.equal(p.renders(), before + 1, `${event}: and only one`);
  }
});

test('a redraw from outside runs at once when nothing of the group is being typed in', () => {
  const cases = [
    ['nothing focused', () => null],
    ['a select of the group', (p) => p.field('zoomCenter')],
    ['a field outside the panel', (p) => p.dom.byId('elsewhere')],
    ['a disabled field', (p) => { const f = p.field('maxZoomScale'); f.disabled = true; return f; }],
  ];
  for (const [what, pick] of cases) {
    const p = panel();
    const focused = pick(p);
    p.doc.activeElement = focused || p.doc.body;
    const old = p.field('minZoomScale');
    p.values.minZoomScale = 0.05;
    p.c.uiEvents.emit('settings:changed', {});
    assert.ok(!old.isConnected, what);
    assert.equal(p.field('minZoomScale').value, '0.05', what);
  }
});

test('a redraw from outside while the mouse is held in the panel waits for the release, so the click lands', () => {
  const p = panel();
  const toggle = p.field('showHint');
  toggle.fire('mousedown');
  p.values.minZoomScale = 0.05;
  p.c.uiEvents.emit('settings:changed', {});
  assert.ok(toggle.isConnected, 'the pressed switch stays under the mouse');
  toggle.fire('mouseup');
  assert.ok(toggle.isConnected, 'the click comes after the release');
  toggle.fire('click');
  assert.equal(p.values.showHint, false, 'the click was taken');
  assert.equal(p.field('showHint').className, 'toggle-switch', 'its own commit redraws at once');
  assert.equal(p.field('minZoomScale').value, '0.05');
  const n = p.renders();
  p.timers.tick(0);
  assert.equal(p.renders(), n, 'nothing left waiting');
});

test('a waiting redraw gives way to a closed panel and to the user choosing a group', () => {
  const p = panel();
  let max = p.field('maxZoomScale');
  max.focus();
  p.c.uiEvents.emit('saves:changed', {});
  p.ui.closeSettingsPanel();
  const closed = p.renders();
  p.leave(max, null);
  p.timers.tick(0);
  assert.equal(p.renders(), closed, 'a closed panel is not drawn');
  p.ui.openSettingsPanel();
  assert.equal(p.renders(), closed + 1);

  max = p.field('maxZoomScale');
  max.focus();
  p.c.uiEvents.emit('saves:changed', {});
  p.q('.settings-nav-item[data-group="view"]').fire('click');
  assert.equal(p.renders(), closed + 2, 'choosing a group draws at once');
  p.leave(max, null);
  p.timers.tick(0);
  assert.equal(p.renders(), closed + 2, 'the waiting redraw was served by it');
});

test('committing a number by moving to the next field keeps the next field; the redraw follows when it is left', () => {
  const p = panel();
  const max = p.field('maxZoomScale');
  const min = p.field('minZoomScale');
  max.focus();
  max.value = '7';
  // the browser has moved the focus on when the left field reports its change
  p.doc.activeElement = min;
  max.fire('change');
  assert.equal(p.values.maxZoomScale, 7);
  assert.deepEqual(p.notices, ['已更新：最大缩放倍率']);
  p.timers.tick(0);
  assert.ok(min.isConnected, 'the field Tab went to is still on the page');
  assert.equal(p.doc.activeElement, min);
  p.leave(min, null);
  p.timers.tick(0);
  assert.ok(!min.isConnected);
  assert.equal(p.field('maxZoomScale').value, '7');

  // Enter leaves the field with nowhere to go: the redraw comes on the next turn
  const again = p.field('maxZoomScale');
  again.value = '9';
  p.doc.activeElement = p.doc.body;
  again.fire('change');
  p.timers.tick(0);
  assert.equal(p.field('maxZoomScale').value, '9');
  assert.ok(!again.isConnected);
});
