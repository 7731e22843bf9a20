// The page's root frame: header, the workspace, footer, the update line and the account dialog.
import { useEffect } from 'preact/hooks';
import { ConnectionPanel } from './components/connection';
import { ActivityWorkspace } from './components/workspace';
import { cycleTab } from './focus';
import type { Shell } from './shell';
import type { Workspace } from './workspace';

export function DrovaneApp({ shell, workspace }: { shell: Shell; workspace: Workspace }) {
  useEffect(() => {
    shell.start();
    return () => shell.stop();
  }, [shell]);
  // The open dialog keeps Tab to itself; the app's window has no browser around the page to Tab into, so
  // the page's own stops go round. A browser's preview keeps its way out to the browser.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const dialog = document.querySelector<HTMLElement>('[role="dialog"][aria-modal="true"]');
      if (dialog) cycleTab(e, dialog);
      else if (shell.desktop) cycleTab(e, document.body);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [shell]);
  const update = shell.updateLine.value;
  const modal = shell.dialogOpen.value;
  return (
    <div class="frame">
      {/* While the dialog is up, nothing behind it takes focus or clicks. */}
      <div class="frame-body" inert={modal}>
        <header class="header">
          <div class="brand">
            <p class="eyebrow">YOUR LOCAL AGENTS</p>
            <h1>Drovane</h1>
          </div>
          <div class="header-actions">
            <button type="button" class="button secondary" onClick={shell.openDialog}>
              Account connection
            </button>
            {shell.desktop && (
              <button
                type="button"
                class="button text hide"
                aria-label="Hide Drovane"
                title="Hide; reopen from the menu bar"
                onClick={() => void shell.hideWindow()}
              >
                ×
              </button>
            )}
          </div>
        </header>
        <ActivityWorkspace workspace={workspace} onConnect={shell.openDialog} />
        <footer class="footer">
          <p>Local by default · separate from Tavik</p>
          {shell.desktop && (
            <span class="footer-actions">
              <button type="button" class="button text" onClick={() => void shell.checkUpdates()}>
                Check for updates
              </button>
              <button type="button" class="button text" onClick={() => void shell.openDownloads()}>
                Downloads and help
              </button>
            </span>
          )}
        </footer>
        {update !== '' && (
          <p class="update-line" role="status">
            {update}
          </p>
        )}
      </div>
      <ConnectionPanel c={shell.connection} visible={shell.dialogOpen.value} onClose={shell.closeDialog} />
    </div>
  );
}
