#!/usr/bin/env node
// Runs every benchmark under bench/ and prints one line per figure:
//   BENCH name=<id> value=<number> unit=<unit>
// Each *.bench.mjs exports `run(report)`; report(name, value, unit).
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const only = process.argv[2];
const files = readdirSync(here).filter((f) => f.endsWith('.bench.mjs') && (!only || f.includes(only))).sort();
let failed = false;
for (const f of files) {
  const mod = await import(pathToFileURL(path.join(here, f)).href);
  try {
    await mod.run((name, value, unit) => {
      console.log(`BENCH name=${name} value=${Number(value).toFixed(3)} unit=${unit}`);
    });
  } catch (e) {
    failed = true;
    console.error(`bench ${f} failed:`, e);
  }
}
process.exit(failed ? 1 : 0);
