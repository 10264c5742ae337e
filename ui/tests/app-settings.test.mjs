// The settings form against a fake desktop: its rules, what it sends, and how it keeps edits.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { appState } from './fake-desktop.mjs';
import { calls, desktopDo, settle, startHarness, toastShown } from './harness.mjs';

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const CONFIG_ERROR = 'device name must contain 1 to 50 UTF-8 bytes and no control characters';
const NAME_RULE = 'Use a name of 1–50 UTF-8 bytes, without control characters (up to 16 Chinese characters).';

async function openSettings(options) {
  const opened = await harness.open(options);
  await opened.page.click('.nav-item[data-page="settings"]');
  return opened;
}

const saves = async (page) => (await calls(page, 'save_settings')).map((call) => call.args.config);

const form = (page) =>
  page.evaluate(() => {
    const field = (id) => document.getElementById(id);
    const error = (id) => (field(id).hidden ? null : field(id).textContent);
    return {
      name: field('device-name').value,
      resolution: field('resolution').value,
      limit: field('max-sessions').value,
      presentation: field('presentation').value,
      launch: field('launch-toggle').getAttribute('aria-pressed'),
      hint: field('settings-hint').textContent,
      nameError: error('name-error'),
      limitError: error('limit-error'),
      invalid: [field('device-name').getAttribute('aria-invalid'), field('max-sessions').getAttribute('aria-invalid')],
      focus: document.activeElement.id,
    };
  });

async function submit(page) {
  await page.click('#settings-save');
  await settle(page);
}

test('the session limit: empty is no limit, a whole number from 1 up is sent, anything else is refused', async () => {
  const { page, close } = await openSettings();
  const rows = [
    // typed, sent (undefined: refused by the page)
    ['', null],
    [' 3 ', 3],
    ['007', 7],
    ['9007199254740991', 9007199254740991],
    ['0', undefined],
    ['-1', undefined],
    ['1.5', undefined],
    ['+3', undefined],
    ['1e3', undefined],
    ['٣', undefined],
    ['9007199254740992', undefined],
    ['123456789012345678901234567890', undefined],
  ];
  for (const [typed, sent] of rows) {
    const before = (await saves(page)).length;
    await page.fill('#max-sessions', typed);
    await submit(page);
    const after = await saves(page);
    const shown = await form(page);
    if (sent === undefined) {
      assert.equal(after.length, before, typed);
      assert.deepEqual([shown.limitError, shown.invalid[1], shown.focus], ['Enter a positive whole number or leave blank for unlimited.', 'true', 'max-sessions'], typed);
    } else {
      assert.equal(after.length, before + 1, typed);
      assert.equal(after.at(-1).maxSessions, sent, typed);
      assert.deepEqual([shown.limitError, shown.invalid[1]], [null, 'false'], typed);
    }
  }
  await close();
});

test('the device name: the page refuses empty, long and control-character names; the desktop has the last word', async () => {
  const { page, close } = await openSettings();
  const rows = [
    // typed, sent (undefined: refused by the page)
    ['   ', undefined],
    ['a'.repeat(50), 'a'.repeat(50)],
    ['a'.repeat(51), undefined],
    ['客'.repeat(16), '客'.repeat(16)],
    ['客'.repeat(17), undefined],
    ['Den\tTV', undefined],
    ['Den\u007fTV', undefined],
    ['  Living room  ', 'Living room'],
  ];
  for (const [typed, sent] of rows) {
    const before = (await saves(page)).length;
    await page.fill('#device-name', typed);
    await submit(page);
    const after = await saves(page);
    const shown = await form(page);
    const label = JSON.stringify(typed);
    if (sent === undefined) {
      assert.equal(after.length, before, label);
      assert.deepEqual([shown.nameError, shown.invalid[0], shown.focus, shown.hint], [NAME_RULE, 'true', 'device-name', 'You have unsaved changes'], label);
    } else {
      assert.equal(after.length, before + 1, label);
      assert.equal(after.at(-1).deviceName, sent, label);
      assert.deepEqual([shown.nameError, shown.invalid[0], shown.name, shown.hint], [null, 'false', sent, 'All changes saved'], label);
    }
  }

  // U+0085 passes the page; the desktop refuses it, and the form keeps what the user typed.
  await page.fill('#device-name', 'Den\u0085TV');
  await submit(page);
  assert.deepEqual((await saves(page)).at(-1).deviceName, 'Den\u0085TV');
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: CONFIG_ERROR, icon: '#i-close' });
  const shown = await form(page);
  assert.deepEqual([shown.name, shown.nameError, shown.hint], ['Den\u0085TV', null, 'You have unsaved changes']);
  assert.equal(await page.evaluate(() => document.getElementById('receiver-name').textContent), 'Living room');
  await close();
});

test('with both fields wrong only the limit is reported; an earlier name error stays', async () => {
  const { page, close } = await openSettings();
  await page.fill('#device-name', '');
  await submit(page);
  assert.equal((await form(page)).nameError, NAME_RULE);
  await page.fill('#device-name', 'a'.repeat(60));
  await page.fill('#max-sessions', '0');
  await submit(page);
  const shown = await form(page);
  assert.deepEqual([shown.limitError !== null, shown.nameError, shown.focus], [true, NAME_RULE, 'max-sessions']);
  assert.deepEqual(await saves(page), []);
  await close();
});

test('a save sends the whole form, disables it meanwhile, and fills it from the stored settings afterwards', async () => {
  const state = appState({ status: 'running', settings: { deviceName: 'Kestrovane', resolution: 'r720p', maxSessions: 2, wallMode: false, startOnLaunch: true } });
  const { page, close } = await openSettings({ desktop: { state } });
  assert.deepEqual(await form(page), {
    name: 'Kestrovane', resolution: 'r720p', limit: '2', presentation: 'separate', launch: 'true',
    hint: 'Changes apply after saving', nameError: null, limitError: null, invalid: [null, null], focus: '',
  });
  await page.fill('#device-name', ' Studio ');
  await page.selectOption('#resolution', 'r4k');
  await page.selectOption('#presentation', 'wall');
  await page.fill('#max-sessions', '');
  await page.click('#launch-toggle');
  assert.equal((await form(page)).hint, 'You have unsaved changes');

  await desktopDo(page, () => fakeDesktop.hold('save_settings'));
  await page.click('#settings-save');
  await settle(page);
  const whileSaving = () =>
    page.evaluate(() => ({
      enabled: [...document.querySelectorAll('#settings-form input, #settings-form select, #settings-form button')].filter((control) => !control.disabled).map((control) => control.id || control.dataset.page),
      busy: document.getElementById('settings-save').getAttribute('aria-busy'),
      hint: document.getElementById('settings-hint').textContent,
    }));
  assert.deepEqual(await whileSaving(), { enabled: [], busy: 'true', hint: 'Saving' });
  // A state fetched meanwhile leaves the fields and the disabled controls alone; a second submit does nothing.
  await desktopDo(page, () => {
    fakeDesktop.receiverEvent('statusChanged', 'running');
    document.getElementById('settings-form').requestSubmit();
  });
  assert.deepEqual(await whileSaving(), { enabled: [], busy: 'true', hint: 'Saving' });
  assert.equal((await form(page)).name, ' Studio ');

  await desktopDo(page, () => fakeDesktop.unhold('save_settings'));
  const sent = await calls(page, 'save_settings');
  assert.equal(sent.length, 1);
  assert.equal(
    JSON.stringify(sent[0].args),
    JSON.stringify({ config: { deviceName: 'Studio', resolution: 'r4k', maxSessions: null, wallMode: true, startOnLaunch: false } }),
  );
  const { focus, ...saved } = await form(page);
  assert.deepEqual(saved, {
    name: 'Studio', resolution: 'r4k', limit: '', presentation: 'wall', launch: 'false',
    hint: 'All changes saved', nameError: null, limitError: null, invalid: ['false', 'false'],
  });
  assert.deepEqual(await toastShown(page), { className: 'toast show', text: 'Settings saved', icon: '#i-check' });
  assert.deepEqual((await whileSaving()).busy, 'false');
  assert.deepEqual((await whileSaving()).enabled, ['device-name', 'resolution', 'presentation', 'max-sessions', 'launch-toggle', 'settings-save', 'language', 'about']);
  assert.equal(await page.evaluate(() => document.getElementById('receiver-name').textContent), 'Studio');
  await close();
});

test('edits survive a state fetched meanwhile; without edits the form follows the stored settings', async () => {
  const { page, close } = await openSettings();
  await desktopDo(page, () => {
    fakeDesktop.state.settings.deviceName = 'Renamed elsewhere';
    fakeDesktop.state.settings.maxSessions = 3;
    fakeDesktop.receiverEvent('statusChanged', 'stopped');
  });
  assert.deepEqual([(await form(page)).name, (await form(page)).limit], ['Renamed elsewhere', '3']);

  // Flipping the start-on-launch switch twice is an edit all the same.
  await page.click('#launch-toggle');
  await page.click('#launch-toggle');
  await page.fill('#max-sessions', '5');
  await desktopDo(page, () => {
    fakeDesktop.state.settings.deviceName = 'Renamed again';
    fakeDesktop.state.settings.startOnLaunch = false;
    fakeDesktop.receiverEvent('statusChanged', 'stopped');
  });
  const shown = await form(page);
  assert.deepEqual([shown.name, shown.limit, shown.launch, shown.hint], ['Renamed elsewhere', '5', 'true', 'You have unsaved changes']);
  assert.equal(await page.evaluate(() => document.getElementById('receiver-name').textContent), 'Renamed again');
  await close();
});

test('a language switch is no edit, re-words the form lines, and leaves the name error in its language', async () => {
  const { page, close } = await openSettings();
  await page.selectOption('#language', 'de');
  await settle(page);
  const german = await page.evaluate(() => [document.getElementById('settings-hint').textContent, document.getElementById('settings-save').title, document.getElementById('max-sessions').placeholder]);
  assert.deepEqual(german, [
    await page.evaluate(() => MESSAGES.de['settings.hint.default']),
    await page.evaluate(() => MESSAGES.de['settings.subtitle']),
    await page.evaluate(() => MESSAGES.de['settings.unlimited']),
  ]);
  assert.deepEqual(await saves(page), []);

  await page.fill('#device-name', '');
  await page.selectOption('#language', 'en');
  await submit(page);
  await page.fill('#max-sessions', 'x');
  await submit(page);
  await page.selectOption('#language', 'fr');
  await settle(page);
  const shown = await form(page);
  const french = await page.evaluate(() => [MESSAGES.fr['settings.hint.unsaved'], MESSAGES.fr['settings.limitInvalid']]);
  assert.deepEqual([shown.hint, shown.limitError, shown.nameError], [...french, NAME_RULE]);
  await close();
});

test('when the state fetch after a save fails, the error shows and the form keeps what was sent', async () => {
  const { page, close } = await openSettings();
  await page.fill('#device-name', 'Office');
  await desktopDo(page, () => fakeDesktop.fail('get_app_state', 'state unavailable'));
  await submit(page);
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: 'state unavailable', icon: '#i-close' });
  const shown = await form(page);
  assert.deepEqual([shown.name, shown.hint], ['Office', 'Changes apply after saving']);
  assert.equal(await page.evaluate(() => document.getElementById('settings-save').disabled), false);
  await close();
});

test('a save that restarts the receiver stays busy until its state has loaded, and an edit made afterwards survives', async () => {
  const { page, close } = await openSettings({ desktop: { state: appState({ status: 'running' }) } });
  await page.fill('#device-name', 'Studio');
  await desktopDo(page, () => fakeDesktop.hold('get_app_state'));
  // The restart's status events ask for the state while the save's own fetch is held.
  await submit(page);
  assert.equal(await page.evaluate(() => fakeDesktop.pending('get_app_state')), 1);
  await desktopDo(page, () => {
    fakeDesktop.receiverEvent('statusChanged', 'running');
    fakeDesktop.release('get_app_state');
  });
  assert.equal(await page.evaluate(() => fakeDesktop.pending('get_app_state')), 1, 'a second pass follows');

  const saveButton = () => page.evaluate(() => [document.getElementById('settings-save').disabled, document.getElementById('settings-save').getAttribute('aria-busy')]);
  assert.deepEqual(await saveButton(), [true, 'true']);
  await desktopDo(page, () => {
    fakeDesktop.hold('save_settings');
    document.getElementById('settings-form').requestSubmit();
  });
  assert.equal((await saves(page)).length, 1);

  await desktopDo(page, () => fakeDesktop.unhold('get_app_state'));
  assert.deepEqual(await saveButton(), [false, 'false']);
  assert.deepEqual([(await form(page)).name, (await form(page)).hint], ['Studio', 'All changes saved']);
  await page.fill('#device-name', 'Edited afterwards');
  await desktopDo(page, () => {
    fakeDesktop.unhold('save_settings');
    fakeDesktop.receiverEvent('statusChanged', 'running');
  });
  const shown = await form(page);
  assert.deepEqual([shown.name, shown.hint], ['Edited afterwards', 'You have unsaved changes']);
  assert.equal((await saves(page)).length, 1);
  await close();
});
