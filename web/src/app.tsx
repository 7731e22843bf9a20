// The page's root frame: header, the monitoring status line and footer.
import { useEffect } from 'preact/hooks';
import { BROWSER_NOTE, projectCountText, type StatusModel, type StatusView } from './status';

function StatusLine({ view }: { view: StatusView }) {
  switch (view.kind) {
    case 'browser':
      return <p class="note">{BROWSER_NOTE}</p>;
    case 'loading':
      return <p class="note">Reading local monitoring…</p>;
    case 'failed':
      return (
        <p class="error" role="alert">
          {view.error}
        </p>
      );
    case 'ready':
      return (
        <div class="status">
          <p class="count">{projectCountText(view.projectCount)}</p>
          <p class="selected">
            {view.selectedName === null ? 'No project selected' : `Selected project: ${view.selectedName}`}
          </p>
        </div>
      );
  }
}

export function DrovaneApp({ model }: { model: StatusModel }) {
  useEffect(() => {
    void model.start();
  }, [model]);
  return (
    <div class="frame">
      <header class="header">
        <p class="eyebrow">YOUR LOCAL AGENTS</p>
        <h1>Drovane</h1>
      </header>
      <main class="workspace">
        <StatusLine view={model.view.value} />
      </main>
      <footer class="footer">Local by default · separate from Tavik</footer>
    </div>
  );
}
