// Opens the page in headless Chromium the way the desktop shows it: served on loopback under its
// Content-Security-Policy, with a fake desktop injected before the page's scripts and the
// page's clock under the test's control.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tools/chromium.mjs';
import { appState, installFakeDesktop } from './fake-desktop.mjs';
import { startPageServer } from './page-server.mjs';

export const DEFAULT_SIZE = { width: 840, height: 660 };
// The page's "now" in every test: the clock stands still unless a test moves it.
export const NOW = new Date('2025-03-15T10:00:00Z');

// Artifacts go into the build folder, never into the checkout.
export const BUILD_DIR = process.env.KESTROVANE_BUILD_DIR ?? fileURLToPath(new URL('../../build', import.meta.url));
export const SCREENSHOTS = path.join(BUILD_DIR, 'artifacts', 'screenshots');

export async function startHarness() {
  const server = await startPageServer();
  const browser = await launchBrowser();
  return {
    // desktop: the fake desktop's options (null: a plain browser without the desktop);
    // stored: the stored language; language: the system language; refuseStorage: a web view
    // whose local storage throws; storage: further local storage entries.
    async open({ desktop = {}, stored = null, language = 'en-US', refuseStorage = false, storage = {}, viewport = DEFAULT_SIZE } = {}) {
      const context = await browser.newContext({ viewport, locale: 'en-US', timezoneId: 'UTC' });
      const page = await context.newPage();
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
      await page.clock.install({ time: NOW.getTime() - 1000 });
      await page.clock.pauseAt(NOW);
      await page.addInitScript(
        ({ stored, language, refuseStorage, storage }) => {
          window.policyViolations = [];
          document.addEventListener('securitypolicyviolation', (event) =>
            window.policyViolations.push(`${event.effectiveDirective} ${event.blockedURI}`),
          );
          Object.defineProperty(Navigator.prototype, 'language', { configurable: true, get: () => language });
          if (refuseStorage) {
            Object.defineProperty(window, 'localStorage', {
              configurable: true,
              get() {
                throw new DOMException('The operation is insecure.', 'SecurityError');
              },
            });
          } else if (!sessionStorage.getItem('harness-seeded')) {
            // Seeded once per context, so a reload finds what the page stored.
            sessionStorage.setItem('harness-seeded', '1');
            if (stored !== null) localStorage.setItem('kestrovane-lang', stored);
            for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
          }
        },
        { stored, language, refuseStorage, storage },
      );
      if (desktop) await page.addInitScript(installFakeDesktop, { state: appState(), ...desktop });
      await page.goto(server.url, { waitUntil: 'load' });
      await settle(page);
      problems.push(...(await page.evaluate(() => window.policyViolations)));
      return { page, problems, close: () => context.close() };
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Lets the page's pending promise work (replies, reloads, renders) run to its end. The clock
// stands still, so a message round stands in for a timer and no timer of the page fires.
export async function settle(page) {
  await page.evaluate(async () => {
    for (let round = 0; round < 2; round += 1) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(null);
      });
    }
  });
}

// The calls that the page made of one command, each {command, args} (args absent when the page
// passed none).
export function calls(page, command) {
  return page.evaluate((command) => fakeDesktop.calls.filter((call) => call.command === command), command);
}

export function desktopDo(page, action, arg) {
  return page.evaluate(action, arg).then(async (result) => {
    await settle(page);
    return result;
  });
}

export function toastShown(page) {
  return page.evaluate(() => {
    const toast = document.getElementById('toast');
    return { className: toast.className, text: toast.querySelector('span').textContent, icon: toast.querySelector('use').getAttribute('href') };
  });
}
