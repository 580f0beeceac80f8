import { describe, expect, it } from 'vitest';
import { split_command } from '../src/staff/network/hint';

describe('split_command', () => {
  const blocked = 'شغّل البرنامج كمسؤول مرة واحدة واضغط «فتح المنفذ». أو الصق هذا في PowerShell كمسؤول:';
  const command = 'netsh advfirewall firewall add rule name="KIV" dir=in action=allow protocol=TCP localport=8600 profile=any';
  const cases: { name: string; hint: string; text: string; command: string }[] = [
    { name: 'the Windows hint with its command', hint: blocked + '  ' + command, text: blocked, command },
    { name: 'no hint', hint: '', text: '', command: '' },
    {
      name: 'an Arabic hint with a Latin word but no command',
      hint: 'إعدادات النظام ← الشبكة ← جدار الحماية ← خيارات، واسمح لـKIV باستقبال الاتصالات الواردة.',
      text: 'إعدادات النظام ← الشبكة ← جدار الحماية ← خيارات، واسمح لـKIV باستقبال الاتصالات الواردة.',
      command: '',
    },
    {
      name: 'two blanks followed by Arabic are not a command',
      hint: 'سطر أول  ثم سطر ثانٍ',
      text: 'سطر أول  ثم سطر ثانٍ',
      command: '',
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const r = split_command(c.hint);
      expect(r).toEqual({ text: c.text, command: c.command });
      // The hint is only cut, never changed.
      expect(r.command ? r.text + '  ' + r.command : r.text).toBe(c.hint);
    });
});
