import { h } from 'preact';
import { iconNodeOf } from './icons';

export interface IconProps {
  name: string;
  filled?: boolean;
}

/**
 * One icon in the current text colour with a 1.6 stroke, whatever stroke its drawing gives. The
 * shapes come from the icon table as elements, so no text is ever parsed as markup.
 */
export function Icon({ name, filled = false }: IconProps) {
  return (
    <svg
      aria-hidden="true"
      width="20"
      height="20"
      viewBox="0 0 24 24"
      fill={filled ? 'currentColor' : 'none'}
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      {iconNodeOf(name).map(([shape, attributes], index) => h(shape, { key: index, ...attributes }))}
    </svg>
  );
}
