// The account in the real program against the cloud fake, with real typing and clicks (xdotool): signing up with
// a code mailed after an invisible proof of work (a challenge of altcha-lib, solved by the page's ALTCHA widget in
// its worker), the signed-in group with its credits centre and ledger, the devices, a restart, signing out, the
// deletion, the agreement link in the system handler, and the feedback form with its quota.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import {
  startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, pixelAt, installUrlRecorder, hitsElement,
} from './harness.mjs';
import { startCloudFake } from '../fakes/cloud.mjs';

const EMAIL = 'user@example.com';
const PASSWORD = 'secret-123';

async function launch(display, home, cloud) {
  const app = await startApp({ display, home, env: cloud.env });
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const moveTo = await pagePointer(display, app, g);
  const until = (js, what, timeout = 15000) => waitFor(() => page(js), { what, timeout });
  // the page's centre of an element (client pixels), scrolled into its box's view, once no dialog is still sliding in
  const centre = (selector) => until(`const el = document.querySelector(${JSON.stringify(selector)});
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      return r.width > 0 && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, `${selector} on the page`);
  // the pointer goes to the element's centre until the element is what lies there: on a busy machine a list or
  // section filled in late may move it after its place was read
  const click = async (selector) => {
    await waitFor(async () => {
      const p = await centre(selector);
      await moveTo(p.x, p.y);
      return page(hitsElement(selector, p));
    }, { what: `the pointer on ${selector}`, timeout: 20000 });
    await xdo('click', 1);
  };
  const typeInto = async (selector, text) => {
    await click(selector);
    await until(`return document.activeElement === document.querySelector(${JSON.stringify(selector)})`, `${selector} focused`);
    await xdo('key', 'End');
    await xdo('type', '--delay', 8, text);
    await until(`return document.querySelector(${JSON.stringify(selector)}).value.endsWith(${JSON.stringify(text)})`, `${text} typed`);
  };
  const text = (selector) => page(`const el = document.querySelector(${JSON.stringify(selector)}); return el ? el.textContent : null`);
  const waitText = (selector, want, timeout) =>
    until(`const el = document.querySelector(${JSON.stringify(selector)}); return Boolean(el) && el.textContent === ${JSON.stringify(want)}`,
      `${selector} reading "${want}"`, timeout);
  const noticeCount = () => page('return App.ui.notices.length');
  const waitNotice = (from, want) => until(`return App.ui.notices.slice(${from}).includes(${JSON.stringify(want)})`, `the notice "${want}"`);
  // the brightest channel (0 to 1) on a screenshot within an element's box, or within a band of it (`band`: {top,
  // height} px from the box's top, 10 px in from each side): text drawn there is bright
  const brightest = async (file, selector, band = null) => {
    const r = await page(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      const b = ${JSON.stringify(band)};
      return b ? { x: Math.round(r.left + 10), y: Math.round(r.top + b.top), w: Math.round(r.width - 20), h: b.height }
        : { x: Math.round(r.left), y: Math.round(r.top), w: Math.max(1, Math.round(r.width)), h: Math.max(1, Math.round(r.height)) }`);
    return Number(await display.exec('convert', [file, '-crop', `${r.w}x${r.h}+${g.X + r.x}+${g.Y + r.y}`, '+repage', '-format', '%[fx:maxima]', 'info:']));
  };
  // a screenshot once the screen shows the state (the page paints a moment after it changes, seconds later on a busy
  // machine): the pixel at `at` (client px) must pass `check` ([r, g, b]), and with `lit` ([selector, level, band])
  // the brightest pixel in that element's box or band must reach the level (its text is drawn)
  const shot = async (name, at, check, lit) => {
    await moveTo(10, 10);
    const file = artifactPath(name);
    await waitFor(async () => {
      await display.screenshot(file);
      const hex = await pixelAt(file, g.X + Math.round(at.x), g.Y + Math.round(at.y));
      const seen = check([1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
      const b = lit ? await brightest(file, lit[0], lit[2]) : 1;
      return seen && b >= (lit ? lit[1] : 0);
    }, { what: `${name} on the screen`, timeout: 60000 });
  };
  const openAccountGroup = async () => {
    if (!(await page('return App.ui._isSettingsOpen()'))) {
      await click('#settingsToggle');
      await until('return App.ui._isSettingsOpen()', 'the settings open');
    }
    await click('.settings-nav-item[data-group="backend"]');
    await until("return Boolean(document.querySelector('#settingsContent .backend-group'))", 'the account group');
  };
  return { app, g, page, xdo, moveTo, until, centre, click, typeInto, text, waitText, noticeCount, waitNotice, shot, openAccountGroup };
}

const codeFor = (cloud, email, after = 0) => {
  const mails = cloud.notes.filter((n) => n.note.mail && n.note.mail.email === email);
  return mails.length > after ? mails.at(-1).note.mail.code : null;
};
const lastCall = (cloud, route) => cloud.calls().filter((r) => `${r.method} ${r.path.split('?')[0]}`.startsWith(route)).at(-1);

test('account, credits, devices and feedback against the cloud fake', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const cloud = await startCloudFake();
  t.after(() => cloud.stop());
  const home = makeHome();
  const opened = installUrlRecorder(home);
  let ui = await launch(display, home, cloud);
  t.after(() => ui.app.stop());
  const api = `${cloud.origin}/api/v1`;
  const settingsFile = () => JSON.parse(readFileSync(path.join(home.dataDir, 'appSettings.json'), 'utf8'));
  let token = null;

  await t.test('signing up: a proof of work, a mailed code, the cooldown, another address, the agreement link', async () => {
    const { page, until, click, typeInto, waitText, xdo } = ui;
    await page(`window.__seenSettings = []; App.uiEvents.on('settings:changed', (p) => window.__seenSettings.push(JSON.stringify(p))); return true`);
    await ui.openAccountGroup();
    assert.equal(await ui.text('.backend-group .settings-label'), '未登录');
    await click('.backend-group .aa-register');
    await until("return document.getElementById('accountAuthModal').style.display === 'flex'", 'the sign-up modal');
    await typeInto('#accountAuthIdentifier', EMAIL);

    // the challenge is gone: the request goes out without a proof, and the service's refusal is worded
    cloud.scenario('GET /auth/pow/challenge', [{ status: 404, json: { detail: { error: 'NOT_FOUND' } } }]);
    cloud.clearLog();
    await click('#accountAuthSendCode');
    const bare = await cloud.waitForRequest((r) => r.method === 'POST' && r.path === '/api/v1/auth/send-code');
    assert.deepEqual(bare.body, { email: EMAIL, purpose: 'register' });
    await waitText('#accountAuthHint', '请重新完成安全验证');
    await waitText('#accountAuthSendCode', '获取验证码');

    // with the challenge: the widget solves it, the payload verifies, a code is mailed and the button counts down
    cloud.clearLog();
    await click('#accountAuthSendCode');
    const sent = await cloud.waitForRequest((r) => r.method === 'POST' && r.path === '/api/v1/auth/send-code', 20000);
    assert.equal(typeof sent.body.pow, 'string');
    assert.equal(sent.body.purpose, 'register');
    assert.ok(cloud.calls().some((r) => r.method === 'GET' && r.path === '/api/v1/auth/pow/challenge'));
    await waitText('#accountAuthHint', '验证码已发送，请查收邮件');
    assert.equal(cloud.state.powVerified, 1, 'the fake verified the payload');
    assert.ok(codeFor(cloud, EMAIL));
    await until("return /^重新获取\\((60|59|58)s\\)$/.test(document.getElementById('accountAuthSendCode').textContent) && document.getElementById('accountAuthSendCode').disabled",
      'the button counting');
    const ok = await ui.page("const r = document.getElementById('accountAuthOk').getBoundingClientRect(); return { x: r.left + 5, y: r.top + r.height / 2 }");
    await ui.shot('account-register.png', ok, ([r, , b]) => b > 150 && r < 120, ['#accountAuthHint', 0.98]);

    // another address empties the code and frees the button at once
    await typeInto('#accountAuthCode', '12');
    await typeInto('#accountAuthIdentifier', 'x');
    await until("return document.getElementById('accountAuthCode').value === '' && !document.getElementById('accountAuthSendCode').disabled && document.getElementById('accountAuthSendCode').textContent === '获取验证码'",
      'the code emptied and the button free');
    await xdo('key', 'BackSpace');
    await until(`return document.getElementById('accountAuthIdentifier').value === ${JSON.stringify(EMAIL)}`, 'the address back');

    // the agreement's link goes to the system handler and leaves the box unticked
    await click('#accountAuthModal .aa-agree-link[data-doc="terms"]');
    await waitFor(() => opened().includes(`${cloud.origin}/terms`), { what: 'the terms in the recorder' });
    assert.equal(await page("return document.getElementById('accountAuthAgree').checked"), false);

    // a fresh code for the address, then the form
    await click('#accountAuthSendCode');
    const code = await waitFor(() => codeFor(cloud, EMAIL, 1), { what: 'a second code mailed', timeout: 20000 });
    await typeInto('#accountAuthCode', code);
    await typeInto('#accountAuthPassword', PASSWORD);
    await typeInto('#accountAuthConfirm', PASSWORD);
    await click('#accountAuthAgree');
    await until("return document.getElementById('accountAuthAgree').checked", 'the box ticked');
    const n = await ui.noticeCount();
    await click('#accountAuthOk');
    await ui.waitNotice(n, '注册成功');
    await until("return document.getElementById('accountAuthModal').style.display === 'none'", 'the modal closed');
  });

  await t.test('signed in: the group, the sealed token, a broadcast without it', async () => {
    const { page, until } = ui;
    await until("return document.querySelector('.backend-group .settings-label').textContent === '已登录'", 'the signed-in group');
    const hints = await page("return [...document.querySelectorAll('.backend-group .aa-signed-in .settings-hint')].map((e) => e.textContent)");
    assert.deepEqual(hints, ['邮箱: u**@example.com']);
    token = await page('return App.getAccount().token');
    assert.match(token, /^tok_/);
    await page('await App.whenSettingsSaved(); return true');
    assert.equal(settingsFile().backendConfig.account.token, '');
    const sealed = readFileSync(path.join(home.dataDir, 'secrets.json'), 'utf8');
    assert.ok(sealed.length > 0 && !sealed.includes(token));
    const seen = await page('return window.__seenSettings');
    assert.ok(seen.some((s) => s.includes('"backendConfig"')), 'the account was broadcast');
    assert.ok(seen.every((s) => !s.includes(token)), 'never with the token');
  });

  await t.test('credits: the balance and chart, one panel request, cached ranges, the ledger pages', async () => {
    const { page, until, click, waitText } = ui;
    await waitText('.credits-balance', '12.34 积分');
    await waitText('.credits-frozen', '冻结中 0.50 积分');
    await until("return document.querySelector('.credits-chart').style.display !== 'none' && document.querySelector('.credits-chart').width > 0", 'the chart drawn');
    await page("document.querySelector('.credits-sec').scrollIntoView({ block: 'start' }); return true");
    const bars = await page(`const r = document.querySelector('.credits-chart').getBoundingClientRect();
      const l = App.ui._creditsEls.layout; const b = l.bars.find(Boolean);
      return { x: r.left + b.x + b.w / 2, y: r.top + 103 }`);
    await ui.shot('account-credits.png', bars, ([r, gr, b]) => b > 150 && r < 120);
    const panels = () => cloud.calls().filter((r) => r.path === '/api/v1/me/credits/panel').length;
    assert.equal(panels(), 1);

    // reopened: still one request in all
    await ui.xdo('key', 'Escape');
    await until('return !App.ui._isSettingsOpen()', 'the settings closed');
    await ui.openAccountGroup();
    await waitText('.credits-balance', '12.34 积分');
    assert.equal(panels(), 1);

    cloud.clearLog();
    await click('.credits-range[data-range="7d"]');
    const week = await cloud.waitForRequest((r) => r.path.startsWith('/api/v1/me/credits/usage'));
    assert.deepEqual(week.query, { days: '7' });
    await click('.credits-range[data-range="30d"]');
    await until("return document.querySelector('.credits-range.active').getAttribute('data-range') === '30d'", '30天 chosen');

    // the wheel over the ledger asks for the next page of grants; it fails, and the 16 rows stay
    cloud.scenario('GET /me/credits/log', [{ status: 500, json: { detail: { error: 'DB_DOWN' } } }]);
    await page("document.querySelector('.credits-log').scrollIntoView({ block: 'center' }); return true");
    const box = await ui.centre('.credits-log');
    await ui.moveTo(box.x, box.y);
    const logAsked = () => cloud.calls().find((r) => r.path.startsWith('/api/v1/me/credits/log'));
    await waitFor(async () => {
      if (logAsked()) return true;
      await ui.xdo('click', 5);
      return false;
    }, { what: 'a ledger page asked', timeout: 15000 });
    assert.deepEqual(logAsked().query, { offset: '16', limit: '16', kinds: 'grants' });
    await waitText('.credits-log-foot', '加载失败，滚动重试');
    assert.equal(await page("return document.querySelectorAll('.credits-log-row').length"), 16);
    assert.deepEqual(cloud.calls().filter((r) => r.path.startsWith('/api/v1/me/credits/usage')).length, 1, '30天 asked nothing');
  });

  await t.test('after a restart the account is still there and its requests carry the bearer', async () => {
    await ui.app.stop();
    cloud.clearLog();
    ui = await launch(display, home, cloud);
    assert.equal(await ui.page('return App.getAccount() && App.getAccount().email'), EMAIL);
    await ui.page('await App.getCredits({ silent: true }); return true');
    assert.equal(lastCall(cloud, 'GET /api/v1/me/credits').headers.authorization, `Bearer ${token}`);
    await ui.openAccountGroup();
    await ui.waitText('.credits-balance', '12.34 积分');
    assert.equal(lastCall(cloud, 'GET /api/v1/me/credits/panel').headers.authorization, `Bearer ${token}`);
  });

  await t.test('devices: this one and another, revoking the other, a reply that signs this one out', async () => {
    const { page, until, click, waitText } = ui;
    const signInElsewhere = () => fetch(`${api}/auth/login`, { method: 'POST',
      headers: { 'content-type': 'application/json', 'user-agent': 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' },
      body: JSON.stringify({ email: EMAIL, password: PASSWORD }) }).then((r) => r.json());
    assert.equal((await signInElsewhere()).ok, true);
    await click('.aa-device-toggle');
    await until("return document.querySelectorAll('.aa-device').length === 2", 'two devices');
    const tags = await page("return [...document.querySelectorAll('.aa-device-tag')].map((e) => e.textContent)");
    assert.deepEqual(tags.sort(), ['其他设备', '当前设备']);
    assert.match(await ui.text('.aa-device:not(.current) .aa-device-meta'), /^刚刚 · Windows$/);
    const other = await page("return document.querySelector('.aa-revoke').getAttribute('data-device')");
    let n = await ui.noticeCount();
    await click('.aa-revoke');
    await click('#uiConfirmOk');
    await ui.waitNotice(n, '已撤销该设备');
    assert.equal(lastCall(cloud, 'DELETE /api/v1/me/tokens/').path, `/api/v1/me/tokens/${other}`);
    await until("return document.querySelectorAll('.aa-device').length === 1", 'the list reloaded with one device');

    assert.equal((await signInElsewhere()).ok, true);
    await click('.aa-device-toggle');
    await until("return document.querySelector('.aa-device-list').style.display === 'none'", 'the list closed');
    await click('.aa-device-toggle');
    await until("return document.querySelectorAll('.aa-revoke').length === 1", 'the other device listed again');
    cloud.scenario('DELETE /me/tokens/:id', [{ json: { ok: true, loggedOutSelf: true } }]);
    n = await ui.noticeCount();
    await click('.aa-revoke');
    await click('#uiConfirmOk');
    await waitText('.backend-group .settings-label', '未登录');
    assert.equal(await page('return App.getAccount()'), null);
  });

  await t.test('signing in with typing, signing out, and the deletion that needs the address', async () => {
    const { page, until, click, typeInto, xdo, waitText } = ui;
    await click('.backend-group .aa-login');
    await until("return document.getElementById('accountAuthTitle').textContent === '登录账号'", 'the sign-in modal');
    await typeInto('#accountAuthIdentifier', EMAIL);
    await typeInto('#accountAuthPassword', PASSWORD);
    let n = await ui.noticeCount();
    await xdo('key', 'Return');
    await ui.waitNotice(n, '登录成功');
    await waitText('.backend-group .settings-label', '已登录');

    cloud.clearLog();
    await click('.backend-group .aa-logout');
    await click('#uiConfirmOk');
    await waitText('.backend-group .settings-label', '未登录');
    assert.ok(lastCall(cloud, 'POST /api/v1/auth/logout'), 'the token was revoked at the service');

    await page(`return (await App.loginAccount(${JSON.stringify(EMAIL)}, ${JSON.stringify(PASSWORD)})).ok`);
    await waitText('.backend-group .settings-label', '已登录');
    await click('.backend-group .aa-delete');
    await until("return document.getElementById('accountDeleteModal').style.display === 'flex'", 'the deletion modal');
    assert.equal(await page("return document.getElementById('accountDeleteOk').disabled"), true);
    await typeInto('#accountDeleteEmail', 'user@example');
    assert.equal(await page("return document.getElementById('accountDeleteOk').disabled"), true, 'a prefix is not the address');
    await xdo('type', '.COM');
    await until("return !document.getElementById('accountDeleteOk').disabled", 'the button enabled for the address in capitals');
    cloud.clearLog();
    n = await ui.noticeCount();
    await click('#accountDeleteOk');
    await ui.waitNotice(n, '账号已注销，7 天内登录可恢复');
    assert.ok(lastCall(cloud, 'POST /api/v1/auth/delete'));
    await waitText('.backend-group .settings-label', '未登录');
    await waitFor(() => !existsSync(path.join(home.dataDir, 'secrets.json')), { what: 'no credential left on disk' });
  });

  await t.test('feedback: three messages, the fourth refused with the wait; Escape closes only the form', async () => {
    const { page, until, click, typeInto, xdo } = ui;
    await click('.settings-nav-item[data-group="about"]');
    cloud.state.feedback = [];
    for (const message of ['the first note', 'the second note', 'the third note']) {
      await click('.feedback-row .feedback-open');
      await until("return document.getElementById('zqFeedbackModal').style.display === 'flex'", 'the feedback form');
      await typeInto('#zqFeedbackInput', message);
      await click('#zqFeedbackSend');
      await until("return document.getElementById('zqFeedbackModal').style.display === 'none'", `${message} sent`);
    }
    assert.deepEqual(cloud.state.feedback.map((f) => [f.content, f.os, f.version]),
      [['the first note', 'Linux', '0.3.0'], ['the second note', 'Linux', '0.3.0'], ['the third note', 'Linux', '0.3.0']]);
    await click('.feedback-row .feedback-open');
    // long enough to wrap: the second line of the form is empty until the typed text is on the screen
    await typeInto('#zqFeedbackInput', 'The fourth note within the hour: the export button sits too close to delete, and I pressed the wrong one twice today.');
    const send = await ui.page("const r = document.getElementById('zqFeedbackSend').getBoundingClientRect(); return { x: r.left + 5, y: r.top + r.height / 2 }");
    await ui.shot('feedback.png', send, ([r, , b]) => b > 150 && r < 150, ['#zqFeedbackInput', 0.8, { top: 30, height: 12 }]);
    await click('#zqFeedbackSend');
    await ui.waitText('#aiToast', '1 小时最多 3 次，约 60 分钟后可以再发');
    assert.equal(cloud.state.feedback.length, 3, 'nothing sent');
    await xdo('key', 'Escape');
    await until("return document.getElementById('zqFeedbackModal').style.display === 'none'", 'the form closed');
    assert.equal(await page('return App.ui._isSettingsOpen()'), true, 'the settings stay open');
  });
});
