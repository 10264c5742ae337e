// A stand-in for the desktop program behind window.__KESTROVANE__: the page's commands with
// their argument objects, replies, error texts and events as the desktop answers them.
// `installFakeDesktop` runs inside the page before its scripts (passed to addInitScript), so it
// is self-contained; the test steers it through window.fakeDesktop.

export const SIGNED_OUT = { isLoggedIn: false, email: null, name: null, avatarUrl: null };

export const DEFAULT_SETTINGS = {
  deviceName: 'Kestrovane',
  resolution: 'r720p',
  maxSessions: null,
  wallMode: false,
  startOnLaunch: true,
};

// The state of a desktop just started with the default settings, receiver stopped.
export function appState(overrides = {}) {
  return {
    status: 'stopped',
    settings: { ...DEFAULT_SETTINGS },
    sessions: [],
    account: { ...SIGNED_OUT },
    version: '1.1.2',
    platform: 'windows',
    lastError: null,
    controlPorts: null,
    ...overrides,
  };
}

export function session(overrides = {}) {
  return {
    sessionId: '3f2b8c1e-7d4a-4c2b-9e61-0a5d2f7b9c11',
    displayName: 'Ana’s iPhone',
    clientAddress: '192.168.1.23',
    phase: 'streaming',
    audioActive: false,
    ...overrides,
  };
}

export function announcement(overrides = {}) {
  return {
    id: 1,
    revision: 1,
    title: 'Video wall tips',
    body: 'Arrange up to four senders side by side and keep each one in sync.',
    actionLabel: null,
    actionUrl: null,
    publishedAt: '2025-03-01T09:00:00Z',
    expiresAt: null,
    ...overrides,
  };
}

export function release(overrides = {}) {
  return {
    version: '1.2.0',
    releaseNotes: 'Sharper video walls and a steadier audio clock on busy networks.',
    downloadUrl: 'https://download.kestrovane.app/1.2.0/Kestrovane-1.2.0.exe',
    forceUpdate: false,
    publishedAt: '2025-03-10T08:00:00Z',
    ...overrides,
  };
}

// Runs in the page. Options: state (an app state), announcements (the list the service gives),
// update (the reply of check_for_update), focusWorks (false: focus_session answers false),
// hold (commands held from the start).
export function installFakeDesktop(options) {
  const CONFIG_ERROR = 'device name must contain 1 to 50 UTF-8 bytes and no control characters';
  const RESOLUTIONS = ['r720p', 'r1080p', 'r2k', 'r4k'];
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  // event name -> listener id -> handler; the desktop hands each listener its own id.
  const handlers = new Map();
  const held = new Map();
  let nextListenerId = 1;

  const fake = {
    state: options.state,
    announcements: options.announcements ?? [],
    announcementReply: undefined,
    update: options.update ?? null,
    focusWorks: options.focusWorks ?? true,
    calls: [],
    opened: [],
    failures: new Map(),
    emit(event, payload) {
      for (const [id, handler] of handlers.get(event) ?? []) handler({ event, id, payload: clone(payload) });
    },
    receiverEvent(type, payload) {
      fake.emit('receiver-event', { type, payload });
    },
    // While a command is held its replies wait for release (which keeps holding) or unhold.
    hold(command) {
      if (!held.has(command)) held.set(command, []);
    },
    release(command) {
      const waiting = held.get(command) ?? [];
      if (held.has(command)) held.set(command, []);
      for (const settle of waiting) settle();
      return waiting.length;
    },
    unhold(command) {
      const released = fake.release(command);
      held.delete(command);
      return released;
    },
    pending(command) {
      return held.get(command)?.length ?? 0;
    },
    fail(command, text) {
      if (text == null) fake.failures.delete(command);
      else fake.failures.set(command, text);
    },
    count(command) {
      return fake.calls.filter((call) => call.command === command).length;
    },
  };

  function setStatus(status) {
    fake.state.status = status;
    fake.state.controlPorts = status === 'running' ? { airplay: 47000, raop: 47001 } : null;
    if (status !== 'failed') fake.state.lastError = null;
    fake.receiverEvent('statusChanged', status);
  }

  const isRunning = () => ['starting', 'running'].includes(fake.state.status);

  // A stop ends every session before the receiver reports itself stopped.
  function stopReceiver() {
    if (!isRunning()) {
      setStatus('stopped');
      return;
    }
    setStatus('stopping');
    for (const ended of fake.state.sessions.splice(0)) fake.receiverEvent('sessionRemoved', { session_id: ended.sessionId });
    setStatus('stopped');
  }

  // The shell decodes save_settings' config as the settings file is read: missing keys take
  // their defaults, a value of the wrong kind refuses the whole call.
  function decodeConfig(config) {
    const refuse = (why) => {
      throw `invalid args \`config\` for command \`save_settings\`: ${why}`;
    };
    if (typeof config !== 'object' || config === null || Array.isArray(config)) refuse('expected a struct ReceiverConfig');
    const decoded = { deviceName: 'Kestrovane', resolution: 'r720p', maxSessions: null, wallMode: false, startOnLaunch: true, ...config };
    if (typeof decoded.deviceName !== 'string') refuse('invalid type for deviceName');
    if (!RESOLUTIONS.includes(decoded.resolution)) refuse('unknown variant for resolution');
    if (decoded.maxSessions !== null && !(Number.isInteger(decoded.maxSessions) && decoded.maxSessions > 0)) refuse('invalid value for maxSessions');
    if (typeof decoded.wallMode !== 'boolean' || typeof decoded.startOnLaunch !== 'boolean') refuse('invalid type');
    return decoded;
  }

  function validName(name) {
    const trimmed = name.trim();
    return trimmed !== '' && new TextEncoder().encode(trimmed).length <= 50 && !/[\u0000-\u001f\u007f-\u009f]/.test(trimmed);
  }

  // The link as the desktop opens it: its normalised form, or null when the https rule refuses it.
  function httpsLink(text) {
    try {
      const url = new URL(text);
      return url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === '' ? url.href : null;
    } catch {
      return null;
    }
  }

  const commands = {
    get_app_state: () => clone(fake.state),
    set_receiver_enabled(args) {
      if (typeof args?.enabled !== 'boolean') throw 'invalid args `enabled` for command `set_receiver_enabled`: command set_receiver_enabled missing required key enabled';
      if (args.enabled && !isRunning()) {
        setStatus('starting');
        setStatus('running');
      } else if (!args.enabled) {
        stopReceiver();
      }
      return null;
    },
    save_settings(args) {
      const config = decodeConfig(args?.config);
      config.deviceName = config.deviceName.trim();
      if (!validName(config.deviceName)) throw CONFIG_ERROR;
      const before = fake.state.settings;
      fake.state.settings = config;
      const restart = ['deviceName', 'resolution', 'wallMode'].some((key) => before[key] !== config[key]);
      if (restart && isRunning()) {
        stopReceiver();
        setStatus('starting');
        setStatus('running');
      }
      return null;
    },
    disconnect_session(args) {
      const index = fake.state.sessions.findIndex((s) => s.sessionId === args?.sessionId);
      if (index < 0) return false;
      fake.state.sessions.splice(index, 1);
      fake.receiverEvent('sessionRemoved', { session_id: args.sessionId });
      return true;
    },
    focus_session: (args) => fake.focusWorks && fake.state.sessions.some((s) => s.sessionId === args?.sessionId),
    sign_in: () => null,
    refresh_account() {
      fake.emit('account-updated', fake.state.account);
      return clone(fake.state.account);
    },
    sign_out() {
      fake.state.account = { isLoggedIn: false, email: null, name: null, avatarUrl: null };
      return null;
    },
    check_for_update: () => clone(fake.update),
    get_announcements: () =>
      fake.announcementReply !== undefined
        ? clone(fake.announcementReply)
        : { announcements: clone(fake.announcements), serverTime: new Date().toISOString() },
    open_update_download(args) {
      const link = httpsLink(args?.url);
      if (link === null) throw 'invalid update download link';
      fake.opened.push(link);
      return null;
    },
    open_announcement_link(args) {
      const link = httpsLink(args?.url);
      if (link === null) throw 'invalid announcement link';
      fake.opened.push(link);
      return null;
    },
  };

  function answer(command, args) {
    if (fake.failures.has(command)) throw fake.failures.get(command);
    if (!Object.prototype.hasOwnProperty.call(commands, command)) throw `Command ${command} not found`;
    return commands[command](args);
  }

  for (const command of options.hold ?? []) fake.hold(command);
  window.fakeDesktop = fake;
  window.__KESTROVANE__ = {
    invoke(command, args) {
      fake.calls.push(args === undefined ? { command } : { command, args: clone(args) });
      return new Promise((resolve, reject) => {
        const settle = () => {
          try {
            resolve(answer(command, args));
          } catch (error) {
            reject(error);
          }
        };
        if (held.has(command)) held.get(command).push(settle);
        else queueMicrotask(settle);
      });
    },
    listen(event, handler) {
      const id = nextListenerId++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      return Promise.resolve(() => {
        handlers.get(event).delete(id);
        return Promise.resolve(null);
      });
    },
  };
}
