import './styles/panel.css';
import { render } from 'preact';
import { HistoryPanel } from './panel/HistoryPanel';

const root = document.getElementById('root');
if (root) render(<HistoryPanel />, root);
