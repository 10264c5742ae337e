// The page in headless Chromium, served on loopback with its Content-Security-Policy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { announcement, appState, release, session } from './fake-desktop.mjs';
import { DEFAULT_SIZE, SCREENSHOTS, startHarness } from './harness.mjs';
import { LANGUAGES } from './page-keys.mjs';

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const openPage = (options) => harness.open(options);

test('the page loads under its policy without errors or violations, with and without the desktop', async () => {
  for (const desktop of [{}, null]) {
    const { page, problems, close } = await openPage({ language: 'en-US', desktop });
    const state = await page.evaluate(() => ({
      i18n: typeof I18N === 'object',
      logos: [...document.images].map((image) => image.complete && image.naturalWidth),
      styled: getComputedStyle(document.body).fontSize,
    }));
    assert.deepEqual(problems, [], `desktop ${desktop}`);
    assert.deepEqual(state, { i18n: true, logos: [512, 512], styled: '13px' });
    await close();
  }
});

test('the markup has every element, id and shape that the page script relies on', async () => {
  // Without the desktop no state arrives, so the page keeps its markup as parsed.
  const { page, close } = await openPage({ desktop: null });
  const ids = [
    'sidebar-version', 'page-service', 'page-announcements', 'page-settings', 'page-account', 'page-about',
    'receiver-lamp', 'receiver-name', 'receiver-status', 'receiver-hint', 'quality-label', 'receiver-toggle',
    'toggle-label', 'service-description', 'session-summary', 'session-list', 'connect-hint', 'connect-hint-text',
    'connect-steps', 'connect-trouble', 'language', 'settings-version', 'settings-save', 'account-content',
    'version-label', 'media-backend-label', 'platform-label', 'app-error', 'retry-load', 'toast', 'toast-dismiss',
    'settings-form', 'device-name', 'resolution', 'presentation', 'max-sessions', 'launch-toggle', 'limit-error',
    'name-error', 'settings-hint', 'announcement-badge', 'update-banner', 'update-banner-title',
    'update-banner-notes', 'update-download', 'update-dismiss', 'announcement-banner', 'announcement-banner-title',
    'announcement-banner-body', 'announcements-refresh', 'announcements-read-all', 'announcement-state',
    'announcement-list', 'update-status', 'update-check', 'update-download-about', 'update-notes',
    'announcement-dialog', 'announcement-dialog-date', 'announcement-dialog-close', 'announcement-dialog-title',
    'announcement-dialog-body', 'announcement-dialog-action', 'announcement-dialog-done', 'sessions-title',
    'launch-label',
  ];
  const shape = await page.evaluate((ids) => {
    const all = [...document.querySelectorAll('*')];
    return {
      missingOrRepeated: ids.filter((id) => document.querySelectorAll(`[id="${id}"]`).length !== 1),
      inline: all.flatMap((el) => el.getAttributeNames().filter((name) => name === 'style' || name.startsWith('on'))),
      scripts: [...document.scripts].map((script) => script.getAttribute('src')),
      lastScriptsAtEnd: [...document.body.children].slice(-2).every((el) => el.tagName === 'SCRIPT'),
      pages: [...document.querySelectorAll('[data-page]')].map((el) => el.dataset.page),
      navItems: document.querySelectorAll('.nav-item').length,
      shownPages: [...document.querySelectorAll('.page.active')].map((el) => el.id),
      submitButtons: [...document.querySelectorAll('#settings-form button')]
        .filter((button) => button.type === 'submit')
        .map((button) => button.id),
      steps: document.querySelectorAll('#connect-steps > li').length,
      keysOnParents: [...document.querySelectorAll('[data-i18n]')].filter((el) => el.children.length).map((el) => el.dataset.i18n),
      toastParts: [document.querySelectorAll('#toast use').length, document.querySelector('#toast > span') !== null],
      lampIcons: document.querySelectorAll('#receiver-lamp use').length,
      disabledAtStart: [document.getElementById('receiver-toggle').disabled, document.getElementById('settings-save').disabled],
      dialogOpen: document.getElementById('announcement-dialog').open,
    };
  }, ids);
  assert.deepEqual(shape, {
    missingOrRepeated: [],
    inline: [],
    scripts: ['i18n.js', 'app.js'],
    lastScriptsAtEnd: true,
    pages: ['service', 'announcements', 'settings', 'account', 'about'],
    navItems: 4,
    shownPages: ['page-service'],
    submitButtons: ['settings-save'],
    steps: 3,
    keysOnParents: [],
    toastParts: [1, true],
    lampIcons: 1,
    disabledAtStart: [true, true],
    dialogOpen: false,
  });
  await close();
});

test('the language is chosen from the stored choice, then the system language', async () => {
  const cases = [
    // stored value, system language, chosen language
    ['fr', 'de-DE', 'fr'],
    ['zh-TW', 'en-US', 'zh-TW'],
    ['zh-cn', 'ja-JP', 'ja'],
    ['klingon', 'ko-KR', 'ko'],
    ['', 'es-ES', 'es'],
    [null, 'zh-HK', 'zh-TW'],
    [null, 'zh-TW', 'zh-TW'],
    [null, 'zh-Hant', 'zh-TW'],
    [null, 'zh-Hans-HK', 'zh-TW'],
    [null, 'zh-SG', 'zh-CN'],
    [null, 'zh', 'zh-CN'],
    [null, 'zh-CN', 'zh-CN'],
    [null, 'fr-CA', 'fr'],
    [null, 'EN-GB', 'en'],
    [null, 'de', 'de'],
    [null, 'pt-BR', 'en'],
    [null, '', 'en'],
  ];
  for (const [stored, language, expected] of cases) {
    const { page, problems, close } = await openPage({ stored, language });
    const chosen = await page.evaluate(() => ({
      lang: I18N.lang,
      root: document.documentElement.lang,
      stored: localStorage.getItem('kestrovane-lang'),
    }));
    const label = `stored ${stored}, system ${language}`;
    assert.deepEqual(chosen, { lang: expected, root: expected, stored }, label);
    assert.deepEqual(problems, [], label);
    await close();
  }
});

test('apply gives every marked element its text and accessible name in each language', async () => {
  const { page, close } = await openPage({ language: 'en-US' });
  for (const lang of LANGUAGES) {
    const result = await page.evaluate((lang) => {
      const icons = document.querySelectorAll('svg > use').length;
      I18N.setLang(lang);
      I18N.apply();
      const texts = MESSAGES[lang];
      return {
        wrongTexts: [...document.querySelectorAll('[data-i18n]')]
          .filter((el) => el.textContent !== texts[el.dataset.i18n])
          .map((el) => el.dataset.i18n),
        wrongLabels: [...document.querySelectorAll('[data-i18n-aria-label]')]
          .filter((el) => el.getAttribute('aria-label') !== texts[el.getAttribute('data-i18n-aria-label')])
          .map((el) => el.id),
        iconsKept: document.querySelectorAll('svg > use').length === icons,
        root: document.documentElement.lang,
        stored: localStorage.getItem('kestrovane-lang'),
        optionNames: [...document.getElementById('language').options].map((option) => option.text),
      };
    }, lang);
    assert.deepEqual(result, {
      wrongTexts: [],
      wrongLabels: [],
      iconsKept: true,
      root: lang,
      stored: lang,
      optionNames: ['English', '简体中文', '繁體中文', '日本語', '한국어', 'Español', 'Français', 'Deutsch'],
    }, lang);
    const texts = await page.evaluate((lang) => MESSAGES[lang], lang);
    for (const key of ['nav.service', 'nav.announcements', 'nav.settings', 'nav.account']) {
      await page.getByRole('button', { name: texts[key], exact: true }).waitFor({ timeout: 2000 });
    }
  }
  await close();
});

test('apply on a part of the page reaches only that part', async () => {
  const { page, close } = await openPage({ language: 'en-US' });
  const texts = await page.evaluate(() => {
    I18N.setLang('de');
    I18N.apply(document.getElementById('page-about'));
    return [
      document.querySelector('#page-about h1').textContent,
      document.querySelector('#update-check span').textContent,
      document.querySelector('.nav-item span').textContent,
      document.querySelector('#page-settings h1').textContent,
    ];
  });
  assert.deepEqual(texts, ['Über', 'Nach Updates suchen', 'Receiver', 'Settings']);
  await close();
});

test('a web view that refuses local storage still gets the translations', async () => {
  const { page, problems, close } = await openPage({ language: 'ja-JP', refuseStorage: true });
  const result = await page.evaluate(() => {
    const first = I18N.lang;
    I18N.setLang('ko');
    I18N.apply();
    return [first, I18N.lang, document.documentElement.lang, document.querySelector('[data-page="settings"] span').textContent];
  });
  assert.deepEqual(result, ['ja', 'ko', 'ko', '설정']);
  assert.deepEqual(problems, []);
  await close();
});

test('the styles answer the page state, the window width and the system settings', async () => {
  const { page, close } = await openPage({ language: 'en-US' });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const style = (selector, property) =>
    page.evaluate(([selector, property]) => getComputedStyle(document.querySelector(selector))[property], [selector, property]);
  const run = (code) => page.evaluate(code);

  // The hidden attribute wins over every component's own display.
  for (const id of ['#update-banner', '#announcement-banner', '#app-error', '#announcement-badge', '#update-download-about']) {
    assert.equal(await style(id, 'display'), 'none', id);
  }
  await run(() => (document.getElementById('update-banner').hidden = false));
  assert.equal(await style('#update-banner', 'display'), 'grid');
  assert.equal(await style('#session-list', 'display'), 'none', 'an empty session list takes no room');

  // The toast is shown, and clickable, only with the class show.
  assert.deepEqual([await style('#toast', 'visibility'), await style('#toast', 'pointerEvents')], ['hidden', 'none']);
  await run(() => (document.getElementById('toast').className = 'toast show error'));
  assert.deepEqual([await style('#toast', 'visibility'), await style('#toast', 'pointerEvents')], ['visible', 'auto']);

  // The window-drag strip exists only on macOS.
  assert.equal(await style('.native-drag-region', 'display'), 'none');
  await run(() => (document.body.className = 'platform-macos'));
  assert.deepEqual([await style('.native-drag-region', 'display'), await style('.native-drag-region', 'height')], ['block', '44px']);
  assert.equal(await style('.sidebar', 'paddingTop'), '46px');
  await run(() => (document.body.className = 'platform-windows'));

  // An invalid field stays red while focused.
  await run(() => {
    const field = document.getElementById('device-name');
    document.getElementById('page-settings').classList.add('active');
    field.setAttribute('aria-invalid', 'true');
    field.focus();
  });
  assert.equal(await style('#device-name', 'borderTopColor'), 'rgb(196, 43, 28)');
  assert.equal(await style('#device-name', 'outlineStyle'), 'none');

  // Reduced motion stops the pulsing lamp after one short run.
  await run(() => (document.getElementById('receiver-lamp').className = 'lamp pending'));
  assert.equal(await style('#receiver-lamp', 'animationIterationCount'), '1');

  const layouts = [
    // width, sidebar width, sidebar above main
    [840, 200, false],
    [761, 200, false],
    [760, 160, false],
    [521, 160, false],
    [520, 520, true],
  ];
  for (const [width, sidebarWidth, stacked] of layouts) {
    await page.setViewportSize({ width, height: DEFAULT_SIZE.height });
    const boxes = await run(() => [document.querySelector('.sidebar'), document.querySelector('main')].map((el) => el.getBoundingClientRect().toJSON()));
    assert.equal(Math.round(boxes[0].width), sidebarWidth, `sidebar at ${width}`);
    assert.equal(boxes[0].bottom <= boxes[1].top, stacked, `stacked at ${width}`);
    assert.ok(await run(() => document.documentElement.scrollWidth <= innerWidth), `no horizontal scroll at ${width}`);
  }
  assert.equal(await style('.brand', 'display'), 'none');

  for (const [scheme, background] of [['light', 'rgb(243, 243, 243)'], ['dark', 'rgb(32, 32, 32)']]) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.equal(await style('body', 'backgroundColor'), background, scheme);
  }
  await page.emulateMedia({ forcedColors: 'active' });
  assert.equal(await style('#receiver-lamp', 'borderTopStyle'), 'solid');
  await close();
});

// A running receiver with two senders (one playing audio), a signed-in account, three
// announcements of which one is unread, and an update on offer: every part of the page drawn by
// the page script itself.
const SAMPLE = {
  state: appState({
    status: 'running',
    settings: { deviceName: 'Studio Kestrovane', resolution: 'r1080p', maxSessions: 4, wallMode: false, startOnLaunch: true },
    sessions: [
      session({ audioActive: true }),
      session({ sessionId: '8c0e5a7f-2b1d-4e9a-a3c4-5d6e7f8091a2', displayName: 'Studio iPad Pro', clientAddress: '192.168.1.31', phase: 'waiting' }),
    ],
    account: { isLoggedIn: true, email: 'ana.garcia@example.com', name: 'Ana García', avatarUrl: null },
    controlPorts: { airplay: 47000, raop: 47001 },
  }),
  announcements: [
    announcement({ actionLabel: 'Read the guide', actionUrl: 'https://kestrovane.app/guides/wall' }),
    announcement({ id: 2, title: 'Kestrovane 1.1 is here', body: 'Audio from Macs now follows the volume slider, and windows remember their size.', publishedAt: '2025-02-28T09:00:00Z' }),
    announcement({ id: 3, title: 'Firewall help', body: 'If your phone cannot find this computer, allow Kestrovane on private networks.', publishedAt: '2025-01-09T09:00:00Z' }),
  ],
  update: release({ releaseNotes: 'Sharper video walls and a steadier audio clock on busy networks.\nFixes a rare stall when a sender changes orientation.' }),
};

test('screenshots of every page in light and dark, at the default and a narrow size', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const { page, problems, close } = await openPage({
    desktop: SAMPLE,
    storage: { 'kestrovane-announcements-read': JSON.stringify(['2:1', '3:1']) },
  });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const sizes = { default: DEFAULT_SIZE, narrow: { width: 520, height: 720 } };
  for (const [sizeName, size] of Object.entries(sizes)) {
    await page.setViewportSize(size);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const name of ['service', 'announcements', 'settings', 'account', 'about']) {
        if (name === 'about') await page.click('.nav-item[data-page="settings"]');
        await page.click(`[data-page="${name}"]`);
        await page.screenshot({ path: `${SCREENSHOTS}/${name}-${scheme}-${sizeName}.png` });
      }
    }
  }
  const drawn = await page.evaluate(() => ({
    cards: document.querySelectorAll('.session-card').length,
    badge: document.getElementById('announcement-badge').textContent,
    update: document.getElementById('update-banner').hidden,
    account: document.querySelector('#account-content h2').textContent,
  }));
  assert.deepEqual(drawn, { cards: 2, badge: '1', update: false, account: 'Ana García' });
  assert.deepEqual(problems, []);
  await close();
});
