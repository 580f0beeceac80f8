// The join link drawn as a QR code; the same drawing serves the instructor's
// screen and the projected display.
import { useMemo } from 'preact/hooks';
import { qr_shape } from './qr';

export function QrCode(props: { text: string; testid: string; class?: string; label?: string }) {
  const shape = useMemo(() => qr_shape(props.text), [props.text]);
  if (!shape) return null;
  return (
    <svg
      data-testid={props.testid}
      class={props.class}
      viewBox={'0 0 ' + shape.size + ' ' + shape.size}
      shape-rendering="crispEdges"
      role="img"
      aria-label={props.label || 'رمز QR'}
      data-payload={props.text}
    >
      <rect width={shape.size} height={shape.size} fill="#fff" />
      <path d={shape.d} fill="#000" />
    </svg>
  );
}
