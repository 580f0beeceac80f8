// The QR code as one SVG path over a grid of modules: sharp at any size on a
// projector, and nothing fetched or rasterised.
import qrcode from 'qrcode-generator';

export const QUIET_MODULES = 4;

export interface QrShape {
  size: number; // modules per side, quiet zone included
  d: string; // the dark modules, one rectangle per horizontal run
}

export function qr_shape(text: string): QrShape | null {
  if (!text) return null;
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  let d = '';
  for (let row = 0; row < n; row++) {
    let col = 0;
    while (col < n) {
      if (!qr.isDark(row, col)) {
        col++;
        continue;
      }
      const from = col;
      while (col < n && qr.isDark(row, col)) col++;
      d += 'M' + (from + QUIET_MODULES) + ' ' + (row + QUIET_MODULES) + 'h' + (col - from) + 'v1h-' + (col - from) + 'z';
    }
  }
  return { size: n + 2 * QUIET_MODULES, d };
}
