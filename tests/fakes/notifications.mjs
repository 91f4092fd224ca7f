// Starts the fake of the desktop's notification service (notifications.py) on a session bus of its own
// (dbus-run-session), and answers what it recorded:
//
//   const notices = await startNotificationsFake();   // t.after(() => notices.stop())
//   const app = await startApp({ display, env: { ...notices.env } });   // DBUS_SESSION_BUS_ADDRESS
//   const n = await notices.waitForNotification((n) => n.body === '已替换');
//
// `notices.received` holds every Notify call ({appName, summary, body, hints, …}) in order.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// Debian's python3, the one its python3-gi belongs to.
const PYTHON = '/usr/bin/python3';
const READY_TIMEOUT = 30000;

export function startNotificationsFake({ logFile = null } = {}) {
  const args = ['--', PYTHON, path.join(here, 'notifications.py'), ...(logFile ? ['--log', logFile] : [])];
  const proc = spawn('dbus-run-session', args, { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  const received = [];
  const waiters = new Set();
  let stderr = '';
  let buffer = '';
  let exited = null;
  const ended = new Promise((resolve) => proc.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));
  proc.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(new Error('the notification service did not start')), READY_TIMEOUT);
    const fail = (err) => {
      clearTimeout(timer);
      try { process.kill(-proc.pid, 'SIGKILL'); } catch (_) { /* gone */ }
      reject(new Error(`${err.message}\n${stderr}`));
    };
    ended.then((e) => fail(new Error(`the notification service ended (${JSON.stringify(e)})`)));
    proc.stdout.on('data', (d) => {
      buffer += d;
      for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
        const text = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        // services the bus starts on demand (the accessibility registry) write to the same output
        let line = null;
        try {
          line = JSON.parse(text);
        } catch (_) {
          continue;
        }
        if (line.name === 'notifications') {
          clearTimeout(timer);
          resolve(fake(line.address));
        } else if (line.method === 'Notify') {
          received.push(line);
          for (const w of waiters) w();
        }
      }
    });
  });

  function fake(address) {
    return {
      address,
      env: { DBUS_SESSION_BUS_ADDRESS: address },
      received,
      // the first notification (from now on or already received) for which match(n) is true
      waitForNotification(match, timeout = 15000) {
        return new Promise((resolve, reject) => {
          const check = () => {
            const n = received.find(match);
            if (!n) return;
            clearTimeout(timer);
            waiters.delete(check);
            resolve(n);
          };
          const timer = setTimeout(() => {
            waiters.delete(check);
            reject(new Error(`no such notification within ${timeout} ms; received: ${JSON.stringify(received)}`));
          }, timeout);
          waiters.add(check);
          check();
        });
      },
      // closing its standard input ends the service, and dbus-run-session with it
      async stop() {
        if (exited) return;
        proc.stdin.end();
        const late = setTimeout(() => { try { process.kill(-proc.pid, 'SIGKILL'); } catch (_) { /* gone */ } }, 5000);
        await ended;
        clearTimeout(late);
      },
    };
  }
}
