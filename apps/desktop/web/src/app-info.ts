export const PRODUCT_NAME = 'Quorvel';
/** The application version, taken at build time from the one place that holds it (package.json). */
export const APP_VERSION: string = __APP_VERSION__;
