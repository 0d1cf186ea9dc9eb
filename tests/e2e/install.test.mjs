// The client as `cmake --install` lays it out on a Linux desktop: the programs and
// modules, the link to the system's Syncthing, the icons and the desktop entry that
// registers the invitation-link scheme; and an invitation link opened the way a browser
// opens one (xdg-open) reaching the running installed client.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import * as h from './harness.mjs';

const { binDir, outDir: baseOut } = h.testEnvironment();
const outDir = path.join(baseOut, 'install');
fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(outDir, { recursive: true });

const buildDir = path.dirname(binDir);
// Nothing listens on port 1: pairing with it fails fast, without leaving loopback.
const UNREACHABLE_LINK = 'brackenfold-sync://pair?token=t&server=127.0.0.1:1';
const SCHEME_TYPE = 'x-scheme-handler/brackenfold-sync';

let prefix;
let xvfb;

// Empty per-user folders, so that only the installed prefix can answer for the scheme.
// The prefix is not on PATH: the desktop entry has to name the client by its path.
function desktopEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  env.XDG_DATA_DIRS = path.join(prefix, 'share');
  for (const name of ['XDG_CURRENT_DESKTOP', 'DESKTOP_SESSION', 'KDE_FULL_SESSION', 'GNOME_DESKTOP_SESSION_ID', 'BROWSER']) {
    delete env[name];
  }
  return env;
}

before(() => {
  prefix = h.makeTempDir('tidewell-prefix-');
  const run = spawnSync('cmake', ['--install', buildDir, '--prefix', prefix], { encoding: 'utf8' });
  fs.writeFileSync(path.join(outDir, 'install.log'), `${run.stdout}\n${run.stderr}`);
  assert.equal(run.status, 0, `cmake --install failed:\n${run.stdout}\n${run.stderr}`);
});

after(async () => {
  await xvfb?.stop();
  if (prefix) fs.rmSync(prefix, { recursive: true, force: true });
});

describe('an installed client', () => {
  it('has its programs, modules, Syncthing link and icons in place', () => {
    for (const file of ['bin/tidewell', 'bin/bkf-redeem-helper']) {
      const full = path.join(prefix, file);
      assert.ok(fs.existsSync(full), `${file} is not installed`);
      fs.accessSync(full, fs.constants.X_OK);
    }
    // Private modules go in the application's own library folder, not among the programs.
    for (const module of ['bkf-redeem-helper-commands.so', 'bkf-redeem-helper-keychain.so']) {
      assert.ok(fs.existsSync(path.join(prefix, 'lib/tidewell', module)), `${module} is not in lib/tidewell`);
    }
    assert.deepEqual(fs.readdirSync(path.join(prefix, 'bin')).sort(), ['bkf-redeem-helper', 'tidewell']);
    const link = path.join(prefix, 'share/tidewell/resources/syncthing/syncthing');
    const system = spawnSync('sh', ['-c', 'command -v syncthing'], { encoding: 'utf8' }).stdout.trim();
    assert.equal(fs.realpathSync(link), fs.realpathSync(system), 'the Syncthing link does not reach the system\'s');
    for (const size of ['32x32', '128x128', '256x256']) {
      const icon = path.join(prefix, `share/icons/hicolor/${size}/apps/tidewell.png`);
      assert.ok(fs.existsSync(icon), `no ${size} icon`);
    }
  });

  it('registers its desktop entry as the handler of the invitation-link scheme', () => {
    const entry = fs.readFileSync(path.join(prefix, 'share/applications/tidewell.desktop'), 'utf8');
    assert.ok(entry.split("\n").includes(`Exec=${path.join(prefix, "bin/tidewell")} %u`), entry);
    assert.match(entry, new RegExp(`^MimeType=.*${SCHEME_TYPE.replace('/', '\\/')};`, 'm'));
    const validate = spawnSync('desktop-file-validate', [path.join(prefix, 'share/applications/tidewell.desktop')],
      { encoding: 'utf8' });
    assert.equal(validate.status, 0, `the desktop entry is invalid:\n${validate.stdout}${validate.stderr}`);

    const home = h.makeTempDir('tidewell-xdg-');
    const query = spawnSync('xdg-mime', ['query', 'default', SCHEME_TYPE], {
      encoding: 'utf8',
      env: desktopEnv({ HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data') }),
    });
    assert.equal(query.stdout.trim(), 'tidewell.desktop', `xdg-mime answered: ${query.stdout}${query.stderr}`);
  });

  it('receives an invitation link opened with xdg-open while it runs', async () => {
    xvfb = await h.startXvfb(outDir);
    await h.assertEnginePortFree();
    assert.ok(!(process.env.PATH ?? '').split(':').includes(path.join(prefix, 'bin')), 'the prefix is on PATH');
    Object.assign(process.env, { XDG_DATA_DIRS: desktopEnv().XDG_DATA_DIRS });
    const client = await h.startClient({
      binDir, outDir, display: xvfb.display, logName: 'installed', program: path.join(prefix, 'bin/tidewell'),
    });
    try {
      const page = await client.page();
      const results = await page.listen('pair-result');
      // As a browser would: xdg-open finds the scheme's handler and runs `tidewell <link>`,
      // which hands the link to the running client and ends.
      const opened = spawnSync('xdg-open', [UNREACHABLE_LINK], {
        encoding: 'utf8',
        timeout: 90_000,
        env: desktopEnv({
          DISPLAY: xvfb.display,
          HOME: client.dirs.home,
          XDG_CONFIG_HOME: client.dirs.config,
          XDG_DATA_HOME: client.dirs.data,
          XDG_CACHE_HOME: client.dirs.cache,
          XDG_RUNTIME_DIR: client.dirs.runtime,
          BKF_DATA_DIR: client.dirs.bkf,
          QTWEBENGINE_DISABLE_SANDBOX: '1',
        }),
      });
      fs.writeFileSync(path.join(outDir, 'xdg-open.log'), `${opened.stdout}\n${opened.stderr}`);
      assert.equal(opened.status, 0, `xdg-open failed (${opened.status}):\n${opened.stdout}${opened.stderr}`);
      const event = await page.waitForEvent(results, { timeoutMs: 120_000 });
      const payload = typeof event.payload === 'string' ? JSON.parse(event.payload) : event.payload;
      assert.equal(payload.ok, false, 'pairing with an unreachable server succeeded');
      // The helper's own words: it ran from the prefix and found its modules there.
      assert.match(payload.error, /^✗ Couldn't reach the Brackenfold server\./);
      assert.ok(client.proc.exit === null, `the installed client ended:\n${client.log()}`);
    } finally {
      await client.stop();
      fs.rmSync(client.dirs.root, { recursive: true, force: true });
      await h.waitForEnginePortFree();
    }
  });
});
