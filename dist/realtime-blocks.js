// Real-time session, text blocks: OCR lines become translatable blocks (columns, lines, paragraphs, the ones not
// worth translating marked), the stabiliser keeps translations steady when OCR jitters, colours are picked from the
// captured pixels, and the blurred backdrop is built from the capture. Everything here is pure over pixels given as
// {data, width, height} except the backdrop (a canvas) and the log. The methods join window.RealtimeSession.
(function () {
  'use strict';

  const S = typeof window !== 'undefined' && window ? window.RealtimeSession : null;
  if (!S) return;

  const { SIM_KEEP, SIM_REUSE, FG_MIN_CONTRAST, BLOCK_IOU_MIN, PICK_MIN_DIST } = S.C;
  const SIM_MAX_CHARS = 200;
  const MERGE_DEFAULTS = { minScore: 0.5, minLen: 1, minH: 8 };

  const DEFAULT_FG = 'rgb(245,245,247)';
  const DEFAULT_BG = 'rgba(0,0,0,0.82)';

  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const log = (text) => {
    try {
      if (typeof S.log === 'function') S.log(text);
    } catch (_) { /* the log never fails a caller */ }
  };

  // ------------------------------------------------------------------ languages and skipping

  // Language of a text by its script: "ja", "zh", "en" or null. Fewer than four characters of a script decide nothing.
  function scriptLang(text) {
    let kana = 0;
    let han = 0;
    let latin = 0;
    for (const ch of str(text)) {
      const c = ch.codePointAt(0);
      if (c >= 0x3040 && c <= 0x30ff) kana += 1;
      else if (c >= 0x4e00 && c <= 0x9fff) han += 1;
      else if ((c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a)) latin += 1;
    }
    const total = kana + han + latin;
    if (total === 0) return null;
    const major = (n) => n >= 4 && n * 2 >= total;
    if (major(kana)) return 'ja';
    if (major(han)) return 'zh';
    if (major(latin)) return 'en';
    return null;
  }

  // "zh-Hans" → "zh"; "auto" stays.
  function reduceLang(code) {
    const s = str(code);
    if (s === 'auto') return s;
    return s.split('-')[0].toLowerCase();
  }

  const WEB_ADDRESS = /^(?:https?:\/\/|www\.)\S*$/i;
  const NUMBERS_ONLY = /^[0-9\s:：./,，\-+%()（）]+$/;

  // A block not worth translating: nothing, one character, a lone web address, a number-like text, or a text
  // already written in the target language.
  function shouldSkip(text, to) {
    const t = str(text).trim();
    if (t === '') return true;
    if (Array.from(t).length === 1) return true;
    if (WEB_ADDRESS.test(t)) return true;
    if (NUMBERS_ONLY.test(t)) return true;
    const lang = scriptLang(t);
    return lang !== null && lang === reduceLang(to);
  }

  // ------------------------------------------------------------------ comparing texts

  const PUNCT_MAP = {
    '，': ',', '、': ',', '。': '.', '．': '.', '：': ':', '；': ';', '！': '!', '？': '?',
    '【': '(', '[': '(', '（': '(', '】': ')', ']': ')', '）': ')',
  };
  const PUNCT_DROP = /[「」『』“”‘’"']/g;
  const PUNCT_MAPPED = /[，、。．：；！？【[（】\]）]/g;

  // The comparison form of a text (cache keys and similarity only; never shown or sent).
  function normText(text) {
    let s = str(text);
    if (typeof s.normalize === 'function') {
      try {
        s = s.normalize('NFKC');
      } catch (_) { /* no NFKC here */ }
    }
    s = s.replace(/\s+/g, '');
    s = s.replace(PUNCT_MAPPED, (c) => PUNCT_MAP[c]).replace(PUNCT_DROP, '');
    s = s.replace(/([.,:;!?])\1+/g, '$1').replace(/^[.,:;!?]+|[.,:;!?]+$/g, '');
    return s.toLowerCase();
  }

  function levenshtein(a, b) {
    let prev = new Array(b.length + 1);
    let cur = new Array(b.length + 1);
    for (let j = 0; j <= b.length; j += 1) prev[j] = j;
    for (let i = 1; i <= a.length; i += 1) {
      cur[0] = i;
      const ca = a.charCodeAt(i - 1);
      for (let j = 1; j <= b.length; j += 1) {
        const cost = ca === b.charCodeAt(j - 1) ? 0 : 1;
        cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost);
      }
      [prev, cur] = [cur, prev];
    }
    return prev[b.length];
  }

  // Similarity of two normalised texts, 0 to 1, over their first 200 UTF-16 units.
  function simText(a, b) {
    if (a === b) return 1;
    const x = str(a).slice(0, SIM_MAX_CHARS);
    const y = str(b).slice(0, SIM_MAX_CHARS);
    if (x === '' || y === '') return 0;
    return 1 - levenshtein(x, y) / Math.max(x.length, y.length);
  }

  const digitRuns = (t) => (str(t).match(/[0-9]+/g) || []).join(',');
  const digitsChanged = (a, b) => digitRuns(a) !== digitRuns(b);

  function iou(a, b) {
    const ix = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
    const iy = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
    if (ix <= 0 || iy <= 0) return 0;
    const inter = ix * iy;
    return inter / (a.w * a.h + b.w * b.h - inter);
  }

  // ------------------------------------------------------------------ blocks

  function cover(list) {
    let x0 = Infinity; let y0 = Infinity; let x1 = -Infinity; let y1 = -Infinity;
    for (const b of list) {
      x0 = Math.min(x0, b.x); y0 = Math.min(y0, b.y);
      x1 = Math.max(x1, b.x + b.w); y1 = Math.max(y1, b.y + b.h);
    }
    return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  const byLeftTop = (a, b) => a.x - b.x || a.y - b.y;
  const byTopLeft = (a, b) => a.y - b.y || a.x - b.x;
  const newGroup = (boxes, spanning) => Object.assign(cover(boxes), { boxes, spanning: Boolean(spanning) });

  function rowCount(group, maxH) {
    const centres = group.boxes.map((b) => b.y + b.h / 2).sort((a, b) => a - b);
    const tol = Math.max(1, 0.5 * maxH);
    let rows = 0;
    let last = null;
    for (const c of centres) {
      if (last === null || Math.abs(c - last) > tol) {
        rows += 1;
        last = c;
      }
    }
    return rows;
  }

  // Two groups side by side are real columns when both hold two rows or more, they sit mostly at the same height,
  // and the gutter is at least 0.8 of their row pitch: two fields far apart on one line stay one column.
  function isColumnPair(a, b, maxH) {
    const ra = rowCount(a, maxH);
    const rb = rowCount(b, maxH);
    if (ra < 2 || rb < 2) return false;
    const overlap = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
    if (overlap < 0.5 * Math.min(a.h, b.h)) return false;
    const gap = b.x - (a.x + a.w);
    return gap >= 0.8 * Math.max(1, Math.min(a.h / ra, b.h / rb));
  }

  function coreClusters(boxes, maxH) {
    const groups = [];
    for (const b of boxes.slice().sort(byLeftTop)) {
      const g = groups.find((x) => Math.min(x.x + x.w, b.x + b.w) - Math.max(x.x, b.x) > 0);
      if (g) {
        g.boxes.push(b);
        Object.assign(g, cover(g.boxes));
      } else {
        groups.push(newGroup([b]));
      }
    }
    groups.sort(byLeftTop);
    const out = [];
    for (const g of groups) {
      const prev = out[out.length - 1];
      if (prev && !isColumnPair(prev, g, maxH)) {
        prev.boxes.push(...g.boxes);
        Object.assign(prev, cover(prev.boxes));
      } else {
        out.push(g);
      }
    }
    return out;
  }

  // Column groups of boxes: [{x, y, w, h, boxes, spanning}]. Boxes much wider than the median that span real
  // columns become groups of their own, marked spanning.
  function clusterColumns(boxes, maxH) {
    if (!boxes.length) return [];
    const mh = Math.max(1, num(maxH) ? maxH : Math.max(...boxes.map((b) => b.h)));
    let groups = coreClusters(boxes, mh);
    if (groups.length === 1) {
      const widths = boxes.map((b) => b.w).sort((a, b) => a - b);
      const median = Math.max(1, widths[Math.floor(widths.length / 2)]);
      const wide = boxes.filter((b) => b.w >= 1.6 * median);
      if (wide.length > 0 && wide.length < boxes.length) {
        const narrow = coreClusters(boxes.filter((b) => !wide.includes(b)), mh);
        if (narrow.length >= 2) groups = narrow.concat(wide.map((b) => newGroup([b], true)));
      }
    }
    for (const g of groups) g.boxes.sort(byTopLeft);
    return groups;
  }

  const scoreOf = (v) => (num(v) ? v : 1);
  const weightOf = (text) => Math.max(1, str(text).length);

  function linesOf(group, maxH) {
    const lines = [];
    const boxes = group.boxes.slice().sort((a, b) => (a.y + a.h / 2) - (b.y + b.h / 2));
    for (const b of boxes) {
      const c = b.y + b.h / 2;
      const line = lines.find((l) => Math.abs(l.centre - c) < 0.5 * maxH);
      if (line) line.boxes.push(b);
      else lines.push({ centre: c, boxes: [b] });
    }
    const out = [];
    for (const l of lines) {
      const parts = l.boxes.slice().sort((a, b) => a.x - b.x);
      const text = parts.map((b) => b.text).join(' ');
      if (text.trim() === '') continue;
      let wsum = 0;
      let ssum = 0;
      for (const b of parts) {
        const w = weightOf(b.text);
        wsum += w;
        ssum += w * scoreOf(b.score);
      }
      out.push(Object.assign(cover(parts), { text, score: ssum / wsum, weight: weightOf(text) }));
    }
    return out.sort((a, b) => a.y - b.y);
  }

  // Blocks from OCR items: [{x, y, w, h, text, score, fontPx, skip}] carrying `cols`, the number of real text
  // columns (spanning headings not counted). Options: minScore, minLen, minH (logical px).
  function mergeBlocks(items, to, opts) {
    const o = Object.assign({}, MERGE_DEFAULTS, opts || {});
    const s = typeof S.dpr === 'function' && num(S.dpr()) && S.dpr() > 0 ? S.dpr() : 1;
    const boxes = [];
    for (const it of Array.isArray(items) ? items : []) {
      if (!it || typeof it.text !== 'string' || it.text === '') continue;
      if (num(it.score) && it.score < o.minScore) continue;
      const box = S.itemBox(it);
      if (!box) continue;
      const t = it.text.trim();
      if (t === '' || t.length < o.minLen || box.w < 2 || box.h < 2) continue;
      boxes.push(Object.assign(box, { text: t, score: it.score }));
    }
    const blocks = [];
    blocks.cols = 0;
    if (!boxes.length) return blocks;
    const maxH = Math.max(1, ...boxes.map((b) => b.h));
    const groups = clusterColumns(boxes, maxH).sort(byTopLeft);
    for (const g of groups) {
      const width = Math.max(1, g.w);
      let cur = null;
      const flush = () => {
        if (cur) blocks.push(cur);
        cur = null;
      };
      for (const line of linesOf(g, maxH)) {
        if (cur) {
          const gap = line.y - (cur.y + cur.h);
          const lineH = Math.max(cur.h, line.h) / cur.lines;
          const indent = Math.abs(line.x - g.x);
          if (gap < 1.6 * lineH && indent < 0.15 * width) {
            Object.assign(cur, cover([cur, line]));
            cur.text += '\n' + line.text;
            cur.lines += 1;
            cur.wsum += line.weight;
            cur.ssum += line.weight * line.score;
            continue;
          }
          flush();
        }
        cur = { x: line.x, y: line.y, w: line.w, h: line.h, text: line.text, lines: 1, wsum: line.weight, ssum: line.weight * line.score };
      }
      flush();
    }
    const out = [];
    for (const b of blocks) {
      const text = b.text.trim();
      if (text === '' || b.w <= 2 || b.h <= 2 || b.h < o.minH * s) continue;
      out.push({
        x: b.x, y: b.y, w: b.w, h: b.h, text,
        score: b.wsum > 0 ? b.ssum / b.wsum : 1,
        fontPx: Math.max(11 * s, (0.8 * b.h) / b.lines),
        skip: shouldSkip(text, to),
      });
    }
    out.cols = groups.filter((g) => !g.spanning).length;
    return out;
  }

  // ------------------------------------------------------------------ stabiliser

  // Keeps translations steady while OCR jitters: a block that is new by its key but almost the text of a block at
  // the same place last tick takes that block's text (similarity 0.90 and up) or its translation under the new key
  // (0.78 and up), unless a number changed.
  function reuseNear(vp, blocks) {
    const cache = S.state.cache;
    const keyOf = (b) => S.cacheKey(vp.from, vp.to, b.text);
    const memory = vp && Array.isArray(vp.lastBlocks) ? vp.lastBlocks : null;
    if (!memory || memory.length === 0) return { keep: 0, reuse: 0 };
    let keep = 0;
    let reuse = 0;
    for (const b of blocks) {
      if (b.skip || cache.has(keyOf(b))) continue;
      const norm = normText(b.text);
      if (norm === '') continue;
      let best = null;
      let bestSim = -1;
      for (const m of memory) {
        if (iou(b, m) < BLOCK_IOU_MIN) continue;
        const sim = simText(norm, normText(m.text));
        if (sim > bestSim) {
          best = m;
          bestSim = sim;
        }
      }
      if (!best || bestSim < SIM_REUSE || digitsChanged(b.text, best.text)) continue;
      if (bestSim >= SIM_KEEP) {
        b.text = best.text;
        keep += 1;
      } else if (str(best.translated) !== '') {
        cache.set(keyOf(b), str(best.translated));
        reuse += 1;
      }
    }
    if (keep || reuse) log(`stabilize slot=${vp.slot} keep=${keep} reuse=${reuse}`);
    return { keep, reuse };
  }

  // ------------------------------------------------------------------ colours

  const luma = (r, g, b) => (299 * r + 587 * g + 114 * b) / 1000;

  function relLuminance([r, g, b]) {
    const ch = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  }

  function contrastRatio(a, b) {
    const la = relLuminance(a);
    const lb = relLuminance(b);
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
  }

  function meanColor(samples) {
    const sum = [0, 0, 0];
    for (const p of samples) {
      sum[0] += p.r; sum[1] += p.g; sum[2] += p.b;
    }
    return sum.map((v) => Math.round(v / samples.length));
  }

  // Text and background colours of a box of an image: {fg, bg, contrast} as CSS colours.
  function pickColors(img, box) {
    const W = img && num(img.width) ? img.width : 0;
    const H = img && num(img.height) ? img.height : 0;
    const x0 = Math.max(0, Math.floor(box.x));
    const y0 = Math.max(0, Math.floor(box.y));
    const x1 = Math.min(W, Math.ceil(box.x + box.w));
    const y1 = Math.min(H, Math.ceil(box.y + box.h));
    const w = x1 - x0;
    const h = y1 - y0;
    if (!img || !img.data || w < 2 || h < 2) return { fg: DEFAULT_FG, bg: DEFAULT_BG, contrast: 0 };
    const stepX = Math.max(1, Math.floor(w / 80));
    const stepY = Math.max(1, Math.floor(h / 40));
    const insetX = Math.round(w * 0.12);
    const insetY = Math.round(h * 0.12);
    const samples = [];
    for (let y = y0; y < y1; y += stepY) {
      for (let x = x0; x < x1; x += stepX) {
        const i = (y * W + x) * 4;
        const r = img.data[i]; const g = img.data[i + 1]; const b = img.data[i + 2];
        const inset = x >= x0 + insetX && x < x1 - insetX && y >= y0 + insetY && y < y1 - insetY;
        samples.push({ r, g, b, l: luma(r, g, b), inset });
      }
    }
    const lumas = samples.map((p) => p.l).sort((a, b) => a - b);
    const median = lumas[Math.floor(lumas.length / 2)];
    const near = samples.filter((p) => Math.abs(p.l - median) <= 10);
    const bgc = near.length ? meanColor(near) : [median, median, median].map(Math.round);
    const bgLuma = luma(...bgc);
    const inset = samples.filter((p) => p.inset);
    const light = [];
    const dark = [];
    for (const p of inset) {
      const d = Math.hypot(p.r - bgc[0], p.g - bgc[1], p.b - bgc[2]);
      if (d < PICK_MIN_DIST) continue;
      (p.l >= bgLuma ? light : dark).push(p);
    }
    let side = null;
    if (light.length && dark.length) {
      const [small, large] = light.length <= dark.length ? [light, dark] : [dark, light];
      side = small.length >= Math.max(6, 0.02 * inset.length) ? small : large;
    } else if (light.length || dark.length) {
      side = light.length ? light : dark;
    }
    const bg = `rgb(${bgc[0]},${bgc[1]},${bgc[2]})`;
    const fgc = readableOn(bgc, side ? meanColor(side) : null);
    const ratio = contrastRatio(fgc, bgc);
    return { fg: `rgb(${fgc[0]},${fgc[1]},${fgc[2]})`, bg, contrast: Math.round(ratio * 10) / 10 };
  }

  // The text colour for an even backdrop: the source's own when it reaches FG_MIN_CONTRAST against it, else black
  // or white, whichever stands out more (one of them always reaches 4.5:1).
  function readableOn(bgc, sourceFg) {
    if (sourceFg && contrastRatio(sourceFg, bgc) >= FG_MIN_CONTRAST) return sourceFg;
    const black = [0, 0, 0];
    const white = [255, 255, 255];
    return contrastRatio(black, bgc) >= contrastRatio(white, bgc) ? black : white;
  }

  // The segment of a tick that overlaps a block most, with the block's box in that segment's pixels; null when
  // none overlaps it.
  function segmentFor(block, segments) {
    let best = null;
    let bestArea = 0;
    for (const seg of Array.isArray(segments) ? segments : []) {
      if (!seg) continue;
      const ox = num(seg.offsetX) ? seg.offsetX : 0;
      const oy = num(seg.offsetY) ? seg.offsetY : 0;
      const ix = Math.min(block.x + block.w, ox + seg.w) - Math.max(block.x, ox);
      const iy = Math.min(block.y + block.h, oy + seg.h) - Math.max(block.y, oy);
      if (ix <= 0 || iy <= 0) continue;
      if (ix * iy > bestArea) {
        best = { seg, box: { x: block.x - ox, y: block.y - oy, w: block.w, h: block.h } };
        bestArea = ix * iy;
      }
    }
    return best;
  }

  // Colours of a block of a viewport tick from the segment that overlaps it most.
  function blockColors(block, segments) {
    const at = segmentFor(block, segments);
    if (!at) return { fg: '#ffffff', bg: DEFAULT_BG, contrast: 0 };
    return pickColors(at.seg.imgData, at.box);
  }

  // ------------------------------------------------------------------ the source under a unit

  // A unit may outlive one recognition that missed its text (OCR flickers), but only while the pixels it was made
  // from are still under the viewport: a window moved away or closed takes its translations with it at once.
  const PRINT_COLS = 16;
  const PRINT_ROWS = 4;
  // mean brightness difference per cell (0 to 255) up to which a block's source counts as the same picture
  const PRINT_DIFF_MAX = 12;

  // A coarse picture of a block's source: the mean brightness of each cell of a 16 × 4 grid over its box, from the
  // segment that covers it most; null without pixels there.
  function sourcePrint(block, segments) {
    const at = segmentFor(block, segments);
    const img = at && at.seg.imgData;
    if (!img || !img.data || !num(img.width) || !num(img.height)) return null;
    const x0 = Math.max(0, Math.floor(at.box.x));
    const y0 = Math.max(0, Math.floor(at.box.y));
    const x1 = Math.min(img.width, Math.ceil(at.box.x + at.box.w));
    const y1 = Math.min(img.height, Math.ceil(at.box.y + at.box.h));
    const w = x1 - x0;
    const h = y1 - y0;
    if (w < 2 || h < 2) return null;
    const sums = new Array(PRINT_COLS * PRINT_ROWS).fill(0);
    const counts = new Array(PRINT_COLS * PRINT_ROWS).fill(0);
    // about four samples a cell each way
    const stepX = Math.max(1, Math.floor(w / (PRINT_COLS * 4)));
    const stepY = Math.max(1, Math.floor(h / (PRINT_ROWS * 4)));
    for (let y = y0; y < y1; y += stepY) {
      const row = Math.min(PRINT_ROWS - 1, Math.floor(((y - y0) * PRINT_ROWS) / h));
      for (let x = x0; x < x1; x += stepX) {
        const i = (y * img.width + x) * 4;
        const cell = row * PRINT_COLS + Math.min(PRINT_COLS - 1, Math.floor(((x - x0) * PRINT_COLS) / w));
        sums[cell] += luma(img.data[i], img.data[i + 1], img.data[i + 2]);
        counts[cell] += 1;
      }
    }
    return sums.map((v, i) => (counts[i] ? Math.round(v / counts[i]) : -1));
  }

  // True while a remembered block's source still looks as it did when it was translated. Without pixels to compare
  // (either time) nothing can be told, and the block counts as still there.
  function sourceStays(memo, segments) {
    if (!memo || !Array.isArray(memo.print)) return true;
    const now = sourcePrint(memo, segments);
    if (!now || now.length !== memo.print.length) return true;
    let diff = 0;
    let cells = 0;
    for (let i = 0; i < now.length; i += 1) {
      if (now[i] < 0 || memo.print[i] < 0) continue;
      diff += Math.abs(now[i] - memo.print[i]);
      cells += 1;
    }
    return cells === 0 || diff / cells <= PRINT_DIFF_MAX;
  }

  // What of a viewport's painted units may stay through a recognition that found no text: the units whose
  // remembered block still has its source under the viewport, with those blocks as the stabiliser's memory. A unit
  // without a remembered block (the viewport moved or changed its pair since) cannot be checked, and goes.
  function heldUnits(vp, memory, segments) {
    const units = [];
    const kept = [];
    const known = Array.isArray(memory) ? memory : [];
    for (const u of Array.isArray(vp.units) ? vp.units : []) {
      const memo = known.find((m) => m.x === u.x && m.y === u.y && m.w === u.w && m.h === u.h && m.translated === u.text);
      if (!memo || !sourceStays(memo, segments)) continue;
      units.push(u);
      if (!kept.includes(memo)) kept.push(memo);
    }
    return { units, memory: kept };
  }

  // ------------------------------------------------------------------ units of a tick

  // Units of a viewport tick: each block that has a key and a translation in the cache, in its colours. The
  // stabiliser memory of the viewport becomes those blocks with their translations and the print of their source.
  function buildUnits(vp, blocks, segments) {
    const cache = S.state.cache;
    const units = [];
    const memory = [];
    for (const b of blocks) {
      if (b.skip || !b.key || !cache.has(b.key)) continue;
      const translated = str(cache.get(b.key));
      if (translated === '') continue;
      const c = blockColors(b, segments);
      units.push({ x: b.x, y: b.y, w: b.w, h: b.h, text: translated, fg: c.fg, bg: c.bg, font_px: b.fontPx, align: '' });
      memory.push({ x: b.x, y: b.y, w: b.w, h: b.h, text: b.text, translated, print: sourcePrint(b, segments) });
    }
    vp.lastBlocks = memory;
    return units;
  }

  Object.assign(S, {
    buildUnits, scriptLang, reduceLang, shouldSkip, normText, simText, digitsChanged, iou,
    clusterColumns, mergeBlocks, reuseNear, pickColors, blockColors, contrastRatio, readableOn, sourcePrint, sourceStays,
    heldUnits,
  });
})();
