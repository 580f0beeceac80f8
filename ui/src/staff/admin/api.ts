// The accounts endpoints: the administrator's users and the registry
// office's instructors, with their answers' shapes.
import { authed } from '../session';

export interface UserRow {
  id: number;
  username: string;
  display_name: string;
  role: string;
  role_label: string;
  department: string;
  is_active: boolean;
  must_change_password: boolean;
  last_login_at: string | null;
  sessions_count: number;
}

export interface RoleOption {
  value: string;
  label: string;
}

export interface UserCreate {
  username: string;
  password: string;
  display_name: string;
  role: string;
  department: string;
}

export interface UserUpdate {
  display_name?: string;
  role?: string;
  department?: string;
  is_active?: boolean;
  new_password?: string;
}

export interface InstructorRow {
  id: number;
  username: string;
  full_name: string;
  department: string;
  is_active: boolean;
  must_change_password: boolean;
  subjects: number;
}

export interface InstructorCreated extends InstructorRow {
  password: string;
}

export const users = {
  list: () => authed<UserRow[]>('GET', '/api/users'),
  roles: () => authed<RoleOption[]>('GET', '/api/users/roles'),
  create: (u: UserCreate) => authed<UserRow>('POST', '/api/users', u),
  update: (id: number, u: UserUpdate) => authed<UserRow>('PUT', '/api/users/' + id, u),
  remove: (id: number) => authed<null>('DELETE', '/api/users/' + id),
};

export const instructors = {
  list: () => authed<InstructorRow[]>('GET', '/api/instructors'),
  create: (full_name: string, department: string) =>
    authed<InstructorCreated>('POST', '/api/instructors', { full_name, department }),
  patch: (id: number, p: { full_name?: string; department?: string; is_active?: boolean }) =>
    authed<InstructorRow>('PATCH', '/api/instructors/' + id, p),
  reset_password: (id: number) => authed<InstructorCreated>('POST', '/api/instructors/' + id + '/reset-password'),
};
