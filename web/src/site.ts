// The maker's web site as the build knows it; the backend's download page is built from the same setting.
declare const __DROVANE_WEBSITE_ORIGIN__: string;

export const WEBSITE_ORIGIN: string = __DROVANE_WEBSITE_ORIGIN__;

// The fallback text names the address without its scheme, as a person would type it.
export const DOWNLOAD_PAGE_TEXT = `${WEBSITE_ORIGIN.replace(/^https?:\/\//, '')}/drovane/`;
