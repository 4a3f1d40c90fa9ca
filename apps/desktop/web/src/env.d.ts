/// <reference types="vite/client" />

declare const __APP_VERSION__: string;

declare module 'virtual:brand-icon' {
  const url: string;
  export default url;
}
