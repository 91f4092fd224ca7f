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

export function loadPage(files, globals = {}) {
  const sandbox = {
    console, setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
    structuredClone, TextEncoder, TextDecoder, URL, URLSearchParams, performance,
    ...globals,
  };
  if (!('window' in globals)) sandbox.window = sandbox;
  const context = vm.createContext(sandbox);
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
