// The OCR asset assembly's own readers and writers (scripts/assemble-ocr.mjs):
// the ONNX output-shape reader behind the class-count check, the dictionary
// reader, the tar writer, whose archives the pipeline unpacks, and the split
// of OpenCV.js's WebAssembly out of its script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import yaml from 'js-yaml';
import { dictionaryLines, lastOutputDim, recConfig, splitOpenCvWasm, writeTar } from '../../scripts/assemble-ocr.mjs';

// protobuf pieces: a length-delimited field, a varint field, a fixed64 field
const varint = (n) => {
  const out = [];
  do {
    let b = n & 0x7f;
    n = Math.floor(n / 128);
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return out;
};
const msg = (field, ...parts) => {
  const body = parts.flat();
  return [...varint((field << 3) | 2), ...varint(body.length), ...body];
};
const num = (field, value) => [...varint(field << 3), ...varint(value)];
const fixed64 = (field) => [...varint((field << 3) | 1), 1, 2, 3, 4, 5, 6, 7, 8];
const text = (field, s) => msg(field, [...Buffer.from(s)]);

// ModelProto { ir_version, graph { initializer, output { name, type { tensor_type { elem_type, shape { dim… } } } } } }
function model(dims) {
  const shape = msg(2, ...dims.map((d) => msg(1, typeof d === 'number' ? num(1, d) : text(2, d))));
  const output = msg(12, text(1, 'softmax'), msg(2, msg(1, num(1, 1), shape)));
  const graph = msg(7, msg(5, fixed64(9), text(8, 'weights')), output, msg(12, text(1, 'second')));
  return Buffer.from([...num(1, 8), ...graph]);
}

test('the class count is read from the last dimension of the first output', () => {
  assert.equal(lastOutputDim(model(['batch', 'steps', 6625])), 6625);
  assert.equal(lastOutputDim(model([1, 40, 97])), 97);
  assert.throws(() => lastOutputDim(model(['batch', 'classes'])), /no fixed class count/);
  assert.throws(() => lastOutputDim(Buffer.from(num(1, 8))), /declares no output shape/);
  assert.throws(() => lastOutputDim(model([1, 2, 300]).subarray(0, 20)), /truncated|no output shape/);
});

test('dictionary lines keep every entry, a trailing line break and CR LF aside', () => {
  assert.deepEqual(dictionaryLines('a\nb\n'), ['a', 'b']);
  assert.deepEqual(dictionaryLines('a\r\nb'), ['a', 'b']);
  assert.deepEqual(dictionaryLines("'\n2\n \n"), ["'", '2', ' ']);
  // the configuration keeps entries YAML would otherwise read as numbers or null
  const dict = ['2', '0', 'null', '~', 'true', '#', '你'];
  assert.deepEqual(yaml.load(recConfig('m', dict)).PostProcess.character_dict, dict);
});

test('the tar holds each entry byte for byte', (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ocr-tar-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'm.tar');
  const big = Buffer.alloc(1300, 7);
  writeTar(file, [['inference.onnx', big], ['inference.yml', Buffer.from('Global:\n  model_name: 模型\n')], ['empty', Buffer.alloc(0)]]);
  assert.equal(execFileSync('tar', ['-tf', file], { encoding: 'utf8' }), 'inference.onnx\ninference.yml\nempty\n');
  assert.deepEqual(execFileSync('tar', ['-xOf', file, 'inference.onnx']), big);
  assert.equal(execFileSync('tar', ['-xOf', file, 'inference.yml'], { encoding: 'utf8' }), 'Global:\n  model_name: 模型\n');
});

test('OpenCV.js loads its WebAssembly from a file beside the bundle instead of its data URL', () => {
  const wasm = Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 0xfb, 0xff]);
  const source = (name) => `var dataURIPrefix="data:application/octet-stream;base64,";var wasmBinaryFile=${name};` +
    'if(!isDataURI(wasmBinaryFile)){wasmBinaryFile=locateFile(wasmBinaryFile)}function getBinary(){}';
  const split = splitOpenCvWasm(source(JSON.stringify(`data:application/octet-stream;base64,${wasm.toString('base64')}`)), 'wasmUrl');
  assert.deepEqual(split.wasm, wasm);
  assert.equal(split.js, 'var dataURIPrefix="data:application/octet-stream;base64,";' +
    'var wasmBinaryFile=wasmUrl;function getBinary(){}');
  // a package that names its binary otherwise fails the build rather than shipping it twice
  assert.throws(() => splitOpenCvWasm(source('"opencv_js.wasm"'), 'wasmUrl'), /does not name its WebAssembly/);
  assert.throws(() => splitOpenCvWasm(source('"data:application/octet-stream;base64,AAAA"'), 'wasmUrl'), /no WebAssembly module/);
});
