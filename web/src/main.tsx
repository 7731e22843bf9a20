// Mounts the page; the mode is fixed here, once, by whether the shell's bridge is present.
import { render } from 'preact';
import { DrovaneApp } from './app';
import { detectBridge } from './bridge';
import { createStatusModel } from './status';
import './app.css';

const root = document.getElementById('app');
if (root) render(<DrovaneApp model={createStatusModel(detectBridge(window))} />, root);
