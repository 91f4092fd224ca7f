// Reading the pages' own sources as code: every script of dist/ (the inline
// scripts of the HTML pages too) with its comments and the insides of its
// string and regular-expression literals blanked, so that a test can search
// the code alone. Offsets and line numbers stay those of the file.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { distDir } from './load.mjs';

// Assembled from npm packages, not ours.
const NOT_OURS = new Set(['marked.min.js', 'altcha.min.js']);

// Keeps the code; every character of a comment or of a literal's text becomes a
// space (line breaks stay). Template literals keep their `${ … }` code and the
// backquotes; other literals keep their quotes.
export function blankLiterals(src) {
  const out = src.split('');
  const blank = (from, to) => {
    for (let k = from; k < to; k++) if (out[k] !== '\n') out[k] = ' ';
  };
  let i = 0;
  let lastSignificant = '';  // the last code character before a "/", to tell a division from a regex
  let lastWord = '';
  const templateDepth = [];  // brace depth at which each open template's `${` began
  let braces = 0;
  const regexAllowed = () => lastSignificant === '' || '(,=:[!&|?{};+-*%<>~^'.includes(lastSignificant) ||
    ['return', 'typeof', 'case', 'in', 'of', 'void', 'throw', 'delete', 'new'].includes(lastWord);
  const scanTemplate = (start) => {
    // from just after a backquote (or a `}` closing a substitution) to the next "`" or "${"
    let k = start;
    while (k < src.length) {
      const c = src[k];
      if (c === '\\') { k += 2; continue; }
      if (c === '`') { blank(start, k); return { end: k + 1, open: false }; }
      if (c === '$' && src[k + 1] === '{') { blank(start, k); return { end: k + 2, open: true }; }
      k++;
    }
    blank(start, k);
    return { end: k, open: false };
  };
  // a template's text from `start`; a "${" it ends on opens a substitution at the current brace depth.
  // Returns where scanning goes on.
  const templateFrom = (start) => {
    const r = scanTemplate(start);
    if (r.open) templateDepth.push(braces);
    lastSignificant = r.open ? '{' : 'a';
    lastWord = '';
    return r.end;
  };
  while (i < src.length) {
    const c = src[i];
    const d = src[i + 1];
    if (c === '/' && d === '/') {
      const end = src.indexOf('\n', i);
      const stop = end < 0 ? src.length : end;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (c === '/' && d === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? src.length : end + 2;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (c === '\'' || c === '"') {
      let k = i + 1;
      while (k < src.length && src[k] !== c && src[k] !== '\n') k += src[k] === '\\' ? 2 : 1;
      blank(i + 1, k);
      i = k + 1;
      lastSignificant = 'a';
      lastWord = '';
      continue;
    }
    if (c === '`') {
      i = templateFrom(i + 1);
      continue;
    }
    if (c === '/' && regexAllowed()) {
      let k = i + 1;
      let inClass = false;
      while (k < src.length && src[k] !== '\n') {
        if (src[k] === '\\') { k += 2; continue; }
        if (src[k] === '[') inClass = true;
        else if (src[k] === ']') inClass = false;
        else if (src[k] === '/' && !inClass) break;
        k++;
      }
      blank(i + 1, k);
      i = k + 1;
      while (i < src.length && /[a-z]/.test(src[i])) i++;
      lastSignificant = 'a';
      lastWord = '';
      continue;
    }
    if (c === '{') braces++;
    if (c === '}') {
      if (templateDepth.length > 0 && templateDepth[templateDepth.length - 1] === braces) {
        templateDepth.pop();
        i = templateFrom(i + 1);
        continue;
      }
      braces--;
    }
    if (/[A-Za-z0-9_$]/.test(c)) {
      let k = i;
      while (k < src.length && /[A-Za-z0-9_$]/.test(src[k])) k++;
      lastWord = src.slice(i, k);
      lastSignificant = 'a';
      i = k;
      continue;
    }
    if (!/\s/.test(c)) {
      lastSignificant = c;
      lastWord = '';
    }
    i++;
  }
  return out.join('');
}

// The inline scripts of an HTML page, in place: everything else blanked.
function htmlScripts(html) {
  const out = html.replace(/[^\n]/g, ' ').split('');
  const re = /<script(?![^>]*\bsrc=)(?![^>]*type="importmap")[^>]*>([\s\S]*?)<\/script>/g;
  let m;
  while ((m = re.exec(html)) !== null) {
    const start = m.index + m[0].indexOf('>') + 1;
    for (let k = 0; k < m[1].length; k++) out[start + k] = html[start + k];
  }
  return out.join('');
}

// Every page source of dist/: {file, text (as written), code (literals blanked)}.
export function pageSources() {
  const files = readdirSync(distDir).filter((f) => (f.endsWith('.js') || f.endsWith('.html')) && !NOT_OURS.has(f)).sort();
  return files.map((file) => {
    const text = readFileSync(path.join(distDir, file), 'utf8');
    const js = file.endsWith('.html') ? htmlScripts(text) : text;
    return { file, text, code: blankLiterals(js) };
  });
}

export const lineOf = (text, index) => text.slice(0, index).split('\n').length;
