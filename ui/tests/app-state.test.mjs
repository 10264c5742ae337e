// The page script against a fake desktop: the state reload, events, the status card, sessions,
// the account, toasts and navigation.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { appState, session } from './fake-desktop.mjs';
import { calls, desktopDo, settle, startHarness, toastShown } from './harness.mjs';

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const statusText = (page) => page.evaluate(() => document.getElementById('receiver-status').textContent);

test('reload requests made during a fetch share it and cause exactly one more', async () => {
  const { page, close } = await harness.open();
  assert.equal((await calls(page, 'get_app_state')).length, 1);

  await desktopDo(page, () => {
    window.done = [];
    fakeDesktop.hold('get_app_state');
    window.first = reload().then(() => done.push('first'));
    for (const caller of [1, 2, 3]) reload().then(() => done.push(caller));
    fakeDesktop.state.status = 'starting';
  });
  assert.equal((await calls(page, 'get_app_state')).length, 2);

  // The first pass ends and is drawn; the three requests made during it start one more pass.
  await desktopDo(page, () => {
    fakeDesktop.release('get_app_state');
    fakeDesktop.state.status = 'running';
  });
  assert.equal(await statusText(page), 'Starting');
  assert.deepEqual(await page.evaluate(() => done), []);
  assert.equal((await calls(page, 'get_app_state')).length, 3);

  await desktopDo(page, () => fakeDesktop.release('get_app_state'));
  assert.equal(await statusText(page), 'Discoverable');
  assert.deepEqual(await page.evaluate(() => done), ['first', 1, 2, 3]);
  assert.equal((await calls(page, 'get_app_state')).length, 3, 'no pass follows the last');
  await close();
});

test('a failed fetch reaches every caller that shared it and leaves the page as it was', async () => {
  const { page, close } = await harness.open({ desktop: { state: appState({ status: 'running' }) } });
  await desktopDo(page, () => {
    window.outcomes = [];
    fakeDesktop.hold('get_app_state');
    for (const caller of [1, 2, 3]) reload().then(() => outcomes.push(`${caller} ok`), (error) => outcomes.push(`${caller} ${error}`));
  });
  // A request made during the failing pass does not outlive it.
  await desktopDo(page, () => {
    reload().catch(() => {});
    fakeDesktop.state.status = 'stopped';
    fakeDesktop.fail('get_app_state', 'state unavailable');
    fakeDesktop.release('get_app_state');
  });
  assert.deepEqual(await page.evaluate(() => outcomes), ['1 state unavailable', '2 state unavailable', '3 state unavailable']);
  assert.equal((await calls(page, 'get_app_state')).length, 2);
  assert.equal(await statusText(page), 'Discoverable');
  assert.equal(await page.evaluate(() => snapshot.status), 'running');
  await close();
});

test('events that arrive while the first state is fetched add one more fetch', async () => {
  const { page, close } = await harness.open({ desktop: { hold: ['get_app_state'] } });
  assert.deepEqual(
    (await page.evaluate(() => fakeDesktop.calls.map((call) => call.command))).filter((command) => command !== 'check_for_update'),
    ['get_app_state'],
    'the page subscribes before it fetches, and fetches nothing else meanwhile',
  );
  await desktopDo(page, () => {
    fakeDesktop.receiverEvent('statusChanged', 'starting');
    fakeDesktop.emit('account-updated', { isLoggedIn: false, email: null, name: null, avatarUrl: null });
    fakeDesktop.state.status = 'running';
  });
  assert.equal((await calls(page, 'get_app_state')).length, 1);
  await desktopDo(page, () => fakeDesktop.release('get_app_state'));
  assert.equal((await calls(page, 'get_app_state')).length, 2);
  await desktopDo(page, () => fakeDesktop.unhold('get_app_state'));
  assert.equal((await calls(page, 'get_app_state')).length, 2);
  assert.equal(await statusText(page), 'Discoverable');
  // The announcements follow the first state.
  assert.deepEqual(await calls(page, 'get_announcements'), [{ command: 'get_announcements', args: { locale: 'en' } }]);
  await close();
});

test('receiver events: an error shows its message and stays; a failed fetch shows the load-error bar', async () => {
  const { page, close } = await harness.open();
  await desktopDo(page, () => {
    fakeDesktop.state.status = 'failed';
    fakeDesktop.state.lastError = 'mDNS error: no usable interface';
    fakeDesktop.receiverEvent('error', { message: 'mDNS error: no usable interface' });
  });
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: 'mDNS error: no usable interface', icon: '#i-close' });
  assert.equal(await page.evaluate(() => document.getElementById('service-description').textContent), 'mDNS error: no usable interface');
  await page.clock.runFor(60_000);
  assert.equal((await toastShown(page)).className, 'toast show error', 'an error toast stays');

  await desktopDo(page, () => {
    fakeDesktop.fail('get_app_state', 'state unavailable');
    fakeDesktop.receiverEvent('statusChanged', 'stopped');
  });
  const bar = () =>
    page.evaluate(() => {
      const bar = document.getElementById('app-error');
      return { hidden: bar.hidden, text: bar.querySelector('span').textContent, toggle: document.getElementById('receiver-toggle').disabled, save: document.getElementById('settings-save').disabled };
    });
  assert.deepEqual(await bar(), { hidden: false, text: 'Failed to load app state: state unavailable', toggle: true, save: true });

  // The retry button fetches again: a failure shows the new error, a success hides the bar.
  await desktopDo(page, () => fakeDesktop.fail('get_app_state', 'still unavailable'));
  await page.click('#retry-load');
  await settle(page);
  assert.equal((await bar()).text, 'Failed to load app state: still unavailable');
  await desktopDo(page, () => fakeDesktop.fail('get_app_state', null));
  await page.click('#retry-load');
  await settle(page);
  assert.deepEqual(await bar(), { hidden: true, text: 'Failed to load app state: still unavailable', toggle: false, save: false });

  // After an account event a failed fetch is an error toast instead.
  await desktopDo(page, () => {
    fakeDesktop.fail('get_app_state', 'state unavailable');
    fakeDesktop.emit('account-updated', fakeDesktop.state.account);
  });
  assert.equal((await bar()).hidden, true);
  assert.equal((await toastShown(page)).text, 'state unavailable');
  await close();
});

test('the status card, the switch and the connect hint follow every status', async () => {
  const { page, close } = await harness.open({ desktop: { state: appState({ settings: { deviceName: 'Den <TV>', resolution: 'r4k', maxSessions: null, wallMode: false, startOnLaunch: true } }) } });
  const card = () =>
    page.evaluate(() => {
      const toggle = document.getElementById('receiver-toggle');
      const problem = document.getElementById('service-description');
      return [
        document.getElementById('receiver-status').textContent,
        document.getElementById('receiver-hint').textContent,
        document.getElementById('receiver-lamp').getAttribute('class'),
        document.querySelector('#receiver-lamp use').getAttribute('href'),
        document.getElementById('toggle-label').textContent,
        toggle.getAttribute('aria-label'),
        toggle.classList.contains('active') && toggle.getAttribute('aria-pressed'),
        toggle.disabled && toggle.getAttribute('aria-busy'),
        problem.hidden ? null : problem.textContent,
        document.getElementById('page-service').classList.contains('is-off'),
        document.getElementById('connect-hint-text').innerHTML,
      ];
    });
  const OFF_HINT = '<b>Receiver is off.</b> Start the service to be discoverable on your network.';
  const rows = [
    // status, last error: label, hint, lamp class, lamp icon, switch label, switch name, pressed, busy, problem line, off, hint heading
    ['stopped', null, ['Receiver off', "Phones can't see this computer", 'lamp off', '#i-power', 'Off', 'Start receiver', false, false, null, true, OFF_HINT]],
    ['starting', null, ['Starting', 'Pick this name in Screen Mirroring', 'lamp pending', '#i-service', 'Starting', 'Stop receiver', 'true', 'true', null, false, 'Waiting for a device']],
    ['running', null, ['Discoverable', 'Pick this name in Screen Mirroring', 'lamp', '#i-service', 'On', 'Stop receiver', 'true', false, null, false, 'Waiting for a device']],
    ['stopping', null, ['Stopping', "Phones can't see this computer", 'lamp pending', '#i-service', 'Stopping', 'Start receiver', false, 'true', null, true, OFF_HINT]],
    ['failed', null, ['Failed to start', "Phones can't see this computer", 'lamp error', '#i-info', 'Off', 'Start receiver', false, false, 'Check the ports or local network permission.', true, OFF_HINT]],
    ['failed', 'Address in use (os error 98)', ['Failed to start', "Phones can't see this computer", 'lamp error', '#i-info', 'Off', 'Start receiver', false, false, 'Address in use (os error 98)', true, OFF_HINT]],
    ['running', 'mDNS error: gone', ['Discoverable', 'Pick this name in Screen Mirroring', 'lamp', '#i-service', 'On', 'Stop receiver', 'true', false, 'mDNS error: gone', false, 'Waiting for a device']],
    // Statuses outside the five, also names of the object prototype's members.
    ['paused', null, ['paused', "Phones can't see this computer", 'lamp off', '#i-power', 'Off', 'Start receiver', false, false, null, true, OFF_HINT]],
    ['__proto__', null, ['__proto__', "Phones can't see this computer", 'lamp off', '#i-power', 'Off', 'Start receiver', false, false, null, true, OFF_HINT]],
    ['constructor', null, ['constructor', "Phones can't see this computer", 'lamp off', '#i-power', 'Off', 'Start receiver', false, false, null, true, OFF_HINT]],
  ];
  for (const [status, lastError, expected] of rows) {
    await desktopDo(page, ([status, lastError]) => {
      Object.assign(fakeDesktop.state, { status, lastError });
      fakeDesktop.receiverEvent('statusChanged', status);
    }, [status, lastError]);
    assert.deepEqual(await card(), expected, `${status} ${lastError}`);
  }
  const steps = await page.evaluate(() => [...document.querySelectorAll('#connect-steps li')].map((item) => item.innerHTML));
  assert.deepEqual(steps, ['Open Control Center on the iPhone or iPad', 'Tap Screen Mirroring', 'Choose <b>Den &lt;TV&gt;</b>']);
  assert.equal(await page.evaluate(() => document.getElementById('quality-label').textContent), '4K');
  await close();
});

test('the switch starts and stops the receiver, stays busy meanwhile and reports a refusal', async () => {
  const { page, close } = await harness.open();
  const toggle = () => page.evaluate(() => {
    const toggle = document.getElementById('receiver-toggle');
    return [toggle.disabled, toggle.getAttribute('aria-busy')];
  });
  await desktopDo(page, () => fakeDesktop.hold('set_receiver_enabled'));
  await page.click('#receiver-toggle');
  assert.deepEqual(await toggle(), [true, 'true']);
  await page.evaluate(() => document.getElementById('receiver-toggle').click());
  await desktopDo(page, () => fakeDesktop.unhold('set_receiver_enabled'));
  assert.equal(await statusText(page), 'Discoverable');
  assert.deepEqual(await toggle(), [false, 'false']);

  // A stop ends the sessions: their cards go and the connect hint comes back, saying the receiver is off.
  await desktopDo(page, (connected) => {
    fakeDesktop.state.sessions.push(connected);
    fakeDesktop.receiverEvent('sessionUpdated', connected);
  }, session());
  assert.equal(await page.evaluate(() => document.querySelectorAll('.session-card').length), 1);
  await page.click('#receiver-toggle');
  await settle(page);
  assert.equal(await statusText(page), 'Receiver off');
  assert.deepEqual(
    await page.evaluate(() => [document.querySelectorAll('.session-card').length, document.getElementById('connect-hint').hidden, document.querySelector('#connect-hint-text b')?.textContent]),
    [0, false, 'Receiver is off.'],
  );

  await desktopDo(page, () => {
    fakeDesktop.state.status = 'failed';
    fakeDesktop.receiverEvent('statusChanged', 'failed');
    fakeDesktop.fail('set_receiver_enabled', 'Address in use (os error 98)');
  });
  await page.click('#receiver-toggle');
  await settle(page);
  assert.deepEqual((await calls(page, 'set_receiver_enabled')).map((call) => call.args), [{ enabled: true }, { enabled: false }, { enabled: true }]);
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: 'Address in use (os error 98)', icon: '#i-close' });
  assert.deepEqual(await toggle(), [false, 'false']);
  await close();
});

test('toasts: a success hides after four seconds counted from the last one, an error stays until dismissed', async () => {
  const { page, close } = await harness.open();
  await page.click('[data-page="account"]');
  const className = async () => (await toastShown(page)).className;

  await page.click('#sign-in');
  await settle(page);
  assert.deepEqual(await toastShown(page), { className: 'toast show', text: 'Continue in your browser. Kestrovane will update when you return.', icon: '#i-check' });
  await page.clock.runFor(3000);
  await page.click('#sign-in');
  await settle(page);
  await page.clock.runFor(3999);
  assert.equal(await className(), 'toast show');
  await page.clock.runFor(1);
  assert.equal(await className(), 'toast');

  // An error after a success is not hidden by the success's timer.
  await page.click('#sign-in');
  await settle(page);
  await desktopDo(page, () => fakeDesktop.fail('sign_in', 'No browser is configured'));
  await page.click('#sign-in');
  await settle(page);
  await page.clock.runFor(10_000);
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: 'No browser is configured', icon: '#i-close' });
  await page.click('#toast-dismiss');
  assert.equal(await className(), 'toast');
  assert.deepEqual((await calls(page, 'sign_in')).map((call) => 'args' in call), [false, false, false, false]);
  await close();
});

const TWO_SESSIONS = [
  session({ sessionId: '11111111-1111-4111-8111-111111111111', displayName: 'Ana’s iPhone', audioActive: true }),
  session({ sessionId: '22222222-2222-4222-8222-222222222222', displayName: 'Studio iPad Pro', clientAddress: '192.168.1.31', phase: 'waiting' }),
];

test('sessions: cards, icons, labels, and the window and disconnect buttons with their arguments', async () => {
  const names = [
    // display name, icon
    ['Ana’s iPhone', 'phone'],
    ['IPAD of the studio', 'tablet'],
    ['MacBook Air', 'laptop'],
    ['iMac', 'laptop'],
    ['iPhone mirrored from a Mac', 'phone'],
    ['Living room', 'phone'],
  ];
  const phases = [
    // phase, label, state classes
    ['streaming', 'Streaming', 'session-state'],
    ['waiting', 'Waiting', 'session-state waiting'],
    ['negotiating', 'Negotiating', 'session-state negotiating'],
    ['closed', 'Closed', 'session-state waiting'],
    ['paused', 'paused', 'session-state'],
    ['constructor', 'constructor', 'session-state'],
  ];
  const sessions = names.map(([displayName], index) =>
    session({ sessionId: `${index}0000000-0000-4000-8000-000000000000`, displayName, phase: phases[index][0], audioActive: index === 0 }),
  );
  const state = appState({ status: 'running', sessions, settings: { deviceName: 'Kestrovane', resolution: 'r1080p', maxSessions: 8, wallMode: false, startOnLaunch: true } });
  const { page, close } = await harness.open({ desktop: { state } });
  const cards = await page.evaluate(() =>
    [...document.querySelectorAll('#session-list .session-card')].map((card) => [
      card.querySelector('h4').textContent,
      card.querySelector('.device-icon use').getAttribute('href'),
      card.querySelector('.session-state').textContent,
      card.querySelector('.session-state').className,
      card.querySelector('.session-address').textContent,
      card.querySelector('.audio-indicator')?.getAttribute('aria-label') ?? null,
      card.querySelector('.session-focus')?.getAttribute('aria-label') ?? null,
      card.querySelector('.session-disconnect').getAttribute('aria-label'),
    ]),
  );
  assert.deepEqual(
    cards,
    names.map(([name, icon], index) => [name, `#i-${icon}`, phases[index][1], phases[index][2], '192.168.1.23', index === 0 ? 'Audio' : null, 'Show mirror window', 'Disconnect']),
  );
  const heading = await page.evaluate(() => [
    document.getElementById('session-summary').textContent,
    document.getElementById('connect-hint').hidden,
    document.getElementById('connect-trouble').hidden,
    document.getElementById('quality-label').textContent,
  ]);
  assert.deepEqual(heading, ['6 of 8', true, true, '1080p']);

  // Another platform has no window button; an empty list brings back the hint and the help.
  await desktopDo(page, () => {
    fakeDesktop.state.platform = 'linux';
    fakeDesktop.state.sessions = fakeDesktop.state.sessions.slice(0, 1);
    fakeDesktop.state.settings.maxSessions = null;
    fakeDesktop.receiverEvent('sessionRemoved', { session_id: 'x' });
  });
  const linux = await page.evaluate(() => [
    document.querySelectorAll('.session-focus').length,
    document.body.className,
    document.getElementById('platform-label').textContent,
    document.getElementById('media-backend-label').textContent,
    document.getElementById('session-summary').textContent,
  ]);
  assert.deepEqual(linux, [0, 'platform-linux', 'Linux', 'GStreamer', '1 of ∞']);
  await desktopDo(page, () => {
    fakeDesktop.state.sessions = [];
    fakeDesktop.receiverEvent('sessionRemoved', { session_id: 'x' });
  });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('connect-hint').hidden, document.getElementById('connect-trouble').hidden]), [false, false]);
  await close();

  const second = await harness.open({ desktop: { state: appState({ status: 'running', sessions: TWO_SESSIONS }) } });
  const other = second.page;
  await other.click('.session-focus[data-session="22222222-2222-4222-8222-222222222222"]');
  await settle(other);
  await desktopDo(other, () => (fakeDesktop.focusWorks = false));
  await other.click('.session-focus[data-session="22222222-2222-4222-8222-222222222222"]');
  await settle(other);
  assert.deepEqual((await toastShown(other)).text, 'Mirror window is currently unavailable');
  assert.deepEqual(await calls(other, 'focus_session'), [
    { command: 'focus_session', args: { sessionId: '22222222-2222-4222-8222-222222222222' } },
    { command: 'focus_session', args: { sessionId: '22222222-2222-4222-8222-222222222222' } },
  ]);
  assert.equal((await calls(other, 'get_app_state')).length, 1, 'focusing fetches nothing');

  // A refused disconnect enables its button again; a successful one reloads and reports.
  await desktopDo(other, () => fakeDesktop.fail('disconnect_session', 'receiver is stopping'));
  await other.click('.session-disconnect[data-session="11111111-1111-4111-8111-111111111111"]');
  await settle(other);
  assert.equal((await toastShown(other)).text, 'receiver is stopping');
  assert.equal(await other.evaluate(() => document.querySelector('.session-disconnect').disabled), false);
  await desktopDo(other, () => fakeDesktop.fail('disconnect_session', null));
  await other.click('.session-disconnect[data-session="11111111-1111-4111-8111-111111111111"]');
  await settle(other);
  assert.deepEqual(await toastShown(other), { className: 'toast show', text: 'Device disconnected', icon: '#i-check' });
  assert.deepEqual((await calls(other, 'disconnect_session')).map((call) => call.args), [
    { sessionId: '11111111-1111-4111-8111-111111111111' },
    { sessionId: '11111111-1111-4111-8111-111111111111' },
  ]);
  assert.deepEqual(await other.evaluate(() => [...document.querySelectorAll('.session-card h4')].map((h) => h.textContent)), ['Studio iPad Pro']);
  await second.close();
});

test('the session list is rebuilt only when it changed, and a focused button keeps the focus', async () => {
  const { page, close } = await harness.open({ desktop: { state: appState({ status: 'running', sessions: TWO_SESSIONS }) } });
  await page.focus('.session-disconnect[data-session="22222222-2222-4222-8222-222222222222"]');
  await desktopDo(page, () => {
    window.firstCard = document.querySelector('.session-card');
    fakeDesktop.receiverEvent('statusChanged', 'running');
  });
  assert.equal(await page.evaluate(() => document.querySelector('.session-card') === firstCard), true, 'an unchanged list stays');
  await desktopDo(page, () => {
    fakeDesktop.state.sessions[1].phase = 'streaming';
    fakeDesktop.receiverEvent('sessionUpdated', fakeDesktop.state.sessions[1]);
  });
  const after = await page.evaluate(() => [
    document.querySelector('.session-card') === firstCard,
    document.activeElement.classList.contains('session-disconnect'),
    document.activeElement.dataset.session,
  ]);
  assert.deepEqual(after, [false, true, '22222222-2222-4222-8222-222222222222']);
  await close();
});

test('markup in a sender name, address or identifier shows as text and runs nothing', async () => {
  const hostile = '<img src=x onerror="window.ran=1">';
  const sessions = [session({ sessionId: `"><img src=x onerror="window.ran=2">`, displayName: hostile, clientAddress: `<b>10.0.0.1</b>`, phase: '<i>x</i>' })];
  const account = { isLoggedIn: true, email: '<svg onload="window.ran=3">', name: hostile, avatarUrl: 'data:,x" onerror="window.ran=4' };
  const { page, problems, close } = await harness.open({ desktop: { state: appState({ status: 'running', sessions, account }) } });
  const shown = await page.evaluate(() => ({
    name: document.querySelector('.session-card h4').textContent,
    address: document.querySelector('.session-address').textContent,
    phase: document.querySelector('.session-state').textContent,
    ids: [...document.querySelectorAll('[data-session]')].map((button) => button.dataset.session),
    account: [document.querySelector('#account-content h2').textContent, document.querySelector('#account-content p').textContent],
    avatar: document.querySelector('#account-content img').getAttribute('src'),
    injected: document.querySelectorAll('#session-list img, #session-list b, #session-list i, #account-content svg[onload], [onerror]').length,
    ran: window.ran ?? null,
  }));
  assert.deepEqual(shown, {
    name: hostile,
    address: '<b>10.0.0.1</b>',
    phase: '<i>x</i>',
    ids: [sessions[0].sessionId, sessions[0].sessionId],
    account: [hostile, '<svg onload="window.ran=3">'],
    avatar: 'data:,x" onerror="window.ran=4',
    injected: 0,
    ran: null,
  });
  // The disconnect button acts on the identifier as the desktop gave it.
  await page.click('.session-disconnect');
  await settle(page);
  assert.deepEqual((await calls(page, 'disconnect_session')).map((call) => call.args), [{ sessionId: sessions[0].sessionId }]);
  assert.deepEqual(problems, []);
  await close();
});

test('account: the signed-out and signed-in cards and their actions', async () => {
  const { page, close } = await harness.open();
  await page.click('[data-page="account"]');
  const card = () =>
    page.evaluate(() => {
      const content = document.getElementById('account-content');
      return {
        className: content.firstElementChild.className,
        title: content.querySelector('h2').textContent,
        buttons: [...content.querySelectorAll('button')].map((button) => `${button.id}:${button.textContent}`),
        avatar: content.querySelector('.avatar')?.outerHTML.startsWith('<img') ? 'picture' : content.querySelector('.avatar') ? 'fallback' : null,
        email: content.querySelector('p')?.textContent ?? null,
      };
    });
  assert.deepEqual(await card(), { className: 'account-card signed-out', title: 'Sign in to Kestrovane', buttons: ['sign-in:Sign in with Google'], avatar: null, email: null });

  await desktopDo(page, () => {
    fakeDesktop.state.account = { isLoggedIn: true, email: 'ana@example.com', name: null, avatarUrl: null };
    fakeDesktop.emit('account-updated', fakeDesktop.state.account);
  });
  assert.deepEqual(await card(), { className: 'account-card', title: 'Kestrovane User', buttons: ['refresh-account:Refresh', 'sign-out:Sign out'], avatar: 'fallback', email: 'ana@example.com' });

  await desktopDo(page, () => {
    fakeDesktop.state.account = { isLoggedIn: true, email: null, name: 'Ana García', avatarUrl: 'data:image/png;base64,iVBORw0KGgo=' };
  });
  await desktopDo(page, () => fakeDesktop.hold('refresh_account'));
  await page.click('#refresh-account');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('refresh-account').disabled, document.getElementById('refresh-account').getAttribute('aria-busy')]), [true, 'true']);
  await page.evaluate(() => document.getElementById('refresh-account').click());
  await desktopDo(page, () => fakeDesktop.unhold('refresh_account'));
  assert.deepEqual(await card(), { className: 'account-card', title: 'Ana García', buttons: ['refresh-account:Refresh', 'sign-out:Sign out'], avatar: 'picture', email: '' });
  assert.equal((await toastShown(page)).text, 'Account status refreshed');

  await desktopDo(page, () => fakeDesktop.fail('sign_out', 'Permission denied (os error 13)'));
  await page.click('#sign-out');
  await settle(page);
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: 'Permission denied (os error 13)', icon: '#i-close' });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('sign-out').disabled, document.getElementById('sign-out').getAttribute('aria-busy')]), [false, 'false']);
  await desktopDo(page, () => fakeDesktop.fail('sign_out', null));
  await page.click('#sign-out');
  await settle(page);
  assert.equal((await card()).className, 'account-card signed-out');
  assert.equal((await toastShown(page)).text, 'Signed out');
  assert.deepEqual(
    (await page.evaluate(() => fakeDesktop.calls)).filter((call) => ['refresh_account', 'sign_out'].includes(call.command)),
    [{ command: 'refresh_account' }, { command: 'sign_out' }, { command: 'sign_out' }],
  );
  await close();
});

test('navigation shows one page, keeps the choice, and falls back to the Receiver page', async () => {
  const pages = [
    // stored page, page shown, item selected
    [null, 'service', 'service'],
    ['announcements', 'announcements', 'announcements'],
    ['about', 'about', 'settings'],
    ['settings-old', 'service', 'service'],
    ['__proto__', 'service', 'service'],
  ];
  const { page, close } = await harness.open();
  for (const [stored, shown, selected] of pages) {
    await page.evaluate((stored) => {
      if (stored === null) localStorage.removeItem('kestrovane-page');
      else localStorage.setItem('kestrovane-page', stored);
    }, stored);
    await page.reload();
    await settle(page);
    const result = await page.evaluate(() => ({
      shown: [...document.querySelectorAll('.page.active')].map((section) => section.id),
      selected: [...document.querySelectorAll('.nav-item[aria-current="page"].active')].map((item) => item.dataset.page),
      stored: localStorage.getItem('kestrovane-page'),
    }));
    assert.deepEqual(result, { shown: [`page-${shown}`], selected: [selected], stored: shown }, String(stored));
  }

  await page.click('.nav-item[data-page="settings"]');
  await page.click('.setting-link[data-page="about"]');
  await page.reload();
  await settle(page);
  const result = await page.evaluate(() => [document.querySelector('.page.active').id, document.querySelector('.nav-item.active').dataset.page]);
  assert.deepEqual(result, ['page-about', 'settings']);
  await close();
});

test('without the desktop the page says so, keeps its controls disabled and still navigates', async () => {
  const { page, problems, close } = await harness.open({ desktop: null });
  const shown = () =>
    page.evaluate(() => ({
      bar: document.getElementById('app-error').hidden ? null : document.querySelector('#app-error span').textContent,
      disabled: [document.getElementById('receiver-toggle').disabled, document.getElementById('settings-save').disabled],
      update: document.getElementById('update-status').textContent,
      news: document.getElementById('announcement-state').textContent,
    }));
  const expected = {
    bar: 'Failed to load app state: Error: Open Kestrovane in the desktop app.',
    disabled: [true, true],
    update: "Couldn't check for updates",
    news: '',
  };
  assert.deepEqual(await shown(), expected);
  await page.click('#retry-load');
  await page.click('.nav-item[data-page="settings"]');
  await page.press('#device-name', 'Enter');
  await page.click('.setting-link[data-page="about"]');
  await page.click('#update-check');
  await settle(page);
  assert.deepEqual(await shown(), expected);
  assert.equal(await page.evaluate(() => document.querySelector('.page.active').id), 'page-about');
  assert.deepEqual(await toastShown(page), { className: 'toast show error', text: "Couldn't check for updates", icon: '#i-close' });
  assert.deepEqual(problems, []);
  await close();
});
