// Loads classic page scripts into one vm context, as the page does: their
// top-level declarations are shared, in load order. No DOM is provided; the
// logic under test must not need one.
//
//   const page = loadPage(['kestova-core.js'], { window: {...} });
//   const FileBackend = page.get('FileBackend');
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const distDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const FAST_BUILTINS = ['Math', 'Number', 'String', 'Boolean', 'Symbol', 'Array', 'Object', 'Map', 'Set', 'WeakMap', 'JSON',
  'RegExp', 'Date', 'Promise', 'Error', 'Float64Array', 'Float32Array', 'Int32Array', 'Uint32Array', 'Uint16Array', 'Uint8Array',
  'Uint8ClampedArray'];

export function loadPage(files, globals = {}) {
  const sandbox = {
    console, setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
    structuredClone, TextEncoder, TextDecoder, URL, URLSearchParams, performance,
    ...globals,
  };
  if (!('window' in globals)) sandbox.window = sandbox;
  const context = vm.createContext(sandbox);
  // Every global a script of a vm context names is looked up through the sandbox first, which V8 cannot cache: a
  // loop calling Math.sqrt runs several times slower than in the page. The built-ins the scripts use in their loops
  // are bound once as top-level constants, which the scripts' own lookups find first (the same objects as the
  // context's globals; one a test passes in `globals` is left to the sandbox).
  const bound = FAST_BUILTINS.filter((name) => !(name in globals));
  vm.runInContext(`const ${bound.map((name) => `${name} = globalThis.${name}`).join(', ')};`, context, { filename: 'builtins' });
  for (const file of files) {
    const code = readFileSync(path.join(distDir, file), 'utf8');
    vm.runInContext(code, context, { filename: file });
  }
  return {
    context,
    // A top-level declaration of the loaded scripts (class, const, function).
    get: (name) => vm.runInContext(name, context),
    run: (code) => vm.runInContext(code, context),
  };
}
