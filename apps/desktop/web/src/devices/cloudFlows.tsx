import { Icon } from '../bridge';

export interface LoginFlowProps {
  email: string;
  code: string;
  setEmail(value: string): void;
  setCode(value: string): void;
  /** Inside the desktop shell: outside it nothing can be sent. */
  shell: boolean;
  busy: boolean;
  countdown: number;
  sendCode(): void;
  login(): void;
  openQr(): void;
}

export const digitsOnly = (text: string) => text.replace(/\D/g, '').slice(0, 6);

export function LoginFlow(p: LoginFlowProps) {
  const ready = /^\d{6}$/.test(p.code);
  const submit = (event: Event) => {
    event.preventDefault();
    if (ready) p.login();
  };
  return (
    <form class="cloud-form" onSubmit={submit}>
      <p class="form-note">用邮箱验证码登录，新邮箱将自动注册。</p>
      <label class="field-label" for="cloudEmail">
        邮箱
      </label>
      <input
        id="cloudEmail"
        class="text-field"
        type="email"
        required
        autocomplete="email"
        placeholder="输入邮箱"
        value={p.email}
        onInput={(event) => p.setEmail(event.currentTarget.value)}
      />
      <label class="field-label" for="cloudCode">
        验证码
      </label>
      <div class="code-line">
        <input
          id="cloudCode"
          class="text-field"
          inputMode="numeric"
          autocomplete="one-time-code"
          maxLength={6}
          placeholder="6 位验证码"
          value={p.code}
          onInput={(event) => {
            const digits = digitsOnly(event.currentTarget.value);
            // The field shows the digits only, also when the state stays the same.
            event.currentTarget.value = digits;
            p.setCode(digits);
          }}
        />
        <button
          type="button"
          class="action-button send-code"
          disabled={!p.shell || p.busy || p.countdown > 0 || p.email.trim() === ''}
          onClick={p.sendCode}
        >
          {p.countdown > 0 ? `${p.countdown}s 后重发` : '获取验证码'}
        </button>
      </div>
      <button type="submit" class="action-button primary full-width" disabled={!p.shell || p.busy || !ready}>
        {p.busy ? '正在登录…' : '登录并继续'}
      </button>
      <button type="button" class="action-button full-width" disabled={p.busy} onClick={p.openQr}>
        扫码登录
      </button>
    </form>
  );
}

export interface ConnectFlowProps {
  keyReady: boolean;
  keyInput: string;
  setKeyInput(value: string): void;
  consent: boolean;
  setConsent(value: boolean): void;
  /** The platform whose favourites and groups count when they are first shared. */
  platformName: string;
  busy: boolean;
  enable(): void;
  openQr(): void;
}

export function ConnectFlow(p: ConnectFlowProps) {
  return (
    <form
      class="cloud-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (p.consent) p.enable();
      }}
    >
      {p.keyReady ? null : (
        <>
          <label class="field-label" for="recoveryKeyInput">
            恢复密钥
          </label>
          <div class="key-line">
            <input
              id="recoveryKeyInput"
              class="text-field"
              type="password"
              autocomplete="off"
              placeholder="首台设备可留空"
              value={p.keyInput}
              onInput={(event) => p.setKeyInput(event.currentTarget.value)}
            />
            <button
              type="button"
              class="icon-button qr-button"
              aria-label="扫码认证"
              title="扫码认证"
              disabled={p.busy}
              onClick={p.openQr}
            >
              <Icon name="qr-code" />
            </button>
          </div>
          <p class="form-note">连接其他设备时，填入已有设备的恢复密钥。</p>
        </>
      )}
      <label class="consent">
        <input type="checkbox" checked={p.consent} onChange={(event) => p.setConsent(event.currentTarget.checked)} />
        <span>{`同步新复制的内容、收藏和分组。首次共享收藏与分组以 ${p.platformName} 为准，并上传这些受保护记录；其他旧历史可手动下载。设备会自动补齐收藏和分组内的内容。`}</span>
      </label>
      <button type="submit" class="action-button primary full-width" disabled={p.busy || !p.consent}>
        {p.busy ? '正在连接…' : '开启云同步'}
      </button>
    </form>
  );
}

export interface KeyFlowProps {
  shownKey: string;
  busy: boolean;
  copy(): void;
}

/** The recovery key, shown once asked for; copying it always goes through the native copy. */
export function KeyFlow({ shownKey, busy, copy }: KeyFlowProps) {
  return (
    <div class="cloud-form">
      <p class="form-note">连接其他设备时需要此密钥，请保存到密码管理器。遗失后无法恢复云端加密内容。</p>
      <label class="field-label" for="shownRecoveryKey">
        恢复密钥
      </label>
      <textarea
        id="shownRecoveryKey"
        class="text-field recovery-key"
        readOnly
        spellcheck={false}
        value={shownKey}
        onFocus={(event) => event.currentTarget.select()}
        onCopy={(event) => {
          // The page's own copy would reach clipboard managers; the native one marks the key secret.
          event.preventDefault();
          copy();
        }}
      />
      <button type="button" class="action-button primary full-width" disabled={busy} onClick={copy}>
        复制密钥
      </button>
    </div>
  );
}
