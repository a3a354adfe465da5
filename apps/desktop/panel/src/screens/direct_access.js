// The Direct Access option, its panels and the secure-link field (stand-in
// until the Direct Access screens land: the option alone, not selectable).
import { modeOption } from '../views/mode_option.js';

export function renderDirectAccessOption(_panel, _state, _modeChangeable) {
  return modeOption({ label: 'Direct Access', badge: 'Manual Input', selected: false, enabled: false });
}

export const renderDirectAccessPanels = (_panel, _state) => null;

export const renderSecureLinkField = (_panel, _state) => null;
