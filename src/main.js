// The sync screen: pairing, shared folders, the engine pill, and the boot routing to
// the set-up wizard's mode picker.
import { errorText, invoke, listen, mountInstaller } from "./installer.js";

const T = {
  en: {
    pillWait: "Starting…",
    pillOk: "Ready",
    pillErr: "Syncthing error",
    sec1Title: "1. Connection",
    sec1Hint: "Paste the link your office admin gave you.",
    pairBtn: "Connect",
    sec2Title: "2. Folders",
    sec2Hint: "Pick a folder — it will appear for the office agents.",
    shareBtn: "Share a folder…",
    refreshBtn: "Refresh",
    foot: "Runs in the tray. Closing the window doesn't stop syncing.",
    foldersEmpty: "No shared folders yet.",
    pasteLink: "Paste a link.",
    connecting: "Connecting…",
    connectedAs: (e) => "Connected as “" + e + "”.",
    connected: "Connected.",
    openingPicker: "Opening folder picker…",
    folderAdded: (l) => "Folder “" + l + "” added.",
    noFolder: "No folder selected",
    pairError: "Connection failed",
    removeTitle: "Stop sharing (your files are kept)",
    removing: "Removing…",
    removed: "Folder removed.",
  },
};
const LANG = "en";

function t(key) {
  return T[LANG][key];
}

// A value counts only when it is present and not empty.
function present(v) {
  if (typeof v === "string") return v !== "" ? v : null;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return null;
}

let linkInput;
let pairMsg;
let shareMsg;
let folderList;
let pill;
let mounted = false;

function applyStaticI18n() {
  document.documentElement.lang = LANG;
  for (const el of document.querySelectorAll("[data-i18n]")) {
    const text = T[LANG][el.getAttribute("data-i18n")];
    if (typeof text === "string" && text !== "") el.textContent = text;
  }
}

function setPill(key, cls) {
  pill.textContent = t(key);
  pill.className = "pill " + cls;
}

function msg(el, text, kind) {
  el.textContent = text ? text : "";
  el.className = kind ? "msg msg-" + kind : "msg";
}

function employeeOf(data) {
  if (!data || typeof data !== "object") return null;
  const inner = data.data && typeof data.data === "object" ? data.data : {};
  return present(data.employee) ?? present(inner.employee) ?? null;
}

function folderItem(label, state, id) {
  const li = document.createElement("li");
  li.className = "folder";
  const l = document.createElement("span");
  l.className = "f-label";
  l.textContent = label;
  l.title = label;
  const s = document.createElement("span");
  s.className = "f-state";
  s.textContent = state;
  const x = document.createElement("button");
  x.type = "button";
  x.className = "f-x";
  x.textContent = "✕";
  x.title = t("removeTitle");
  x.setAttribute("data-id", id);
  li.append(l, s, x);
  return li;
}

function renderFolders(data) {
  const outer = data && typeof data === "object" ? data : {};
  const inner = outer.data && typeof outer.data === "object" ? outer.data : {};
  const list = outer.folders ?? inner.folders ?? [];
  folderList.replaceChildren();
  if (!Array.isArray(list) || list.length === 0) {
    const li = document.createElement("li");
    li.className = "folder empty";
    li.textContent = t("foldersEmpty");
    folderList.append(li);
    return;
  }
  for (const entry of list) {
    const f = entry && typeof entry === "object" ? entry : {};
    const sync = f.sync && typeof f.sync === "object" ? f.sync : {};
    const label = present(f.label) ?? present(f.folderId) ?? "folder";
    const state = present(sync.state) ?? present(f.state) ?? "—";
    folderList.append(folderItem(label, state, present(f.folderId) ?? ""));
  }
}

function refresh() {
  invoke("refresh_status", {}).then(
    (data) => renderFolders(data),
    () => renderFolders(null),
  );
}

function showPairOutcome(data) {
  const name = employeeOf(data);
  msg(pairMsg, name ? t("connectedAs")(name) : t("connected"), "ok");
  refresh();
}

function doPair() {
  const link = linkInput.value.trim();
  if (!link) {
    msg(pairMsg, t("pasteLink"), "err");
    return;
  }
  msg(pairMsg, t("connecting"), "wait");
  invoke("pair", { link }).then(
    (data) => showPairOutcome(data),
    (e) => msg(pairMsg, errorText(e), "err"),
  );
}

function doShare() {
  msg(shareMsg, t("openingPicker"), "wait");
  invoke("share_folder", {}).then(
    (data) => {
      const r = data && typeof data === "object" ? data : {};
      const label = present(r.label) ?? present(r.folderId) ?? "folder";
      msg(shareMsg, t("folderAdded")(label), "ok");
      refresh();
    },
    (e) => {
      const text = errorText(e);
      if (text === t("noFolder")) msg(shareMsg, "");
      else msg(shareMsg, text, "err");
    },
  );
}

function doUnshare(id) {
  if (!id) return;
  msg(shareMsg, t("removing"), "wait");
  invoke("unshare_folder", { folderId: id }).then(
    () => {
      msg(shareMsg, t("removed"), "ok");
      refresh();
    },
    (e) => msg(shareMsg, errorText(e), "err"),
  );
}

function payloadText(p) {
  if (p == null) return "";
  return typeof p === "string" ? p : String(p);
}

function onPairResult(event) {
  const p = event && event.payload && typeof event.payload === "object" ? event.payload : {};
  if (p.ok === true) {
    showPairOutcome(p.data);
    return;
  }
  msg(pairMsg, payloadText(p.error) || t("pairError"), "err");
}

document.addEventListener("DOMContentLoaded", () => {
  linkInput = document.getElementById("link-input");
  pairMsg = document.getElementById("pair-msg");
  shareMsg = document.getElementById("share-msg");
  folderList = document.getElementById("folders");
  pill = document.getElementById("st-pill");

  applyStaticI18n();

  document.getElementById("pair-btn").addEventListener("click", doPair);
  document.getElementById("share-btn").addEventListener("click", doShare);
  document.getElementById("refresh-btn").addEventListener("click", refresh);

  const installerRoot = document.getElementById("installer-root");
  const syncUi = document.getElementById("sync-ui");
  const openInstaller = document.getElementById("open-installer");

  const enterSyncMode = () => {
    installerRoot.hidden = true;
    syncUi.hidden = false;
    openInstaller.hidden = false;
    pill.hidden = false;
    invoke("start_sync_engine", {}).catch(() => {});
    refresh();
  };
  const mountOnce = () => {
    if (mounted) return;
    mounted = true;
    mountInstaller({ rootSel: "#installer-root", onSyncOnly: enterSyncMode });
  };

  openInstaller.addEventListener("click", () => {
    installerRoot.hidden = false;
    mountOnce();
  });

  // Every launch opens on the wizard's mode picker.
  syncUi.hidden = true;
  pill.hidden = true;
  openInstaller.hidden = true;
  installerRoot.hidden = false;
  mountOnce();

  folderList.addEventListener("click", (e) => {
    const button = e.target instanceof Element ? e.target.closest(".f-x") : null;
    if (button && folderList.contains(button)) doUnshare(button.getAttribute("data-id") ?? "");
  });

  linkInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) doPair();
  });

  listen("syncthing-ready", () => setPill("pillOk", "pill-ok")).catch(() => {});
  listen("syncthing-error", (event) => {
    setPill("pillErr", "pill-err");
    msg(pairMsg, payloadText(event && event.payload), "err");
  }).catch(() => {});
  listen("pair-result", onPairResult).catch(() => {});

  refresh();
});
