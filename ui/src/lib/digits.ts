// Phones with an Arabic keyboard type ٠-٩ (or the Persian ۰-۹); the server
// stores student numbers in ASCII digits, so every digit is converted before
// the number leaves the phone.
export function to_ascii_digits(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0x0660 && c <= 0x0669) out += String.fromCharCode(48 + c - 0x0660);
    else if (c >= 0x06f0 && c <= 0x06f9) out += String.fromCharCode(48 + c - 0x06f0);
    else out += text.charAt(i);
  }
  return out;
}

// What is sent for a typed student number: ASCII digits, no surrounding blanks.
export function student_number_of(typed: string): string {
  return to_ascii_digits(typed).trim();
}
