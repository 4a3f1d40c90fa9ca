// The stylesheet's parts, in this order: the media queries last, so they hold over the parts.
import './styles/tokens.css';
import './styles/panel.css';
import './styles/rows.css';
import './styles/dialog.css';
import './styles/content.css';
import './styles/hover-card.css';
import './styles/detail.css';
import './styles/viewer.css';
import './styles/pages.css';
import './styles/devices.css';
import './styles/motion.css';
import './styles/media.css';
import { render } from 'preact';
import { HistoryPanel } from './panel/HistoryPanel';

const root = document.getElementById('root');
if (root) render(<HistoryPanel />, root);
