// Tickets live 25 minutes by default. The phone's clock cannot be trusted to
// agree with the laptop's, so renewal is timed from when the phone received
// the ticket, well inside its life, and checked on every presence tick
// (timers sleep while the screen is off; the tick after waking catches up).
export const PING_EVERY_MS = 30000;
export const RENEW_AFTER_MS = 10 * 60 * 1000;

export function renewal_due(received_at_ms: number, now_ms: number): boolean {
  return now_ms - received_at_ms >= RENEW_AFTER_MS;
}
