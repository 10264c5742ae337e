// The page script's announcements and update offers against a fake desktop, on the test's clock.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { announcement, appState, release } from './fake-desktop.mjs';
import { NOW, calls, desktopDo, settle, startHarness, toastShown } from './harness.mjs';

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const MINUTE = 60 * 1000;
const at = (ms) => new Date(NOW.getTime() + ms).toISOString();
const CACHE_EN = 'kestrovane-announcements:windows:en';

const news = (page) =>
  page.evaluate(() => ({
    rows: [...document.querySelectorAll('#announcement-list .announcement-item')].map((row) => row.dataset.id),
    unread: [...document.querySelectorAll('#announcement-list .announcement-item.unread')].map((row) => row.dataset.id),
    badge: document.getElementById('announcement-badge').hidden ? null : document.getElementById('announcement-badge').textContent,
    banner: document.getElementById('announcement-banner').hidden ? null : document.getElementById('announcement-banner').dataset.id,
    state: document.getElementById('announcement-state').textContent,
  }));

const requests = async (page) => (await calls(page, 'get_announcements')).map((call) => call.args.locale);

test('only valid, published and unexpired announcements are shown and cached, in the service order', async () => {
  const astral = (count) => '😀'.repeat(count);
  const cases = [
    // id, revision, changes, shown
    [1, 1, {}, true],
    [0, 1, {}, false],
    [-1, 1, {}, false],
    [1.5, 1, {}, false],
    ['7', 1, {}, false],
    [9007199254740992, 1, {}, false],
    [9007199254740991, 1, {}, true],
    [2, 0, {}, false],
    [3, 1, { title: astral(120) }, true],
    [4, 1, { title: astral(121) }, false],
    [5, 1, { title: 'Line\nbreak' }, false],
    [6, 1, { title: 'Tab\there' }, false],
    [7, 1, { title: ' \n ' }, false],
    [8, 1, { title: null }, false],
    [9, 1, { body: 'Lines\nwith\ttabs\r\nand returns' }, true],
    [10, 1, { body: 'Vertical\u000btab' }, false],
    [11, 1, { body: 'Form\u000cfeed' }, false],
    [12, 1, { body: 'Delete\u007f' }, false],
    [13, 1, { body: '   ' }, false],
    [14, 1, { body: 'b'.repeat(8000) }, true],
    [15, 1, { body: 'b'.repeat(8001) }, false],
    [16, 1, { actionLabel: 'Open', actionUrl: null }, false],
    [17, 1, { actionLabel: null, actionUrl: 'https://kestrovane.app/' }, false],
    [18, 1, { actionLabel: 'l'.repeat(48), actionUrl: 'https://kestrovane.app/' }, true],
    [19, 1, { actionLabel: 'l'.repeat(49), actionUrl: 'https://kestrovane.app/' }, false],
    [20, 1, { actionLabel: 'Open', actionUrl: 'http://kestrovane.app/' }, true],
    [21, 1, { publishedAt: at(1) }, false],
    [22, 1, { publishedAt: at(0) }, true],
    [23, 1, { publishedAt: 'last Tuesday' }, false],
    [24, 1, { expiresAt: at(-1) }, false],
    [25, 1, { expiresAt: at(0) }, false],
    [26, 1, { expiresAt: 'never' }, false],
    [27, 1, { expiresAt: '' }, true],
    [28, 1, { expiresAt: at(MINUTE) }, true],
  ];
  const list = [null, 5, 'text', [1, 2]].concat(cases.map(([id, revision, changes]) => announcement({ id, revision, ...changes })));
  const { page, close } = await harness.open({ desktop: { announcements: list } });
  const expected = cases.filter((row) => row[3]).map(([id, revision]) => `${id}:${revision}`);
  assert.deepEqual((await news(page)).rows, expected);
  const cached = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).map((item) => `${item.id}:${item.revision}`), CACHE_EN);
  assert.deepEqual(cached, expected);
  await close();
});

test('the cache is kept per platform and language; a reply for another language is cached, not shown', async () => {
  const cachedEn = [announcement({ id: 1 }), announcement({ id: 2, expiresAt: at(-MINUTE) })];
  const cachedDe = [announcement({ id: 3, title: 'Neu' })];
  const storage = {
    'kestrovane-announcements:linux:en': JSON.stringify(cachedEn),
    'kestrovane-announcements:linux:de': JSON.stringify(cachedDe),
    [CACHE_EN]: JSON.stringify([announcement({ id: 9 })]),
  };
  const { page, close } = await harness.open({
    desktop: { state: appState({ platform: 'linux' }), hold: ['get_announcements'], announcements: [announcement({ id: 4 })] },
    storage,
  });
  assert.deepEqual(await news(page), { rows: ['1:1'], unread: ['1:1'], badge: '1', banner: '1:1', state: 'Loading news…' });

  // Switching language while the English request runs: the German cache shows at once and a
  // German request follows the English one.
  await page.click('.nav-item[data-page="settings"]');
  await page.selectOption('#language', 'de');
  await settle(page);
  assert.deepEqual(await news(page), { rows: ['3:1'], unread: ['3:1'], badge: '1', banner: '3:1', state: 'Neuigkeiten werden geladen…' });
  await desktopDo(page, () => fakeDesktop.release('get_announcements'));
  assert.deepEqual(await requests(page), ['en', 'de']);
  assert.equal((await news(page)).rows[0], '3:1', 'the English reply is not shown');
  await desktopDo(page, (list) => {
    fakeDesktop.announcements = list;
    fakeDesktop.unhold('get_announcements');
  }, [announcement({ id: 5 })]);
  assert.deepEqual((await news(page)).rows, ['5:1']);
  const stored = await page.evaluate(() =>
    Object.fromEntries(
      ['linux:en', 'linux:de', 'windows:en'].map((key) => [key, JSON.parse(localStorage.getItem(`kestrovane-announcements:${key}`)).map((item) => item.id)]),
    ),
  );
  assert.deepEqual(stored, { 'linux:en': [4], 'linux:de': [5], 'windows:en': [9] });
  await close();
});

test('a failed refresh keeps what is shown; only the Refresh button reports it', async () => {
  const { page, close } = await harness.open({ storage: { [CACHE_EN]: JSON.stringify([announcement()]) } });
  // The first refresh got an empty list; the cache of the next start is overwritten with it.
  assert.deepEqual(await news(page), { rows: [], unread: [], badge: null, banner: null, state: 'No news yet.' });

  await desktopDo(page, () => fakeDesktop.fail('get_announcements', 'announcement response exceeds 1 MiB'));
  await page.click('.nav-item[data-page="announcements"]');
  await page.click('#announcements-refresh');
  await settle(page);
  assert.equal((await news(page)).state, "Couldn't refresh news.");
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: "Couldn't refresh news.", icon: '#i-close' });

  await desktopDo(page, (list) => {
    fakeDesktop.fail('get_announcements', null);
    fakeDesktop.announcementReply = { announcements: list, serverTime: 'now' };
  }, [announcement()]);
  await page.click('#announcements-refresh');
  await settle(page);
  assert.deepEqual((await news(page)).rows, ['1:1']);

  // A reply without a list is a failure too; the list stays and is marked as saved news.
  await page.click('#toast-dismiss');
  await desktopDo(page, () => (fakeDesktop.announcementReply = { announcements: null }));
  await page.clock.runFor(60 * MINUTE);
  await settle(page);
  assert.deepEqual(await news(page), { rows: ['1:1'], unread: ['1:1'], badge: '1', banner: '1:1', state: "Showing saved news. You're offline." });
  assert.equal((await toastShown(page)).className, 'toast', 'the hourly refresh reports nothing');
  assert.equal((await requests(page)).length, 4);
  await close();
});

test('refreshes: a fifteen-minute cooldown for focus and visibility, none for the button, the hour and a new language', async () => {
  const { page, close } = await harness.open({ desktop: { hold: ['get_announcements'] } });
  const focus = () => desktopDo(page, () => window.dispatchEvent(new Event('focus')));
  const visible = () => desktopDo(page, () => document.dispatchEvent(new Event('visibilitychange')));
  assert.equal((await requests(page)).length, 1);

  // A refresh at start reports no failure.
  await focus();
  assert.equal((await requests(page)).length, 1);
  await desktopDo(page, () => {
    fakeDesktop.fail('get_announcements', 'timed out');
    fakeDesktop.unhold('get_announcements');
  });
  assert.equal((await toastShown(page)).className, 'toast');

  // The failed request's start still counts for the cooldown.
  await page.clock.runFor(15 * MINUTE - 1);
  await focus();
  await visible();
  assert.equal((await requests(page)).length, 1);
  await page.clock.runFor(1);
  await focus();
  assert.equal((await requests(page)).length, 2);
  await visible();
  assert.equal((await requests(page)).length, 2);

  await page.click('.nav-item[data-page="announcements"]');
  await page.click('#announcements-refresh');
  await settle(page);
  assert.equal((await requests(page)).length, 3);

  // The hourly refresh counts from the script's start.
  await page.clock.runFor(45 * MINUTE - 1);
  assert.equal((await requests(page)).length, 3);
  await page.clock.runFor(1);
  await settle(page);
  assert.equal((await requests(page)).length, 4);

  await page.click('.nav-item[data-page="settings"]');
  await page.selectOption('#language', 'fr');
  await settle(page);
  assert.deepEqual(await requests(page), ['en', 'en', 'en', 'en', 'fr']);
  await close();
});

test('the badge counts up to 99+, the bar shows the first unread, and the read keys keep the newest thousand', async () => {
  const many = Array.from({ length: 101 }, (_, index) => announcement({ id: index + 1 }));
  const readKeys = Array.from({ length: 1000 }, (_, index) => `old:${index}`);
  const { page, close } = await harness.open({
    desktop: { announcements: many },
    storage: { 'kestrovane-announcements-read': JSON.stringify(readKeys.concat(['5:1'])) },
  });
  let shown = await news(page);
  assert.deepEqual([shown.rows.length, shown.unread.length, shown.badge, shown.banner], [100, 99, '99', '1:1']);
  await desktopDo(page, () => localStorage.setItem('kestrovane-announcements-read', '[]'));

  // Opening the bar marks its announcement read and moves the bar on.
  await page.click('#announcement-banner');
  await page.click('#announcement-dialog-done');
  shown = await news(page);
  assert.deepEqual([shown.unread.length, shown.badge, shown.banner], [98, '98', '2:1']);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('kestrovane-announcements-read')));
  assert.deepEqual([stored.length, stored[0], stored.at(-2), stored.at(-1)], [1000, 'old:2', '5:1', '1:1']);

  // A new revision of a read announcement is unread again and takes the bar.
  await desktopDo(page, () => {
    fakeDesktop.announcements[0].revision = 2;
    fakeDesktop.announcements.splice(3);
  });
  await page.click('.nav-item[data-page="announcements"]');
  await page.click('#announcements-refresh');
  await settle(page);
  assert.deepEqual(await news(page), { rows: ['1:2', '2:1', '3:1'], unread: ['1:2', '2:1', '3:1'], badge: '3', banner: '1:2', state: '' });

  await page.click('#announcements-read-all');
  assert.deepEqual(await news(page), { rows: ['1:2', '2:1', '3:1'], unread: [], badge: null, banner: null, state: '' });
  assert.equal(await page.evaluate(() => document.getElementById('announcements-read-all').disabled), true);
  await close();

  const full = await harness.open({ desktop: { announcements: many.slice(0, 100).concat([announcement({ id: 500 })]) } });
  shown = await news(full.page);
  assert.deepEqual([shown.rows.length, shown.badge, shown.rows.includes('500:1')], [100, '99+', false]);
  await full.close();
});

test('an announcement vanishes just after it expires, without a request, and its open dialog closes', async () => {
  const list = [announcement({ id: 1, expiresAt: at(MINUTE) }), announcement({ id: 2, expiresAt: at(25 * 24 * 60 * MINUTE) })];
  const { page, close } = await harness.open({ desktop: { announcements: list } });
  // A browser runs a timer whose delay exceeds 2^31 - 1 ms at once; the page never asks for one.
  await page.evaluate(() => {
    window.delays = [];
    const setTimer = window.setTimeout;
    window.setTimeout = (callback, delay, ...rest) => {
      delays.push(delay);
      return setTimer(callback, delay, ...rest);
    };
  });
  await page.click('.nav-item[data-page="announcements"]');
  await page.click('.announcement-item[data-id="1:1"]');
  await page.clock.runFor(MINUTE + 9);
  assert.deepEqual((await news(page)).rows, ['1:1', '2:1']);
  await page.clock.runFor(1);
  assert.deepEqual(await news(page), { rows: ['2:1'], unread: ['2:1'], badge: '1', banner: '2:1', state: '' });
  assert.equal(await page.evaluate(() => document.getElementById('announcement-dialog').open), false);
  assert.equal((await requests(page)).length, 1);

  // An expiry beyond the longest timer: the timer fires at its cap, removes nothing, and
  // fires again at the expiry.
  assert.equal(Math.max(...(await page.evaluate(() => delays))), 2147483647);
  await page.clock.fastForward(2147483647);
  assert.deepEqual((await news(page)).rows, ['2:1']);
  await page.clock.fastForward(25 * 24 * 60 * MINUTE - MINUTE - 10 - 2147483647 + 10);
  assert.deepEqual((await news(page)).rows, []);
  await close();
});

test('the dialog shows an announcement as text and opens only https links through the desktop', async () => {
  const list = [
    announcement({ id: 1, title: '<img src=x onerror="window.ran=1">', body: 'First line\n<b>second</b>', actionLabel: 'Read the guide', actionUrl: ' https://kestrovane.app/guide?a=1 ' }),
    announcement({ id: 2, actionLabel: 'Plain', actionUrl: 'http://kestrovane.app/' }),
    announcement({ id: 3, actionLabel: 'Named', actionUrl: 'https://user@kestrovane.app/' }),
    announcement({ id: 4, actionLabel: 'Broken', actionUrl: 'https://' }),
  ];
  const { page, problems, close } = await harness.open({ desktop: { announcements: list } });
  const dialog = () =>
    page.evaluate(() => ({
      open: document.getElementById('announcement-dialog').open,
      title: document.getElementById('announcement-dialog-title').textContent,
      body: document.getElementById('announcement-dialog-body').textContent,
      date: document.getElementById('announcement-dialog-date').textContent,
      action: document.getElementById('announcement-dialog-action').hidden ? null : document.getElementById('announcement-dialog-action').textContent,
      injected: document.querySelectorAll('#announcement-dialog img, #announcement-dialog b, #announcement-list img, #announcement-banner img').length,
      ran: window.ran ?? null,
    }));
  assert.equal(await page.evaluate(() => document.getElementById('announcement-banner-title').textContent), list[0].title);
  await page.click('#announcement-banner');
  assert.deepEqual(await dialog(), {
    open: true,
    title: list[0].title,
    body: 'First line\n<b>second</b>',
    date: 'March 1, 2025',
    action: 'Read the guide',
    injected: 0,
    ran: null,
  });
  await page.click('#announcement-dialog-action');
  await settle(page);
  await desktopDo(page, () => fakeDesktop.fail('open_announcement_link', 'No application is registered for https links'));
  await page.click('#announcement-dialog-action');
  await settle(page);
  assert.equal((await dialog()).open, true);
  assert.equal((await toastShown(page)).text, 'No application is registered for https links');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal((await dialog()).open, false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'announcement-banner');

  // Links that fail the rule hide the button; a click on it anyway sends nothing.
  await page.click('.nav-item[data-page="announcements"]');
  for (const id of ['2:1', '3:1', '4:1']) {
    await page.click(`.announcement-item[data-id="${id}"]`);
    assert.equal((await dialog()).action, null, id);
    await desktopDo(page, () => document.getElementById('announcement-dialog-action').click());
    await page.click('#announcement-dialog-close');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), id);
  }
  assert.deepEqual((await calls(page, 'open_announcement_link')).map((call) => call.args), [
    { url: ' https://kestrovane.app/guide?a=1 ' },
    { url: ' https://kestrovane.app/guide?a=1 ' },
  ]);
  assert.deepEqual(problems, []);
  await close();
});

test('updates: the states of a check, the bar and the About row', async () => {
  const { page, close } = await harness.open({ desktop: { hold: ['check_for_update'] } });
  const shown = () =>
    page.evaluate(() => ({
      bar: document.getElementById('update-banner').hidden
        ? null
        : [document.getElementById('update-banner-title').textContent, document.getElementById('update-banner-notes').textContent, !document.getElementById('update-dismiss').hidden],
      status: document.getElementById('update-status').textContent,
      about: document.getElementById('update-notes').hidden ? null : document.getElementById('update-notes').textContent,
      download: !document.getElementById('update-download-about').hidden,
      busy: document.getElementById('update-check').getAttribute('aria-busy'),
    }));
  const NONE = { bar: null, download: false, about: null, busy: 'false' };
  assert.deepEqual(await shown(), { ...NONE, status: 'Checking for updates…', busy: 'true' });
  await desktopDo(page, () => fakeDesktop.unhold('check_for_update'));
  assert.deepEqual(await shown(), { ...NONE, status: 'Kestrovane is up to date' });

  const replies = [
    // reply, bar title, notes (null: the check fails)
    [release(), 'Version 1.2.0 is available', 'Sharper video walls and a steadier audio clock on busy networks.'],
    [release({ version: 'v1.3.0', releaseNotes: '  \n ' }), 'Version v1.3.0 is available', 'A new version of Kestrovane is ready to download.'],
    [release({ version: ' 1.4.0 ', releaseNotes: null, forceUpdate: true }), 'Version  1.4.0  is required', 'A new version of Kestrovane is ready to download.'],
    [release({ version: '1.2' }), null],
    [release({ version: 'V1.2.0' }), null],
    [release({ version: '1.2.0-beta' }), null],
    [release({ downloadUrl: 'http://download.kestrovane.app/k.exe' }), null],
    [release({ forceUpdate: undefined }), null],
    [release({ releaseNotes: 5 }), null],
    ['1.2.0', null],
  ];
  await page.click('.nav-item[data-page="settings"]');
  await page.click('.setting-link[data-page="about"]');
  for (const [reply, title, notes] of replies) {
    await desktopDo(page, (reply) => {
      fakeDesktop.update = reply;
    }, reply);
    await page.click('#update-check');
    await settle(page);
    const label = JSON.stringify(reply);
    if (title === null) {
      // A failed check leaves the release found before on offer.
      assert.equal((await shown()).status, 'Version  1.4.0  is required', label);
      assert.deepEqual(await toastShown(page), { className: 'toast show error', text: "Couldn't check for updates", icon: '#i-close' }, label);
    } else {
      assert.deepEqual(await shown(), { bar: [title, notes, !reply.forceUpdate], status: title, about: notes, download: true, busy: 'false' }, label);
    }
  }
  assert.equal(await page.evaluate(() => document.getElementById('update-banner-notes').title), 'A new version of Kestrovane is ready to download.');

  // A check without a release removes the one on offer.
  await desktopDo(page, () => (fakeDesktop.update = null));
  await page.click('#update-check');
  await settle(page);
  assert.deepEqual(await shown(), { ...NONE, status: 'Kestrovane is up to date' });
  assert.deepEqual(await toastShown(page), { className: 'toast show', text: 'Kestrovane is up to date', icon: '#i-check' });
  await close();
});

test('updates: dismissal per version, a forced release, the background check and the download link', async () => {
  const { page, close } = await harness.open({ desktop: { update: release() } });
  const bar = () => page.evaluate(() => (document.getElementById('update-banner').hidden ? null : document.getElementById('update-banner-title').textContent));
  const dismissed = () => page.evaluate(() => localStorage.getItem('kestrovane-update-dismissed'));
  const backgroundCheck = async () => {
    await page.clock.runFor(4 * 60 * MINUTE);
    await settle(page);
  };

  await page.click('#update-dismiss');
  assert.deepEqual([await bar(), await dismissed()], [null, '1.2.0']);

  // The dismissal outlives the page; the About page goes on offering the release.
  await page.reload();
  await settle(page);
  assert.equal(await bar(), null);
  assert.equal(await page.evaluate(() => document.getElementById('update-status').textContent), 'Version 1.2.0 is available');

  // Another version text, however alike, shows the bar again.
  await desktopDo(page, () => (fakeDesktop.update.version = 'v1.2.0'));
  await backgroundCheck();
  assert.equal(await bar(), 'Version v1.2.0 is available');
  await page.click('#update-dismiss');
  assert.deepEqual([await bar(), await dismissed()], [null, 'v1.2.0']);

  // A forced release shows even when its version was dismissed, and cannot be dismissed.
  await desktopDo(page, () => (fakeDesktop.update.forceUpdate = true));
  await backgroundCheck();
  assert.deepEqual([await bar(), await page.evaluate(() => document.getElementById('update-dismiss').hidden)], ['Version v1.2.0 is required', true]);
  await page.evaluate(() => document.getElementById('update-dismiss').click());
  assert.equal(await bar(), 'Version v1.2.0 is required');

  // A background check keeps the dismissal; a manual check that finds a release clears it.
  await desktopDo(page, () => (fakeDesktop.update.forceUpdate = false));
  await backgroundCheck();
  assert.deepEqual([await bar(), await dismissed()], [null, 'v1.2.0']);
  await page.click('.nav-item[data-page="settings"]');
  await page.click('.setting-link[data-page="about"]');
  await page.click('#update-check');
  await settle(page);
  assert.deepEqual([await bar(), await dismissed()], ['Version v1.2.0 is available', null]);

  // A background check that fails keeps the release and reports nothing.
  await desktopDo(page, () => fakeDesktop.fail('check_for_update', 'update check failed with HTTP 503'));
  await backgroundCheck();
  assert.equal(await bar(), 'Version v1.2.0 is available');
  assert.equal(await page.evaluate(() => document.getElementById('update-status').textContent), 'Version v1.2.0 is available');
  assert.equal((await toastShown(page)).className, 'toast');

  // The download buttons send the link as received; the desktop's refusal shows as it is.
  await page.click('#update-download-about');
  await settle(page);
  await desktopDo(page, () => fakeDesktop.fail('open_update_download', 'invalid update download link'));
  await page.click('.nav-item[data-page="service"]');
  await page.click('#update-download');
  await settle(page);
  assert.equal((await toastShown(page)).text, 'invalid update download link');
  assert.deepEqual((await calls(page, 'open_update_download')).map((call) => call.args), [
    { url: 'https://download.kestrovane.app/1.2.0/Kestrovane-1.2.0.exe' },
    { url: 'https://download.kestrovane.app/1.2.0/Kestrovane-1.2.0.exe' },
  ]);
  assert.deepEqual(await page.evaluate(() => fakeDesktop.opened), ['https://download.kestrovane.app/1.2.0/Kestrovane-1.2.0.exe']);
  assert.deepEqual((await calls(page, 'check_for_update')).map((call) => 'args' in call), [false, false, false, false, false, false]);
  await close();
});

test('a refresh asked for while the first state loads waits for the cache, so fresh news never reads as offline', async () => {
  const triggers = [
    // name, trigger, language of the one request
    ['focus', () => window.dispatchEvent(new Event('focus')), 'en'],
    ['visibility', () => document.dispatchEvent(new Event('visibilitychange')), 'en'],
    ['refresh button', () => document.getElementById('announcements-refresh').click(), 'en'],
    [
      'language switch',
      () => {
        document.getElementById('language').value = 'fr';
        document.getElementById('language').dispatchEvent(new Event('change'));
      },
      'fr',
    ],
  ];
  for (const [name, trigger, locale] of triggers) {
    const { page, close } = await harness.open({ desktop: { hold: ['get_app_state'], announcements: [announcement()] } });
    // An event during the first fetch makes boot's reload take a second pass after the first state.
    await desktopDo(page, () => {
      fakeDesktop.receiverEvent('statusChanged', 'stopped');
      fakeDesktop.release('get_app_state');
    });
    assert.equal(await page.evaluate(() => snapshot !== null && fakeDesktop.pending('get_app_state') === 1), true, name);
    await desktopDo(page, trigger);
    await desktopDo(page, () => fakeDesktop.unhold('get_app_state'));
    assert.deepEqual(await news(page), { rows: ['1:1'], unread: ['1:1'], badge: '1', banner: '1:1', state: '' }, name);
    assert.deepEqual(await requests(page), [locale], name);
    await close();
  }
});
