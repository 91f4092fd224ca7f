#!/usr/bin/env node
// Assembles the page libraries from node_modules (installed from the npm
// registry, pinned by package-lock.json) into the places the pages load
// them from. Nothing written here is committed.
//
//   dist/marked.min.js                Markdown for note previews and AI messages
//   dist/vendor/purify.min.js         DOMPurify, which cleans rendered Markdown
//                                     before it enters a page
//   dist/vendor/codemirror/*.js       the note editor, as ES modules named by the
//                                     main page's import map
//   dist/altcha.min.js                the invisible proof-of-work widget asked
//                                     before a sign-up code is requested (a classic
//                                     script; its workers start from blob: URLs)
//   dist/vendor/ocr/                  in-page OCR (see scripts/assemble-ocr.mjs)
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assembleOcr, reportOcrStandIn } from './assemble-ocr.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(root, 'dist');
const vendor = path.join(dist, 'vendor');
const stampFile = path.join(vendor, '.stamp');

const stamp = createHash('sha256')
  .update(readFileSync(path.join(root, 'package-lock.json')))
  .update(readFileSync(fileURLToPath(import.meta.url)))
  .update(readFileSync(path.join(root, 'scripts/assemble-ocr.mjs')))
  .digest('hex');
const assembled = [path.join(dist, 'marked.min.js'), path.join(vendor, 'purify.min.js'), path.join(dist, 'altcha.min.js'),
  path.join(vendor, 'ocr', 'paddleocr-js.js'), path.join(vendor, 'ocr', 'models', 'PP-OCRv5_mobile_rec_onnx_infer.tar')];
if (existsSync(stampFile) && readFileSync(stampFile, 'utf8') === stamp && assembled.every((f) => existsSync(f))) {
  reportOcrStandIn(path.join(vendor, 'ocr'));
  process.exit(0);
}
mkdirSync(vendor, { recursive: true });

// marked: one classic script that declares the global `marked`.
await build({
  entryPoints: [path.join(root, 'node_modules/marked/lib/marked.umd.js')],
  outfile: path.join(dist, 'marked.min.js'),
  minify: true,
  bundle: false,
  legalComments: 'inline',
  logLevel: 'warning',
});

// DOMPurify: one classic script that declares the global `DOMPurify`.
await build({
  entryPoints: [path.join(root, 'node_modules/dompurify/dist/purify.js')],
  outfile: path.join(vendor, 'purify.min.js'),
  minify: true,
  bundle: false,
  legalComments: 'inline',
  logLevel: 'warning',
});

// CodeMirror: six modules; each keeps the others as bare imports, which the
// page's import map resolves, and bundles whatever else it needs.
const cm = {
  'state.js': '@codemirror/state',
  'view.js': '@codemirror/view',
  'commands.js': '@codemirror/commands',
  'find-cluster-break.js': '@marijn/find-cluster-break',
  'style-mod.js': 'style-mod',
  'keyname.js': 'w3c-keyname',
};
const externals = Object.values(cm);
mkdirSync(path.join(vendor, 'codemirror'), { recursive: true });
for (const [file, pkg] of Object.entries(cm)) {
  await build({
    stdin: { contents: `export * from ${JSON.stringify(pkg)};`, resolveDir: root },
    outfile: path.join(vendor, 'codemirror', file),
    bundle: true,
    format: 'esm',
    minify: true,
    legalComments: 'inline',
    external: externals.filter((e) => e !== pkg),
    logLevel: 'warning',
  });
}

// ALTCHA: the package's own minified classic build, styles and workers inside.
copyFileSync(path.join(root, 'node_modules/altcha/dist/main/altcha.umd.min.cjs'), path.join(dist, 'altcha.min.js'));

await assembleOcr({ root, out: path.join(vendor, 'ocr') });

writeFileSync(stampFile, stamp);
console.log('vendor: page libraries assembled');
