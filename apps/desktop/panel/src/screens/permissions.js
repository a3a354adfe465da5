// The Permissions page: the download folder, the readiness checks, the
// reboot helper and About.
import {
  aboutRows,
  checkColour,
  folderButtons,
  PERMISSIONS_TEXTS as T,
  rebootHelperFacts,
} from '../rules/permissions.js';
import { latestReleaseText, RELEASE_LINES } from '../rules/release.js';
import { button, consentBox, h } from '../views/dom.js';

export const DOWNLOAD_FOLDER_SECTION = 'download-folder';

const alert = (text) => h('div', { class: 'box error', role: 'alert' }, text);
const dot = (state) => {
  const colour = checkColour(state);
  return h('span', { class: `dot ${colour}`, 'data-dot': colour, 'aria-hidden': 'true' });
};

function folderCard(panel, { folders }) {
  const { record, loadError, actionError, busy } = folders;
  const buttons = folderButtons(record, busy, loadError);
  const disabled = !buttons.enabled;
  const act = (name, args) => () => panel.folders.act(name, args);
  const active = record?.active ?? null;
  const pending = record?.pending ?? null;
  return h(
    'section',
    { class: 'card', id: DOWNLOAD_FOLDER_SECTION, tabindex: '-1', 'data-card': 'download-folder' },
    h('h2', {}, T.folderHeading),
    h('p', { class: 'note' }, T.folderIntro),
    loadError !== null ? alert(loadError) : null,
    actionError !== null ? alert(actionError) : null,
    record === null ? h('p', {}, T.folderLoading) : null,
    h('div', { class: 'folder-row', 'data-row': 'active' },
      h('strong', {}, T.activeFolder),
      h('span', { class: 'folder-label' }, active ? active.label : T.noActiveFolder),
      h('div', { class: 'actions' },
        buttons.choose
          ? button(buttons.choose, act('approve_download_folder', { requestId: null }), { disabled })
          : null,
        buttons.revoke ? button(T.revoke, act('revoke_download_folder', { id: active.id }), { disabled }) : null)),
    pending
      ? h('div', { class: 'folder-row', 'data-row': 'pending' },
          h('span', { class: 'folder-label' }, pending.label),
          h('p', { class: 'note' }, T.requestNote),
          h('div', { class: 'actions' },
            button(T.review, act('approve_download_folder', { requestId: pending.id }), { class: 'primary', disabled }),
            button(T.deny, act('deny_download_folder_request', { requestId: pending.id }), { disabled })))
      : null,
  );
}

function checksCards(panel, { diagnostics }) {
  const { record, unavailable, copied } = diagnostics;
  const refresh = button(T.refreshChecks, () => panel.checks.run());
  if (!record) {
    return h('section', { class: 'card', 'data-card': 'checks' },
      h('p', {}, unavailable ? T.diagnosticsFailed : T.runningChecks), refresh);
  }
  const list = (entries) => (Array.isArray(entries) ? entries : []);
  return [
    h('section', { class: 'card', 'data-card': 'permission-checks' },
      h('h2', {}, T.checksHeading),
      list(record.permissions).map((entry) => h('div', { class: 'check-row', 'data-key': entry.key },
        dot(entry.state),
        h('strong', {}, entry.label),
        h('span', { class: 'check-status' }, entry.status_text),
        entry.description ? h('p', { class: 'note' }, entry.description) : null,
        entry.action_label ? button(entry.action_label, () => panel.checks.openSettings(entry.key)) : null))),
    h('section', { class: 'card', 'data-card': 'system-diagnostics' },
      h('h2', {}, T.diagnosticsHeading),
      list(record.diagnostics).map((entry) => h('div', { class: 'check-row', 'data-key': entry.key },
        dot(entry.state),
        h('strong', {}, entry.label),
        h('span', { class: 'check-status' },
          entry.description ? `${entry.status_text} — ${entry.description}` : entry.status_text))),
      h('div', { class: 'actions' },
        refresh,
        button(copied ? T.copied : T.copyDiagnostics, () => panel.checks.copy()),
        h('span', { class: 'note' }, `${T.lastChecked}${record.updated_at}`)),
      h('pre', { class: 'summary' }, record.summary)),
  ];
}

function rebootHelperCard(panel, { rebootHelper }) {
  const { status, error, busy, consent } = rebootHelper;
  const facts = rebootHelperFacts(status, busy, consent);
  const helper = panel.rebootHelper;
  return h(
    'section',
    { class: 'card', 'data-card': 'reboot-helper' },
    h('h2', {}, T.rebootHeading),
    h('p', { class: 'reboot-line' }, status ? status.message : T.rebootChecking),
    h('p', { class: 'note' }, T.rebootHint),
    error !== null ? alert(error) : null,
    facts.consentShown
      ? consentBox(T.rebootConsent, consent, (checked) => helper.setConsent(checked))
      : null,
    h('div', { class: 'actions' },
      facts.register
        ? button(facts.register, () => helper.act('register_reboot_helper', { consent }),
            { class: 'primary', disabled: !facts.registerEnabled })
        : null,
      facts.remove
        ? button(T.removeRegistration, () => helper.act('unregister_reboot_helper'), { disabled: busy })
        : null,
      button(T.openLoginItems, () => helper.act('open_reboot_helper_settings'),
        { disabled: busy || facts.unavailable }),
      button(T.refreshStatus, () => helper.load())),
    h('p', { class: 'note' }, T.rebootFooter),
  );
}

function aboutCard(panel, { about, release }) {
  const card = (...children) => h('section', { class: 'card', 'data-card': 'about' }, h('h2', {}, T.aboutHeading),
    ...children);
  if (!about || about.phase === 'loading') return card(h('p', {}, T.aboutLoading));
  if (about.phase === 'failed') {
    return card(h('p', {}, T.aboutFailed), button(T.tryAgain, () => panel.loadAbout()));
  }
  const rows = [...aboutRows(about.version, about.identity), ['Latest Release', latestReleaseText(release)]];
  return card(
    h('p', { class: 'about-title' }, `Virelant · Version ${about.version}`),
    h('dl', { class: 'about-rows' }, rows.map(([name, value]) => [h('dt', {}, name), h('dd', {}, value)])),
    RELEASE_LINES[release.kind] ? h('p', { class: 'release-line' }, RELEASE_LINES[release.kind]) : null,
  );
}

export function renderPermissions(panel, state) {
  return h(
    'section',
    { class: 'page', 'data-page': 'permissions' },
    h('h1', {}, T.heading),
    h('p', { class: 'subtitle' }, T.subtitle),
    folderCard(panel, state),
    checksCards(panel, state),
    rebootHelperCard(panel, state),
    aboutCard(panel, state),
  );
}
