// Replies that the static test server gives in place of the console's API, so
// the pages can be drawn and checked before the server side exists. Shapes
// follow the console's APIResponse envelope and record forms.

const now = '2025-03-14T09:30:12Z';

const adminPermissions = [
  'index:read', 'index:write', 'shell:read', 'shell:write', 'file:read', 'file:write',
  'git:read', 'git:write', 'system:read', 'system:write', 'scheduler:read', 'scheduler:write',
  'daemon:read', 'daemon:write', 'operations:read', 'reports:read', 'domain:read', 'domain:write',
  'autopull:manage', 'shell:full', 'volume:destroy',
];

const ok = (data, message = '') => ({ status: 200, body: { success: true, message, data } });

const projects = [
  {
    id: 1, git_repo: 'https://git.example.test/acme/shop.git', default_branch: 'main', active_branch: 'main',
    project_root_path: '/srv/tolvane/shop', project_name: 'shop', compose_auto_start: true, auto_pull: true,
    auto_pull_enabled_by: 'admin', auto_deploy: true, auto_deploy_mode: 'compose',
  },
  {
    id: 2, git_repo: 'git@git.example.test:acme/docs.git', default_branch: 'main', active_branch: 'release',
    project_root_path: '/srv/tolvane/docs', project_name: 'docs', compose_auto_start: false, auto_pull: false,
    auto_pull_enabled_by: '', auto_deploy: false, auto_deploy_mode: 'auto',
  },
];

const users = [
  {
    id: 1, username: 'admin', email: 'admin@example.test', role: 'admin', enabled: true,
    aws_whitelist_enabled: false, domain_access_mode: 'all', domain_names: [], domain_access_level: 'write',
    scheduler_access: 'write', daemon_access: 'write', operations_access: 'read', reports_access: 'read',
    terminal_access: 'full', files_access: 'write', autopull_access: 'enabled', volume_access: 'remove',
    terminal_cmd_allow: null, terminal_cmd_deny: null, permissions: adminPermissions,
    project_ids: [], project_permissions: [], projects: [],
  },
  {
    id: 2, username: 'dana', email: 'dana@example.test', role: 'developer', enabled: true,
    aws_whitelist_enabled: false, domain_access_mode: 'none', domain_names: null, domain_access_level: 'read',
    scheduler_access: 'none', daemon_access: 'none', operations_access: 'none', reports_access: 'none',
    terminal_access: 'write', files_access: 'write', autopull_access: 'none', volume_access: 'none',
    terminal_cmd_allow: null, terminal_cmd_deny: null,
    permissions: ['index:read', 'index:write', 'domain:read', 'shell:read', 'shell:write', 'file:read', 'file:write'],
    project_ids: [1],
    project_permissions: [{ project_id: 1, global_access: 'read', file_access: 'write', git_access: 'write', docker_access: 'read' }],
    projects: [projects[0]],
  },
  {
    id: 3, username: 'olaf', email: 'olaf@example.test', role: 'operator', enabled: false,
    aws_whitelist_enabled: false, domain_access_mode: 'none', domain_names: null, domain_access_level: 'read',
    scheduler_access: 'read', daemon_access: 'read', operations_access: 'read', reports_access: 'read',
    terminal_access: 'read', files_access: 'read', autopull_access: 'none', volume_access: 'none',
    terminal_cmd_allow: [], terminal_cmd_deny: ['rm -rf'],
    permissions: ['scheduler:read', 'daemon:read', 'operations:read', 'reports:read', 'domain:read', 'shell:read', 'file:read'],
    project_ids: [], project_permissions: [], projects: [],
  },
];

const roles = [
  { key: 'admin', name: 'Administrator', permissions: adminPermissions.slice(0, 19) },
  { key: 'developer', name: 'Developer', permissions: ['index:read', 'index:write', 'shell:read', 'shell:write', 'file:read', 'file:write'] },
  { key: 'operator', name: 'Operator', permissions: ['scheduler:read', 'daemon:read', 'operations:read', 'reports:read'] },
  { key: 'viewer', name: 'Viewer', permissions: ['index:read', 'index:write', 'shell:read', 'file:read'] },
];

export const auditEntries = [
  { id: 42, actor: 'admin', actor_role: 'admin', action: 'put /api/admin/users/2', resource_type: 'http', method: 'PUT', path: '/api/admin/users/2', status_code: 200, ip_address: '127.0.0.1', created_at: '2025-03-14 09:28:51' },
  { id: 41, actor: 'dana', actor_role: 'developer', action: 'post /api/git/commit', resource_type: 'http', method: 'POST', path: '/api/git/commit', status_code: 200, ip_address: '127.0.0.1', created_at: '2025-03-14 09:20:03' },
  { id: 40, actor: 'anonymous', action: 'delete /api/admin/users/3', resource_type: 'http', method: 'DELETE', path: '/api/admin/users/3', status_code: 401, ip_address: '127.0.0.1', created_at: '2025-03-14 09:11:40' },
  { id: 39, actor: 'system', action: 'daemon.restart', resource_type: 'daemon', resource_id: '4', detail: 'restarted after configuration change', created_at: '2025-03-14 08:59:12' },
];

const events = [
  { id: 310, occurred_at: '2025-03-14 09:25:00', resource_type: 'task', resource_id: 7, resource_name: 'nightly-backup', event_type: 'task.run.finished', status: 'SUCCESS', trigger_type: 'schedule', actor: 'system', command: '/usr/local/bin/backup --all', exit_code: 0, duration_ms: 18250, run_id: 991, host: 'console-01', detail: 'backup written' },
  { id: 309, occurred_at: '2025-03-14 09:24:42', resource_type: 'task', resource_id: 7, resource_name: 'nightly-backup', event_type: 'task.run.started', status: 'RUNNING', trigger_type: 'schedule', actor: 'system', command: '/usr/local/bin/backup --all', run_id: 991, host: 'console-01' },
  { id: 305, occurred_at: '2025-03-14 08:02:10', resource_type: 'daemon', resource_id: 4, resource_name: 'queue-worker', event_type: 'daemon.exit', status: 'failed', trigger_type: 'supervisor', actor: 'system', exit_code: 1, duration_ms: 3600500, host: 'console-01', detail: 'exit status 1' },
  { id: 300, occurred_at: '2025-03-14 07:45:00', resource_type: 'project', resource_id: 1, resource_name: 'shop', event_type: 'git.autodeploy', status: 'SUCCESS', trigger_type: 'schedule', actor: 'system', command: 'git pull → docker compose up -d', duration_ms: 42000, host: 'console-01' },
];

// The account the fixture sign-in accepts, and the cookie it sets.
export const FIXTURE_LOGIN = { username: 'admin', password: 'correct horse battery' };
export const FIXTURE_SESSION = 'f'.repeat(64);

// Replies by "METHOD /path" (query ignored) for a signed-in browser; the
// server answers the sign-in endpoints itself.
export const apiReplies = {
  'GET /api/version': ok({ timestamp: now, version: '1.3.20' }),
  'GET /api/health': ok({
    bootstrap: 'ready; host-preflight=ok',
    dashboard_privileges: 'unavailable on this platform (they require Linux)',
    database: 'sqlite',
    docker: 'available',
    features: 'Terminal Support, PTY, Real-time Streaming',
    project_sandbox: 'unavailable on this platform',
    status: 'ready',
    timestamp: now,
    version: '1.3.20',
  }, 'Quendrill Manager API is running'),
  'GET /api/auth/status': ok({
    username: 'admin', role: 'admin', permissions: adminPermissions, aws_whitelist_enabled: false,
    domain_access_mode: 'all', domain_access_level: 'write', domain_names: [], email: 'admin@example.test',
    expires: '2025-03-15T09:30:12Z',
  }),
  'POST /api/auth/ws-ticket': ok({ ticket: 'a'.repeat(64), expires_in: 30 }),
  'GET /api/account/settings': ok({ username: 'admin', email: 'admin@example.test', role: 'admin' }),
  'GET /api/account/repositories': ok(projects.map((p) => ({
    git_repo: p.git_repo, default_branch: p.default_branch, project_root_path: p.project_root_path,
    project_name: p.project_name,
    permissions: { project_id: p.id, global_access: 'write', file_access: 'write', git_access: 'write', docker_access: 'write' },
  }))),
  'GET /api/admin/users': ok(users),
  'GET /api/admin/roles': ok(roles),
  'GET /api/admin/projects': ok(projects),
  'GET /api/admin/config': ok({ root_path: '/srv/tolvane' }),
  'GET /api/audit': ok({ entries: auditEntries, next_before_id: null }),
  'GET /api/operations/events': ok({ events, next_before_id: null, host: 'console-01' }),
};
