// Written into index.html itself by the build, so that a phone needs one
// round trip for the student view: the page and its script arrive together.
// Every other page (staff screens, /display) loads the whole interface from
// its own file, whose lazily loaded parts then share one copy of everything.
import { render } from 'preact';
import { StudentView } from './student/StudentView';
import type { Boot } from './student/boot';

declare const __KIV_APP_ENTRY__: string;

const boot = (window as { __KIV_BOOT__?: Boot }).__KIV_BOOT__;
if (boot) {
  document.body.className = 'is-student';
  render(<StudentView boot={boot} />, document.getElementById('root') as HTMLElement);
} else {
  import(/* @vite-ignore */ __KIV_APP_ENTRY__);
}
