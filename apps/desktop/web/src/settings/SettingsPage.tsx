import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { useMounted } from '../panel/mounted';
import type { RuntimeStatus, Settings } from '../records';
import { excludedAppsText, parseExcludedApps } from './excludedApps';

export interface SettingsPageProps {
  /** The stored settings; the panel mounts the page anew when the shortcut, retention or list change. */
  settings: Settings;
  status: RuntimeStatus | null;
  /** The panel reads status and settings again, then says so in its toast. */
  saved(): Promise<void>;
  notify(text: string): void;
  manageGroups(): void;
  /** Start at login; null when it is not known. */
  autostart: boolean | null;
  autostartDisabled: boolean;
  toggleAutostart(): void;
}

export const RETENTION_DAYS = [7, 30, 90, 365];
const OPTIONS_FAILED = '快捷键选项加载失败，请关闭设置后重试。';

/**
 * The page "设置": start at login (which acts at once), the way to the group manager, and the
 * shortcut, the retention and the excluded programs, which are saved together. Its fields start
 * from the stored settings and keep what the user entered when a save is refused.
 */
export function SettingsPage({
  settings,
  status,
  saved,
  notify,
  manageGroups,
  autostart,
  autostartDisabled,
  toggleAutostart,
}: SettingsPageProps) {
  const mounted = useMounted();
  const [shortcut, setShortcut] = useState(settings.shortcut);
  const [options, setOptions] = useState<string[]>([]);
  const [optionsError, setOptionsError] = useState<string | null>(null);
  const [retention, setRetention] = useState(settings.retentionDays);
  const [excluded, setExcluded] = useState(() => excludedAppsText(settings.excludedApps));
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState(false);
  const saveGuard = useRef(false);
  const saveErrorLine = useRef<HTMLParagraphElement>(null);

  useEffect(() => {
    invoke<string[]>('get_shortcut_options').then(
      (list) => {
        if (!mounted.current) return;
        setOptions(Array.isArray(list) ? list.map(String) : []);
        setOptionsError(null);
      },
      () => mounted.current && setOptionsError(OPTIONS_FAILED),
    );
  }, []);

  // The line sits just above the save bar, which stays at the foot over what scrolls beneath it:
  // the page scrolls until the line is clear of the bar.
  useLayoutEffect(() => {
    if (saveError) saveErrorLine.current?.scrollIntoView({ block: 'nearest' });
  }, [saveError]);

  const offered = options.includes(shortcut);
  // A stored shortcut that is no longer offered stays visible, first, until a preset is chosen.
  const shortcutChoices = offered ? options : [shortcut, ...options];

  const save = async (event: Event) => {
    event.preventDefault();
    if (saveGuard.current || !offered) return;
    saveGuard.current = true;
    setSaving(true);
    setSaveError(null);
    setNotice(false);
    try {
      await invoke('update_settings', {
        settings: { ...settings, shortcut, retentionDays: retention, excludedApps: parseExcludedApps(excluded) },
      });
      await saved();
      if (mounted.current) setNotice(true);
    } catch (reason) {
      if (mounted.current) setSaveError(errorText(reason));
    } finally {
      saveGuard.current = false;
      if (mounted.current) setSaving(false);
    }
  };

  return (
    <div class="settings-page">
      <section class="settings-row settings-preferences" aria-label="偏好">
        <div class="settings-line">
          <span id="autostartLabel">开机时启动</span>
          <button
            type="button"
            class="switch"
            role="switch"
            aria-checked={autostart === true}
            aria-labelledby="autostartLabel"
            disabled={autostartDisabled}
            onClick={toggleAutostart}
          >
            <span class="switch-knob" />
          </button>
        </div>
        <hr class="settings-separator" />
        <button type="button" class="settings-link" onClick={manageGroups}>
          <span>管理分组</span>
          <span aria-hidden="true">›</span>
        </button>
        {autostart === null ? <p class="settings-note">开机启动状态暂不可用。</p> : null}
      </section>

      <form class="settings-form" onSubmit={save}>
        <div class="settings-row">
          <div class="settings-line">
            <label for="shortcut">全局快捷键</label>
            <select
              id="shortcut"
              value={shortcut}
              disabled={saving || options.length === 0}
              onChange={(event) => {
                setShortcut(event.currentTarget.value);
                notify('全局快捷键已更改，点击保存设置生效');
              }}
            >
              {shortcutChoices.map((choice) => (
                <option key={choice} value={choice}>
                  {choice}
                </option>
              ))}
            </select>
          </div>
          <p class="settings-note">当前生效：{status?.shortcut ?? settings.shortcut}。组合被占用时保留原快捷键。</p>
          {optionsError !== null ? (
            <p class="field-error" role="alert">
              {optionsError}
            </p>
          ) : null}
        </div>

        <div class="settings-row">
          <div class="settings-line">
            <label for="retention">普通历史保留</label>
            <select
              id="retention"
              value={String(retention)}
              disabled={saving}
              onChange={(event) => {
                setRetention(Number(event.currentTarget.value));
                notify('普通历史保留已更改，点击保存设置生效');
              }}
            >
              {RETENTION_DAYS.map((days) => (
                <option key={days} value={String(days)}>
                  {days} 天
                </option>
              ))}
            </select>
          </div>
          <p class="settings-note">收藏不自动过期。调整后，超过保留期限的普通记录会自动清理。</p>
        </div>

        <div class="settings-row">
          <div class="settings-line">
            <span>本地数据保护</span>
            <small class="settings-value">{status?.storageProtection ?? '仅桌面可用'}</small>
          </div>
        </div>

        <div class="settings-row">
          <label class="settings-label" for="excluded">
            排除应用
          </label>
          <textarea
            id="excluded"
            class="excluded-apps"
            disabled={saving}
            placeholder={'例如 chrome.exe\n每行一个进程文件名'}
            spellcheck={false}
            value={excluded}
            onInput={(event) => setExcluded(event.currentTarget.value)}
            onBlur={(event) => {
              if (event.currentTarget.value !== excludedAppsText(settings.excludedApps)) {
                notify('排除应用已更改，点击保存设置生效');
              }
            }}
          />
          <p class="settings-note">排除后停止记录该应用的新复制内容，已有历史可单独删除。</p>
        </div>

        <p ref={saveErrorLine} class="field-error" role="alert">
          {saveError}
        </p>
        <p class="saved-notice" role="status">
          {notice ? '设置已保存' : ''}
        </p>
        <div class="save-bar">
          <button type="submit" class="action-button primary save-button" disabled={saving || !offered}>
            <span aria-hidden="true">✓</span>
            {saving ? '正在保存…' : '保存设置'}
          </button>
        </div>
      </form>
    </div>
  );
}
