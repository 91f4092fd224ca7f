// End-to-end harness: starts the real program on a private Xvfb display with
// openbox, in a fresh home, and drives it through the test control channel.
//
//   const display = await startDisplay();
//   const app = await startApp({ display });
//   await app.eval('main', 'return document.title');
//   await app.stop();
//   await display.stop();
//
// The control channel runs code as the body of an async function in a
// window's page (so `await` works) and answers with its JSON value.
import { after } from 'node:test';
import { spawn as spawnChild, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const programPath = process.env.VORELIN_BIN || path.join(repoRoot, 'build', 'vorelin');
const execFileP = promisify(execFile);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every wait on something outside the test (the program over its control channel, a child process, a helper's
// answer) has a bound of its own, so that a call that never answers fails its test, saying what it waited for,
// instead of holding the file until the runner's limit. The bounds are generous: a busy two-processor machine
// answers late, but not minutes late.
export const CONTROL_TIMEOUT = 90000;  // one request to the program (an eval, a hold, the tray)
export const CALL_TIMEOUT = 60000;     // one child process (xdotool, xprop, import, convert) or a helper's line
export const EXIT_TIMEOUT = 60000;     // the program's exit, once asked for

// `promise`, or an error naming `what` once `ms` have passed without it settling. The timer alone never keeps the
// process running: whatever `promise` waits on does.
export function bounded(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${Math.round(ms / 1000)} s`)), ms);
    timer.unref();
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Runs a command to its end and answers its standard output. One that is still running after `timeout` ms is
// killed, and the call fails naming it.
export async function runCommand(cmd, args, { env = process.env, timeout = CALL_TIMEOUT } = {}) {
  try {
    const { stdout } = await execFileP(cmd, args, { env, timeout, killSignal: 'SIGKILL', maxBuffer: 64 << 20 });
    return stdout;
  } catch (e) {
    if (e.killed) throw new Error(`${[cmd, ...args].join(' ').slice(0, 200)}: still running after ${Math.round(timeout / 1000)} s, killed`);
    throw e;
  }
}

// A page script, shortened to name it in an error.
const brief = (js) => {
  const one = String(js).replace(/\s+/g, ' ').trim();
  return one.length > 100 ? `${one.slice(0, 100)}…` : one;
};

// ------------------------------------------------------------ the end of a test file

// Every process the harness or a test starts (through `spawn` here) is stopped when the file's tests are done,
// also when a failed test never reached its own stop. Whatever else still holds on then (a socket, a timer) does
// not keep the file running: it ends a few seconds later. A file that hangs fails after half an hour. This is done
// here rather than by runner flags, so that it holds on every node, Debian's 18 included.
const running = new Set();

export function spawn(...args) {
  const child = spawnChild(...args);
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}

// Only in a test file: the benchmarks share this harness and end by themselves.
if (/\.test\.m?js$/.test(process.argv[1] || '')) {
  after(async () => {
    const left = [...running];
    for (const c of left) c.kill('SIGTERM');
    let late;
    await new Promise((resolve) => {
      late = setTimeout(resolve, 3000);
      Promise.all(left.map((c) => new Promise((r) => (c.exitCode !== null || c.signalCode !== null ? r() : c.once('exit', r))))).then(resolve);
    });
    clearTimeout(late);
    for (const c of running) c.kill('SIGKILL');
    setTimeout(() => process.exit(), 5000).unref();
  });
  setTimeout(() => {
    console.error('# end-to-end file still running after 30 minutes: ending it');
    process.exit(1);
  }, 30 * 60000).unref();
}

export async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// ------------------------------------------------------------ display

// An openbox configuration without its Alt + mouse bindings (moving and resizing windows), written into `dir`:
// for tests whose pages take Alt + clicks themselves. Pass it to startDisplay as `wmConfig`.
export function altFreeOpenboxConfig(dir) {
  const rc = readFileSync('/etc/xdg/openbox/rc.xml', 'utf8').replace(/<mousebind button="A-[^"]*"[\s\S]*?<\/mousebind>/g, '');
  const file = path.join(dir, 'openbox-rc.xml');
  writeFileSync(file, rc);
  return file;
}

// `wmConfig`: an openbox configuration file to use instead of the system's.
export async function startDisplay({ width = 1920, height = 1080, wm = true, compositor = false, wmConfig = null } = {}) {
  // -noreset: without a window manager the program is the display's only client, and a server that resets when
  // it exits refuses the next start's connection for a moment ("cannot open the display")
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '+extension', 'RANDR',
    '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const number = await bounded(new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  }), 30000, 'Xvfb naming its display').catch((e) => {
    xvfb.kill('SIGKILL');
    throw e;
  });
  const name = `:${number}`;
  const env = { ...process.env, DISPLAY: name };
  const children = [xvfb];
  const stopAll = async () => {
    for (const c of children.reverse()) c.kill('SIGTERM');
    await sleep(100);
  };
  // a display that fails to come up takes its processes with it, or they would keep the test file running
  try {
    await startDesktop();
  } catch (e) {
    await stopAll();
    throw e;
  }
  return {
    name,
    env,
    xvfb,  // the display server's process, for a test that takes the display away
    // `timeout`: how long the command may run (CALL_TIMEOUT)
    exec(cmd, args, { timeout } = {}) {
      return runCommand(cmd, args, { env, timeout });
    },
    async screenshot(file) {
      await runCommand('import', ['-window', 'root', file], { env });
      return file;
    },
    stop: stopAll,
    // Ends the compositing manager of a display started with `compositor`, or starts one: the program sees either
    // through the change of the screen's compositing-manager selection.
    async stopCompositor() {
      const c = children.find((x) => x.spawnfile === 'xcompmgr' && x.exitCode === null && x.signalCode === null);
      if (!c) return;
      const gone = new Promise((r) => c.once('exit', r));
      c.kill('SIGTERM');
      await bounded(gone, CALL_TIMEOUT, 'xcompmgr exiting');
    },
    startCompositor() {
      children.push(spawn('xcompmgr', [], { env, stdio: 'ignore' }));
    },
  };

  async function startDesktop() {
    if (wm) {
      // on a loaded machine openbox can be slow to claim the screen, and now and then it gives up at start;
      // a window manager that exited is started again
      const wmReady = async () => {
        return (await runCommand('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env })).includes('window id');
      };
      let errors = '';
      for (let attempt = 1; ; attempt++) {
        const ob = spawn('openbox', ['--sm-disable', ...(wmConfig ? ['--config-file', wmConfig] : [])], { env, stdio: ['ignore', 'ignore', 'pipe'] });
        children.push(ob);
        let exited = false;
        ob.on('exit', () => { exited = true; });
        ob.stderr.on('data', (d) => { errors += d.toString(); });
        try {
          await waitFor(async () => exited || (await wmReady()), { what: 'openbox', timeout: 20000 });
        } catch (e) {
          if (attempt === 3) throw new Error(`${e.message}; openbox said: ${errors.trim() || 'nothing'}`);
          ob.kill('SIGKILL');
          continue;
        }
        if (!exited) break;
        if (attempt === 3) throw new Error(`openbox exited at start three times: ${errors.trim() || 'no message'}`);
      }
    }
    if (compositor) children.push(spawn('xcompmgr', [], { env, stdio: 'ignore' }));
  }
}

// Holds a pressed pointer at a point, nudging it there, until `reached()` is true. On a busy machine the window
// manager may take a drag's pointer only after its first moves; it follows from where the drag began, so the
// window still gets where the drag ends.
export async function nudgeUntil(display, [x, y], reached, what) {
  await waitFor(async () => {
    if (await reached()) return true;
    await display.exec('xdotool', ['mousemove', String(x + 1), String(y)]);
    await display.exec('xdotool', ['mousemove', String(x), String(y)]);
    return false;
  }, { what });
}

// The colour of one pixel of a PNG, as "#rrggbb".
export async function pixelAt(file, x, y) {
  const stdout = await runCommand('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:']);
  return '#' + stdout.trim().slice(0, 6).toLowerCase();
}

// ------------------------------------------------------------ helper programs

// Starts a helper of build/e2e (tools/) on the display. It talks in lines: `next(timeout)` is its next line of
// output, `send(line, timeout)` writes one and answers with the next line, `stop()` ends it. A line that does not
// come within `timeout` ms (CALL_TIMEOUT), or a helper that exits first, fails the wait.
export async function helperProcess(display, name, args = []) {
  const child = spawn(path.join(repoRoot, 'build', 'e2e', name), args.map(String), { env: display.env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  let exited = null;
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += d.toString();
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      lines.push(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      while (waiting.length && lines.length) waiting.shift().resolve(lines.shift());
    }
  });
  child.once('exit', (code, signal) => {
    exited = `${name} exited (${signal || code})`;
    for (const w of waiting.splice(0)) w.reject(new Error(`${w.what}: ${exited}`));
  });
  const next = (timeout = CALL_TIMEOUT, what = `the next line of ${name}`) => {
    if (lines.length) return Promise.resolve(lines.shift());
    if (exited) return Promise.reject(new Error(`${what}: ${exited}`));
    let w;
    const line = new Promise((resolve, reject) => {
      w = { resolve, reject, what };
      waiting.push(w);
    });
    // a line that comes after its wait gave up goes to the next wait
    return bounded(line, timeout, what).catch((e) => {
      const i = waiting.indexOf(w);
      if (i >= 0) waiting.splice(i, 1);
      throw e;
    });
  };
  return {
    child,
    next,
    async send(line, timeout) {
      child.stdin.write(line + '\n');
      return next(timeout, `${name}'s answer to "${line}"`);
    },
    stop: () => child.kill(),
  };
}

// ------------------------------------------------------------ home

// Fresh homes are removed when the test process ends (VORELIN_E2E_KEEP=1 keeps them).
const homes = new Set();
process.on('exit', () => {
  if (process.env.VORELIN_E2E_KEEP) return;
  for (const h of homes) removeQuietly(h);
});

// The web view's helper processes may still be writing their caches for a while after the program exits; a home
// that cannot be removed yet is tried again when the test process ends, and a leftover never fails a test.
function removeQuietly(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    return true;
  } catch {
    return false;
  }
}

// Screenshots and other things worth keeping after a run go to build/e2e-artifacts.
export function artifactPath(name) {
  const dir = path.join(repoRoot, 'build', 'e2e-artifacts');
  mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

export function makeHome() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'vorelin-e2e-'));
  homes.add(root);
  const dirs = {
    root,
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'home', '.local', 'share'),
    XDG_CONFIG_HOME: path.join(root, 'home', '.config'),
    XDG_CACHE_HOME: path.join(root, 'home', '.cache'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    TMPDIR: path.join(root, 'tmp'),
  };
  for (const [k, v] of Object.entries(dirs)) if (k !== 'root') mkdirSync(v, { recursive: true });
  chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  dirs.base = path.join(dirs.XDG_DATA_HOME, 'com.vorelin.app');
  dirs.dataDir = path.join(dirs.base, 'Vorelin');
  dirs.remove = () => {
    if (removeQuietly(root)) homes.delete(root);
  };
  return dirs;
}

// The recorder: a desktop entry that appends what it was asked to open to a log, made the default for web
// addresses and plain text in the test's own XDG folders. Answers a function that reads the addresses opened.
export function installUrlRecorder(home, { env = null } = {}) {
  const log = path.join(home.root, 'opened.log');
  const bin = path.join(home.root, 'recorder.sh');
  // with `env`, each line starts with that variable of the opened program's environment ("unset" without it)
  const line = env ? `printf '%s %s\\n' "\${${env}-unset}" "$1"` : `printf '%s\\n' "$1"`;
  writeFileSync(bin, `#!/bin/sh\n${line} >> '${log}'\n`);
  chmodSync(bin, 0o755);
  const apps = path.join(home.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'recorder.desktop'), ['[Desktop Entry]', 'Type=Application', 'Name=Recorder',
    `Exec=${bin} %u`, 'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;', 'NoDisplay=true', ''].join('\n'));
  writeFileSync(path.join(home.XDG_CONFIG_HOME, 'mimeapps.list'), ['[Default Applications]',
    'x-scheme-handler/http=recorder.desktop', 'x-scheme-handler/https=recorder.desktop', 'text/plain=recorder.desktop', ''].join('\n'));
  return () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n') : []);
}

// ------------------------------------------------------------ control client

// One connection to the program's control socket; the program answers its requests one at a time, in order.
// Every request has its own bound: one the program never answers fails with what it asked, and the connection is
// dropped with it (answers still to come on it would be out of step); the next request connects afresh. Once the
// program closes the channel (it exited), every request fails at once, saying so.
class Control {
  // `ending()`: a few words on how the program ended, for the errors after the channel closed
  constructor(socketPath, ending = () => '') {
    this.socketPath = socketPath;
    this.ending = ending;
    this.queue = [];
    this.sock = null;
    this.closed = false;
  }
  async connect(timeout = 20000) {
    // the socket's file appears when the program binds it, a moment before it listens: a refused
    // connection is tried again
    const end = Date.now() + timeout;
    await waitFor(() => existsSync(this.socketPath), { timeout, what: 'control socket' });
    let sock;
    for (;;) {
      try {
        sock = await bounded(new Promise((resolve, reject) => {
          const s = net.createConnection(this.socketPath, () => resolve(s));
          s.once('error', reject);
        }), timeout, 'connecting to the control socket');
        break;
      } catch (e) {
        if (e.code !== 'ECONNREFUSED' || Date.now() > end) throw e;
        await sleep(50);
      }
    }
    this.attach(sock);
  }
  attach(sock) {
    this.sock = sock;
    let buffer = '';
    // a later error ends in 'close', which fails the waiting requests
    sock.on('error', () => {});
    sock.on('data', (d) => {
      buffer += d.toString('utf8');
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        const waiter = this.queue.shift();
        if (!waiter) continue;
        clearTimeout(waiter.timer);
        try {
          waiter.resolve(JSON.parse(line));
        } catch {
          waiter.reject(new Error(`${waiter.what}: the program answered ${line.slice(0, 200)}`));
        }
      }
    });
    sock.on('close', () => {
      if (this.sock !== sock) return;  // dropped by reset(): the next request connects again
      this.sock = null;
      this.closed = true;
      this.failAll((w) => `${w.what}: the control channel closed${this.ending()}`);
    });
  }
  failAll(message) {
    for (const w of this.queue.splice(0)) {
      clearTimeout(w.timer);
      w.reject(new Error(message(w)));
    }
  }
  // The program did not answer `late` in time: that connection is dropped with every request behind it.
  reset(late, timeout) {
    const sock = this.sock;
    this.sock = null;
    this.failAll((w) => (w === late
      ? `${w.what}: no answer from the program within ${Math.round(timeout / 1000)} s${this.ending()}`
      : `${w.what}: dropped with the request before it (${late.what}), which had no answer`));
    if (sock) sock.destroy();
  }
  // `what` names the request in its errors; `timeout` bounds the wait for its answer.
  async send(message, what, timeout = CONTROL_TIMEOUT) {
    if (this.closed) throw new Error(`${what}: the control channel is closed${this.ending()}`);
    if (!this.sock) await this.connect();
    return new Promise((resolve, reject) => {
      const w = { resolve, reject, what };
      w.timer = setTimeout(() => this.reset(w, timeout), timeout);
      this.queue.push(w);
      this.sock.write(JSON.stringify(message) + '\n');
    });
  }
  close() {
    this.closed = true;
    if (this.sock) this.sock.destroy();
  }
}

// ------------------------------------------------------------ the program

// Every outside service of the program points at a closed loopback port unless a test passes its fake's
// (env: cloud.env, from tests/fakes/): no start of the program reaches a real service.
export const CLOSED_SERVICE_ORIGINS = Object.freeze(Object.fromEntries(
  ['CLOUD', 'SITE', 'AI', 'UPDATE', 'COMPONENT'].map((s) => [`VORELIN_${s}_ORIGIN`, 'http://127.0.0.1:9'])));

// `program` runs another copy of the executable (one placed elsewhere).
export async function startApp({ display, home = makeHome(), args = [], env = {}, connect = true, program = programPath, ocrPrewarm = false,
  lateScripts = true } = {}) {
  const controlPath = path.join(home.root, 'control.sock');
  rmSync(controlPath, { force: true });  // left by an earlier start in the same home
  const childEnv = {
    ...process.env,
    ...display.env,
    HOME: home.HOME,
    XDG_DATA_HOME: home.XDG_DATA_HOME,
    XDG_CONFIG_HOME: home.XDG_CONFIG_HOME,
    XDG_CACHE_HOME: home.XDG_CACHE_HOME,
    XDG_RUNTIME_DIR: home.XDG_RUNTIME_DIR,
    TMPDIR: home.TMPDIR,
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    // no session bus unless the test brings one (tests/fakes/notifications.mjs): nothing reaches the user's desktop
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home.root, 'no-session-bus')}`,
    VORELIN_PAGE_CONSOLE: '1',
    VORELIN_TEST_CONTROL: controlPath,
    ...CLOSED_SERVICE_ORIGINS,
    ...env,
  };
  // the runner's own desktop session (a terminal of a Wayland desktop) is not the test display's
  for (const k of ['WAYLAND_DISPLAY', 'XDG_SESSION_TYPE']) if (!(k in env)) delete childEnv[k];
  const proc = spawn(program, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const app = {
    proc,
    home,
    stdout: '',
    stderr: '',
    // {code, signal} once the program has exited; a program still running after `timeout` ms fails the wait
    exited: (timeout = EXIT_TIMEOUT) => bounded(exited, timeout, `the program (pid ${proc.pid}) to exit`),
    // the same with the usual bound: `await app.exit`
    get exit() {
      return app.exited();
    },
  };
  proc.stdout.on('data', (d) => { app.stdout += d.toString(); });
  proc.stderr.on('data', (d) => { app.stderr += d.toString(); });
  if (process.env.VORELIN_E2E_VERBOSE) {
    proc.stdout.pipe(process.stdout);
    proc.stderr.pipe(process.stderr);
  }
  const ending = () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return ` (the program exited with ${proc.signalCode || proc.exitCode})`;
    return ' (the program has not exited)';
  };
  app.control = new Control(controlPath, ending);
  // `timeout`: how long the page may take to answer (CONTROL_TIMEOUT); `what` names the call in errors
  app.eval = async (window, js, { timeout, what = `eval in ${window}: ${brief(js)}` } = {}) => {
    const r = await app.control.send({ window, js }, what, timeout);
    if (!r.ok) throw new Error(`in ${window}: ${r.error}`);
    return r.value;
  };
  // Picks a tray menu item as the user would ("" clicks the icon; null only
  // reads the tray's state: {exists, items: [{id, label}]}).
  app.tray = async (id = null) => (await app.control.send({ tray: id }, `the tray item ${JSON.stringify(id)}`)).value;
  // Holds the next call of `command` whose arguments include `args` for `ms` where its body runs, so that the test
  // can act while that call is in progress.
  // The native file dialogs on the screen: [{title, modal, transientFor (a window's label), buttons, labels}], the
  // texts as drawn.
  app.dialogs = async () => (await app.control.send({ dialogs: true }, 'the file dialogs')).value;
  app.hold = async (command, args, ms) => {
    const r = await app.control.send({ hold: { command, args, ms } }, `holding ${command}`);
    if (!r.ok) throw new Error(`hold refused: ${r.error}`);
  };
  app.invoke = (window, cmd, args, { timeout } = {}) =>
    app.eval(window, `try { return { ok: true, value: await FileBackend._invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})}) }; }
                      catch (e) { return { ok: false, error: e }; }`, { timeout, what: `invoke ${cmd} in ${window}` });
  app.stop = async () => {
    app.control.close();
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(t);
    }
  };
  // Resolves once the window's page has loaded from our scheme.
  app.waitForPage = (window = 'main', timeout = 20000) =>
    waitFor(() => app.eval(window, "return location.protocol === 'vorelin:' && document.readyState === 'complete'"),
      { timeout, what: `page of ${window}` });
  // Resolves once the application has started (the page's boot set window.__zqAppReady) and its
  // start-up save, which runs after the window's first frame, is done, so a test may write the data
  // directory without racing it.
  app.waitForReady = (timeout = 20000) =>
    waitFor(() => app.eval('main', `if (window.__zqAppReady !== true || !window.App || App._startupSaveDue) return false;
        await App._startupSave;
        return true`), { timeout, what: 'the application ready' });
  if (connect) {
    await Promise.race([
      app.control.connect().then(() => app.waitForPage('main')),
      exited.then(({ code, signal }) => { throw new Error(`program exited (${signal || code}) before its page loaded:\n${app.stderr}`); }),
    ]);
    // The main page builds the OCR engine in the background once the user rests after the first input
    // (seconds of work on a small machine). Tests of other features would find the page busy at some
    // random step, so it stays off unless a test asks for it; the OCR tests create the engine themselves.
    if (!ocrPrewarm) {
      await app.eval('main', `if (typeof AppController === 'function') {
          AppController.prototype._ocrPrewarmOnIdle = function () { if (this._ocrPrewarm) this._ocrPrewarm.started = true; };
        }
        return true`);
    }
    // The page loads the scripts its first frame does not need (the real-time session, the component manager, the
    // OCR engine, the proof-of-work widget) after that frame; tests find them there at once unless they time the start.
    if (lateScripts) {
      await app.eval('main', `if (typeof window.__zqLateScripts === 'function') await window.__zqLateScripts();
        return true`);
    }
  }
  return app;
}

// Whether an X window with this exact title is mapped and viewable.
export async function visibleWindows(display, title) {
  try {
    const out = await display.exec('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
    return out.split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// The colour the page's canvas `networkCanvas` holds at a point of the
// window (CSS pixels), as "#rrggbb": what the screen must show there.
export async function canvasPixel(app, x, y, window = 'main') {
  return app.eval(window, `
    const c = document.getElementById('networkCanvas');
    if (!c) return null;
    const r = c.getBoundingClientRect(), k = c.width / r.width;
    const d = c.getContext('2d').getImageData(Math.round((${x} - r.left) * k), Math.round((${y} - r.top) * k), 1, 1).data;
    return '#' + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('');`);
}

// Visible file dialogs of the program (GTK's chooser, also the web view's file input).
export async function fileDialogs(display) {
  const ids = await display.exec('xdotool', ['search', '--onlyvisible', '--class', 'vorelin']).catch(() => '');
  const found = [];
  for (const id of ids.split('\n').filter(Boolean)) {
    const role = await display.exec('xprop', ['-id', id, 'WM_WINDOW_ROLE']).catch(() => '');
    if (role.includes('"GtkFileChooserDialog"')) found.push(id);
  }
  return found;
}

// Activates a window and waits until it holds the keyboard focus, so that the keys that follow reach it and not
// the window that had the focus before (a busy window manager may take a while, or lose the first request).
export async function focusWindow(display, id) {
  const focused = async () => (await display.exec('xdotool', ['getwindowfocus']).catch(() => '')).trim() === String(id);
  for (let attempt = 1; ; attempt++) {
    // --sync waits until the window is active, which a lost request never makes it
    await display.exec('xdotool', ['windowactivate', '--sync', String(id)], { timeout: 10000 }).catch(() => {});
    try {
      await waitFor(focused, { what: `the keyboard focus on window ${id}`, timeout: 3000, interval: 50 });
      return;
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

// Waits for the dialog, types into it as a person would, and waits until it has closed.
// `location`: Ctrl+L first (the open and folder dialogs); otherwise the save dialog's name field.
// Typed paths stay ASCII: xdotool now and then drops a character of other scripts.
export async function answerDialog(display, { text = null, location = false, key = 'Return' } = {}) {
  // the first chooser a program opens loads its modules first: on a busy machine that takes a while
  const [dialog] = await waitFor(() => fileDialogs(display).then((d) => d.length && d), { what: 'file dialog', timeout: 40000 });
  const open = async () => (await fileDialogs(display)).includes(dialog);
  // A typed path can come out garbled when the chooser's completion lands between keys on a slow machine; the
  // dialog then stays open, and the path is typed again (only into the dialog, once it holds the focus again).
  for (let attempt = 1; ; attempt++) {
    await focusWindow(display, dialog);
    await sleep(400);
    if (text !== null) {
      await display.exec('xdotool', ['key', location ? 'ctrl+l' : 'ctrl+a']);
      await sleep(150);
      if (location) await display.exec('xdotool', ['key', 'ctrl+a']);
      await display.exec('xdotool', ['type', '--delay', String(15 * attempt), text]);
      await sleep(400);
    }
    await display.exec('xdotool', ['key', key]);
    try {
      await waitFor(async () => !(await open()), { what: 'dialog closed', timeout: text === null || attempt === 3 ? 10000 : 5000 });
      return;
    } catch (e) {
      if (text === null || attempt === 3 || !(await open())) throw e;
    }
  }
}

// Starts a controller call in the page without waiting (a dialog may hold it); `result()` waits for its answer.
export async function startCall(app, js) {
  const id = `r${Math.random().toString(36).slice(2)}`;
  await app.eval('main', `window.__calls = window.__calls || {};
    Promise.resolve().then(() => ${js}).then((v) => { window.__calls.${id} = { v }; }, (e) => { window.__calls.${id} = { e: String(e) }; });`);
  return {
    result: () => waitFor(() => app.eval('main', `return window.__calls.${id} || null`), { what: js, timeout: 20000 })
      .then((r) => { if (r.e) throw new Error(r.e); return r.v; }),
  };
}

// The window titled `title` once shown and no longer moved or resized by the window manager, which may still be
// placing a window it has just mapped: its id and geometry.
export async function settledWindow(display, title = 'Vorelin') {
  const [winId] = await waitFor(() => visibleWindows(display, title).then((w) => w.length && w), { what: `${title} shown` });
  let g = await windowGeometry(display, winId);
  await waitFor(async () => {
    await sleep(200);
    const now = await windowGeometry(display, winId);
    const same = now.X === g.X && now.Y === g.Y && now.WIDTH === g.WIDTH && now.HEIGHT === g.HEIGHT;
    g = now;
    return same;
  }, { what: 'the window in place' });
  return { winId, g };
}

export async function windowGeometry(display, id) {
  const out = await display.exec('xdotool', ['getwindowgeometry', '--shell', id]);
  const g = {};
  for (const line of out.split('\n')) {
    const [k, v] = line.split('=');
    if (k) g[k] = Number(v);
  }
  return g;
}

export function readText(file) {
  return readFileSync(file, 'utf8');
}

// Right after it reports ready (and on a busy machine) the page is still busy painting and takes
// pointer events late, and a press may arrive after a quick test release (the window manager would
// then start its move with the button already up). So wait until pointer moves reach the page at
// once; `__presses` counts the presses the page has had. `id` is the window's X id or its geometry.
export async function inputSettled(app, display, id, window = 'main') {
  const g = typeof id === 'object' ? id : await windowGeometry(display, id);
  await app.eval(window, `window.__inputLag = [];
    window.addEventListener('mousemove', (e) => { window.__inputLag.push(performance.now() - e.timeStamp); }, true);
    window.__presses = 0;
    window.addEventListener('mousedown', () => { window.__presses++; }, true);`);
  let quiet = 0;
  let k = 0;
  await waitFor(async () => {
    k++;
    const n = await app.eval(window, 'return window.__inputLag.length');
    await display.exec('xdotool', ['mousemove', String(g.X + Math.round(g.WIDTH * 0.7) + (k % 2) * 20), String(g.Y + Math.round(g.HEIGHT * 0.75))]);
    const lag = await waitFor(() => app.eval(window, `return window.__inputLag.length > ${n} && [window.__inputLag.at(-1)]`), { interval: 10, what: 'a move' });
    quiet = lag[0] < 30 ? quiet + 1 : 0;
    return quiet >= 3;
  }, { timeout: 30000, interval: 100, what: 'input reaching the page at once' });
}

// Real pointer moves over one window's page, each confirmed by the page: a press right after a jump can otherwise
// reach the page with the previous position. A move the page did not see (the window was still settling under a
// busy machine) is made again from one pixel aside. `geometry` is the window's windowGeometry; points are client
// pixels of the page.
export async function pagePointer(display, app, geometry, window = 'main') {
  await inputSettled(app, display, geometry, window);
  await app.eval(window, "document.addEventListener('mousemove', (e) => { window.__lastMove = { x: e.clientX, y: e.clientY }; }, true); return true;");
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const seenAt = (x, y) => app.eval(window, `const p = window.__lastMove;
    return Boolean(p && Math.abs(p.x - ${x}) <= 1 && Math.abs(p.y - ${y}) <= 1)`);
  return async function moveTo(x, y) {
    const cx = Math.round(x), cy = Math.round(y);
    for (let attempt = 1; ; attempt++) {
      if (attempt > 1) await xdo('mousemove', geometry.X + cx + 1, geometry.Y + cy + 1);
      await xdo('mousemove', geometry.X + cx, geometry.Y + cy);
      try {
        await waitFor(() => seenAt(cx, cy), { what: `the pointer seen at (${cx}, ${cy})`, timeout: 2000, interval: 20 });
        return;
      } catch (e) {
        if (attempt === 3) throw e;
      }
    }
  };
}

// Page code that is true when the element under the client point `p` is `selector` or inside it: a click aimed
// at a button must not land on whatever a late change of the layout (a list filled in, a section grown) moved there
export function hitsElement(selector, p) {
  return `const el = document.querySelector(${JSON.stringify(selector)}), at = document.elementFromPoint(${p.x}, ${p.y});
    return Boolean(el && at && el.contains(at))`;
}

// ------------------------------------------------------------ the tests' text window

// Starts the tests' text window (tools/text_window.c): "Target Doc", a managed window of another program, 900 x 400
// at (200, 300), black lines on white. Resolves once it is mapped, with
//   id, pid            its client window's X id (a number) and its process id
//   send(command)      one stdin command ("text a\nb", "font DejaVu Sans 28", "minimize", ...); resolves with the
//                      answer line, rejects on "error ..." or when none comes within CALL_TIMEOUT
//   events             every other line it printed ("click x y button", "focus in", "key a", ...)
//   waitEvent(re)      resolves with the first event line, from the start, that matches
//   stop()             ends it (also when the test ends)
export async function startTextWindow(display, t) {
  const child = spawn(path.join(repoRoot, 'build', 'e2e', 'e2e_text_window'), [], { env: display.env, stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  const answers = [];
  let ready;
  let exited = null;
  const readyLine = new Promise((resolve, reject) => {
    ready = resolve;
    child.on('exit', (code, signal) => {
      exited = `the text window exited (${signal || code})`;
      reject(new Error(`${exited} before it was mapped`));
      for (const a of answers.splice(0)) a(`error ${exited}`);
    });
  });
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += d.toString();
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.startsWith('ready ')) ready(line);
      else if (/^(ok|error) /.test(line)) answers.shift()?.(line);
      else events.push(line);
    }
  });
  const stop = () => { if (child.exitCode === null) child.kill(); };
  if (t) t.after(stop);
  const [, id, pid] = (await bounded(readyLine, 30000, 'the text window mapped').catch((e) => { stop(); throw e; })).split(' ');
  return {
    id: Number(id),
    pid: Number(pid),
    events,
    // an answer that comes after its wait gave up is still taken by that wait, so the later ones keep in step
    send(command, timeout = CALL_TIMEOUT) {
      if (exited) return Promise.reject(new Error(`${command}: ${exited}`));
      return bounded(new Promise((resolve, reject) => {
        answers.push((line) => (line.startsWith('ok ') ? resolve(line) : reject(new Error(`${command}: ${line}`))));
        child.stdin.write(command + '\n');
      }), timeout, `the text window's answer to "${command.split('\n')[0]}"`);
    },
    waitEvent(re, what = String(re)) {
      return waitFor(() => events.find((e) => re.test(e)), { what: `the text window's ${what}` });
    },
    stop,
  };
}
