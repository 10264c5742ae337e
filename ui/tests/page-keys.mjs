// What the page reads from the catalogue: the keys in the markup's translation attributes,
// and the keys that the page script looks up itself.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

export const LANGUAGES = ['en', 'zh-CN', 'zh-TW', 'ja', 'ko', 'es', 'fr', 'de'];

export const indexHtml = fs.readFileSync(fileURLToPath(new URL('../index.html', import.meta.url)), 'utf8');

export function markupKeys(attribute) {
  const pattern = new RegExp(`\\s${attribute}="([^"]*)"`, 'g');
  return [...indexHtml.matchAll(pattern)].map((match) => match[1]);
}

const STATUSES = ['stopped', 'starting', 'running', 'stopping', 'failed'];
const PHASES = ['streaming', 'waiting', 'negotiating', 'closed'];

export const SCRIPT_KEYS = [
  ...STATUSES.flatMap((status) => [`status.${status}.label`, `status.${status}.desc`]),
  'service.start', 'service.stop', 'service.starting', 'service.stopping', 'service.on', 'service.off',
  ...PHASES.map((phase) => `sessions.state.${phase}`),
  'sessions.audio', 'sessions.focus', 'sessions.disconnect', 'sessions.count', 'sessions.waiting',
  'sessions.off', 'sessions.window',
  'settings.subtitle', 'settings.unlimited', 'settings.hint.default', 'settings.hint.unsaved',
  'settings.hint.saved', 'settings.saving', 'settings.name.invalid',
  'account.out.title', 'account.out.button', 'account.refresh', 'account.signout', 'account.fallback',
  'about.version',
  'toast.disconnected', 'toast.focusUnavailable', 'toast.settingsSaved', 'toast.accountRefreshed',
  'toast.signedOut', 'toast.loadFailed', 'toast.desktopOnly', 'toast.continueBrowser',
  'announcements.loading', 'announcements.empty', 'announcements.offline', 'announcements.refreshFailed',
  'connect.step1', 'connect.step2', 'connect.step3', 'hero.hint.running', 'hero.hint.stopped',
  'update.available', 'update.required', 'update.notesFallback', 'update.checking', 'update.current',
  'update.failed',
];

// Placeholders that the callers fill; every other text has none.
export const PLACEHOLDERS = {
  'sessions.count': ['{count}', '{max}'],
  'connect.step3': ['{name}'],
  'about.version': ['{v}'],
  'update.available': ['{v}'],
  'update.required': ['{v}'],
  'toast.loadFailed': ['{error}'],
};

export function placeholdersOf(text) {
  return (text.match(/\{[^{}]*\}/g) ?? []).sort();
}
