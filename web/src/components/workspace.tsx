// The workspace body: heading, banners, and either onboarding or the selected project's view.
import { useEffect } from 'preact/hooks';
import type { Workspace } from '../workspace';
import { ActivityTimeline, CollectionNotices, InspectorSidebar, SearchBar, Totals } from './activity';
import { CloudPanel } from './cloud';
import { OnboardingView } from './onboarding';
import { HookReview, PackagesPanel, ProjectSettingsPanel, SetupNudge } from './panels';
import { unlessBusy } from './unavailable';

export function ActivityWorkspace({ workspace: w, onConnect }: { workspace: Workspace; onConnect: () => void }) {
  useEffect(() => {
    void w.start();
    return () => w.stop();
  }, [w]);
  const cloudOn = w.cloud.status.value.enabled === true;
  return (
    <main class="workspace" aria-label="Drovane workspace">
      <div class="intro">
        <div>
          <p class="eyebrow">YOUR AGENTS, A LITTLE CLEARER</p>
          <h2>See the skills. Skip the noise.</h2>
          <p class="muted">Follow drovane across your local projects, without the conversation or code.</p>
        </div>
        <span class="pill">
          <span class="dot" aria-hidden="true" />
          {cloudOn ? 'Cloud sharing enabled' : 'On this device'}
        </span>
      </div>
      {w.demo.value && (
        <div class="banner demo">
          <p>
            <strong>Demo data</strong> Illustrative activity only. No sessions or files are being monitored.
          </p>
          <button type="button" class="button secondary" onClick={w.exitDemo}>
            Exit demo
          </button>
        </div>
      )}
      {w.error.value !== '' && (
        <p class="banner error" role="alert">
          {w.error.value}
        </p>
      )}
      {w.notice.value !== '' && (
        <p class="banner notice" role="status">
          {w.notice.value}
        </p>
      )}
      {w.loading.value ? (
        <p class="muted">Opening your local workspace…</p>
      ) : w.selected.value ? (
        <ProjectWorkspace w={w} onConnect={onConnect} />
      ) : (
        <OnboardingView w={w} />
      )}
    </main>
  );
}

function collectionState(w: Workspace): { text: string; paused: boolean } {
  const project = w.selected.value!;
  if (w.demo.value) return { text: 'Preview', paused: project.paused };
  if (project.paused) return { text: 'Collection paused', paused: true };
  return { text: project.hooksInstalled ? 'Ready for hooks' : 'Setup needed', paused: false };
}

function ProjectStrip({ w }: { w: Workspace }) {
  const busy = w.busy.value;
  const idle = (run: () => unknown) => unlessBusy(w.busy, run);
  const demo = w.demo.value;
  const state = collectionState(w);
  return (
    <div class="strip">
      <span class="strip-project">
        <label for="project-select">Project</label>
        <select
          id="project-select"
          value={w.selectedId.value ?? ''}
          // Still takes the keyboard's choices while a switch runs: the latest is made once it has ended.
          aria-disabled={busy ? 'true' : undefined}
          onChange={(e) => void w.selectProject(e.currentTarget.value)}
        >
          {w.projects.value.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </span>
      <p class={state.paused ? 'collection paused' : 'collection'}>{state.text}</p>
      <span class="strip-actions">
        {w.desktop && !demo && (
          <button type="button" class="button secondary" {...idle(() => void w.addProject())}>
            Add folder
          </button>
        )}
        {!demo && (
          <button
            type="button"
            class="button secondary"
            aria-expanded={w.packagesOpen.value}
            {...idle(() => void w.togglePackages())}
          >
            Manage skills
          </button>
        )}
        {!demo && (
          <button
            type="button"
            class="button secondary"
            aria-expanded={w.cloud.open.value}
            {...idle(() => void w.cloud.toggle())}
          >
            Cloud history
          </button>
        )}
        <button
          type="button"
          class="button secondary"
          aria-expanded={w.settingsOpen.value}
          {...idle(() => (w.settingsOpen.value = !w.settingsOpen.value))}
        >
          Project settings
        </button>
      </span>
    </div>
  );
}

function ProjectWorkspace({ w, onConnect }: { w: Workspace; onConnect: () => void }) {
  const project = w.selected.value!;
  return (
    <div class="project">
      <ProjectStrip w={w} />
      {w.packagesOpen.value && !w.demo.value && <PackagesPanel w={w} />}
      {w.cloud.open.value && !w.demo.value && <CloudPanel w={w} onConnect={onConnect} />}
      {w.settingsOpen.value && <ProjectSettingsPanel w={w} project={project} />}
      {w.hookPreview.value && <HookReview w={w} preview={w.hookPreview.value} />}
      {!project.hooksInstalled && !w.demo.value && !w.hookPreview.value && <SetupNudge w={w} />}
      <Totals w={w} />
      <SearchBar w={w} />
      <div class="columns">
        <ActivityTimeline w={w} />
        <InspectorSidebar w={w} />
      </div>
      <CollectionNotices w={w} />
    </div>
  );
}
