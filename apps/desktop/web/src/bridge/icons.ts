// The icon set: each icon is element data (shape elements with their attributes) drawn on the
// 24 × 24 grid, never markup text. Icons from the set keep its names; the rest are our own drawings
// in the same outline style.
import {
  Check,
  Clipboard,
  FileText,
  Image,
  Link,
  Monitor,
  Plus,
  Search,
  Settings2,
  Smartphone,
  Star,
  Trash2,
  Undo2,
  X,
} from 'lucide';

export type IconShape = 'path' | 'circle' | 'rect' | 'line' | 'polyline' | 'polygon' | 'ellipse';
export type IconNode = ReadonlyArray<readonly [IconShape, Readonly<Record<string, string | number>>]>;

const fromSet = (node: ReadonlyArray<readonly [string, Readonly<Record<string, unknown>>]>): IconNode =>
  node as IconNode;

const drawn: Record<string, IconNode> = {
  pin: [
    ['path', { d: 'M8.5 3.5h7' }],
    ['path', { d: 'M9.75 3.5v5L7 12.25h10l-2.75-3.75v-5' }],
    ['path', { d: 'M12 12.25v8.25' }],
  ],
  minus: [['path', { d: 'M5 12h14' }]],
  tablet: [
    ['rect', { x: 5, y: 2.5, width: 14, height: 19, rx: 2.5 }],
    ['path', { d: 'M12 18h.01' }],
  ],
  laptop: [
    ['rect', { x: 4, y: 4.5, width: 16, height: 11, rx: 1.5 }],
    ['path', { d: 'M2.5 19.5h19' }],
  ],
  cloud: [
    ['path', { d: 'M7 17a4 4 0 0 1-.35-7.98A5.5 5.5 0 0 1 17.3 8.6 4.25 4.25 0 0 1 17.5 17z' }],
    ['path', { d: 'M9 20.5h6' }],
  ],
  'user-round': [
    ['circle', { cx: 12, cy: 8, r: 4.5 }],
    ['path', { d: 'M4 21a8 8 0 0 1 16 0' }],
  ],
  'qr-code': [
    ['rect', { x: 3, y: 3, width: 6, height: 6, rx: 1 }],
    ['rect', { x: 15, y: 3, width: 6, height: 6, rx: 1 }],
    ['rect', { x: 3, y: 15, width: 6, height: 6, rx: 1 }],
    ['path', { d: 'M12 3v4' }],
    ['path', { d: 'M12 11v1h-2' }],
    ['path', { d: 'M3 12h3' }],
    ['path', { d: 'M16 12h5' }],
    ['path', { d: 'M15 15h2v2' }],
    ['path', { d: 'M12 15v6' }],
    ['path', { d: 'M20 15h1v6h-5' }],
  ],
  'refresh-cw': [
    ['path', { d: 'M20 11a8 8 0 0 0-14.3-4.9L4 8' }],
    ['path', { d: 'M4 3.5V8h4.5' }],
    ['path', { d: 'M4 13a8 8 0 0 0 14.3 4.9L20 16' }],
    ['path', { d: 'M20 20.5V16h-4.5' }],
  ],
};

export const iconNodes: Readonly<Record<string, IconNode>> = {
  'file-text': fromSet(FileText),
  link: fromSet(Link),
  image: fromSet(Image),
  star: fromSet(Star),
  'trash-2': fromSet(Trash2),
  'undo-2': fromSet(Undo2),
  check: fromSet(Check),
  clipboard: fromSet(Clipboard),
  search: fromSet(Search),
  plus: fromSet(Plus),
  x: fromSet(X),
  'settings-2': fromSet(Settings2),
  monitor: fromSet(Monitor),
  smartphone: fromSet(Smartphone),
  ...drawn,
};

const aliases: Readonly<Record<string, string>> = {
  text: 'file-text',
  settings: 'settings-2',
  trash: 'trash-2',
};

/** The icon a name shows: aliases first; a name the set lacks shows "file-text". */
export function iconNodeOf(name: string): IconNode {
  const resolved = aliases[name] ?? name;
  return Object.prototype.hasOwnProperty.call(iconNodes, resolved) ? iconNodes[resolved] : iconNodes['file-text'];
}
