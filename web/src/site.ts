// The maker's addresses as the build knows them: the same settings the backend is built with.
declare const __DROVANE_WEBSITE_ORIGIN__: string;
declare const __DROVANE_SERVICE_ORIGIN__: string;
declare const __DROVANE_DASHBOARD_ORIGIN__: string;
declare const __DROVANE_API_KEY_PREFIX__: string;

export const WEBSITE_ORIGIN: string = __DROVANE_WEBSITE_ORIGIN__;
// The connection form's starting values; the backend checks whatever the user leaves in them.
export const SERVICE_ORIGIN: string = __DROVANE_SERVICE_ORIGIN__;
export const DASHBOARD_ORIGIN: string = __DROVANE_DASHBOARD_ORIGIN__;
// Every API key of the service begins with these nine characters.
export const API_KEY_PREFIX: string = __DROVANE_API_KEY_PREFIX__;

// The fallback text names the address without its scheme, as a person would type it.
export const DOWNLOAD_PAGE_TEXT = `${WEBSITE_ORIGIN.replace(/^https?:\/\//, '')}/drovane/`;
