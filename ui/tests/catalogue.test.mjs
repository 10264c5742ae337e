// The catalogue and the lookup, run in a bare script context (no browser needed).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { LANGUAGES, PLACEHOLDERS, SCRIPT_KEYS, indexHtml, markupKeys, placeholdersOf } from './page-keys.mjs';

const source = fs.readFileSync(fileURLToPath(new URL('../i18n.js', import.meta.url)), 'utf8');

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    map,
  };
}

// Runs i18n.js as the page would, with the given storage and system language.
function load({ storage = memoryStorage(), language = 'en-US' } = {}) {
  const window = {};
  Object.defineProperty(window, 'localStorage', { get: () => (typeof storage === 'function' ? storage() : storage) });
  const context = vm.createContext({ window, navigator: { language }, document: { documentElement: { lang: 'en' } } });
  vm.runInContext(`${source}\n;globalThis.exported = { MESSAGES, I18N };`, context);
  return { ...context.exported, document: context.document };
}

const { MESSAGES } = load();
const english = MESSAGES.en;
const readKeys = new Set([...markupKeys('data-i18n'), ...markupKeys('data-i18n-aria-label'), ...SCRIPT_KEYS]);

test('the catalogue holds the eight languages in the order of the language select', () => {
  assert.deepEqual(Object.keys(MESSAGES), LANGUAGES);
  const options = [...indexHtml.matchAll(/<option value="([^"]*)">[^<]*<\/option>/g)].map((m) => m[1]);
  assert.deepEqual(options.slice(-LANGUAGES.length), LANGUAGES);
});

test('every language has a text for every key that the page reads, and no other key', () => {
  assert.deepEqual(Object.keys(english).sort(), [...readKeys].sort());
  for (const lang of LANGUAGES) {
    assert.deepEqual(Object.keys(MESSAGES[lang]), Object.keys(english), lang);
    for (const [key, text] of Object.entries(MESSAGES[lang])) {
      assert.equal(typeof text, 'string', `${lang} ${key}`);
      assert.notEqual(text.trim(), '', `${lang} ${key}`);
    }
  }
});

test('every language carries the placeholders and the product name of the English text', () => {
  for (const [key, text] of Object.entries(english)) {
    assert.deepEqual(placeholdersOf(text), (PLACEHOLDERS[key] ?? []).slice().sort(), `en ${key}`);
  }
  for (const lang of LANGUAGES) {
    for (const key of Object.keys(english)) {
      assert.deepEqual(placeholdersOf(MESSAGES[lang][key]), placeholdersOf(english[key]), `${lang} ${key}`);
      if (english[key].includes('Kestrovane')) assert.match(MESSAGES[lang][key], /Kestrovane/, `${lang} ${key}`);
    }
  }
});

test('no text holds a markup character or a straight double quote', () => {
  for (const lang of LANGUAGES) {
    for (const [key, text] of Object.entries(MESSAGES[lang])) {
      assert.doesNotMatch(text, /[<>&"]/, `${lang} ${key}`);
    }
  }
});

test('the markup defaults are the English texts', () => {
  const pattern = /<(\w+)[^>]*\sdata-i18n="([^"]*)"[^>]*>([^<]*)<\/\1>/g;
  for (const [, , key, text] of indexHtml.matchAll(pattern)) {
    if (key === 'settings.limitInvalid') assert.equal(text, '', key);
    else assert.equal(text, english[key], key);
  }
  for (const [, label, key] of indexHtml.matchAll(/aria-label="([^"]*)" data-i18n-aria-label="([^"]*)"/g)) {
    assert.equal(label, english[key], key);
  }
});

test('lookup falls back from the language to English to the key itself', () => {
  const { MESSAGES: messages, I18N } = load({ language: 'de-DE' });
  assert.equal(I18N.t('nav.service'), 'Empfänger');
  assert.equal(I18N.t('no.such.key'), 'no.such.key');
  assert.equal(I18N.t('sessions.state.paused'), 'sessions.state.paused');
  assert.equal(I18N.t('constructor'), 'constructor');
  messages.de['nav.service'] = '';
  assert.equal(I18N.t('nav.service'), '', 'an empty text is still the language own text');
  delete messages.de['nav.service'];
  assert.equal(I18N.t('nav.service'), 'Receiver');
});

test('placeholders take their values literally', () => {
  const { I18N } = load();
  const cases = [
    ['sessions.count', { count: 2, max: '∞' }, '2 of ∞'],
    ['sessions.count', { count: 0, max: 4 }, '0 of 4'],
    ['connect.step3', { name: '<b>Den &amp; Co</b>' }, 'Choose <b>Den &amp; Co</b>'],
    ['toast.loadFailed', { error: "$& $' $` $$ $1" }, "Failed to load app state: $& $' $` $$ $1"],
    ['sessions.count', { count: '{max}', max: 3 }, '{max} of 3'],
    ['sessions.count', { count: 1 }, '1 of {max}'],
    ['about.version', { v: '1.1.2', extra: 'x' }, 'Version 1.1.2'],
    ['about.version', { v: null }, 'Version null'],
    ['about.version', { constructor: 'x' }, 'Version {v}'],
    ['nav.about', { v: '1' }, 'About'],
  ];
  for (const [key, params, expected] of cases) assert.equal(I18N.t(key, params), expected, `${key} ${JSON.stringify(params)}`);
});

test('a local storage that throws leaves the module working', () => {
  const refused = () => {
    throw new Error('SecurityError: access to storage is denied');
  };
  const { I18N, document } = load({ storage: refused, language: 'fr-CA' });
  assert.equal(I18N.lang, 'fr');
  assert.equal(document.documentElement.lang, 'fr');
  I18N.setLang('ja');
  assert.equal(I18N.lang, 'ja');
  assert.equal(document.documentElement.lang, 'ja');
  assert.equal(I18N.t('nav.settings'), '設定');

  const full = { getItem: () => null, setItem: refused };
  const second = load({ storage: full, language: 'ko-KR' });
  second.I18N.setLang('es');
  assert.equal(second.I18N.lang, 'es');
});

test('setLang stores the language, an unsupported one as English', () => {
  const storage = memoryStorage();
  const { I18N, document } = load({ storage, language: 'de-DE' });
  for (const [next, expected] of [['zh-TW', 'zh-TW'], ['zh-tw', 'en'], ['pt', 'en'], [undefined, 'en'], ['ko', 'ko']]) {
    I18N.setLang(next);
    assert.equal(I18N.lang, expected, String(next));
    assert.equal(document.documentElement.lang, expected);
    assert.equal(storage.map.get('kestrovane-lang'), expected);
  }
});
