// The brand mark (a 512 × 512 PNG drawn by tools/brand-icon.mjs at build time).
import brandIconUrl from 'virtual:brand-icon';

export { brandIconUrl };
