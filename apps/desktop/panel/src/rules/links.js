// Where "Need help?" and "Visit Virelant Website" lead; the shell opens
// http(s) links in the default browser.
export const HELP_URL = 'https://virelant.com/help';
export const WEBSITE_URL = 'https://virelant.com/';
