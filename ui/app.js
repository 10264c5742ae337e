"use strict";
// The page script: the page's only link to the desktop. It invokes the desktop's commands,
// follows its events, keeps the last application state and redraws the page from it.
// Loaded after i18n.js, at the end of the body, so every element exists when it runs.

const $ = (id) => document.getElementById(id);
const t = (key, params) => I18N.t(key, params);

// ---------------------------------------------------------------------------------------------
// Bridge

// Injected by the desktop shell before the page's scripts; absent in a plain browser.
const desktop = window.__KESTROVANE__ ?? null;

function invoke(command, args) {
  if (!desktop) return Promise.reject(new Error(t("toast.desktopOnly")));
  try {
    return Promise.resolve(args === undefined ? desktop.invoke(command) : desktop.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function listen(event, handler) {
  if (!desktop) return Promise.resolve(() => {});
  try {
    return Promise.resolve(desktop.listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}

// A command's error is its text; an error object of the page shows as "Error: message".
const errorText = (error) => String(error);

// ---------------------------------------------------------------------------------------------
// Local storage: a web view may refuse it altogether, or refuse a write; the page then works
// from memory.

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Ignored: see above.
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Ignored: see above.
  }
}

function storedJson(key) {
  try {
    const text = storageGet(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Tables. Maps, so that a value from the desktop such as "__proto__" or "constructor" finds
// nothing instead of a property of Object.prototype.

const PAGES = ["service", "announcements", "settings", "account", "about"];
const NAV_OWNERS = new Map([["about", "settings"]]);
const PAGE_KEY = "kestrovane-page";

const STATUS_ROWS = new Map([
  ["stopped", { tone: "off", toggle: "service.off", hint: "hero.hint.stopped" }],
  ["starting", { tone: "pending", toggle: "service.starting", hint: "hero.hint.running" }],
  ["running", { tone: "", toggle: "service.on", hint: "hero.hint.running" }],
  ["stopping", { tone: "pending", toggle: "service.stopping", hint: "hero.hint.stopped" }],
  ["failed", { tone: "error", toggle: "service.off", hint: "hero.hint.stopped" }],
]);
const OTHER_STATUS_ROW = { tone: "off", toggle: "service.off", hint: "hero.hint.stopped" };
const TONE_ICONS = new Map([
  ["error", "info"],
  ["off", "power"],
]);

const DEVICE_ICONS = [
  ["iphone", "phone"],
  ["ipad", "tablet"],
  ["mac", "laptop"],
];
const PHASE_CLASSES = new Map([
  ["waiting", "waiting"],
  ["negotiating", "negotiating"],
  ["closed", "waiting"],
]);
const QUALITY_LABELS = new Map([
  ["r720p", "720p"],
  ["r1080p", "1080p"],
  ["r2k", "2K"],
  ["r4k", "4K"],
]);
const PLATFORM_LABELS = new Map([
  ["macos", "macOS"],
  ["windows", "Windows"],
  ["linux", "Linux"],
]);
const MEDIA_LABELS = new Map([
  ["macos", "AVFoundation"],
  ["windows", "FFmpeg · D3D11VA"],
  ["linux", "GStreamer"],
]);
const WINDOW_BUTTON_PLATFORMS = new Set(["macos", "windows"]);

const SUCCESS_TOAST_MS = 4000;

// ---------------------------------------------------------------------------------------------
// Page state

let snapshot = null;
let currentPage = storageGet(PAGE_KEY) || "service";
let reloadPromise = null;
let reloadRequested = false;
let receiverBusy = false;
let renderedSessions = "";
let renderedAccount = "";
let lastLanguage = "";
let toastTimer = null;

// ---------------------------------------------------------------------------------------------
// Small helpers shared by every part of the page

function escapeHtml(value) {
  if (value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/'/g, "&#39;")
    .replace(/"/g, "&quot;");
}

const icon = (name) => `<svg aria-hidden="true"><use href="#i-${name}"></use></svg>`;

function setButtonBusy(button, busy) {
  if (!button) return;
  button.disabled = Boolean(busy);
  button.setAttribute("aria-busy", busy ? "true" : "false");
}

const isRunning = (status) => status === "running" || status === "starting";

function statusMeta(status) {
  if (!STATUS_ROWS.has(status)) return { label: String(status), desc: "" };
  return { label: t(`status.${status}.label`), desc: t(`status.${status}.desc`) };
}

function deviceIcon(name) {
  const lower = String(name).toLowerCase();
  const match = DEVICE_ICONS.find(([word]) => lower.includes(word));
  return match ? match[1] : "phone";
}

function toast(message, error = false) {
  clearTimeout(toastTimer);
  toastTimer = null;
  const element = $("toast");
  element.querySelector("span").textContent = message;
  element.querySelector("use").setAttribute("href", error ? "#i-close" : "#i-check");
  element.className = error ? "toast show error" : "toast show";
  if (!error) {
    toastTimer = setTimeout(() => {
      toastTimer = null;
      element.className = "toast";
    }, SUCCESS_TOAST_MS);
  }
}

// ---------------------------------------------------------------------------------------------
// State reload: at most one get_app_state in flight; requests made meanwhile share it and cause
// exactly one more pass.

function reload() {
  reloadRequested = true;
  if (reloadPromise) return reloadPromise;
  reloadPromise = (async () => {
    try {
      while (reloadRequested) {
        reloadRequested = false;
        const state = await invoke("get_app_state");
        snapshot = state;
        $("app-error").hidden = true;
        render();
      }
    } finally {
      reloadPromise = null;
    }
  })();
  return reloadPromise;
}

function showLoadError(error) {
  const bar = $("app-error");
  bar.hidden = false;
  bar.querySelector("span").textContent = t("toast.loadFailed", { error: errorText(error) });
  $("receiver-toggle").disabled = true;
  $("settings-save").disabled = true;
}

// ---------------------------------------------------------------------------------------------
// Rendering

function render() {
  renderPlatform();
  renderStatus();
  renderSessions();
  renderSettings();
  const accountKey = JSON.stringify([snapshot.account, I18N.lang]);
  if (accountKey !== renderedAccount) {
    renderedAccount = accountKey;
    renderAccount(snapshot.account);
  }
  setButtonBusy($("settings-save"), settingsSaving);
  if (I18N.lang !== lastLanguage) {
    lastLanguage = I18N.lang;
    renderSettingsLanguage();
  }
  renderAnnouncements();
  renderUpdate();
}

function renderPlatform() {
  const { platform, version } = snapshot;
  document.body.className = `platform-${platform}`;
  $("platform-label").textContent = PLATFORM_LABELS.get(platform) ?? String(platform);
  $("media-backend-label").textContent = MEDIA_LABELS.get(platform) ?? "Native";
  $("version-label").textContent = t("about.version", { v: version });
  $("settings-version").textContent = version;
  $("sidebar-version").textContent = version;
}

function renderStatus() {
  const { status, lastError } = snapshot;
  const row = STATUS_ROWS.get(status) ?? OTHER_STATUS_ROW;
  const meta = statusMeta(status);
  const running = isRunning(status);

  $("receiver-status").textContent = meta.label;
  $("receiver-hint").textContent = t(row.hint);

  const problem = $("service-description");
  problem.textContent = typeof lastError === "string" && lastError !== "" ? lastError : status === "failed" ? meta.desc : "";
  problem.hidden = problem.textContent === "";

  $("page-service").classList.toggle("is-off", !running);

  const toggle = $("receiver-toggle");
  setButtonBusy(toggle, receiverBusy || status === "starting" || status === "stopping");
  $("toggle-label").textContent = t(row.toggle);
  toggle.setAttribute("aria-label", t(running ? "service.stop" : "service.start"));
  toggle.classList.toggle("active", running);
  toggle.setAttribute("aria-pressed", running ? "true" : "false");

  const lamp = $("receiver-lamp");
  lamp.setAttribute("class", row.tone ? `lamp ${row.tone}` : "lamp");
  lamp.querySelector("use").setAttribute("href", `#i-${TONE_ICONS.get(row.tone) ?? "service"}`);

  renderConnectHint(running);
}

function renderConnectHint(running) {
  $("connect-hint").classList.toggle("is-off", !running);
  $("connect-hint-text").innerHTML = running
    ? t("sessions.waiting")
    : `<b>${t("sessions.off")}</b> ${t("status.stopped.desc")}`;
  const name = `<b>${escapeHtml(snapshot.settings.deviceName)}</b>`;
  const steps = [t("connect.step1"), t("connect.step2"), t("connect.step3", { name })];
  $("connect-steps").querySelectorAll("li").forEach((item, index) => {
    item.innerHTML = steps[index];
  });
}

function sessionCard(session, windowButton) {
  const id = escapeHtml(session.sessionId);
  const phaseKey = `sessions.state.${session.phase}`;
  const phaseText = t(phaseKey);
  const phaseLabel = escapeHtml(phaseText === phaseKey ? session.phase : phaseText);
  const phaseClass = PHASE_CLASSES.get(session.phase);
  const audio = session.audioActive
    ? `<span class="audio-indicator" role="img" aria-label="${t("sessions.audio")}" title="${t("sessions.audio")}">${icon("audio")}</span>`
    : "";
  const focus = windowButton
    ? `<button type="button" class="secondary-button session-focus" data-session="${id}" title="${t("sessions.focus")}" aria-label="${t("sessions.focus")}">${icon("window")}<span>${t("sessions.window")}</span></button>`
    : "";
  return (
    `<article class="session-card">` +
    `<span class="device-icon">${icon(deviceIcon(session.displayName))}</span>` +
    `<div class="session-copy"><h4>${escapeHtml(session.displayName)}</h4>` +
    `<p><span class="session-state${phaseClass ? ` ${phaseClass}` : ""}">${phaseLabel}</span>` +
    `<span class="session-address">${escapeHtml(session.clientAddress)}</span></p></div>` +
    `<div class="session-side">${audio}${focus}` +
    `<button type="button" class="icon-button danger session-disconnect" data-session="${id}" title="${t("sessions.disconnect")}" aria-label="${t("sessions.disconnect")}">${icon("close")}</button>` +
    `</div></article>`
  );
}

function renderSessions() {
  const { status, platform, settings } = snapshot;
  const sessions = Array.isArray(snapshot.sessions) ? snapshot.sessions : [];
  $("session-summary").textContent = t("sessions.count", { count: sessions.length, max: settings.maxSessions ?? "∞" });
  $("connect-hint").hidden = sessions.length > 0;
  $("connect-trouble").hidden = sessions.length > 0 || !isRunning(status);
  $("quality-label").textContent = QUALITY_LABELS.get(settings.resolution) ?? String(settings.resolution);

  const key = JSON.stringify([sessions, status, platform, settings.deviceName, I18N.lang]);
  if (key === renderedSessions) return;
  renderedSessions = key;

  const list = $("session-list");
  const focused = document.activeElement;
  let focusedSession = null;
  let focusedKind = null;
  if (focused instanceof HTMLElement && list.contains(focused) && focused.dataset.session !== undefined) {
    focusedSession = focused.dataset.session;
    focusedKind = focused.classList.contains("session-focus") ? "session-focus" : "session-disconnect";
  }

  const windowButton = WINDOW_BUTTON_PLATFORMS.has(platform);
  list.innerHTML = sessions.map((session) => sessionCard(session, windowButton)).join("");

  if (focusedSession !== null) {
    // Compared as values, never put into a selector: the identifier comes from the desktop.
    const match = [...list.getElementsByClassName(focusedKind)].find((button) => button.dataset.session === focusedSession);
    match?.focus();
  }
}

function renderAccount(account) {
  const content = $("account-content");
  if (!account?.isLoggedIn) {
    content.innerHTML =
      `<article class="account-card signed-out"><div>` +
      `<span class="account-orb">${icon("user")}</span>` +
      `<h2>${t("account.out.title")}</h2>` +
      `<button type="button" class="primary-button" id="sign-in">${icon("user")}<span>${t("account.out.button")}</span></button>` +
      `</div></article>`;
    return;
  }
  const avatar =
    typeof account.avatarUrl === "string" && account.avatarUrl !== ""
      ? `<img class="avatar" src="${escapeHtml(account.avatarUrl)}" alt="">`
      : `<span class="avatar avatar-fallback">${icon("user")}</span>`;
  const name = escapeHtml(account.name ? account.name : t("account.fallback"));
  const email = account.email ? escapeHtml(account.email) : "";
  content.innerHTML =
    `<article class="account-card">` +
    `<div class="profile-header">${avatar}<div><h2>${name}</h2><p>${email}</p></div></div>` +
    `<div class="profile-actions">` +
    `<button type="button" class="secondary-button" id="refresh-account">${icon("refresh")}<span>${t("account.refresh")}</span></button>` +
    `<button type="button" class="danger-button" id="sign-out">${icon("logout")}<span>${t("account.signout")}</span></button>` +
    `</div></article>`;
}

// ---------------------------------------------------------------------------------------------
// Navigation

function showPage(name) {
  const page = PAGES.includes(name) ? name : "service";
  currentPage = page;
  storageSet(PAGE_KEY, page);
  const owner = NAV_OWNERS.get(page) ?? page;
  for (const item of document.querySelectorAll(".nav-item")) {
    const selected = item.dataset.page === owner;
    item.classList.toggle("active", selected);
    item.setAttribute("aria-current", selected ? "page" : "false");
  }
  for (const section of document.querySelectorAll(".page")) {
    section.classList.toggle("active", section.id === `page-${page}`);
  }
  document.querySelector("main").scrollTop = 0;
}

// ---------------------------------------------------------------------------------------------
// Actions

async function toggleReceiver() {
  if (!snapshot || receiverBusy) return;
  const enabled = !isRunning(snapshot.status);
  receiverBusy = true;
  setButtonBusy($("receiver-toggle"), true);
  try {
    await invoke("set_receiver_enabled", { enabled });
    await reload();
  } catch (error) {
    toast(errorText(error), true);
  } finally {
    receiverBusy = false;
    renderStatus();
  }
}

async function focusSession(button) {
  try {
    const shown = await invoke("focus_session", { sessionId: button.dataset.session });
    if (shown === false) toast(t("toast.focusUnavailable"), true);
  } catch (error) {
    toast(errorText(error), true);
  }
}

async function disconnectSession(button) {
  button.disabled = true;
  try {
    await invoke("disconnect_session", { sessionId: button.dataset.session });
    await reload();
    toast(t("toast.disconnected"));
  } catch (error) {
    toast(errorText(error), true);
    button.disabled = false;
  }
}

async function accountAction(button, command, messageKey) {
  if (button.disabled) return;
  setButtonBusy(button, true);
  try {
    await invoke(command);
    await reload();
    toast(t(messageKey));
  } catch (error) {
    toast(errorText(error), true);
  } finally {
    setButtonBusy(button, false);
  }
}

const ACCOUNT_ACTIONS = new Map([
  ["sign-in", ["sign_in", "toast.continueBrowser"]],
  ["refresh-account", ["refresh_account", "toast.accountRefreshed"]],
  ["sign-out", ["sign_out", "toast.signedOut"]],
]);

function onDocumentClick(event) {
  if (!(event.target instanceof Element)) return;
  const entry = event.target.closest(".announcement-item, #announcement-banner");
  if (entry) {
    const key = entry.dataset.id;
    openAnnouncement(announcements.find((item) => announcementId(item) === key), entry);
    return;
  }
  const focusButton = event.target.closest(".session-focus");
  if (focusButton) {
    focusSession(focusButton);
    return;
  }
  const disconnectButton = event.target.closest(".session-disconnect");
  if (disconnectButton) {
    disconnectSession(disconnectButton);
    return;
  }
  const accountButton = event.target.closest("#sign-in, #refresh-account, #sign-out");
  if (accountButton) {
    const [command, messageKey] = ACCOUNT_ACTIONS.get(accountButton.id);
    accountAction(accountButton, command, messageKey);
  }
}

function onLanguageChange() {
  closeAnnouncementDialog();
  I18N.setLang($("language").value);
  I18N.apply();
  if (!snapshot) return;
  render();
  loadAnnouncementCache();
  refreshAnnouncements({ force: true });
}

// ---------------------------------------------------------------------------------------------
// Events from the desktop

function onReceiverEvent(record) {
  const event = record?.payload;
  if (event?.type === "error") toast(String(event.payload?.message), true);
  reload().catch(showLoadError);
}

function onAccountUpdated() {
  reload().catch((error) => toast(errorText(error), true));
}

async function boot() {
  try {
    await listen("receiver-event", onReceiverEvent);
    await listen("account-updated", onAccountUpdated);
    await reload();
    loadAnnouncementCache();
  } catch (error) {
    showLoadError(error);
    return;
  } finally {
    releaseAwaitingRefreshes();
  }
  await refreshAnnouncements();
}

// =============================================================================================
// Announcements and updates

const ANNOUNCEMENT_COOLDOWN = 15 * 60 * 1000;
const ANNOUNCEMENT_REFRESH_PERIOD = 60 * 60 * 1000;
const UPDATE_INTERVAL = 4 * 60 * 60 * 1000;
const ANNOUNCEMENT_LIMIT = 100;
const READ_KEY_LIMIT = 1000;
const BADGE_LIMIT = 99;
const TITLE_LIMIT = 120;
const BODY_LIMIT = 8000;
const ACTION_LABEL_LIMIT = 48;
const EXPIRY_SLACK_MS = 10;
const TIMER_CAP_MS = 2147483647;
const READ_KEY = "kestrovane-announcements-read";
const DISMISSED_KEY = "kestrovane-update-dismissed";

const TITLE_FORBIDDEN = /[\u0000-\u001f\u007f]/;
const BODY_FORBIDDEN = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;
const UPDATE_VERSION = /^v?\d+\.\d+\.\d+$/;

let announcements = [];
let announcementsLoading = false;
let announcementsOffline = false;
let announcementsError = false;
let announcementRequest = null;
let pendingAnnouncementRequest = null;
let lastAnnouncementCheck = 0;
// Refreshes asked for once the first state has arrived but before boot has shown the cache;
// null from then on. One that ended earlier would have its fresh list read back from the
// cache and shown as saved news, so they wait for it, and boot's own refresh joins them.
let refreshesAwaitingCache = [];
let activeAnnouncement = null;
let announcementOpener = null;
let announcementExpiryTimer = null;
let announcementReadIds = null;
let updateInfo = null;
let updateState = "idle";
let updateRequest = null;
let dismissedUpdate = storageGet(DISMISSED_KEY);

const isRecord = (value) => typeof value === "object" && value !== null && !Array.isArray(value);
const codePoints = (text) => [...text].length;

function announcementKey(platform = snapshot?.platform, locale = I18N.lang) {
  return `kestrovane-announcements:${platform}:${locale}`;
}

const announcementId = (item) => `${item.id}:${item.revision}`;

function readAnnouncementIds() {
  if (announcementReadIds === null) {
    const stored = storedJson(READ_KEY);
    const keys = Array.isArray(stored) ? stored.filter((key) => typeof key === "string") : [];
    announcementReadIds = new Set(keys.slice(-READ_KEY_LIMIT));
  }
  return announcementReadIds;
}

function saveAnnouncementIds(keys) {
  const kept = [...keys].filter((key) => typeof key === "string").slice(-READ_KEY_LIMIT);
  announcementReadIds = new Set(kept);
  storageSet(READ_KEY, JSON.stringify(kept));
}

// A key already marked keeps its place, so the bound drops the keys marked longest ago.
function markAnnouncementsRead(keys) {
  saveAnnouncementIds(new Set([...readAnnouncementIds(), ...keys]));
}

const validIdentifier = (value) => Number.isInteger(value) && value >= 1 && value <= Number.MAX_SAFE_INTEGER;

function validText(value, limit, forbidden) {
  return typeof value === "string" && value.trim() !== "" && codePoints(value) <= limit && !forbidden.test(value);
}

function validAnnouncement(item) {
  if (!isRecord(item)) return false;
  if (!validIdentifier(item.id) || !validIdentifier(item.revision)) return false;
  if (!validText(item.title, TITLE_LIMIT, TITLE_FORBIDDEN)) return false;
  if (!validText(item.body, BODY_LIMIT, BODY_FORBIDDEN)) return false;
  if (typeof item.publishedAt !== "string" || Number.isNaN(Date.parse(item.publishedAt))) return false;
  if (item.actionLabel == null && item.actionUrl == null) return true;
  return validText(item.actionLabel, ACTION_LABEL_LIMIT, TITLE_FORBIDDEN) && typeof item.actionUrl === "string";
}

// The one link rule of the page: an absolute https URL with a host and no user name or password.
function validAnnouncementUrl(value) {
  if (typeof value !== "string") return false;
  let url;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return url.protocol === "https:" && url.username === "" && url.password === "" && url.hostname !== "";
}

function expiryTime(item) {
  return typeof item.expiresAt === "string" ? Date.parse(item.expiresAt) : Number.NaN;
}

function currentAnnouncements(list) {
  const now = Date.now();
  return list.filter((item) => {
    if (!validAnnouncement(item) || Date.parse(item.publishedAt) > now) return false;
    if (item.expiresAt == null || item.expiresAt === "") return true;
    return expiryTime(item) > now;
  });
}

function closeInvalidAnnouncement() {
  if (!activeAnnouncement) return;
  const key = announcementId(activeAnnouncement);
  const entry = announcements.find((item) => announcementId(item) === key);
  if (entry) activeAnnouncement = entry;
  else closeAnnouncementDialog();
}

function pruneAnnouncements() {
  const current = currentAnnouncements(announcements);
  if (current.length < announcements.length) {
    announcements = current;
    closeInvalidAnnouncement();
    renderAnnouncements();
  }
  clearTimeout(announcementExpiryTimer);
  announcementExpiryTimer = null;
  const now = Date.now();
  const next = Math.min(...announcements.map(expiryTime).filter((time) => time > now));
  if (Number.isFinite(next)) {
    announcementExpiryTimer = setTimeout(pruneAnnouncements, Math.min(next - now + EXPIRY_SLACK_MS, TIMER_CAP_MS));
  }
}

function loadAnnouncementCache() {
  const cached = storedJson(announcementKey());
  announcements = currentAnnouncements(Array.isArray(cached) ? cached : []).slice(0, ANNOUNCEMENT_LIMIT);
  announcementsOffline = announcements.length > 0;
  closeInvalidAnnouncement();
  renderAnnouncements();
  pruneAnnouncements();
}

function releaseAwaitingRefreshes() {
  const waiting = refreshesAwaitingCache;
  refreshesAwaitingCache = null;
  for (const refresh of waiting) refresh();
}

function refreshAnnouncements({ force = false, notifyOnFailure = false } = {}) {
  if (!snapshot) return Promise.resolve();
  if (refreshesAwaitingCache) {
    return new Promise((resolve) => refreshesAwaitingCache.push(() => resolve(refreshAnnouncements({ force, notifyOnFailure }))));
  }
  pruneAnnouncements();
  if (!force && Date.now() - lastAnnouncementCheck < ANNOUNCEMENT_COOLDOWN) {
    return announcementRequest ? announcementRequest.promise : Promise.resolve();
  }
  const locale = I18N.lang;
  const platform = snapshot.platform;
  if (announcementRequest) {
    if (announcementRequest.locale === locale && announcementRequest.platform === platform) {
      if (notifyOnFailure) announcementRequest.notifyOnFailure = true;
    } else {
      pendingAnnouncementRequest = { notifyOnFailure };
    }
    return announcementRequest.promise;
  }

  lastAnnouncementCheck = Date.now();
  announcementsLoading = true;
  renderAnnouncements();
  const request = { locale, platform, notifyOnFailure, promise: null };
  announcementRequest = request;
  request.promise = invoke("get_announcements", { locale })
    .then((reply) => {
      if (!isRecord(reply) || !Array.isArray(reply.announcements)) throw new Error("no announcement list");
      const kept = currentAnnouncements(reply.announcements).slice(0, ANNOUNCEMENT_LIMIT);
      storageSet(announcementKey(platform, locale), JSON.stringify(kept));
      if (isCurrentRequest(request)) {
        announcements = kept;
        announcementsOffline = false;
        announcementsError = false;
      }
    })
    .catch(() => {
      if (isCurrentRequest(request)) {
        if (announcements.length > 0) {
          announcementsOffline = true;
          announcementsError = false;
        } else {
          announcementsError = true;
        }
      }
      if (request.notifyOnFailure && request.locale === I18N.lang) toast(t("announcements.refreshFailed"), true);
    })
    .then(() => finishAnnouncementRequest());
  return request.promise;
}

const isCurrentRequest = (request) => request.locale === I18N.lang && request.platform === snapshot.platform;

function finishAnnouncementRequest() {
  announcementRequest = null;
  closeInvalidAnnouncement();
  pruneAnnouncements();
  const queued = pendingAnnouncementRequest;
  pendingAnnouncementRequest = null;
  // The queued refresh starts at once, so the loading line stays on without a gap.
  if (queued) refreshAnnouncements({ force: true, notifyOnFailure: queued.notifyOnFailure });
  if (!announcementRequest) {
    announcementsLoading = false;
    renderAnnouncements();
  }
}

function announcementDate(item, dateStyle) {
  return new Intl.DateTimeFormat(I18N.lang, { dateStyle }).format(new Date(Date.parse(item.publishedAt)));
}

function announcementRow(key) {
  const row = document.createElement("button");
  row.type = "button";
  row.className = "announcement-item";
  row.dataset.id = key;
  const copy = document.createElement("span");
  copy.append(document.createElement("strong"), document.createElement("small"));
  row.append(copy, document.createElement("time"));
  return row;
}

function renderAnnouncements() {
  const read = readAnnouncementIds();
  const unread = announcements.filter((item) => !read.has(announcementId(item)));

  const badge = $("announcement-badge");
  badge.hidden = unread.length === 0;
  badge.textContent = unread.length > BADGE_LIMIT ? `${BADGE_LIMIT}+` : String(unread.length);

  const banner = $("announcement-banner");
  banner.hidden = unread.length === 0;
  if (unread.length > 0) {
    $("announcement-banner-title").textContent = unread[0].title;
    $("announcement-banner-body").textContent = unread[0].body;
    banner.dataset.id = announcementId(unread[0]);
  }

  $("announcements-read-all").disabled = unread.length === 0;
  setButtonBusy($("announcements-refresh"), announcementsLoading);

  let state = "";
  if (announcementsLoading) state = t("announcements.loading");
  else if (announcementsOffline) state = t("announcements.offline");
  else if (announcementsError) state = t("announcements.refreshFailed");
  else if (announcements.length === 0) state = t("announcements.empty");
  $("announcement-state").textContent = state;

  // Rows are kept by key and only moved, so redraws keep the focus and create nothing.
  const list = $("announcement-list");
  const rows = new Map([...list.children].map((row) => [row.dataset.id, row]));
  const shown = [];
  const seen = new Set();
  for (const item of announcements) {
    const key = announcementId(item);
    if (seen.has(key)) continue;
    seen.add(key);
    shown.push([key, item]);
  }
  for (const [key, row] of rows) {
    if (!seen.has(key)) row.remove();
  }
  shown.forEach(([key, item], index) => {
    const row = rows.get(key) ?? announcementRow(key);
    row.classList.toggle("unread", !read.has(key));
    row.querySelector("strong").textContent = item.title;
    row.querySelector("small").textContent = item.body;
    row.querySelector("time").textContent = announcementDate(item, "medium");
    const current = list.children[index];
    if (current !== row) list.insertBefore(row, current ?? null);
  });
}

function openAnnouncement(item, opener) {
  if (!item) return;
  activeAnnouncement = item;
  announcementOpener = opener;
  $("announcement-dialog-title").textContent = item.title;
  $("announcement-dialog-body").textContent = item.body;
  $("announcement-dialog-date").textContent = announcementDate(item, "long");
  const action = $("announcement-dialog-action");
  const label = typeof item.actionLabel === "string" ? item.actionLabel : "";
  action.hidden = !(label !== "" && validAnnouncementUrl(item.actionUrl));
  action.textContent = label;
  const dialog = $("announcement-dialog");
  if (!dialog.open) dialog.showModal();
  markAnnouncementsRead([announcementId(item)]);
  renderAnnouncements();
}

// Every closing, whatever its cause, ends here (the web view closes the dialog itself on Escape).
function forgetAnnouncementDialog() {
  const opener = announcementOpener;
  activeAnnouncement = null;
  announcementOpener = null;
  if (opener?.isConnected) opener.focus();
}

function closeAnnouncementDialog() {
  const dialog = $("announcement-dialog");
  if (dialog.open) dialog.close();
  forgetAnnouncementDialog();
}

function openAnnouncementLink() {
  const item = activeAnnouncement;
  if (!item || !validAnnouncementUrl(item.actionUrl)) return;
  invoke("open_announcement_link", { url: item.actionUrl }).catch((error) => toast(errorText(error), true));
}

function validUpdate(value) {
  return (
    isRecord(value) &&
    typeof value.version === "string" &&
    UPDATE_VERSION.test(value.version.trim()) &&
    validAnnouncementUrl(value.downloadUrl) &&
    (value.releaseNotes == null || typeof value.releaseNotes === "string") &&
    typeof value.forceUpdate === "boolean"
  );
}

function setDismissedUpdate(version) {
  dismissedUpdate = version ?? null;
  if (dismissedUpdate === null) storageRemove(DISMISSED_KEY);
  else storageSet(DISMISSED_KEY, dismissedUpdate);
}

function checkForUpdate({ manual = false } = {}) {
  if (updateRequest) {
    if (manual) updateRequest.manual = true;
    return updateRequest.promise;
  }
  const request = { manual, promise: null };
  updateRequest = request;
  updateState = "checking";
  renderUpdate();
  request.promise = invoke("check_for_update")
    .then((reply) => {
      if (reply == null) {
        updateInfo = null;
        updateState = "current";
        if (request.manual) toast(t("update.current"));
        return;
      }
      if (!validUpdate(reply)) throw new Error("invalid update record");
      updateInfo = reply;
      updateState = "available";
      if (request.manual) setDismissedUpdate(null);
    })
    .catch(() => {
      updateState = "failed";
      if (request.manual) toast(t("update.failed"), true);
    })
    .then(() => {
      updateRequest = null;
      renderUpdate();
    });
  return request.promise;
}

function updateTexts(info) {
  const title = t(info.forceUpdate ? "update.required" : "update.available", { v: info.version });
  const trimmed = typeof info.releaseNotes === "string" ? info.releaseNotes.trim() : "";
  return { title, notes: trimmed === "" ? t("update.notesFallback") : trimmed };
}

function renderUpdate() {
  const info = updateInfo;
  const texts = info ? updateTexts(info) : null;

  const banner = $("update-banner");
  banner.hidden = !info || (!info.forceUpdate && info.version === dismissedUpdate);
  if (info) {
    $("update-banner-title").textContent = texts.title;
    const notes = $("update-banner-notes");
    notes.textContent = texts.notes;
    notes.title = texts.notes;
    $("update-dismiss").hidden = info.forceUpdate;
  }

  let status = "";
  if (updateState === "checking") status = t("update.checking");
  else if (info) status = texts.title;
  else if (updateState === "failed") status = t("update.failed");
  else if (updateState === "current") status = t("update.current");
  $("update-status").textContent = status;

  const notes = $("update-notes");
  notes.hidden = !info;
  notes.textContent = info ? texts.notes : "";
  $("update-download-about").hidden = !info;
  setButtonBusy($("update-check"), updateState === "checking");
}

function dismissUpdate() {
  if (!updateInfo || updateInfo.forceUpdate) return;
  setDismissedUpdate(updateInfo.version);
  renderUpdate();
}

function openUpdateDownload() {
  const info = updateInfo;
  if (!info || !validAnnouncementUrl(info.downloadUrl)) return Promise.resolve();
  return invoke("open_update_download", { url: info.downloadUrl }).catch((error) => toast(errorText(error), true));
}

// =============================================================================================
// Settings form

const NAME_BYTE_LIMIT = 50;
const NAME_FORBIDDEN = /[\u0000-\u001f\u007f]/;
const utf8 = new TextEncoder();

let settingsDirty = false;
let settingsSaving = false;
let launchEnabled = true;

function setLaunchSwitch(enabled) {
  const toggle = $("launch-toggle");
  toggle.classList.toggle("active", enabled);
  toggle.setAttribute("aria-pressed", enabled ? "true" : "false");
}

function renderSettings() {
  const settings = snapshot.settings;
  $("receiver-name").textContent = settings.deviceName;
  for (const option of $("resolution").options) option.disabled = false;
  const limit = $("max-sessions");
  limit.disabled = settingsSaving;
  limit.placeholder = t("settings.unlimited");
  if (!settingsDirty && !settingsSaving) fillSettings();
}

function fillSettings() {
  const settings = snapshot.settings;
  $("device-name").value = settings.deviceName;
  $("resolution").value = settings.resolution;
  $("max-sessions").value = settings.maxSessions == null ? "" : String(settings.maxSessions);
  $("presentation").value = settings.wallMode ? "wall" : "separate";
  launchEnabled = Boolean(settings.startOnLaunch);
  setLaunchSwitch(launchEnabled);
}

function settingsHint(key) {
  $("settings-hint").textContent = t(key);
}

function renderSettingsLanguage() {
  settingsHint(settingsDirty ? "settings.hint.unsaved" : "settings.hint.default");
  $("settings-save").title = t("settings.subtitle");
}

function markSettingsDirty() {
  settingsDirty = true;
  settingsHint("settings.hint.unsaved");
}

// The session limit as the desktop takes it: null for none, else a whole number from 1 up to
// the largest the page holds exactly; undefined when the text is no such number.
function parseSessionLimit(text) {
  if (text === "") return null;
  if (!/^[0-9]+$/.test(text)) return undefined;
  const number = Number(text);
  return number >= 1 && number <= Number.MAX_SAFE_INTEGER ? number : undefined;
}

function validDeviceName(name) {
  return name !== "" && utf8.encode(name).length <= NAME_BYTE_LIMIT && !NAME_FORBIDDEN.test(name);
}

function showFieldError(field, errorLine, invalid) {
  errorLine.hidden = !invalid;
  field.setAttribute("aria-invalid", invalid ? "true" : "false");
  if (invalid) field.focus();
}

async function saveSettings(event) {
  event.preventDefault();
  if (!snapshot || settingsSaving) return;

  const limitField = $("max-sessions");
  const maxSessions = parseSessionLimit(limitField.value.trim());
  showFieldError(limitField, $("limit-error"), maxSessions === undefined);
  if (maxSessions === undefined) return;

  const deviceName = $("device-name").value.trim();
  const config = {
    deviceName,
    resolution: $("resolution").value,
    maxSessions,
    wallMode: $("presentation").value === "wall",
    startOnLaunch: launchEnabled,
  };
  const nameValid = validDeviceName(deviceName);
  $("name-error").textContent = nameValid ? "" : t("settings.name.invalid");
  showFieldError($("device-name"), $("name-error"), !nameValid);
  if (!nameValid) return;

  settingsSaving = true;
  setButtonBusy($("settings-save"), true);
  settingsHint("settings.saving");
  const controls = [...$("settings-form").querySelectorAll("input, select, button")].filter((control) => !control.disabled);
  for (const control of controls) control.disabled = true;
  try {
    await invoke("save_settings", { config });
    settingsDirty = false;
    // The form counts as saving until the reload has ended: its first pass may have begun
    // before the desktop stored the settings (a restart's status events start one), and a
    // second save let in meanwhile would refill the fields over later edits. The last pass
    // began after the store, so its state is what was stored.
    await reload();
    fillSettings();
    settingsHint("settings.hint.saved");
    toast(t("toast.settingsSaved"));
  } catch (error) {
    toast(errorText(error), true);
    settingsHint(settingsDirty ? "settings.hint.unsaved" : "settings.hint.default");
  } finally {
    settingsSaving = false;
    for (const control of controls) control.disabled = false;
    setButtonBusy($("settings-save"), false);
  }
}

function onSettingsInput(event) {
  if (event.target === $("language")) return;
  markSettingsDirty();
}

function onLaunchToggle() {
  launchEnabled = !launchEnabled;
  setLaunchSwitch(launchEnabled);
  markSettingsDirty();
}

// =============================================================================================
// Start

for (const element of document.querySelectorAll("[data-page]")) {
  element.addEventListener("click", () => showPage(element.dataset.page));
}
showPage(currentPage);

$("toast-dismiss").addEventListener("click", () => {
  $("toast").className = "toast";
});
$("receiver-toggle").addEventListener("click", toggleReceiver);
$("settings-form").addEventListener("input", onSettingsInput);
$("settings-form").addEventListener("submit", saveSettings);
$("launch-toggle").addEventListener("click", onLaunchToggle);
$("language").addEventListener("change", onLanguageChange);
document.addEventListener("click", onDocumentClick);
$("retry-load").addEventListener("click", () => reload().catch(showLoadError));

$("announcements-refresh").addEventListener("click", () => refreshAnnouncements({ force: true, notifyOnFailure: true }));
$("announcements-read-all").addEventListener("click", () => {
  markAnnouncementsRead(announcements.map(announcementId));
  renderAnnouncements();
});
$("announcement-dialog-action").addEventListener("click", openAnnouncementLink);
$("announcement-dialog-close").addEventListener("click", closeAnnouncementDialog);
$("announcement-dialog-done").addEventListener("click", closeAnnouncementDialog);
$("announcement-dialog").addEventListener("close", () => {
  if (!$("announcement-dialog").open) forgetAnnouncementDialog();
});
window.addEventListener("focus", () => refreshAnnouncements());
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) refreshAnnouncements();
});
$("update-dismiss").addEventListener("click", dismissUpdate);
$("update-download").addEventListener("click", openUpdateDownload);
$("update-download-about").addEventListener("click", openUpdateDownload);
$("update-check").addEventListener("click", () => checkForUpdate({ manual: true }));
setInterval(() => refreshAnnouncements({ force: true }), ANNOUNCEMENT_REFRESH_PERIOD);
setInterval(() => checkForUpdate(), UPDATE_INTERVAL);

I18N.apply();
$("language").value = I18N.lang;

boot();
checkForUpdate();
