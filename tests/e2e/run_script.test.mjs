// The client started as scripts/run starts it once it has built it (scripts/launch), as a
// new user on a fresh machine would: as root (as CI runs) and with no display at all.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, it } from 'node:test';

import * as h from './harness.mjs';

const { binDir, outDir: baseOut } = h.testEnvironment();
const outDir = path.join(baseOut, 'run_script');
fs.rmSync(outDir, { recursive: true, force: true });  // this run's logs only
fs.mkdirSync(outDir, { recursive: true });

const launch = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../scripts/launch');
const isRoot = process.geteuid() === 0;
const ENDED = /launch ended: (\d+)/;

// scripts/launch in a pid namespace of its own, so nothing it starts can outlive the
// test, with fresh folders, no display and the DevTools port open. The namespace's first
// process says when scripts/launch ended and stays until stop(), so that what is left
// can be seen. scripts/launch runs in a session of its own, as the foreground job of a
// terminal, where Ctrl-C reaches its whole process group.
async function startLaunch(logName) {
  await h.assertEnginePortFree();
  const root = h.makeTempDir('tidewell-e2e-');
  const dirs = { root };
  for (const name of ['home', 'config', 'data', 'cache', 'runtime', 'bkf']) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  const devtoolsPort = await h.freePort();
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'QTWEBENGINE_DISABLE_SANDBOX',
    'DBUS_SESSION_BUS_ADDRESS', 'BKF_LOCAL_API_KEY']) delete env[name];
  Object.assign(env, {
    HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime, BKF_DATA_DIR: dirs.bkf, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
  });
  const logFile = path.join(outDir, `${logName}.log`);
  const proc = h.startProcess('launch', 'unshare', ['--pid', '--fork', '--kill-child', '--mount-proc', 'sh', '-c',
    'setsid -w "$@"; echo "launch ended: $?"; exec cat >/dev/null', 'sh', launch, binDir], { env, logFile });
  const client = new h.Client({ proc, dirs, devtoolsPort, outDir, logName });
  const said = () => h.logTail(logFile, 1000);
  return {
    client,
    said,
    // Resolves once scripts/launch has ended; fails after timeoutMs.
    async ended(timeoutMs) {
      const deadline = Date.now() + timeoutMs;
      while (!ENDED.test(said())) {
        assert.ok(Date.now() < deadline, `scripts/launch did not end within ${timeoutMs} ms:\n${h.logTail(logFile)}`);
        await h.sleep(100);
      }
    },
    // What runs in the namespace besides its first process, by pid. Processes that have
    // ended wait there for that process, which never reaps them, as zombies.
    inside() {
      const table = h.processTable();
      return new Map(h.descendants(proc.pid, table).map((pid) => [pid, table.get(pid)])
        .filter(([, info]) => info && info.comm !== 'cat' && info.state !== 'Z'));
    },
  };
}

describe('scripts/launch as a new user runs it, with no display', () => {
  let run;

  afterEach(async () => {
    await run?.client.stop();
    await h.waitForEnginePortFree();
  });

  for (const ending of ['Ctrl-C', 'the client ends on its own']) {
    it(`runs the client on a virtual display, says so, and takes it down when ${ending}`, async () => {
      run = await startLaunch(`launch-${ending.split(' ')[0].toLowerCase()}`);
      // Fails early only when the script ends first; a page that never comes is
      // reported by page() itself.
      const page = await Promise.race([run.client.page(120_000), run.ended(130_000).then(() => {
        throw new Error(`scripts/launch ended before the page appeared:\n${run.said()}`);
      }, () => new Promise(() => {}))]);
      assert.deepEqual(await page.invoke('plugin:window|title', {}), { ok: true, value: 'Brackenfold Sync Client' });

      const said = run.said();
      assert.match(said, /no display \(neither DISPLAY nor WAYLAND_DISPLAY is set\), so the client runs on the virtual display :\d+ \(Xvfb\)\. Press Ctrl-C to end it\./);
      const rootNotice = /running as root, so the web view's sandbox is off for this run/;
      if (isRoot) assert.match(said, rootNotice);
      else assert.doesNotMatch(said, rootNotice);

      const inside = run.inside();
      const find = (test) => [...inside].find(([, info]) => test(info))?.[0];
      const script = find((info) => info.comm === 'bash' && info.argv.includes(launch));
      const xvfb = find((info) => info.comm === 'Xvfb');
      const tidewell = find((info) => info.comm === 'tidewell');
      // The client has a session bus of its own, as on a desktop, so the toolkit forks no bus launcher.
      const bus = find((info) => info.comm === 'dbus-daemon');
      assert.ok(script && xvfb && tidewell && bus,
        `not all of scripts/launch, Xvfb, tidewell and a session bus run: ${[...inside.values()].map((i) => i.comm)}`);
      if (ending === 'Ctrl-C') process.kill(-script, 'SIGINT');
      else process.kill(tidewell, 'SIGTERM');
      await run.ended(30_000);

      // The script waits for the display it started: it has gone by now.
      assert.equal(h.processTable().has(xvfb), false, 'Xvfb outlived scripts/launch');
      // The web engine's helpers end on their own once the client has.
      const deadline = Date.now() + 30_000;
      while (run.inside().size > 0) {
        assert.ok(Date.now() < deadline, `left running: ${[...run.inside().values()].map((i) => i.comm)}`);
        await h.sleep(100);
      }
    });
  }
});
