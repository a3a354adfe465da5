// The Access page: server status, access mode, Background Startup, the
// actions, the pairing code and the connection details, all rebuilt from
// the latest status record.
import {
  ACCESS_TEXTS as T,
  accessFacts,
  connectionDetailsShown,
  listenerBox,
  startLabel,
  startupFailureBox,
  statusDot,
  statusLine,
  stopLabel,
  targetUrlDescription,
} from '../rules/access.js';
import { directAccessSelected, freshSecureLinkShown } from '../rules/direct_access.js';
import {
  CHECKING_PERSISTENCE,
  PERSISTENCE_TEXTS as P,
  persistenceDiagnostics,
  persistenceFacts,
  persistenceStatusLine,
  turnOnLabel,
} from '../rules/persistence.js';
import { button, consentBox, h } from '../views/dom.js';
import { modeOption } from '../views/mode_option.js';
import { renderDirectAccessOption, renderDirectAccessPanels, renderSecureLinkField } from './direct_access.js';

const box = (kind, text) => h('div', { class: `box ${kind}`, role: 'alert' }, text);
const isWebAddress = (url) => /^https?:\/\//i.test(url);

function statusCard(panel, state, facts) {
  const { status, statusUnavailable } = state;
  const dot = statusDot(status, statusUnavailable);
  const failure = startupFailureBox(status);
  const listener = listenerBox(status);
  const details = connectionDetailsShown(status, facts, freshSecureLinkShown(state));
  const url = facts.plainTargetUrl;
  return h(
    'section',
    { class: 'card', 'data-card': 'server-status' },
    h('h2', {}, T.statusHeading),
    h('p', { class: 'status-row' },
      h('span', { class: `dot ${dot}`, 'data-dot': dot, 'aria-hidden': 'true' }),
      h('span', { class: 'status-line' }, statusLine(status, statusUnavailable))),
    failure ? box('warning', failure) : null,
    details && url && !freshSecureLinkShown(state)
      ? h('p', { class: 'open-in-browser' }, `${T.openInBrowser} `, h('a', {
          href: isWebAddress(url) ? url : '#',
          onclick: (event) => {
            event.preventDefault();
            panel.access.openViewer();
          },
        }, url))
      : null,
    listener ? box('warning', listener) : null,
    facts.running && status.listener_failure
      ? h('details', { class: 'listener-diagnostics' }, h('summary', {}, T.listenerDiagnostics),
          h('p', {}, `${T.diagnosticCode}${status.listener_failure}`))
      : null,
  );
}

function modeCard(panel, state, facts, daSelected) {
  const mode = state.status.access_mode;
  const option = (value, label, texts, extra) =>
    modeOption({
      label,
      badge: texts.badge,
      description: texts.description,
      selected: mode === value && !daSelected,
      enabled: facts.modeChangeable,
      onclick: () => panel.access.chooseMode(value),
      extra: mode === value && !daSelected ? extra : null,
    });
  return h(
    'section',
    { class: 'card', 'data-card': 'access-mode' },
    h('h2', {}, T.modeHeading),
    option('tailscale', 'Tailscale', T.tailscale, null),
    option('same-network', 'Same Network', T.sameNetwork, h('p', { class: 'note warning' }, T.sameNetwork.warning)),
    renderDirectAccessOption(panel, state, facts.modeChangeable),
  );
}

function backgroundStartupCard(panel, { persistence }) {
  const card = (...children) =>
    h('section', { class: 'card', 'data-card': 'background-startup' }, ...children);
  if (persistence.identity === 'pending') return card(h('h2', {}, P.heading), h('p', {}, CHECKING_PERSISTENCE));
  if (persistence.identity === 'staging') return card(h('h2', {}, P.stagingHeading), h('p', {}, P.stagingText));
  const { record, loadError, changeError, busy, consent } = persistence;
  const facts = persistenceFacts(record);
  const startup = panel.backgroundStartup;
  const diagnostics = persistenceDiagnostics(record, loadError, changeError);
  return card(
    h('h2', {}, P.heading),
    h('p', { class: 'persistence-line' }, persistenceStatusLine(record, facts, loadError)),
    h('p', { class: 'note' }, P.hint),
    !facts.fullyOn && facts.canRegister
      ? consentBox(P.consent, consent, (checked) => startup.setConsent(checked))
      : null,
    loadError !== null ? box('error', P.loadAlert) : null,
    changeError !== null ? box('error', P.changeAlert) : null,
    h('details', { class: 'persistence-diagnostics' }, h('summary', {}, P.diagnostics),
      diagnostics.map((line) => h('p', {}, line))),
    h('div', { class: 'actions' },
      facts.fullyOn ? null : button(turnOnLabel(facts, busy), () => startup.change(true), {
        class: 'primary',
        disabled: busy || !facts.canRegister || !consent,
      }),
      facts.attention ? button(P.turnOff, () => startup.change(false), { disabled: busy }) : null,
      button(P.openLoginItems, () => startup.openSettings()),
      button(P.refresh, () => startup.refresh())),
  );
}

function actionsRow(panel, state, facts, daSelected) {
  if (daSelected) return h('p', { class: 'actions-row' }, T.directAccessRow);
  const { status } = state;
  return h('div', { class: 'actions actions-row' },
    button(startLabel(status), () => panel.access.startServer(), { class: 'primary', disabled: !facts.canStart }),
    button(stopLabel(status), () => panel.access.stopServer(), { disabled: !facts.canStop }),
    button(T.openViewer, () => panel.access.openViewer(), { disabled: !facts.viewerReady }));
}

function connectionDetails(panel, state, facts) {
  const { status, access } = state;
  const secure = freshSecureLinkShown(state);
  const url = facts.plainTargetUrl;
  return [
    h('section', { class: 'card', 'data-card': 'target-url' },
      h('h2', {}, T.targetHeading),
      h('p', { class: 'note' }, targetUrlDescription(status.access_mode, secure)),
      secure
        ? renderSecureLinkField(panel, state)
        : h('div', { class: 'url-row' }, h('code', { class: 'target-url' }, url),
            button(access.copied ? T.copied : T.copyUrl, () => panel.access.copyTargetUrl(url)))),
    h('section', { class: 'card', 'data-card': 'pairing-code' },
      h('h2', {}, T.pairingHeading),
      h('p', { class: 'note' }, T.pairingText),
      h('div', { class: 'digits', 'aria-label': status.pairing_code },
        [...String(status.pairing_code)].map((digit) => h('span', { class: 'digit' }, digit))),
      button(access.pairingBusy ? T.regenerating : T.regenerate, () => panel.access.refreshPairing(),
        { disabled: access.pairingBusy })),
  ];
}

export function renderAccess(panel, state) {
  const daSelected = directAccessSelected(state);
  const facts = accessFacts(state.status, state.statusUnavailable, daSelected);
  const { status, access } = state;
  const needsCode = facts.running && !daSelected && status.url_verified === 'verified' && !status.pairing_code;
  return h(
    'section',
    { class: 'page', 'data-page': 'access' },
    h('h1', {}, 'Access'),
    statusCard(panel, state, facts),
    modeCard(panel, state, facts, daSelected),
    backgroundStartupCard(panel, state),
    actionsRow(panel, state, facts, daSelected),
    needsCode
      ? h('section', { class: 'card', 'data-card': 'generate-code' }, h('p', {}, T.generateIntro),
          button(access.pairingBusy ? T.generating : T.generate, () => panel.access.refreshPairing(),
            { class: 'primary', disabled: access.pairingBusy }))
      : null,
    connectionDetailsShown(status, facts, freshSecureLinkShown(state)) ? connectionDetails(panel, state, facts) : null,
    renderDirectAccessPanels(panel, state),
  );
}
