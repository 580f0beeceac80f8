// A firewall hint ends with a command to paste into PowerShell, after two
// blanks. The sentence is shown as it came; the command is set apart left to
// right so that it can be read and copied whole.
export function split_command(hint: string): { text: string; command: string } {
  const m = /^([\s\S]*?)  ([A-Za-z][\x20-\x7e]*)$/.exec(hint);
  return m ? { text: m[1], command: m[2] } : { text: hint, command: '' };
}
