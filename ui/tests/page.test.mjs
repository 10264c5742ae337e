// The page in headless Chromium, served on loopback with its Content-Security-Policy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tools/chromium.mjs';
import { LANGUAGES } from './page-keys.mjs';
import { startPageServer } from './page-server.mjs';
import { fillSampleContent, showPage } from './sample-content.mjs';

const DEFAULT_SIZE = { width: 840, height: 660 };
const SCREENSHOTS = fileURLToPath(new URL('../../artifacts/screenshots/', import.meta.url));

let server;
let browser;

before(async () => {
  server = await startPageServer();
  browser = await launchChromium({ viewport: DEFAULT_SIZE });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page with the given stored language and system language. Every console error,
// script error, failed request and policy violation is collected in `problems`.
async function openPage({ stored = null, language, refuseStorage = false } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  // The browser asks for a favicon by itself; the page names none.
  const favicon = (url) => url.endsWith('/favicon.ico');
  page.on('console', (message) => {
    if (favicon(message.location().url ?? '')) return;
    if (message.type() === 'error' || /Content[- ]Security[- ]Policy/i.test(message.text())) problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('requestfailed', (request) => problems.push(`${request.url()}: ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.status() >= 400 && !favicon(response.url())) problems.push(`${response.status()} ${response.url()}`);
  });
  await page.addInitScript(
    ({ stored, language, refuseStorage }) => {
      window.policyViolations = [];
      document.addEventListener('securitypolicyviolation', (event) =>
        window.policyViolations.push(`${event.effectiveDirective} ${event.blockedURI}`),
      );
      if (language !== undefined) {
        Object.defineProperty(Navigator.prototype, 'language', { configurable: true, get: () => language });
      }
      if (refuseStorage) {
        Object.defineProperty(window, 'localStorage', {
          configurable: true,
          get() {
            throw new DOMException('The operation is insecure.', 'SecurityError');
          },
        });
      } else {
        localStorage.clear();
        if (stored !== null) localStorage.setItem('kestrovane-lang', stored);
      }
    },
    { stored, language, refuseStorage },
  );
  await page.goto(server.url, { waitUntil: 'load' });
  problems.push(...(await page.evaluate(() => window.policyViolations)));
  return { page, problems };
}

test('the page loads under its policy without errors or violations', async () => {
  const { page, problems } = await openPage({ language: 'en-US' });
  const state = await page.evaluate(() => ({
    i18n: typeof I18N === 'object',
    logos: [...document.images].map((image) => image.complete && image.naturalWidth),
    styled: getComputedStyle(document.body).fontSize,
  }));
  assert.deepEqual(problems, []);
  assert.deepEqual(state, { i18n: true, logos: [512, 512], styled: '13px' });
  await page.close();
});

test('the markup has every element, id and shape that the page script relies on', async () => {
  const { page } = await openPage();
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
  await page.close();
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
    const { page, problems } = await openPage({ stored, language });
    const chosen = await page.evaluate(() => ({
      lang: I18N.lang,
      root: document.documentElement.lang,
      stored: localStorage.getItem('kestrovane-lang'),
    }));
    const label = `stored ${stored}, system ${language}`;
    assert.deepEqual(chosen, { lang: expected, root: expected, stored }, label);
    assert.deepEqual(problems, [], label);
    await page.close();
  }
});

test('apply gives every marked element its text and accessible name in each language', async () => {
  const { page } = await openPage({ language: 'en-US' });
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
  await page.close();
});

test('apply on a part of the page reaches only that part', async () => {
  const { page } = await openPage({ language: 'en-US' });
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
  await page.close();
});

test('a web view that refuses local storage still gets the translations', async () => {
  const { page, problems } = await openPage({ language: 'ja-JP', refuseStorage: true });
  const result = await page.evaluate(() => {
    const first = I18N.lang;
    I18N.setLang('ko');
    I18N.apply();
    return [first, I18N.lang, document.documentElement.lang, document.querySelector('[data-page="settings"] span').textContent];
  });
  assert.deepEqual(result, ['ja', 'ko', 'ko', '설정']);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the styles answer the page state, the window width and the system settings', async () => {
  const { page } = await openPage({ language: 'en-US' });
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
  await page.close();
});

test('screenshots of every page in light and dark, at the default and a narrow size', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const { page, problems } = await openPage({ language: 'en-US' });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.evaluate(fillSampleContent);
  const sizes = { default: DEFAULT_SIZE, narrow: { width: 520, height: 720 } };
  for (const [sizeName, size] of Object.entries(sizes)) {
    await page.setViewportSize(size);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const name of ['service', 'announcements', 'settings', 'account', 'about']) {
        await page.evaluate(showPage, name);
        await page.screenshot({ path: `${SCREENSHOTS}${name}-${scheme}-${sizeName}.png` });
      }
    }
  }
  assert.deepEqual(problems, []);
  await page.close();
});
