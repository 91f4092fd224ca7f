// A small document for running a page's own script under node: the page's HTML body is parsed into elements with
// ids, classes, attributes, inline style, text and listeners, enough for the auxiliary pages that build their
// interface with createElement and textContent. There is no layout: `layout` decides what an element measures
// (getBoundingClientRect, and scroll sizes against client sizes for overflow).
//
//   const dom = pageDom('realtime-records.html', { layout: { rect: (el) => ({ width: 10, height: 10 }) } });
//   loadPage(['realtime-records.js'], { document: dom.document, window: dom.window, ... });
//   dom.byId('rrMore').fire('click');
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { distDir } from './load.mjs';

const VOID = new Set(['input', 'br', 'img', 'meta', 'link', 'hr', 'path', 'rect']);

class ClassList {
  constructor(el) { this.el = el; }
  get set() { return new Set(this.el.className.split(/\s+/).filter(Boolean)); }
  contains(c) { return this.set.has(c); }
  add(...cs) { const s = this.set; for (const c of cs) s.add(c); this.el.className = [...s].join(' '); }
  remove(...cs) { const s = this.set; for (const c of cs) s.delete(c); this.el.className = [...s].join(' '); }
  toggle(c, on) {
    const want = on === undefined ? !this.contains(c) : Boolean(on);
    if (want) this.add(c);
    else this.remove(c);
    return want;
  }
}

// One compound selector: tag, #id, .class and [attr=value] parts.
function matchesCompound(el, sel) {
  if (!(el instanceof Element)) return false;
  const parts = sel.match(/^[a-zA-Z][\w-]*|#[\w-]+|\.[\w-]+|\[[^\]]+\]/g) || [];
  if (parts.join('') !== sel) throw new Error(`fake-dom: selector not understood: ${sel}`);
  return parts.every((p) => {
    if (p[0] === '#') return el.id === p.slice(1);
    if (p[0] === '.') return el.classList.contains(p.slice(1));
    if (p[0] === '[') {
      const [, name, value] = /^\[([\w-]+)(?:=["']?([^"'\]]*)["']?)?\]$/.exec(p);
      return value === undefined ? el.hasAttribute(name) : el.getAttribute(name) === value;
    }
    return el.tagName === p.toUpperCase();
  });
}

function matches(el, selector) {
  return selector.split(',').some((one) => {
    const chain = one.trim().split(/\s+/);
    if (!matchesCompound(el, chain.at(-1))) return false;
    let at = el.parentNode;
    for (let i = chain.length - 2; i >= 0; i--) {
      while (at && !matchesCompound(at, chain[i])) at = at.parentNode;
      if (!at) return false;
      at = at.parentNode;
    }
    return true;
  });
}

class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n === this.ownerDocument;
  }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(v) {
    for (const c of this.childNodes) c.parentNode = null;
    this.childNodes = [];
    if (v !== '' && v !== null && v !== undefined) this.appendChild(new Text(this.ownerDocument, String(v)));
  }
  appendChild(child) {
    if (child instanceof Fragment) {
      for (const c of [...child.childNodes]) this.appendChild(c);
      return child;
    }
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    this.ownerDocument.changed(this);
    return child;
  }
  append(...children) { for (const c of children) this.appendChild(typeof c === 'string' ? new Text(this.ownerDocument, c) : c); }
  removeChild(child) {
    this.childNodes = this.childNodes.filter((c) => c !== child);
    child.parentNode = null;
    this.ownerDocument.changed(this);
    return child;
  }
  replaceChild(next, old) {
    const i = this.childNodes.indexOf(old);
    if (next.parentNode) next.parentNode.removeChild(next);
    this.childNodes[i] = next;
    next.parentNode = this;
    old.parentNode = null;
    this.ownerDocument.changed(this);
    return old;
  }
  insertBefore(child, ref) {
    if (!ref) return this.appendChild(child);
    if (child.parentNode) child.parentNode.removeChild(child);
    this.childNodes.splice(this.childNodes.indexOf(ref), 0, child);
    child.parentNode = this;
    this.ownerDocument.changed(this);
    return child;
  }
  get firstChild() { return this.childNodes[0] || null; }
  get nextSibling() {
    const list = this.parentNode ? this.parentNode.childNodes : [];
    return list[list.indexOf(this) + 1] || null;
  }
  contains(other) {
    for (let n = other; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  remove() { if (this.parentNode) this.parentNode.removeChild(this); }
  get children() { return this.childNodes.filter((c) => c instanceof Element); }
  querySelectorAll(sel) {
    const out = [];
    const walk = (n) => { for (const c of n.children) { if (matches(c, sel)) out.push(c); walk(c); } };
    walk(this);
    return out;
  }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
}

class Text extends Node {
  constructor(doc, data) { super(doc); this.data = data; }
  get textContent() { return this.data; }
  set textContent(v) { this.data = String(v); }
}

class Fragment extends Node {}

class Element extends Node {
  constructor(doc, tag) {
    super(doc);
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.style = {};
    this.listeners = [];
    this.classList = new ClassList(this);
    this.value = '';
    this.hidden = false;
  }
  get id() { return this.attributes.get('id') || ''; }
  set id(v) { this.attributes.set('id', String(v)); }
  get className() { return this.attributes.get('class') || ''; }
  set className(v) { this.attributes.set('class', String(v)); }
  get title() { return this.attributes.get('title') || ''; }
  set title(v) { this.attributes.set('title', String(v)); }
  get dataset() {
    const el = this;
    return new Proxy({}, {
      get: (_, k) => el.getAttribute('data-' + String(k).replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())) ?? undefined,
      set: (_, k, v) => { el.setAttribute('data-' + String(k).replace(/[A-Z]/g, (c) => '-' + c.toLowerCase()), v); return true; },
    });
  }
  getAttribute(n) { return this.attributes.has(n) ? this.attributes.get(n) : null; }
  setAttribute(n, v) {
    this.attributes.set(n, String(v));
    if (n === 'hidden') this.hidden = true;
  }
  hasAttribute(n) { return this.attributes.has(n) || (n === 'hidden' && this.hidden); }
  removeAttribute(n) {
    this.attributes.delete(n);
    if (n === 'hidden') this.hidden = false;
    if (n === 'src') this.src = '';
  }
  matches(sel) { return matches(this, sel); }
  closest(sel) {
    for (let e = this; e instanceof Element; e = e.parentNode) if (matches(e, sel)) return e;
    return null;
  }
  addEventListener(type, fn) { this.listeners.push({ type, fn }); }
  removeEventListener(type, fn) { this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn)); }
  // Dispatches an event on this element and its ancestors up to the window, as the browser bubbles it.
  fire(type, props = {}) {
    const ev = { type, target: this, button: 0, defaultPrevented: false, ...props };
    ev.preventDefault = () => { ev.defaultPrevented = true; };
    ev.stopPropagation = () => { ev.stopped = true; };
    const chain = [];
    for (let n = this; n; n = n.parentNode) chain.push(n);
    chain.push(this.ownerDocument.defaultView);
    for (const n of chain) {
      if (ev.stopped) break;
      for (const l of (n.listeners || []).filter((x) => x.type === type)) l.fn(ev);
    }
    return ev;
  }
  click() { return this.fire('click'); }
  select() {}
  focus() { this.ownerDocument.activeElement = this; }
  getBoundingClientRect() {
    const r = { x: 0, y: 0, width: 0, height: 0, ...this.ownerDocument.layout.rect(this) };
    return { ...r, left: r.x, top: r.y, right: r.x + r.width, bottom: r.y + r.height };
  }
  get clientWidth() { return this.ownerDocument.layout.client(this).width; }
  get clientHeight() { return this.ownerDocument.layout.client(this).height; }
  get scrollWidth() { return this.ownerDocument.layout.scroll(this).width; }
  get scrollHeight() { return this.ownerDocument.layout.scroll(this).height; }
}

class Document extends Node {
  constructor(layout) {
    super(null);
    this.ownerDocument = this;
    this.listeners = [];
    this.copied = [];  // what execCommand('copy') took
    this.mutations = 0;
    this.layout = { rect: () => ({}), client: () => ({ width: 0, height: 0 }), scroll: () => ({ width: 0, height: 0 }), ...layout };
  }
  changed() { this.mutations += 1; }
  createElement(tag) { return new Element(this, tag); }
  createTextNode(text) { return new Text(this, String(text)); }
  createDocumentFragment() { return new Fragment(this); }
  getElementById(id) { return this.querySelector('#' + id); }
  addEventListener(type, fn) { this.listeners.push({ type, fn }); }
  removeEventListener(type, fn) { this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn)); }
  get body() { return this.querySelector('body'); }
  execCommand(cmd) {
    if (cmd !== 'copy') return false;
    const area = this.querySelectorAll('textarea').at(-1);
    this.copied.push(area ? area.value : '');
    return true;
  }
  fire(type, props = {}) {
    const ev = { type, target: this, defaultPrevented: false, ...props };
    ev.preventDefault = () => { ev.defaultPrevented = true; };
    for (const l of this.listeners.filter((x) => x.type === type)) l.fn(ev);
    return ev;
  }
}

const decode = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');

// The page's <body>, without its scripts, as elements.
function parseBody(doc, html) {
  const body = doc.createElement('body');
  const inner = /<body[^>]*>([\s\S]*)<\/body>/.exec(html)[1].replace(/<script[\s\S]*?<\/script>/g, '');
  const stack = [body];
  const re = /<\/([a-zA-Z]+)\s*>|<([a-zA-Z]+)((?:\s+[\w-]+(?:="[^"]*")?)*)\s*(\/?)>|([^<]+)/g;
  for (let m; (m = re.exec(inner));) {
    const [, close, open, attrs, selfClose, text] = m;
    if (close) {
      stack.pop();
    } else if (open) {
      const el = doc.createElement(open);
      for (const a of attrs.matchAll(/([\w-]+)(?:="([^"]*)")?/g)) el.setAttribute(a[1], decode(a[2] ?? ''));
      stack.at(-1).appendChild(el);
      if (!selfClose && !VOID.has(open.toLowerCase())) stack.push(el);
    } else if (text.trim()) {
      stack.at(-1).appendChild(new Text(doc, decode(text.trim())));
    }
  }
  return body;
}

// A document holding the page's body, and a window around it (location with the query, the pixel ratio, listeners).
export function pageDom(page, options = {}) {
  return htmlDom(readFileSync(path.join(distDir, page), 'utf8'), options);
}

// The same over markup given as text (`htmlDom('<body></body>')`: an empty page for code that builds everything).
export function htmlDom(markup, { layout = {}, search = '', devicePixelRatio = 1 } = {}) {
  const doc = new Document(layout);
  const html = doc.createElement('html');
  doc.appendChild(html);
  html.appendChild(parseBody(doc, markup));
  const window = {
    listeners: [],
    location: { search },
    devicePixelRatio,
    addEventListener(type, fn) { this.listeners.push({ type, fn }); },
    fire(type, props = {}) { for (const l of this.listeners.filter((x) => x.type === type)) l.fn({ type, ...props }); },
  };
  doc.defaultView = window;
  window.document = doc;
  return { document: doc, window, byId: (id) => doc.getElementById(id) };
}
