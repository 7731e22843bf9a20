// Mounts the page; the mode is fixed here, once, by whether the shell's bridge is present.
import { render } from 'preact';
import { DrovaneApp } from './app';
import { detectBridge } from './bridge';
import { realClock } from './clock';
import { createShell } from './shell';
import { createWorkspace } from './workspace';
import './app.css';

const root = document.getElementById('app');
const bridge = detectBridge(window);
if (root) render(<DrovaneApp shell={createShell(bridge, realClock)} workspace={createWorkspace(bridge, realClock)} />, root);
