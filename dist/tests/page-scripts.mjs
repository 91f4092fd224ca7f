// The page scripts whose concerns share one served name, each list in the main page's loading order.
// A test names a concern by its list: loadPage([...CORE_SCRIPTS, 'backend-client.js']).
export const CORE_SCRIPTS = [
  'kestova-core.js', 'kestova-env-probe.js', 'kestova-storage.js', 'kestova-wal.js', 'kestova-graph-utils.js',
  'kestova-serializer.js', 'kestova-graph-store.js', 'kestova-canvas-styles.js', 'kestova-canvas.js'
];
export const AGENT_SCRIPTS = ['kestova-agent.js', 'kestova-agent-tools.js', 'kestova-agent-loop.js'];
export const APP_SCRIPTS = [
  'kestova-settings-schema.js', 'kestova-app.js', 'kestova-render.js', 'kestova-interaction.js', 'kestova-editing.js',
  'kestova-clipboard.js', 'kestova-settings.js', 'kestova-account.js', 'kestova-app-translate.js', 'kestova-saves.js',
  'kestova-diagnostics.js', 'kestova-shortcuts.js', 'kestova-note-state.js', 'kestova-blueprint-edit.js'
];
export const UI_SCRIPTS = [
  'kestova-ui.js', 'kestova-ui-dialogs.js', 'kestova-panels-storage.js', 'kestova-panels-account.js',
  'kestova-panels-settings.js', 'kestova-ui-frame.js', 'kestova-ui-node-tools.js', 'kestova-panels-blueprints.js'
];
