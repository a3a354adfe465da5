// Direct Access as the Access screen sees it (stand-in until the Direct
// Access screens land).

// The owner selected the Direct Access option, or its status reports it active.
export const directAccessSelected = (_state) => false;

// A fresh secure link is there to show in the Target URL card.
export const freshSecureLinkShown = (_state) => false;
