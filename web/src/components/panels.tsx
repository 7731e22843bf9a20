// The panels that change the selected project: settings, the hook review, the setup hint and packages.
import { groupedNumber } from '../feed';
import { Disclosure } from './disclosure';
import type { HookPreview, InstalledSkill, PackagePreview, Project, ReportPreview } from '../types';
import type { Workspace } from '../workspace';
import { returnsFocus } from '../focus';
import { unlessBusy } from './unavailable';

export function ProjectSettingsPanel({ w, project }: { w: Workspace; project: Project }) {
  const demo = w.demo.value;
  const installed = project.hooksInstalled;
  return (
    <section class="panel" aria-label="Project monitoring settings" ref={returnsFocus}>
      <h3>Only this project</h3>
      <p class="mono">{project.path}</p>
      <p class="muted">
        Review the local settings change before collecting. Pause stops new collection; removing hooks stops this
        monitor from receiving future sessions.
      </p>
      <div class="actions">
        <button
          type="button"
          class="button secondary"
          disabled={!demo && !installed}
          {...unlessBusy(w.busy, () => void w.togglePaused())}
        >
          {project.paused ? 'Resume collection' : 'Pause collection'}
        </button>
        <button type="button" class="button secondary" {...unlessBusy(w.busy, () => void w.reviewHooks())}>
          {installed ? 'Review hooks' : 'Set up Claude hooks'}
        </button>
        {installed && !demo && (
          <button type="button" class="button secondary" {...unlessBusy(w.busy, () => void w.removeHooks())}>
            Remove monitor hooks
          </button>
        )}
        {!demo && (
          <>
            <button type="button" class="button secondary" {...unlessBusy(w.busy, () => void w.pickPluginRoot())}>
              Additional skills folder
            </button>
            <button type="button" class="button secondary" {...unlessBusy(w.busy, () => void w.exportHistory())}>
              Export local history
            </button>
            <button type="button" class="button text" {...unlessBusy(w.busy, () => (w.clearConfirm.value = true))}>
              Clear history…
            </button>
            <button
              type="button"
              class="button text"
              disabled={installed}
              {...unlessBusy(w.busy, () => (w.forgetConfirm.value = true))}
            >
              Forget project…
            </button>
          </>
        )}
      </div>
      {w.forgetConfirm.value && (
        <div class="confirm" role="group" aria-label="Confirm forgetting project" ref={returnsFocus}>
          <p>
            Forget <bdi>{project.name}</bdi> and delete its local activity and queued events? Export history first if you need
            it. Project files and recovery backups are kept; cloud history is separate. Disable cloud sharing and
            remove or stop managing installed skills first.
          </p>
          <div class="actions">
            <button type="button" class="button primary" {...unlessBusy(w.busy, () => void w.forgetProject())}>
              Forget and delete local activity
            </button>
            <button type="button" class="button secondary" onClick={() => (w.forgetConfirm.value = false)}>
              Keep project
            </button>
          </div>
        </div>
      )}
      {w.clearConfirm.value && (
        <div class="confirm" role="group" aria-label="Confirm clearing local history" ref={returnsFocus}>
          <p>
            Delete this project’s local event history and queued events? This cannot be undone. Your project files and
            hooks are kept.
          </p>
          <div class="actions">
            <button type="button" class="button primary" {...unlessBusy(w.busy, () => void w.clearHistory())}>
              Delete local history
            </button>
            <button type="button" class="button secondary" onClick={() => (w.clearConfirm.value = false)}>
              Keep history
            </button>
          </div>
        </div>
      )}
      {project.pluginRoot !== null && (
        <p>
          Additional skills folder: <bdi class="mono">{project.pluginRoot}</bdi>
        </p>
      )}
      {installed && <p class="fine">Remove monitor hooks before forgetting a project.</p>}
    </section>
  );
}

export function HookReview({ w, preview }: { w: Workspace; preview: HookPreview }) {
  return (
    <section class="panel" aria-label="Review Claude hook changes" ref={returnsFocus}>
      <h3>Review before installing</h3>
      <p class="muted">
        Only the monitor’s hooks will be added. Existing settings are preserved and a private backup is saved.
      </p>
      <dl class="facts">
        <dt>Project settings</dt>
        <dd class="mono">{preview.settingsPath}</dd>
        <dt>Observed events</dt>
        <dd>{preview.events.join(', ')}</dd>
      </dl>
      <Disclosure label="View local receiver command">
        <pre class="wrap">{preview.command}</pre>
      </Disclosure>
      <div class="actions">
        <button type="button" class="button primary" {...unlessBusy(w.busy, () => void w.installHooks())}>
          Install project hooks
        </button>
        <button type="button" class="button secondary" {...unlessBusy(w.busy, () => (w.hookPreview.value = null))}>
          Cancel
        </button>
      </div>
    </section>
  );
}

export function SetupNudge({ w }: { w: Workspace }) {
  return (
    <div class="nudge">
      <p>
        <strong>One local setup step</strong> Review the project hooks to start receiving activity. No global settings
        change.
      </p>
      <button type="button" class="button primary" {...unlessBusy(w.busy, () => void w.reviewHooks())}>
        Review setup
      </button>
    </div>
  );
}

function InstalledRow({ w, skill }: { w: Workspace; skill: InstalledSkill }) {
  return (
    <li class="managed">
      <div>
        <strong>{skill.name}</strong>
        <p class="muted">
          <bdi>{skill.version ?? 'Version unknown'}</bdi> · {skill.files} files ·{' '}
          {skill.modified ? 'Modified locally; automatic replacement blocked' : 'Matches installed package'}
        </p>
      </div>
      <div class="actions">
        <button
          type="button"
          class="button secondary"
          disabled={skill.modified}
          {...unlessBusy(w.busy, () => (w.removalChoice.value = skill.name))}
        >
          Remove <bdi>{skill.name}</bdi>
        </button>
        {skill.modified && (
          <button type="button" class="button text" {...unlessBusy(w.busy, () => (w.releaseChoice.value = skill.name))}>
            Stop managing <bdi>{skill.name}</bdi>
          </button>
        )}
      </div>
    </li>
  );
}

function PackageReview({ w, preview }: { w: Workspace; preview: PackagePreview }) {
  return (
    <div class="review" ref={returnsFocus}>
      <h4>
        Review <bdi>{preview.action}</bdi>: <bdi>{preview.name}</bdi>
      </h4>
      <p class="mono">
        From <bdi>{preview.sourcePath}</bdi>
        <br />
        To <bdi>{preview.targetPath}</bdi>
      </p>
      <p>
        {preview.files.length} files · {groupedNumber(preview.bytes)} bytes
      </p>
      <Disclosure label="Files to copy">
        <ul class="mono">
          {preview.files.map((f) => (
            <li key={f}>{f}</li>
          ))}
        </ul>
      </Disclosure>
      <div class="actions">
        <button
          type="button"
          class="button primary"
          {...unlessBusy(w.busy, () => void w.runPackageCommand('monitor_skill_package_install', { previewId: preview.previewId }))}
        >
          Confirm <bdi>{preview.action}</bdi>
        </button>
        <button type="button" class="button secondary" onClick={() => (w.packagePreview.value = null)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function ReportInstructions({ preview }: { preview: ReportPreview }) {
  return (
    <Disclosure class="report" label="Report explicit skill progress">
      <p class="muted">
        Send this bounded JSON on stdin to the local command. Use the same runtime session, skill and invocation IDs as
        the observed invocation. Results are labeled producer reports, never independently verified.
      </p>
      <pre class="wrap">{preview.command}</pre>
      <pre>{JSON.stringify(preview.inputExample, null, 2)}</pre>
    </Disclosure>
  );
}

export function PackagesPanel({ w }: { w: Workspace }) {
  const installed = w.installed.value;
  const removal = w.removalChoice.value;
  const release = w.releaseChoice.value;
  return (
    <section class="panel" aria-label="Project skill packages">
      <h3>Skills for this project</h3>
      <p class="muted">
        Choose a downloaded skill folder containing SKILL.md. Review every file before installing. Installation copies
        files into this project; it never runs package scripts. Claude may follow these instructions when you invoke
        the skill, so only install sources you trust.
      </p>
      <div class="actions">
        <button
          type="button"
          class="button primary"
          {...unlessBusy(w.busy, () => void w.runPackageCommand('monitor_skill_package_preview'))}
        >
          Choose skill folder
        </button>
        <button
          type="button"
          class="button secondary"
          {...unlessBusy(w.busy, () => void w.previewReport())}
        >
          Instrument a skill
        </button>
      </div>
      {installed.length === 0 ? (
        <p class="muted">No skills installed by Tollerwick in this project yet. Existing skills are still discovered in the sidebar.</p>
      ) : (
        <ul class="managed-list">
          {installed.map((s) => (
            <InstalledRow key={s.name} w={w} skill={s} />
          ))}
        </ul>
      )}
      {removal !== null && (
        <div class="confirm" role="group" aria-label="Confirm skill removal" ref={returnsFocus}>
          <p>Remove <bdi>{removal}</bdi> from this project? Only unchanged files owned by this installation will be removed.</p>
          <div class="actions">
            <button
              type="button"
              class="button primary"
              {...unlessBusy(w.busy, () => void w.runPackageCommand('monitor_skill_package_remove', { name: removal }))}
            >
              Confirm removal
            </button>
            <button type="button" class="button secondary" onClick={() => (w.removalChoice.value = null)}>
              Keep skill
            </button>
          </div>
        </div>
      )}
      {release !== null && (
        <div class="confirm" role="group" aria-label="Confirm keeping unmanaged files" ref={returnsFocus}>
          <p>
            Keep <bdi>{release}</bdi> files and remove Tollerwick’s installation ownership? Future updates and removal must be
            handled manually.
          </p>
          <div class="actions">
            <button type="button" class="button primary" {...unlessBusy(w.busy, () => void w.releaseSkill(release))}>
              Keep files and stop managing
            </button>
            <button type="button" class="button secondary" onClick={() => (w.releaseChoice.value = null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {w.packagePreview.value && <PackageReview w={w} preview={w.packagePreview.value} />}
      {w.reportPreview.value && <ReportInstructions preview={w.reportPreview.value} />}
    </section>
  );
}
