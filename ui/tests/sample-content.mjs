// Fills the page the way the page script draws a running receiver with two senders, so that
// the screenshots show every part of the styles. Runs inside the page (passed to evaluate).
export function fillSampleContent() {
  const $ = (id) => document.getElementById(id);
  const t = I18N.t;
  const icon = (name) => `<svg aria-hidden="true"><use href="#i-${name}"></use></svg>`;
  const show = (id, on = true) => ($(id).hidden = !on);

  document.body.className = 'platform-windows';
  $('sidebar-version').textContent = '1.1.2';
  $('receiver-status').textContent = t('status.running.label');
  $('receiver-hint').textContent = t('hero.hint.running');
  $('quality-label').textContent = '1080p';
  $('toggle-label').textContent = t('service.on');
  const toggle = $('receiver-toggle');
  toggle.disabled = false;
  toggle.classList.add('active');
  toggle.setAttribute('aria-pressed', 'true');
  toggle.setAttribute('aria-label', t('service.stop'));

  $('update-banner-title').textContent = t('update.available', { v: '1.2.0' });
  $('update-banner-notes').textContent = 'Sharper video walls and a steadier audio clock on busy networks.';
  show('update-banner');
  $('announcement-banner-title').textContent = 'Video wall tips';
  $('announcement-banner-body').textContent = 'Arrange up to four senders side by side and keep each one in sync.';
  show('announcement-banner');

  const sessions = [
    { id: 'a7c1', name: 'Ana’s iPhone', address: '192.168.1.23', phase: 'streaming', icon: 'phone', audio: true },
    { id: 'b93e', name: 'Studio iPad Pro', address: '192.168.1.31', phase: 'waiting', icon: 'tablet', audio: false },
  ];
  $('session-list').innerHTML = sessions
    .map(
      (s) => `<article class="session-card"><span class="device-icon">${icon(s.icon)}</span>
        <div class="session-copy"><h4>${s.name}</h4><p><span class="session-state ${s.phase === 'waiting' ? 'waiting' : ''}">${t(`sessions.state.${s.phase}`)}</span><span class="session-address">${s.address}</span></p></div>
        <div class="session-side">${s.audio ? `<span class="audio-indicator" role="img" aria-label="${t('sessions.audio')}" title="${t('sessions.audio')}">${icon('audio')}</span>` : ''}
        <button type="button" class="secondary-button session-focus" data-session="${s.id}" title="${t('sessions.focus')}" aria-label="${t('sessions.focus')}">${icon('window')}<span>${t('sessions.window')}</span></button>
        <button type="button" class="icon-button danger session-disconnect" data-session="${s.id}" title="${t('sessions.disconnect')}" aria-label="${t('sessions.disconnect')}">${icon('close')}</button></div></article>`,
    )
    .join('');
  $('session-summary').textContent = t('sessions.count', { count: 2, max: 4 });
  show('connect-hint', false);
  show('connect-trouble', false);

  const badge = $('announcement-badge');
  badge.textContent = '1';
  show('announcement-badge');
  const news = [
    ['Video wall tips', 'Arrange up to four senders side by side and keep each one in sync.', 'Mar 12, 2025', true],
    ['Kestrovane 1.1 is here', 'Audio from Macs now follows the volume slider, and windows remember their size.', 'Feb 28, 2025', false],
    ['Firewall help', 'If your phone cannot find this computer, allow Kestrovane on private networks.', 'Jan 9, 2025', false],
  ];
  $('announcement-list').innerHTML = news
    .map(
      ([title, body, date, unread], i) =>
        `<button type="button" class="announcement-item${unread ? ' unread' : ''}" data-id="${i + 1}:1"><span><strong>${title}</strong><small>${body}</small></span><time>${date}</time></button>`,
    )
    .join('');
  $('announcements-read-all').disabled = false;

  $('device-name').value = 'Kestrovane';
  $('resolution').value = 'r1080p';
  $('max-sessions').value = '4';
  $('max-sessions').placeholder = t('settings.unlimited');
  $('settings-version').textContent = '1.1.2';
  $('settings-save').disabled = false;
  $('language').value = I18N.lang;

  $('account-content').innerHTML = `<article class="account-card"><div class="profile-header"><span class="avatar avatar-fallback">${icon('user')}</span>
    <div><h2>Ana García</h2><p>ana.garcia@example.com</p></div></div>
    <div class="profile-actions"><button type="button" class="secondary-button" id="refresh-account">${icon('refresh')}<span>${t('account.refresh')}</span></button>
    <button type="button" class="danger-button" id="sign-out">${icon('logout')}<span>${t('account.signout')}</span></button></div></article>`;

  $('version-label').textContent = t('about.version', { v: '1.1.2' });
  $('media-backend-label').textContent = 'FFmpeg · D3D11VA';
  $('platform-label').textContent = 'Windows';
  $('update-status').textContent = t('update.available', { v: '1.2.0' });
  $('update-notes').textContent = 'Sharper video walls and a steadier audio clock on busy networks.\nFixes a rare stall when a sender changes orientation.';
  show('update-notes');
  show('update-download-about');
}

// Shows one page as the page script's navigation does (About keeps Settings selected).
export function showPage(name) {
  const owner = name === 'about' ? 'settings' : name;
  for (const item of document.querySelectorAll('.nav-item')) {
    const selected = item.dataset.page === owner;
    item.classList.toggle('active', selected);
    item.setAttribute('aria-current', selected ? 'page' : 'false');
  }
  for (const page of document.querySelectorAll('.page')) page.classList.toggle('active', page.id === `page-${name}`);
  document.querySelector('main').scrollTop = 0;
}
