// Application settings through the controller harness: the schema's defaults,
// validation and apply callbacks, the rules for reading "appSettings.json",
// and the credentials sealed into "secrets.json".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf } from './app-harness.mjs';
import { fakeBridge } from './fake-bridge.mjs';

const settingsFile = (h) => JSON.parse(h.bridge.text('appSettings.json'));
const settingsWrites = (h) => h.bridge.calls.filter(([c, a]) => c === 'zq_write_atomic' && a.name === 'appSettings.json').length;
const account = (token) => ({ uid: 'u1', token, email: 'a@example.org', phone: '', nickname: '甲' });

test('the settings schema', async (t) => {
  await t.test('a first run holds every item\'s default and writes no settings file', async () => {
    const h = await startController({ files: seededFiles() });
    const items = [];
    for (const group of h.get('SETTINGS_SCHEMA')) items.push(...h.get('getGroupSettingItems')(group));
    const defaults = Object.fromEntries(items.map((i) => [i.key, i.default]));
    assert.deepEqual(plainOf(h.app.getAllSettings()), defaults);
    assert.deepEqual(Object.keys(defaults), ['defaultExportDir', 'backupSizeThreshold', 'zoomCenter', 'maxZoomScale', 'minZoomScale',
      'imageLevel', 'showHint', 'historyLimit', 'mouseScheme', 'closeToTray', 'quickCaptureShowLogo', 'autoStart', 'autoUpdate']);
    await h.idle();
    assert.equal(h.bridge.text('appSettings.json'), null);
  });

  await t.test('setSetting validates, rounds or floors, and answers with the value in effect', async () => {
    const h = await startController({ files: seededFiles() });
    const cases = [
      ['minZoomScale', 0.025, { ok: true, value: 0.03 }],
      ['minZoomScale', 0.01, { ok: false, reason: 'range' }],
      ['maxZoomScale', 'abc', { ok: false, reason: 'invalid' }],
      ['maxZoomScale', 7.9, { ok: true, value: 7 }],
      ['historyLimit', 40.7, { ok: true, value: 40 }],
      ['historyLimit', 200, { ok: false, reason: 'range' }],
      ['backupSizeThreshold', '25', { ok: true, value: 25 }],
      ['mouseScheme', 'left-handed', { ok: false, reason: 'invalid' }],
      ['mouseScheme', 'default', { ok: true, value: 'default' }],
      ['imageLevel', 'small', { ok: true, value: 'small' }],
      ['defaultExportDir', '  /home/tester/导出 目录  ', { ok: true, value: '/home/tester/导出 目录' }],
      ['defaultExportDir', 'D:\\exports', { ok: true, value: 'D:\\exports' }],
      ['defaultExportDir', 'exports', { ok: false, reason: 'path-format' }],
      ['defaultExportDir', '', { ok: true, value: '' }],
      ['showHint', 0, { ok: true, value: false }],
      ['noSuchKey', 1, { ok: false, reason: 'unknown' }],
    ];
    for (const [key, value, expected] of cases) {
      assert.deepEqual(plainOf(h.app.setSetting(key, value)), expected, `${key} = ${JSON.stringify(value)}`);
    }
    assert.equal(h.app.historyManager.maxSteps, 40);
    const changed = h.ui.emitted('settings:changed');
    assert.equal(changed.length, cases.filter((c) => c[2].ok).length, 'one announcement per accepted value');
    assert.deepEqual(plainOf(changed[0]).key, 'minZoomScale');
    assert.equal(plainOf(changed[0]).all.minZoomScale, 0.03);
    await h.idle();
    const file = settingsFile(h);
    assert.deepEqual([file.minZoomScale, file.maxZoomScale, file.historyLimit, file.mouseScheme, file.showHint, file.defaultExportDir],
      [0.03, 7, 40, 'default', false, '']);
    assert.deepEqual(plainOf(h.ui.emitted('topbar:display').at(-1)), { showHint: false });
  });

  await t.test('the mirrored settings reach the back end every time; applying all twice writes nothing', async () => {
    const h = await startController({ files: seededFiles() });
    h.app.setSetting('autoStart', false);
    h.app.setSetting('autoStart', true);
    h.app.setSetting('closeToTray', false);
    h.app.setSetting('quickCaptureShowLogo', false);
    await h.idle();
    assert.deepEqual(h.bridge.host.autostart, [true, false, true]);
    assert.deepEqual(h.bridge.host.closeBehavior.at(-1), { closeToTray: false, closeToTrayAsked: true }, 'a changed preference counts as decided');
    assert.deepEqual(h.bridge.host.quickCaptureLogo, [true, false]);
    const writes = settingsWrites(h);
    h.app.applyAllSettings();
    h.app.applyAllSettings();
    await h.idle();
    assert.equal(settingsWrites(h), writes);
    assert.deepEqual(h.bridge.host.autostart, [true, false, true, true, true]);

    // the next start sends the stored values once more
    const again = await h.restart();
    assert.deepEqual(again.bridge.host.autostart.at(-1), true);
    assert.deepEqual(again.bridge.host.closeBehavior.at(-1), { closeToTray: false, closeToTrayAsked: true });
    assert.equal(again.app.quickCaptureShowLogo, false);
  });

  await t.test('lowering the maximum zoom below the current scale zooms out about the canvas centre', async () => {
    const h = await startController({ files: seededFiles() });
    h.app.setSetting('maxZoomScale', 12);
    h.app.updateView({ scale: 6, offsetX: 640, offsetY: 400 });
    h.app.setSetting('maxZoomScale', 4);
    assert.deepEqual(plainOf(h.app.getView()), { scale: 4, offsetX: 640, offsetY: 400 });
    h.app.updateView({ offsetX: 0, offsetY: 0 });
    h.app.setSetting('maxZoomScale', 3);
    assert.deepEqual(plainOf(h.app.getView()), { scale: 3, offsetX: 160, offsetY: 100 });
  });
});

test('reading appSettings.json', async (t) => {
  await t.test('each key by its rule; absent keys keep the defaults', async () => {
    const files = seededFiles();
    files['appSettings.json'] = JSON.stringify({
      backgroundType: 'stars', nodeStyle: 'x', imageLevel: 'huge', feedbackCount: 3, feedbackAnchor: 12.7, mouseScheme: 'left',
      nameDisplayChars: 99.5, maxZoomScale: 50, minZoomScale: 0, hoverNoteFontSize: 30, noteEditorFontSize: 12.6,
      quickCaptureHistory: Array.from({ length: 12 }, (_, i) => ({ id: i === 0 ? undefined : i, name: `目标${i}`, note: i === 1 ? 5 : '记' })),
      defaultExportDir: '  /srv/out ', connectionClickRange: 44, hoverDelayMs: 1500, closeToTrayAsked: 1, zoomCenterMode: 'nowhere',
      uiLayout: { rightSidebarOpen: true }, defaultColors: [], showCoordinateSystem: 'yes',
    });
    const h = await startController({ files });
    const a = h.app;
    assert.deepEqual(plainOf([a.backgroundType, a.nodeStyle, a.imageLevel, a.feedbackCount, a.feedbackAnchor, a.mouseScheme]),
      ['grid', 'cres', 'hd', 0, 12, 'default']);
    assert.deepEqual([h.ui.viewState.nameDisplayChars, a.maxZoomScale, a.minZoomScale, a.hoverNoteFontSize, a.noteEditorFontSize],
      [50, 12, 0.02, 24, 13]);
    assert.equal(a._quickCaptureHistory.length, 10);
    assert.deepEqual(plainOf(a._quickCaptureHistory.slice(0, 2)), [{ id: null, name: '目标0', note: '记' }, { id: 1, name: '目标1', note: '' }]);
    assert.equal(a.getDefaultExportDir(), '/srv/out');
    assert.equal(a.backupSizeThreshold, 10, 'absent: the first-run value');
    assert.equal(a.connectionClickRange, 8, 'the click range and hover delay are not read from the settings file');
    assert.equal(h.ui.viewState.hoverDelayMs, 500);
    assert.equal(a.zoomCenterMode, 'center');
    assert.equal(a.closeToTrayAsked, true);
    assert.equal(a.showCoordinateSystem, true);
    assert.equal(a.defaultColors, null, 'an empty colour list is not taken');
    assert.deepEqual(plainOf(h.ui.emitted('ui:layout')), [{ rightSidebarOpen: true }]);
    assert.deepEqual(h.ui.emitted('colors:defaults'), []);
  });

  await t.test('legacy local-storage items are read first and the file wins', async () => {
    const files = seededFiles();
    files['appSettings.json'] = JSON.stringify({ nodeColor: '#010203' });
    const legacy = {
      kestovaColors: JSON.stringify({ nodeColor: '#AAAAAA', connectionColor: '#BBBBBB', baseRadius: 30, sizeMultiplier: 7 }),
      kestovaFontSize: '22',
      kestovaTopbarState: JSON.stringify({ hintHidden: true }),
      kestovaSidebarSettings: '{broken',
      kestovaDefaultColors: JSON.stringify(['#111111']),
      rightSidebarOpen: 'true',
      rightSidebarWidth: '410',
    };
    const h = await startController({ files, legacy });
    assert.deepEqual([h.ui.viewState.nodeColor, h.ui.viewState.connectionColor, h.ui.viewState.fontSize], ['#010203', '#BBBBBB', 22]);
    assert.deepEqual([h.app.nodeSize, h.app.sizeMultiplier, h.app.showHint], [60, 7, false]);
    assert.deepEqual(plainOf(h.app.defaultColors), ['#111111']);
    assert.deepEqual(plainOf(h.app.uiLayout), { rightSidebarOpen: true, rightSidebarWidth: 410 });
  });

  await t.test('a settings file that cannot be read is kept beside itself and never costs the sealed credentials', async () => {
    const first = await startController({ files: seededFiles() });
    await first.app.setBackendConfig({ account: account('tok-保留') });
    await first.idle();
    const sealed = first.bridge.text('secrets.json');
    for (const [damaged, nodeStyle] of [['{"nodeStyle": "glow", "secretsEnc": ', 'glow'], ['[]', 'cres'], ['"x"', 'cres']]) {
      first.bridge.write('appSettings.json', damaged);
      const h = await first.restart();
      assert.equal(h.window.__zqAppReady, true);
      const copies = h.bridge.names().filter((n) => n.startsWith('appSettings.json.damaged-'));
      assert.deepEqual(copies.map((n) => h.bridge.text(n)), [damaged], `${damaged}: kept as it was, beside the settings file`);
      // the user is told once, with where the copy is; what could be read is used
      const told = h.ui.banners.filter((b) => /应用设置/.test(b.text));
      assert.deepEqual(told.map((b) => b.text), [`应用设置已损坏，已另存为 ${copies[0]}，其余内容照常可用`], damaged);
      assert.equal(h.app.nodeStyle, nodeStyle, damaged);
      // written anew at once from what could be read, and the sealed credentials are left where they were
      await h.idle();
      assert.equal(settingsFile(h).nodeStyle, nodeStyle);
      h.app.setSetting('mouseScheme', 'default');
      await h.idle();
      assert.equal(settingsFile(h).mouseScheme, 'default');
      assert.equal(h.bridge.text('secrets.json'), sealed, `${damaged}: secrets.json untouched`);
      h.bridge.files.delete(h.bridge.path(copies[0]));
    }
  });

  await t.test('translation settings are migrated, an account that fails its check drops the account settings', async () => {
    const files = seededFiles();
    files['appSettings.json'] = JSON.stringify({
      secretsEnc: true,
      translateConfig: {
        langSyncWithMain: true, activeIndex: 2,
        engines: [{ type: 'ai' }, { type: 'api', endpoint: 'x', model: 'm', providers: null }, { type: 'local' },
          { type: 'selfHosted', label: 'Orbisk 翻译服务' }],
      },
      backendConfig: { account: { uid: 'u1', token: '', email: 'a@example.org' }, baseUrl: 'https://old' },
    });
    files['secrets.json'] = 'sealed:key-1:' + Buffer.from('{}').toString('base64').split('').reverse().join('');
    const h = await startController({ files });
    assert.deepEqual(plainOf(h.app.translateConfig), {
      activeIndex: 0,
      engines: [{ type: 'ai' }, { type: 'api', providers: {}, provider: 'openai-compatible' }, { type: 'local' },
        { type: 'selfHosted', label: 'Vorelin 翻译服务' }],
    });
    assert.equal(h.app.backendConfig, null);
    await h.idle();
    assert.equal('baseUrl' in settingsFile(h), false, 'written once without the stored address');
  });
});

test('sealed credentials', async (t) => {
  await t.test('a credential lands sealed in secrets.json; appSettings.json keeps an empty value and the flag', async () => {
    const h = await startController({ files: seededFiles() });
    await h.app.setBackendConfig({ account: account('tok-甲-123456'), lastSyncAt: 5 });
    await h.idle();
    const file = settingsFile(h);
    assert.equal(file.secretsEnc, true);
    assert.equal(file.backendConfig.account.token, '');
    assert.equal(file.backendConfig.account.uid, 'u1');
    const sealed = h.bridge.text('secrets.json');
    assert.ok(sealed && !sealed.includes('tok-甲-123456'));
    assert.ok(!h.bridge.text('appSettings.json').includes('tok-甲'));
    assert.equal(h.app.backendConfig.account.token, 'tok-甲-123456', 'the credential in memory is untouched');
    // the order within one save: the sealed file first, then the settings file
    const seq = h.bridge.sequence((c) => c[0] === 'zq_write_atomic');
    assert.ok(seq.lastIndexOf('zq_write_atomic secrets.json') < seq.lastIndexOf('zq_write_atomic appSettings.json'));

    const again = await h.restart();
    assert.equal(again.app.backendConfig.account.token, 'tok-甲-123456', 'back after a restart');
    assert.equal(again.app.getBackendConfig().lastSyncAt, 5);

    await again.app.setBackendConfig({ account: null });
    await again.idle();
    assert.equal(again.bridge.text('secrets.json'), null, 'the last credential gone: no secrets.json');
    assert.equal('secretsEnc' in settingsFile(again), false);
  });

  await t.test('two quick saves in a row cannot bring back a credential the later one removed', async () => {
    const h = await startController({ files: seededFiles() });
    const release = h.bridge.hold('zq_secret_seal');
    h.app.setBackendConfig({ account: account('tok-old') });
    await h.advance(0);
    h.app.setBackendConfig({ account: null });
    h.app.translateConfig = { engines: [{ type: 'ai', apiKey: '' }], activeIndex: 0 };
    h.app._saveAppSettings();
    await h.advance(0);
    release();
    await h.idle();
    assert.equal(h.bridge.text('secrets.json'), null);
    const file = settingsFile(h);
    assert.equal('secretsEnc' in file, false);
    assert.equal(file.backendConfig.account, null);
    const again = await h.restart();
    assert.equal(again.app.getBackendConfig().account, null);
  });

  await t.test('an older settings file with a plain key moves it into secrets.json at start', async () => {
    const files = seededFiles();
    files['appSettings.json'] = JSON.stringify({
      translateConfig: { activeIndex: 1, engines: [{ type: 'ai', apiKey: 'sk-plain-1' }, { type: 'api', providers: { deepl: { apiKey: 'dl-2' } } }] },
    });
    const h = await startController({ files });
    await h.idle();
    const file = settingsFile(h);
    assert.equal(file.secretsEnc, true);
    assert.equal(file.translateConfig.engines[0].apiKey, '');
    assert.equal(file.translateConfig.engines[1].providers.deepl.apiKey, '');
    const map = JSON.parse(await h.bridge.invoke('zq_secret_unseal', { sealed: h.bridge.text('secrets.json') }));
    assert.deepEqual(map, { 'translateConfig.engines.0.apiKey': 'sk-plain-1', 'translateConfig.engines.1.providers.deepl.apiKey': 'dl-2' });
    const again = await h.restart();
    assert.equal(again.app.translateConfig.engines[1].providers.deepl.apiKey, 'dl-2');
  });

  await t.test('credentials that cannot be read back count as not configured; everything else loads', async () => {
    for (const [what, prepare, warning] of [
      ['no secrets.json', (b) => b.files.delete(b.path('secrets.json')), /secrets\.json 不存在/],
      ['another user\'s key', (b) => { b.sealKey = 'key-2'; }, /解密失败/],
      ['damaged sealed text', (b) => b.write('secrets.json', 'sealed:key-1:!!!'), /解密失败/],
    ]) {
      const first = await startController({ files: seededFiles() });
      first.app.setSetting('mouseScheme', 'default');
      await first.app.setBackendConfig({ account: account('tok-1') });
      await first.idle();
      prepare(first.bridge);
      const h = await first.restart();
      assert.equal(h.window.__zqAppReady, true, what);
      assert.equal(h.app.backendConfig, null, `${what}: an account without its token fails its check`);
      assert.equal(h.app.mouseScheme, 'default', what);
      assert.match(h.console.text(), warning, what);
    }
  });

  await t.test('a failed seal writes the settings with empty credentials and leaves secrets.json as it was', async () => {
    const h = await startController({ files: seededFiles() });
    await h.app.setBackendConfig({ account: account('tok-first') });
    await h.idle();
    const sealedBefore = h.bridge.text('secrets.json');
    h.bridge.failNext('zq_secret_seal', '加密失败');
    await h.app.setBackendConfig({ account: account('tok-second') });
    await h.idle();
    assert.equal(h.bridge.text('secrets.json'), sealedBefore);
    const file = settingsFile(h);
    assert.equal(file.secretsEnc, true);
    assert.equal(file.backendConfig.account.token, '');
    assert.ok(!h.bridge.text('appSettings.json').includes('tok-second'));
    assert.match(h.console.text(), /凭据加密保存失败/);
  });

  await t.test('the credential names count only inside the two configuration trees, in any letter case', async () => {
    const h = await startController({ files: seededFiles() });
    const split = h.get('splitAppSecrets');
    const settings = {
      shortcuts: { a: { key: 'x' } },
      translateConfig: { engines: [{ APIKEY: 'k1', nested: [{ secretAccessKey: 's' }], token: '' }] },
      backendConfig: { account: { Token: 't' }, keyName: 'not-a-credential' },
    };
    assert.deepEqual(plainOf(split(settings)), {
      'translateConfig.engines.0.APIKEY': 'k1',
      'translateConfig.engines.0.nested.0.secretAccessKey': 's',
      'backendConfig.account.Token': 't',
    });
    assert.equal(settings.shortcuts.a.key, 'x');
    assert.equal(settings.backendConfig.keyName, 'not-a-credential');
    const fill = h.get('applyAppSecrets');
    const target = {};
    assert.equal(fill(target, { 'translateConfig.engines.1.providers.deepl.apiKey': 'v', 'shortcuts.a.key': 'no', '__proto__.x': 'no',
      'backendConfig.__proto__.polluted': 'no' }), 1);
    assert.deepEqual(plainOf(target), { translateConfig: { engines: [null, { providers: { deepl: { apiKey: 'v' } } }] } });
    assert.equal(Array.isArray(target.translateConfig.engines), true);
    assert.equal({}.polluted, undefined);
  });
});

test('display preferences keep their ranges; fading is never stored', async () => {
  const h = await startController({ files: seededFiles() });
  const a = h.app;
  const cases = [
    [() => a.setFontSize('abc'), () => h.ui.viewState.fontSize, 14],
    [() => a.setFontSize(100), () => h.ui.viewState.fontSize, 60],
    [() => a.setHoverDelaySeconds(0.04), () => a.getHoverDelayMs(), 100],
    [() => a.setHoverDelaySeconds(7), () => a.getHoverDelayMs(), 2000],
    [() => a.setNodeStyle('x'), () => a.nodeStyle, 'cres'],
    [() => a.setNodeStyle('glow'), () => a.nodeStyle, 'glow'],
    [() => a.setBackgroundType('stars'), () => a.backgroundType, 'grid'],
    [() => a.setNameDisplayChars(80.9), () => h.ui.viewState.nameDisplayChars, 50],
    [() => a.setConnectionClickRange(0), () => a.connectionClickRange, 1],
    [() => a.setNoteEditorFontSize(30), () => a.noteEditorFontSize, 24],
  ];
  for (const [act, read, expected] of cases) {
    act();
    assert.equal(read(), expected, act.toString());
  }
  a.setNodeSize(60);
  assert.ok(a.graphStore.nodes.every((n) => n.radius === 30), 'without auto-size every radius is half the node size at once');
  a.setConnectionFadeEnabled(true);
  await h.advance(3000);
  await h.idle();
  const file = settingsFile(h);
  assert.deepEqual([file.fontSize, file.hoverDelayMs, file.nodeStyle, file.nodeSize, 'connectionFadeEnabled' in file], [60, 2000, 'glow', 60, false]);
  assert.equal(h.mainDoc().nodeSize, 60, 'a preference the save carries is saved with it');
  const again = await h.restart();
  assert.equal(again.app.renderer.connectionFadeEnabled, false);
  assert.equal(again.app.nodeStyle, 'glow');
});
