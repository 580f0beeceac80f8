// One page for everyone. A phone that opened a student link carries the boot
// object and gets only the small student view; staff screens load on demand.
import { render } from 'preact';
import { StudentView } from './student/StudentView';
import type { Boot } from './student/boot';
import './base.css';

declare global {
  interface Window {
    __KIV_BOOT__?: Boot;
  }
}

const root = document.getElementById('root') as HTMLElement;
const boot = window.__KIV_BOOT__;

if (boot) {
  document.body.className = 'is-student';
  render(<StudentView boot={boot} />, root);
} else if (location.pathname === '/display') {
  // The projected screen: QR, join code and count, nothing else.
  document.body.className = 'is-display';
  import('./display/Display').then((m) => render(<m.Display />, root));
} else {
  import('./staff/StaffApp').then((m) => render(<m.StaffApp />, root));
}
