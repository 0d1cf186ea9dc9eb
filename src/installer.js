// The set-up wizard: the mode picker (the page's entry at every launch), the server
// connection test, the office language, the install with its progress, and the result
// screen. It stores nothing: all it knows lives in the page until the page is gone.

const MODE_VIEW = `
<section class="card" data-view="mode">
  <h2>Welcome to Brackenfold</h2>
  <p class="hint">What do you want to do on this computer?</p>
  <div class="mode-grid">
    <button id="mode-full" class="btn btn-primary mode-tile"><b>Set up a new Brackenfold box on my server</b><span>Install the whole AI office on your VPS. (The owner does this once.)</span></button>
    <button id="mode-sync" class="btn mode-tile"><b>Only the sync client</b><span>Just join your team's shared folders with a link your admin gave you.</span></button>
  </div>
</section>`;

const CONNECT_VIEW = `
<section class="card" data-view="connect" hidden>
  <h2>1. Your server</h2>
  <p class="hint">Enter the VPS where the office will live. (IP + login from your hosting provider.)</p>
  <label>Server IP<input id="vps-ip" placeholder="203.0.113.10" spellcheck="false" autocomplete="off"></label>
  <label>SSH user<input id="vps-user" value="root" spellcheck="false" autocomplete="off"></label>
  <label>Auth<select id="auth-kind"><option value="password" selected>Password</option><option value="key">Key file</option></select></label>
  <label data-auth="password">Password<input id="auth-pass" type="password" autocomplete="off"></label>
  <label data-auth="key" hidden>Key file path<input id="auth-keyfile" placeholder="~/.ssh/id_ed25519" spellcheck="false" autocomplete="off"></label>
  <button id="test-btn" class="btn">Test connection</button>
  <button id="to-language" class="btn btn-primary" disabled>Next</button>
  <p id="connect-msg" class="msg"></p>
</section>`;

const LANGUAGE_VIEW = `
<section class="card" data-view="language" hidden>
  <label>Office language<select id="office-lang"><option value="en" selected>English</option><option value="ru">Русский</option></select></label>
  <button id="install-btn" class="btn btn-primary">Install</button>
</section>`;

const PROGRESS_VIEW = `
<section class="card" data-view="progress" hidden>
  <h2>Installing your office…</h2>
  <div class="bar"><div id="bar-fill" class="bar-fill" style="width: 0%"></div></div>
  <p id="phase-label" class="hint">Connecting…</p>
  <details><summary>Show details</summary><pre id="log" class="log"></pre></details>
</section>`;

const RESULT_VIEW = `
<section class="card" data-view="result" hidden>
  <h2>✅ Your AI office is live</h2>
  <p class="hint">Open these in your browser. Save the password below — it's shown only once.</p>
  <div class="row">
    <button id="r-vantor" class="btn btn-primary">Open Operator console (Vantor) ↗</button>
    <button id="r-plane" class="btn">Open Task board (Plane) ↗</button>
  </div>
  <ul class="kv">
    <li><span class="kv-k">Sign-in password — Vantor &amp; Plane</span><code id="r-pass"></code><button class="btn btn-ghost copy" data-copy="r-pass">Copy</button></li>
    <li><span class="kv-k">Plane login</span><code id="r-login"></code><button class="btn btn-ghost copy" data-copy="r-login">Copy</button></li>
  </ul>
  <p class="hint">Vantor asks only for the password. Plane asks for the login + the same password.</p>
  <p class="hint">In the console, type «<b id="r-cmd"></b>» to the coder — it finishes setup in chat (no terminal).</p>
  <div class="row">
    <button id="do-autopair" class="btn">Sync this computer…</button>
    <button id="do-invite" class="btn btn-ghost">Invite a teammate…</button>
  </div>
  <p id="result-msg" class="msg"></p>
</section>`;

const PHASE = /^\[PHASE (\d)\/8\]\s*(.*)$/;
const COPY_RESET_MS = 1200;

// Builds one element from a constant markup text; page data never goes through here.
function $(markup) {
  const template = document.createElement("template");
  template.innerHTML = markup.trim();
  return template.content.firstChild;
}

// The page reaches the native side only through the shell's page API.
export function invoke(cmd, args) {
  const api = window.__TIDEWELL__;
  if (!api) return Promise.reject("page API missing");
  return api.core.invoke(cmd, args ?? {});
}

export function listen(name, handler) {
  const api = window.__TIDEWELL__;
  if (!api) return Promise.reject("page API missing");
  return api.event.listen(name, handler);
}

// Commands reject with their error text; anything else is shown by its description.
export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return e == null ? "" : String(e);
}

// A missing or non-text field counts as empty.
function textOf(v) {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return "";
}

function setMsg(el, text) {
  el.textContent = text;
  el.className = "msg";
}

function show(root, viewId) {
  for (const el of root.querySelectorAll("[data-view]")) {
    el.hidden = el.getAttribute("data-view") !== viewId;
  }
}

function authFromForm(root) {
  const kind = root.querySelector("#auth-kind").value;
  const secret =
    kind === "key" ? root.querySelector("#auth-keyfile").value.trim() : root.querySelector("#auth-pass").value;
  return { kind, secret };
}

// The console addresses come from the server's install result: only web addresses are
// handed to the system, so that result cannot make this computer open anything else.
function isWebAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

function openAddress(url) {
  if (!isWebAddress(url)) return;
  invoke("open_url", { url }).catch(() => {
    try {
      window.open(url, "_blank", "noopener");
    } catch {
      // nothing more to try
    }
  });
}

function renderResult(root, res, state) {
  const r = res && typeof res === "object" ? res : {};
  root.querySelector("#r-login").textContent = textOf(r.plane_login);
  root.querySelector("#r-pass").textContent = textOf(r.admin_password);
  root.querySelector("#r-cmd").textContent = textOf(r.finish_command);
  show(root, "result");

  root.querySelector("#r-vantor").onclick = () => openAddress(textOf(r.vantor_url));
  root.querySelector("#r-plane").onclick = () => openAddress(textOf(r.plane_url));

  for (const button of root.querySelectorAll(".copy")) {
    let timer = null;
    button.onclick = () => {
      const source = document.getElementById(button.getAttribute("data-copy"));
      if (!source) return;
      navigator.clipboard.writeText(source.textContent).then(
        () => {
          button.textContent = "Copied";
          clearTimeout(timer);
          timer = setTimeout(() => {
            button.textContent = "Copy";
          }, COPY_RESET_MS);
        },
        () => {},
      );
    };
  }

  const resultMsg = root.querySelector("#result-msg");

  root.querySelector("#do-autopair").onclick = async () => {
    const link = textOf(r.owner_pair_link);
    if (!link) {
      setMsg(resultMsg, "No pair link — invite yourself from the console later.");
      return;
    }
    try {
      await invoke("pair", { link });
      await invoke("share_folder", {});
      setMsg(resultMsg, "✓ This computer is syncing.");
    } catch (e) {
      setMsg(resultMsg, "✗ " + errorText(e));
    }
  };

  root.querySelector("#do-invite").onclick = async () => {
    const name = window.prompt("Teammate's name:");
    if (!name) return;
    try {
      const invitation = await invoke("invite_teammate", {
        host: state.host,
        user: state.user,
        auth: state.auth,
        name,
      });
      const link = textOf(invitation && invitation.link);
      // Nothing copied is no success to report.
      if (!link) throw "no invitation link in the answer";
      await navigator.clipboard.writeText(link);
      setMsg(resultMsg, "✓ Invite for " + name + " copied — send it to them (it's a one-time secret).");
    } catch (e) {
      setMsg(resultMsg, "✗ " + errorText(e));
    }
  };
}

export function mountInstaller({ rootSel = "#installer-root", onSyncOnly } = {}) {
  const root = document.querySelector(rootSel);
  if (!root) return;
  for (const view of [MODE_VIEW, CONNECT_VIEW, LANGUAGE_VIEW, PROGRESS_VIEW, RESULT_VIEW]) root.append($(view));
  show(root, "mode");

  const state = { host: "", user: "", auth: null, lang: "en" };

  root.querySelector("#mode-sync").addEventListener("click", () => {
    root.hidden = true;
    if (onSyncOnly) onSyncOnly();
  });
  root.querySelector("#mode-full").addEventListener("click", () => show(root, "connect"));

  root.querySelector("#auth-kind").addEventListener("change", (e) => {
    const kind = e.target.value;
    for (const el of root.querySelectorAll("[data-auth]")) el.hidden = el.getAttribute("data-auth") !== kind;
  });

  const connectMsg = root.querySelector("#connect-msg");
  const next = root.querySelector("#to-language");

  root.querySelector("#test-btn").addEventListener("click", () => {
    state.host = root.querySelector("#vps-ip").value.trim();
    state.user = root.querySelector("#vps-user").value.trim();
    state.auth = authFromForm(root);
    setMsg(connectMsg, "Connecting…");
    invoke("ssh_test", { host: state.host, user: state.user, auth: state.auth }).then(
      () => {
        setMsg(connectMsg, "✓ Connected");
        next.disabled = false;
      },
      (e) => setMsg(connectMsg, "✗ " + errorText(e)),
    );
  });

  next.addEventListener("click", () => show(root, "language"));

  const fill = root.querySelector("#bar-fill");
  const phaseLabel = root.querySelector("#phase-label");
  const log = root.querySelector("#log");
  const appendLog = (text) => {
    log.append(document.createTextNode(text));
    log.scrollTop = log.scrollHeight;
  };

  root.querySelector("#install-btn").addEventListener("click", async () => {
    state.lang = root.querySelector("#office-lang").value;
    show(root, "progress");
    // "Sync this computer" on the result screen needs the local engine up; it starts
    // while the install runs (an error reaches the sync screen's listeners).
    invoke("start_sync_engine", {}).catch(() => {});

    let unlisten = null;
    try {
      unlisten = await listen("install://line", (event) => {
        const line = textOf(event && event.payload);
        appendLog(line + "\n");
        const m = PHASE.exec(line);
        if (m) {
          fill.style.width = (Number(m[1]) / 8) * 100 + "%";
          phaseLabel.textContent = m[2];
        }
      });
    } catch {
      // Without the subscription the install still runs; only its lines go unseen.
    }
    const end = () => {
      if (typeof unlisten === "function") unlisten();
    };

    invoke("run_install", { host: state.host, user: state.user, auth: state.auth, lang: state.lang }).then(
      (res) => {
        end();
        renderResult(root, res, state);
      },
      (e) => {
        end();
        phaseLabel.textContent = "Install failed — see details.";
        appendLog("\n[error] " + errorText(e) + "\n");
      },
    );
  });
}
