// Drives the real tidewell window: its own X server, its own home folders, the page
// reached over Qt WebEngine's DevTools port. Every process started here is stopped by
// its process group (the client's whole tree by its pid namespace), also when a test
// fails or this process is killed.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { after, before } from 'node:test';

import CDP from 'chrome-remote-interface';
import { PNG } from 'pngjs';

// The client's sync engine always listens here (a product constant).
export const ENGINE_PORT = 8384;
export const PAGE_URL = 'tidewell://app/index.html';
export const APP_IDENTIFIER = 'com.brackenfold.tidewell';

const isRoot = process.geteuid() === 0;

// --- tools ---

// A test that needs a tool fails, naming the Debian package that brings it.
export function requireTool(tool, debianPackage) {
  const found = spawnSync('sh', ['-c', 'command -v "$1"', 'sh', tool], { stdio: 'ignore' }).status === 0;
  if (!found) throw new Error(`${tool} is missing: install the Debian package ${debianPackage} (scripts/setup does)`);
}

// --- where things are ---

export function testEnvironment() {
  const binDir = process.env.TIDEWELL_BIN_DIR;
  if (!binDir) throw new Error('TIDEWELL_BIN_DIR is not set (the build\'s bin folder)');
  for (const name of ['tidewell', 'bkf-redeem-helper', 'resources/syncthing/syncthing']) {
    if (!fs.existsSync(path.join(binDir, name))) throw new Error(`${name} is missing in ${binDir}`);
  }
  const outDir = process.env.E2E_OUTPUT_DIR ?? fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-e2e-out-'));
  fs.mkdirSync(outDir, { recursive: true });
  return { binDir, outDir };
}

const tempDirs = new Set();

// A private temporary folder; removed when this process ends, should the test not have
// removed it already.
export function makeTempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o700);
  tempDirs.add(dir);
  return dir;
}

// --- processes ---

const running = new Set();

function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // already gone
  }
}

// Last resort: whatever is still running when this process ends goes with it.
process.on('exit', () => {
  for (const p of running) killGroup(p.pid, 'SIGKILL');
  for (const dir of tempDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // a process that is still dying wrote into it; nothing more to do
    }
  }
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}
// The test runner starts this file in a child process; should the runner go, so do we.
const parentAtStart = process.ppid;
setInterval(() => {
  if (process.ppid !== parentAtStart) process.exit(1);
}, 1000).unref();

const hasSetpriv = spawnSync('setpriv', ['--help'], { stdio: 'ignore' }).status === 0;

// Starts a program in a process group of its own that dies with this process, with
// standard output and error appended to logFile.
export function startProcess(name, program, args, { env = process.env, logFile, extraFds = [] } = {}) {
  const log = fs.openSync(logFile, 'a');
  const [cmd, argv] = hasSetpriv ? ['setpriv', ['--pdeathsig', 'KILL', '--', program, ...args]] : [program, args];
  const child = spawn(cmd, argv, { env, detached: true, stdio: ['pipe', log, log, ...extraFds] });
  fs.closeSync(log);
  const proc = { name, pid: child.pid, child, logFile, exit: null };
  proc.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      proc.exit = { code, signal };
      running.delete(proc);
      resolve(proc.exit);
    });
    child.on('error', (error) => {
      proc.exit = { code: null, signal: null, error };
      running.delete(proc);
      resolve(proc.exit);
    });
  });
  if (child.pid === undefined) throw new Error(`${name}: cannot start ${program}`);
  running.add(proc);
  return proc;
}

// SIGTERM to the group, SIGKILL after graceMs; waits for the process to be reaped.
export async function stopProcess(proc, graceMs = 0) {
  if (!proc || proc.exit) return;
  if (graceMs > 0) {
    killGroup(proc.pid, 'SIGTERM');
    if (await Promise.race([proc.exited.then(() => true), sleep(graceMs, false, { ref: false })])) {
      killGroup(proc.pid, 'SIGKILL');  // stragglers of the group
      return;
    }
  }
  killGroup(proc.pid, 'SIGKILL');
  await Promise.race([proc.exited, sleep(10_000, undefined, { ref: false })]);
}

export function logTail(file, lines = 40) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '(no log)';
  }
}

// pid -> { state, ppid, comm, argv } for every process this user can see.
export function processTable() {
  const table = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const fields = stat.slice(close + 2).split(' ');
      const argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').filter((s) => s !== '');
      table.set(Number(entry), {
        state: fields[0],
        ppid: Number(fields[1]),
        comm: stat.slice(stat.indexOf('(') + 1, close),
        argv,
        utime: Number(fields[11]),
        stime: Number(fields[12]),
      });
    } catch {
      // ended meanwhile
    }
  }
  return table;
}

export function descendants(pid, table = processTable()) {
  const out = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [child, info] of table) {
      if (info.ppid === parent) {
        out.push(child);
        queue.push(child);
      }
    }
  }
  return out;
}

// --- ports ---

// A free port below the kernel's ephemeral range: a port handed out there could be taken
// as the local end of some outgoing connection (even a connection to itself) before the
// program it is meant for binds it.
const handedOut = new Set();
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const port = 23000 + Math.floor(Math.random() * 9000);
    if (handedOut.has(port) || !(await canListen(port))) continue;
    handedOut.add(port);
    return port;
  }
  throw new Error('no free port between 23000 and 32000 on 127.0.0.1');
}

function canListen(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.on('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

export async function assertEnginePortFree() {
  if (!(await canListen(ENGINE_PORT))) {
    throw new Error(
      `127.0.0.1:${ENGINE_PORT} is already in use. The client's Syncthing always listens there, ` +
        'so the e2e tests cannot run while another program (another Syncthing or client) holds it.',
    );
  }
}

export async function waitForEnginePortFree(timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await canListen(ENGINE_PORT)) return;
    await sleep(200);
  }
  throw new Error(`127.0.0.1:${ENGINE_PORT} was still in use ${timeoutMs} ms after the client was stopped`);
}

// A loopback address on whose port 22 nothing listens (the SSH test servers take
// 127.0.0.2 … 127.0.0.254): connecting there is refused at once.
export async function addressWithoutSsh() {
  const host = `127.0.3.${1 + Math.floor(Math.random() * 250)}`;
  const refused = await new Promise((resolve) => {
    const socket = net.connect(22, host);
    socket.on('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.on('error', (error) => resolve(error.code === 'ECONNREFUSED'));
  });
  if (!refused) throw new Error(`something answers on ${host}:22; these tests need that port closed`);
  return host;
}

// --- X server ---

// Xvfb on a display number it picks itself (-displayfd), without TCP, and without key
// repeat: a typing tool that a busy machine holds up between a key's press and its
// release would otherwise type that key twice or more.
// Starts a program that reports one line on its file descriptor 3 once it is ready
// (Xvfb's display, dbus-daemon's address); resolves with the process and that line.
async function startReporting(name, args, logFile) {
  const proc = startProcess(name, name, args, { logFile, extraFds: ['pipe'] });
  const fd3 = proc.child.stdio[3];
  let text = '';
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} reported nothing within 60 s`)), 60_000);
    fd3.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    proc.exited.then(() => {
      clearTimeout(timer);
      reject(new Error(`${name} ended at start:\n${logTail(proc.logFile)}`));
    });
  }).catch(async (error) => {
    await stopProcess(proc);
    throw error;
  });
  fd3.destroy();
  return { proc, line };
}

// A display with its own session bus, as every desktop has one: without a bus the
// toolkit's D-Bus library forks a launcher from the running client.
export async function startXvfb(outDir) {
  const { proc, line } = await startReporting(
    'Xvfb',
    ['-displayfd', '3', '-nolisten', 'tcp', '-r', '-screen', '0', '1280x1024x24', '-br', '-noreset'],
    path.join(outDir, 'xvfb.log'),
  );
  const display = `:${line}`;
  let bus;
  try {
    // No service directories in its configuration: nothing (no keyring) starts on demand.
    const dir = makeTempDir('tidewell-e2e-bus-');
    const config = path.join(path.dirname(fileURLToPath(import.meta.url)), 'session-bus.conf');
    bus = await startReporting(
      'dbus-daemon',
      ['--config-file', config, '--nofork', '--nopidfile', '--address', `unix:path=${dir}/bus`, '--print-address=3'],
      path.join(outDir, 'session-bus.log'),
    );
  } catch (error) {
    await stopProcess(proc);
    throw error;
  }
  sessionBuses.set(display, bus.line);
  return {
    display,
    proc,
    stop: async () => {
      sessionBuses.delete(display);
      await stopProcess(bus.proc, 2000);
      await stopProcess(proc, 2000);
    },
  };
}

// The session bus of each test display, by display name.
const sessionBuses = new Map();

// --- the client ---

// A client run: fresh home, configuration, data and runtime folders under root (unless
// given), the display's session bus, DevTools on a free loopback port. It runs in a pid namespace
// of its own, so stopping it ends its whole tree, Syncthing included. With
// trustCertificate, that certificate replaces the system CA bundle inside a private
// mount namespace: the client's helper runs then trust that server and no other, and
// nothing outside the client's tree changes.
// program: another window program to run the same way (the benchmark's baseline).
// env: variables to set over the run's own; undefined removes one.
export async function startClient({
  binDir, outDir, display, root, trustCertificate, args = [], logName = 'client', program = path.join(binDir, 'tidewell'),
  env: extraEnv = {},
}) {
  root ??= makeTempDir('tidewell-e2e-');
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    cache: path.join(root, 'cache'),
    runtime: path.join(root, 'runtime'),
    bkf: path.join(root, 'bkf-data'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const devtoolsPort = await freePort();

  const env = { ...process.env };
  for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'BKF_LOCAL_API_KEY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) {
    delete env[name];
  }
  // The display's session bus, when the display has one.
  if (sessionBuses.has(display)) env.DBUS_SESSION_BUS_ADDRESS = sessionBuses.get(display);
  Object.assign(env, {
    DISPLAY: display,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    BKF_DATA_DIR: dirs.bkf,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
  });
  for (const [name, value] of Object.entries(extraEnv)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  // Chromium refuses its sandbox as root; inside a user namespace we are root as well.
  const mapsRoot = !isRoot;
  if (isRoot || mapsRoot) env.QTWEBENGINE_DISABLE_SANDBOX = '1';

  const unshare = [];
  if (mapsRoot) unshare.push('--user', '--map-root-user');
  unshare.push('--mount', '--propagation', 'private', '--pid', '--fork', '--kill-child', '--mount-proc');
  let script = 'exec "$@"';
  const scriptArgs = [];
  if (trustCertificate) {
    const bundle = systemCaBundle();
    // The paths travel as arguments, never inside the script text.
    script = 'mount --bind -- "$1" "$2" || exit 125; shift 2; exec "$@"';
    scriptArgs.push(trustCertificate, bundle);
  }
  const logFile = path.join(outDir, `${logName}.log`);
  clientLogs.add(logFile);
  clientLogs.add(path.join(outDir, `${logName}-console.log`));
  const proc = startProcess(
    'tidewell',
    'unshare',
    [...unshare, 'sh', '-c', script, 'tidewell-e2e', ...scriptArgs, program, ...args],
    { env, logFile },
  );
  return new Client({ proc, dirs, devtoolsPort, outDir, logName });
}

// A client of its own for the enclosing describe: started before its tests with the
// options that options() gives then, stopped after them with its folders removed.
export function describeClient(options) {
  const own = {};
  before(async () => {
    await assertEnginePortFree();
    own.client = await startClient(options());
    own.page = await own.client.page();
  });
  after(async () => {
    await own.client?.stop();
    if (own.client) fs.rmSync(own.client.dirs.root, { recursive: true, force: true });
    await waitForEnginePortFree();
  });
  return own;
}

// A later start of the client in the same folders, X display and runtime folder as
// `client` (so it finds the running client's instance socket), in namespaces of its own.
// Resolves with its exit once it ended; after timeoutMs it is killed and the exit says so.
export async function runLaterStart(client, { binDir, outDir, display, args = [], logName, timeoutMs = 90_000, env }) {
  const later = await startClient({ binDir, outDir, display, root: client.dirs.root, args, logName, env });
  const exit = await Promise.race([later.proc.exited, sleep(timeoutMs, null, { ref: false })]);
  if (exit) return { ...exit, log: later.log() };
  await later.stop();
  return { code: null, signal: null, timedOut: true, log: later.log() };
}

// The CA bundle that libcurl, and so the helper, reads when a program names none.
export function systemCaBundle() {
  const asked = spawnSync('curl-config', ['--ca'], { encoding: 'utf8' });
  const bundle = asked.status === 0 ? asked.stdout.trim() : '';
  const chosen = bundle || '/etc/ssl/certs/ca-certificates.crt';
  if (!fs.existsSync(chosen)) throw new Error(`no system CA bundle at ${chosen}`);
  return chosen;
}

export class Client {
  constructor({ proc, dirs, devtoolsPort, outDir, logName }) {
    Object.assign(this, { proc, dirs, devtoolsPort, outDir, logName });
    this.sessions = [];
  }

  get syncthingHome() {
    return path.join(this.dirs.data, APP_IDENTIFIER, 'syncthing-home');
  }

  log(lines = 40) {
    return logTail(this.proc.logFile, lines);
  }

  // The tidewell process itself: the child of unshare, pid 1 of the namespace.
  tidewellPid(table = processTable()) {
    for (const [pid, info] of table) {
      if (info.ppid === this.proc.pid) return pid;
    }
    return undefined;
  }

  async targets() {
    return CDP.List({ host: '127.0.0.1', port: this.devtoolsPort });
  }

  // Waits for the page target and attaches to it.
  async page(timeoutMs = 180_000) {
    const deadline = Date.now() + timeoutMs;
    let lastError;
    while (Date.now() < deadline) {
      if (this.proc.exit) {
        throw new Error(`the client ended (${JSON.stringify(this.proc.exit)}) before its page appeared:\n${this.log()}`);
      }
      try {
        const target = (await this.targets()).find((t) => t.type === 'page' && t.url === PAGE_URL);
        if (target) {
          const cdp = await CDP({ host: '127.0.0.1', port: this.devtoolsPort, target: target.id });
          const session = new PageSession(cdp, path.join(this.outDir, `${this.logName}-console.log`));
          await session.ready();
          this.sessions.push(session);
          return session;
        }
      } catch (error) {
        lastError = error;
      }
      await sleep(100);
    }
    throw new Error(`no page at ${PAGE_URL} within ${timeoutMs} ms (${lastError ?? 'no target'}):\n${this.log()}`);
  }

  async stop() {
    for (const s of this.sessions) {
      const text = await s.text();
      if (text !== undefined) pageTexts.push({ name: this.logName, text });
      await s.close();
    }
    this.sessions = [];
    await stopProcess(this.proc);
    collectClientSecrets(this.dirs);
  }
}

// One DevTools session on the page: evaluates code there, calls the page API, and
// records what the page's event listeners receive.
export class PageSession {
  constructor(cdp, consoleLog) {
    this.cdp = cdp;
    this.consoleLog = consoleLog;
    this.received = [];
    this.waiters = new Set();
    this.nextTag = 1;
  }

  async ready() {
    const { Runtime } = this.cdp;
    // A client that crashes closes the connection; waits end then instead of hanging.
    this.cdp.on('disconnect', () => {
      this.disconnected = true;
      for (const w of this.waiters) w();
    });
    Runtime.bindingCalled(({ name, payload }) => {
      if (name !== '__e2eEvent') return;
      this.received.push(JSON.parse(payload));
      for (const w of this.waiters) w();
    });
    Runtime.consoleAPICalled(({ type, args }) => {
      const text = args.map((a) => (a.value !== undefined ? JSON.stringify(a.value) : a.description ?? a.type));
      fs.appendFileSync(this.consoleLog, `console.${type}: ${text.join(' ')}\n`);
    });
    Runtime.exceptionThrown(({ exceptionDetails }) => {
      fs.appendFileSync(this.consoleLog, `exception: ${exceptionDetails.exception?.description ?? exceptionDetails.text}\n`);
    });
    await Runtime.enable();
    await Runtime.addBinding({ name: '__e2eEvent' });
    // The page's own script may still be loading; everything here needs the page API.
    await this.evaluate(`new Promise((resolve) => document.readyState === 'complete'
      ? resolve() : window.addEventListener('load', () => resolve(), { once: true }))`);
  }

  // The value of an expression (awaited when it is a promise); throws what it threw.
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.cdp.Runtime.evaluate({
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails) {
      throw new Error(`page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
  }

  // window.__TIDEWELL__.core.invoke(command, args) → { ok: true, value } or { ok: false, error }.
  async invoke(command, args) {
    const call = args === undefined ? JSON.stringify(command) : `${JSON.stringify(command)}, ${JSON.stringify(args)}`;
    return this.evaluate(`window.__TIDEWELL__.core.invoke(${call}).then(
      (value) => ({ ok: true, value: value === undefined ? '<undefined>' : value }),
      (error) => ({ ok: false, error: typeof error === 'string' ? error : '<not a string> ' + String(error) }))`);
  }

  // Subscribes through the page API; every event it receives is recorded under the
  // returned tag. Resolves once listen's promise resolved with its unlisten function.
  async listen(eventName) {
    const tag = `l${this.nextTag++}`;
    const kind = await this.evaluate(`(async () => {
      window.__e2eUnlisten = window.__e2eUnlisten || {};
      const unlisten = await window.__TIDEWELL__.event.listen(${JSON.stringify(eventName)},
        (event) => __e2eEvent(JSON.stringify({ tag: ${JSON.stringify(tag)}, event })));
      window.__e2eUnlisten[${JSON.stringify(tag)}] = unlisten;
      return typeof unlisten;
    })()`);
    if (kind !== 'function') throw new Error(`listen resolved with a ${kind}, not an unlisten function`);
    return tag;
  }

  async unlisten(tag) {
    await this.evaluate(`window.__e2eUnlisten[${JSON.stringify(tag)}]()`);
  }

  eventsFor(tag) {
    return this.received.filter((r) => r.tag === tag).map((r) => r.event);
  }

  // Resolves with the first recorded event of the tag for which accept holds.
  waitForEvent(tag, { timeoutMs, accept = () => true, failOn } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.disconnected) return done(reject, new Error('the client closed its DevTools connection (ended?)'));
        if (failOn) {
          const failed = this.eventsFor(failOn)[0];
          if (failed) return done(reject, new Error(`got ${failed.event} instead: ${JSON.stringify(failed.payload)}`));
        }
        const hit = this.eventsFor(tag).find(accept);
        if (hit) done(resolve, hit);
      };
      const timer = setTimeout(() => done(reject, new Error(`no event for listener ${tag} within ${timeoutMs} ms`)),
        timeoutMs);
      const done = (fn, value) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        fn(value);
      };
      this.waiters.add(check);
      check();
    });
  }

  // Loads another document into the window and waits for its load event.
  async navigate(url) {
    await this.cdp.Page.enable();
    let gone;
    const disconnected = new Promise((resolve) => {
      gone = () => this.disconnected && resolve('the client closed its DevTools connection (ended?)');
      this.waiters.add(gone);
    });
    try {
      const loaded = this.cdp.Page.loadEventFired().then(() => undefined);
      const { errorText } = await this.cdp.Page.navigate({ url });
      if (errorText) throw new Error(`navigating to ${url}: ${errorText}`);
      const failure = await Promise.race([
        loaded,
        disconnected,
        sleep(120_000, 'no load event within 120 s', { ref: false }),
      ]);
      if (failure) throw new Error(`navigating to ${url}: ${failure}`);
    } finally {
      this.waiters.delete(gone);
    }
  }

  // Everything the page holds as text, hidden parts included; undefined once it is gone.
  async text() {
    try {
      return await Promise.race([
        this.evaluate('document.documentElement.textContent'),
        sleep(30_000, undefined, { ref: false }),
      ]);
    } catch {
      return undefined;
    }
  }

  async screenshot(file) {
    const { data } = await this.cdp.Page.captureScreenshot({ format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async close() {
    try {
      await this.cdp.close();
    } catch {
      // the client is gone already
    }
  }
}

// --- secrets ---

// Every password, session secret and API key a suite used; after the suite none may
// appear in a client's log, in the page's console messages or in the page's text.
const secrets = new Map();  // value -> { what, pageMayShow }
const clientLogs = new Set();
const pageTexts = [];  // { name, text }

// pageMayShow: a secret the page shows by design (the generated sign-in password on the
// result screen); it must still stay out of every log.
export function addSecret(value, what, { pageMayShow = false } = {}) {
  if (typeof value !== 'string' || value.length < 6) throw new Error(`${what}: not a secret worth checking`);
  if (!secrets.has(value)) secrets.set(value, { what, pageMayShow });
}

// The engine's API key and the stored session secrets of a client's folders.
function collectClientSecrets(dirs) {
  try {
    const key = readApiKey(path.join(dirs.data, APP_IDENTIFIER, 'syncthing-home'));
    if (key) addSecret(key, "the client engine's API key");
  } catch {
    // no engine was set up
  }
  const store = path.join(dirs.bkf, 'secrets');
  for (const name of fs.existsSync(store) ? fs.readdirSync(store) : []) {
    try {
      addSecret(fs.readFileSync(path.join(store, name), 'utf8'), 'a stored session secret');
    } catch {
      // not a file
    }
  }
}

export function leakedSecrets() {
  const leaks = [];
  for (const file of clientLogs) {
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      continue;  // nothing was written
    }
    for (const [value, { what }] of secrets) {
      if (text.includes(value)) leaks.push(`${what} in ${path.basename(file)}`);
    }
  }
  for (const { name, text } of pageTexts) {
    for (const [value, { what, pageMayShow }] of secrets) {
      if (!pageMayShow && text.includes(value)) leaks.push(`${what} in the text of the page of ${name}`);
    }
  }
  return leaks;
}

after(() => {
  const leaks = leakedSecrets();
  if (leaks.length === 0) return;
  // A failed hook skips the suite's own later ones: nothing it started may outlive it.
  for (const p of running) killGroup(p.pid, 'SIGKILL');
  // Names where a secret was found, never the secret.
  throw new Error(`secrets leaked:\n  ${leaks.join('\n  ')}`);
});

// --- a box that holds pairing runs ---

// A box that never answers: it accepts the helper's connection and holds it until
// released, so a test sees a pairing run in progress and decides when it ends (the
// helper then fails to reach the box).
export async function startHoldingBox() {
  const sockets = new Set();
  let everOpen = 0;
  const server = net.createServer((socket) => {
    sockets.add(socket);
    everOpen += 1;
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    link: (n) => `brackenfold-sync://pair?token=held-${n}&server=127.0.0.1:${port}`,
    get open() { return sockets.size; },
    get everOpen() { return everOpen; },
    release() {
      for (const socket of sockets) socket.destroy();
    },
    async stop() {
      this.release();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// --- Syncthing of the client ---

export function readApiKey(syncthingHome) {
  const xml = fs.readFileSync(path.join(syncthingHome, 'config.xml'), 'utf8');
  const m = /<apikey>([^<]*)<\/apikey>/.exec(xml);
  return m ? m[1].trim() : undefined;
}

// GET on the client's Syncthing; never throws for a refused connection.
export async function engineGet(pathname, apiKey) {
  try {
    const response = await fetch(`http://127.0.0.1:${ENGINE_PORT}${pathname}`, {
      headers: apiKey === undefined ? {} : { 'X-API-Key': apiKey },
      signal: AbortSignal.timeout(30_000),
    });
    const text = await response.text();
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      body = text;
    }
    return { status: response.status, body };
  } catch (error) {
    return { status: 0, body: String(error.cause ?? error) };
  }
}

// --- pictures ---

export async function xScreenshot(display, file) {
  const run = spawnSync('import', ['-display', display, '-window', 'root', file], { encoding: 'utf8', timeout: 60_000 });
  if (run.status !== 0) throw new Error(`import failed (${run.status}): ${run.stderr}`);
}

// How much a region of a PNG varies: its most common colour's share and the number of
// distinct colours.
export function pngRegionStats(file, region) {
  const png = PNG.sync.read(fs.readFileSync(file));
  const { x = 0, y = 0, width = png.width, height = png.height } = region ?? {};
  const counts = new Map();
  for (let row = y; row < Math.min(y + height, png.height); row++) {
    for (let col = x; col < Math.min(x + width, png.width); col++) {
      const i = (row * png.width + col) * 4;
      const rgb = (png.data[i] << 16) | (png.data[i + 1] << 8) | png.data[i + 2];
      counts.set(rgb, (counts.get(rgb) ?? 0) + 1);
    }
  }
  let total = 0;
  let top = 0;
  let topColour = 0;
  for (const [colour, n] of counts) {
    total += n;
    if (n > top) {
      top = n;
      topColour = colour;
    }
  }
  return {
    width: png.width,
    height: png.height,
    distinctColours: counts.size,
    dominantShare: total === 0 ? 1 : top / total,
    dominantColour: `#${topColour.toString(16).padStart(6, '0')}`,
  };
}

export { sleep };
