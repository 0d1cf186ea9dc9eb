// The client's shell around its window: starting hidden, closing to the background,
// later starts handing over to the running client, the autostart entry, the tray menu,
// and the pairing runs that invitation links of later starts begin.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import * as h from './harness.mjs';

const { binDir, outDir: baseOut } = h.testEnvironment();
const outDir = path.join(baseOut, 'shell');
fs.rmSync(outDir, { recursive: true, force: true });  // this run's logs only
fs.mkdirSync(outDir, { recursive: true });

// Nothing listens on port 1: pairing with it fails fast, without leaving loopback.
const UNREACHABLE_LINK = 'brackenfold-sync://pair?token=t&server=127.0.0.1:1';

let xvfb;
let laterStarts = 0;

before(async () => {
  xvfb = await h.startXvfb(outDir);
});

after(async () => {
  await xvfb?.stop();
});

async function startClient(options = {}) {
  await h.assertEnginePortFree();
  return h.startClient({ binDir, outDir, display: xvfb.display, ...options });
}

async function stopClient(client) {
  await client?.stop();
  if (client) fs.rmSync(client.dirs.root, { recursive: true, force: true });
  await h.waitForEnginePortFree();
}

function laterStart(client, args) {
  laterStarts += 1;
  return h.runLaterStart(client, {
    binDir, outDir, display: xvfb.display, args, logName: `later-start-${laterStarts}`,
  });
}

async function isVisible(page) {
  const answer = await page.invoke('plugin:window|is_visible', {});
  assert.equal(answer.ok, true, `is_visible failed: ${answer.error}`);
  return answer.value;
}

// Polls until the window's visibility is `wanted`; bounded.
async function waitVisible(page, wanted, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  let seen;
  while (Date.now() < deadline) {
    seen = await isVisible(page);
    if (seen === wanted) return;
    await h.sleep(100);
  }
  assert.equal(seen, wanted, `the window's visibility stayed ${seen} for ${timeoutMs} ms`);
}

function assertExitedZero(exit, what) {
  assert.ok(!exit.timedOut, `${what} was still running after 20 s:\n${exit.log}`);
  assert.equal(exit.code, 0, `${what} exited ${JSON.stringify({ code: exit.code, signal: exit.signal })}:\n${exit.log}`);
}

describe('a client started with --background', () => {
  let client;
  let page;

  before(async () => {
    client = await startClient({ args: ['--background'], logName: 'background' });
    page = await client.page();
  });

  after(async () => {
    await stopClient(client);
  });

  it('loads its page with the window hidden', async () => {
    assert.equal(await page.evaluate('location.href'), h.PAGE_URL);
    assert.equal(await isVisible(page), false);
  });

  it('shows the window when started again without arguments, and the later start exits 0', async () => {
    assertExitedZero(await laterStart(client, []), 'the later start');
    await waitVisible(page, true);
    assert.equal(client.proc.exit, null, 'the first client ended');
  });
});

describe('a running client', () => {
  let client;
  let page;

  before(async () => {
    client = await startClient({ logName: 'running' });
    page = await client.page();
  });

  after(async () => {
    await stopClient(client);
  });

  it('hides its window on close and keeps running with Syncthing; a later start shows it again', async () => {
    const ready = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    await page.waitForEvent(ready, { timeoutMs: 150_000, failOn: failed });
    assert.equal(await isVisible(page), true);

    const closed = await page.invoke('plugin:window|close', {});
    assert.equal(closed.ok, true, `close failed: ${closed.error}`);
    await waitVisible(page, false);

    await h.sleep(1000);  // a client that quits on close would be ending by now
    assert.equal(client.proc.exit, null, `the client ended on close:\n${client.log()}`);
    assert.ok(client.tidewellPid(), 'the tidewell process is gone');
    const key = h.readApiKey(client.syncthingHome);
    assert.ok(key, 'config.xml holds no API key');
    assert.deepEqual(await h.engineGet('/rest/system/ping', key), { status: 200, body: { ping: 'pong' } },
      'Syncthing stopped with the window');

    assertExitedZero(await laterStart(client, []), 'the later start');
    await waitVisible(page, true);
  });

  it('starts no pairing for a later start without exactly one invitation link', async () => {
    const results = await page.listen('pair-result');
    for (const args of [
      ['https://x'],
      [UNREACHABLE_LINK, UNREACHABLE_LINK],
      ['--background', UNREACHABLE_LINK],
      ['brackenfold-sync:pair'],
      ['not a link'],
    ]) {
      assertExitedZero(await laterStart(client, args), `the later start with ${args.length} argument(s)`);
    }
    await h.sleep(4000);  // a pairing the client started would have failed and reported by now
    assert.deepEqual(page.eventsFor(results), [], 'a later start started a pairing');
    assert.equal(client.proc.exit, null, `the client ended:\n${client.log()}`);
    await page.unlisten(results);
  });

  it('pairs with the invitation link of a later start and reports the failure on the page', async () => {
    await page.invoke('plugin:window|hide', {});
    await waitVisible(page, false);
    const results = await page.listen('pair-result');
    assertExitedZero(await laterStart(client, [UNREACHABLE_LINK]), 'the later start with a link');
    const event = await page.waitForEvent(results, { timeoutMs: 120_000 });
    const payload = typeof event.payload === 'string' ? JSON.parse(event.payload) : event.payload;
    assert.equal(payload.ok, false, 'pairing with an unreachable server succeeded');
    assert.match(payload.error, /^✗ Couldn't reach the Brackenfold server\. Check your internet connection and try again\./);
    await waitVisible(page, true);
    await h.sleep(1000);
    assert.equal(page.eventsFor(results).length, 1, 'one link, more than one pairing');
  });
});

describe('two starts at the same moment', () => {
  let starts = [];

  after(async () => {
    for (const client of starts) await client.stop();
    if (starts[0]) fs.rmSync(starts[0].dirs.root, { recursive: true, force: true });
    await h.waitForEnginePortFree();
  });

  it('make one client: the other start hands over to it and exits 0', async () => {
    await h.assertEnginePortFree();
    const root = h.makeTempDir('tidewell-e2e-');
    await Promise.all([1, 2].map(async (n) => {
      starts.push(await h.startClient({ binDir, outDir, display: xvfb.display, root, logName: `together-${n}` }));
    }));
    const ended = await Promise.race([
      ...starts.map((client) => client.proc.exited.then(() => client)),
      h.sleep(120_000, null, { ref: false }),
    ]);
    assert.ok(ended, 'both starts still run 120 s later: two clients for one user');
    assert.deepEqual(ended.proc.exit, { code: 0, signal: null }, ended.log());
    const running = starts.find((client) => client !== ended);
    const page = await running.page();
    await waitVisible(page, true);
    await h.sleep(1000);
    assert.equal(running.proc.exit, null, `the remaining client ended:\n${running.log()}`);
    // The one that runs is the one later starts reach.
    assertExitedZero(await laterStart(running, []), 'a later start');
    assert.equal(running.proc.exit, null);
  });
});

// With no runtime folder the instance socket lives in a folder of the user's own under
// the temporary folder; one that another user could have made or opened is never used.
describe('a session without a runtime folder', () => {
  const socketDir = (tmp) => path.join(tmp, `${h.APP_IDENTIFIER}-${process.getuid()}`);

  it('keeps the instance socket in a private folder, and later starts reach it', async () => {
    const tmp = h.makeTempDir('tidewell-tmp-');
    const env = { XDG_RUNTIME_DIR: undefined, TMPDIR: tmp };
    const client = await startClient({ logName: 'no-runtime', env });
    try {
      const page = await client.page();
      const dir = socketDir(tmp);
      assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
      assert.ok(fs.statSync(path.join(dir, 'instance.sock')).isSocket());
      await page.invoke('plugin:window|hide', {});
      await waitVisible(page, false);
      laterStarts += 1;
      assertExitedZero(await h.runLaterStart(client, {
        binDir, outDir, display: xvfb.display, logName: `later-start-${laterStarts}`, env,
      }), 'the later start');
      await waitVisible(page, true);
    } finally {
      await stopClient(client);
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });

  it('refuses a socket folder that others can write to', async () => {
    const tmp = h.makeTempDir('tidewell-tmp-');
    fs.mkdirSync(socketDir(tmp));
    fs.chmodSync(socketDir(tmp), 0o777);
    const client = await startClient({ logName: 'no-runtime-shared', env: { XDG_RUNTIME_DIR: undefined, TMPDIR: tmp } });
    try {
      const exit = await Promise.race([client.proc.exited, h.sleep(120_000, null, { ref: false })]);
      assert.ok(exit, 'the client runs with a socket folder others can write to');
      assert.equal(exit.code, 101, client.log());
      assert.match(client.log(), /cannot listen for later starts: no private folder for the instance socket/);
      assert.deepEqual(fs.readdirSync(socketDir(tmp)), [], 'something was put in the shared folder');
    } finally {
      await stopClient(client);
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
});

describe('the autostart entry', () => {
  let client;

  after(async () => {
    await stopClient(client);
  });

  it('is written enabled at start, and switched on again after the user switched it off', async () => {
    client = await startClient({ logName: 'autostart-1' });
    await client.page();
    const entry = path.join(client.dirs.config, 'autostart', `${h.APP_IDENTIFIER}.desktop`);
    const first = fs.readFileSync(entry, 'utf8');
    assert.match(first, /^\[Desktop Entry\]$/m);
    assert.match(first, /^Exec=.*tidewell"? --background$/m);
    assert.doesNotMatch(first, /^Hidden=true$/m);
    assert.doesNotMatch(first, /^X-GNOME-Autostart-enabled=false$/m);
    const root = client.dirs.root;
    await client.stop();
    await h.waitForEnginePortFree();

    fs.appendFileSync(entry, 'Hidden=true\n');
    client = await startClient({ root, logName: 'autostart-2' });
    await client.page();
    const again = fs.readFileSync(entry, 'utf8');
    assert.doesNotMatch(again, /^Hidden=true$/m, 'the switched-off entry stayed off');
    assert.match(again, /^Exec=.*tidewell"? --background$/m);
  });
});

// Top-level and embedded windows of the client on the display: id, size, absolute
// position, and whether it sits inside another window (as a tray icon does).
function clientWindows(display) {
  const run = spawnSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8', timeout: 60_000 });
  if (run.status !== 0) throw new Error(`xwininfo failed: ${run.stderr}`);
  const windows = [];
  const pattern = /^( +)(0x[0-9a-f]+) "[^"]*": \("tidewell" [^)]*\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+([+-]\d+)([+-]\d+)/;
  for (const line of run.stdout.split('\n')) {
    const m = pattern.exec(line);
    if (!m) continue;
    windows.push({
      id: m[2], nested: m[1].length > 5, width: Number(m[3]), height: Number(m[4]), x: Number(m[5]), y: Number(m[6]),
    });
  }
  return windows;
}

async function waitForWindow(display, accept, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const hit = clientWindows(display).find(accept);
    if (hit) return hit;
    await h.sleep(200);
  }
  throw new Error(`no ${what} within ${timeoutMs} ms`);
}

function xdotool(display, args) {
  const run = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: display } });
  if (run.status !== 0) throw new Error(`xdotool ${args.join(' ')} failed: ${run.stderr}`);
}

// The X window state of a window: "IsViewable", "IsUnMapped" or "IsUnviewable".
function mapState(display, id) {
  const run = spawnSync('xwininfo', ['-display', display, '-id', id], { encoding: 'utf8', timeout: 60_000 });
  if (run.status !== 0) throw new Error(`xwininfo -id ${id} failed: ${run.stderr}`);
  return /Map State: (\w+)/.exec(run.stdout)?.[1];
}

// The window holding the X input focus, as a number.
function focusedWindow(display) {
  const run = spawnSync('xdotool', ['getwindowfocus'], {
    encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: display },
  });
  return run.status === 0 ? Number(run.stdout.trim()) : undefined;
}

// Polls until check() holds; bounded. Resolves with the last value check() returned.
async function waitUntil(check, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await h.sleep(100);
  }
  throw new Error(`${what} within ${timeoutMs} ms`);
}

// Right-clicks the tray icon and picks an item of its menu, "Open" above "Quit".
async function chooseFromTrayMenu(display, item) {
  const icon = await waitForWindow(display, (w) => w.nested && w.width <= 64 && w.height <= 64,
    'tray icon embedded in the tray');
  const before = new Set(clientWindows(display).map((w) => w.id));
  xdotool(display, ['mousemove', String(icon.x + Math.floor(icon.width / 2)),
    String(icon.y + Math.floor(icon.height / 2)), 'click', '3']);
  const menu = await waitForWindow(display, (w) => !w.nested && !before.has(w.id) && w.height < 200,
    'tray menu after a right click on the icon');
  const row = { Open: 1, Quit: 3 }[item];
  xdotool(display, ['mousemove', String(menu.x + Math.floor(menu.width / 2)),
    String(menu.y + Math.floor((menu.height * row) / 4)), 'sleep', '0.3', 'click', '1']);
}

describe('the tray icon', () => {
  let trayer;
  let client;

  before(async () => {
    // The tray needs a system tray on the X display: trayer provides one.
    h.requireTool('trayer', 'trayer');
    h.requireTool('xdotool', 'xdotool');
    h.requireTool('xwininfo', 'x11-utils');
    trayer = h.startProcess('trayer', 'trayer',
      ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200', '--height', '24'],
      { env: { ...process.env, DISPLAY: xvfb.display }, logFile: path.join(outDir, 'trayer.log') });
  });

  after(async () => {
    await stopClient(client);
    await h.stopProcess(trayer, 2000);
  });

  it('opens the window of a client started with --background: shown, painted and focused', async () => {
    const hidden = await startClient({ args: ['--background'], logName: 'tray-open' });
    try {
      const page = await hidden.page();
      await waitVisible(page, false);
      const main = await waitForWindow(xvfb.display, (w) => !w.nested && w.width === 460 && w.height === 600,
        'the 460 × 600 main window');
      assert.notEqual(mapState(xvfb.display, main.id), 'IsViewable', 'the --background window is on screen');
      const region = { x: main.x, y: main.y, width: main.width, height: main.height };
      const blank = path.join(outDir, 'tray-open-before.png');
      await h.xScreenshot(xvfb.display, blank);
      assert.equal(h.pngRegionStats(blank, region).distinctColours, 1, 'something is drawn where the hidden window sits');

      await chooseFromTrayMenu(xvfb.display, 'Open');

      await waitUntil(() => mapState(xvfb.display, main.id) === 'IsViewable', 'the window was not mapped after "Open"');
      await waitVisible(page, true);
      await waitUntil(() => focusedWindow(xvfb.display) === Number(main.id), 'the X input focus did not go to the window');
      await waitUntil(async () => (await page.invoke('plugin:window|is_focused', {})).value === true,
        'the window did not report itself focused');
      const shown = path.join(outDir, 'tray-open-after.png');
      await waitUntil(async () => {
        await h.xScreenshot(xvfb.display, shown);
        return h.pngRegionStats(shown, region).distinctColours > 1;
      }, 'the window\'s area stayed blank');
      assert.equal(hidden.proc.exit, null, `the client ended:\n${hidden.log()}`);
    } finally {
      await stopClient(hidden);
    }
  });

  it('appears in the system tray, and its menu item "Quit" ends the client and Syncthing with 0', async () => {
    client = await startClient({ logName: 'tray' });
    const page = await client.page();
    const ready = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    await page.waitForEvent(ready, { timeoutMs: 150_000, failOn: failed });

    await chooseFromTrayMenu(xvfb.display, 'Quit');

    const exit = await Promise.race([client.proc.exited, h.sleep(60_000, null)]);
    assert.ok(exit, `the client still runs 60 s after "Quit":\n${client.log()}`);
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, client.log());
    await h.waitForEnginePortFree(30_000);
  });
});

// --- pairing runs held open ---

describe('pairing runs of later starts, held at the box', () => {
  let client;
  let page;
  let box;

  before(async () => {
    box = await h.startHoldingBox();
    client = await startClient({ logName: 'held-pairing' });
    page = await client.page();
    // The helper asks the engine for this computer's id before it calls the box.
    const ready = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    await page.waitForEvent(ready, { timeoutMs: 150_000, failOn: failed });
  });

  afterEach(() => box.release());

  after(async () => {
    await box?.stop();
    await stopClient(client);
  });

  it('bring the window forward at the hand-over and again when the run ends', async () => {
    const results = await page.listen('pair-result');
    const before = box.everOpen;
    await page.invoke('plugin:window|hide', {});
    await waitVisible(page, false);
    assertExitedZero(await laterStart(client, [box.link(1)]), 'the later start with a link');
    await waitVisible(page, true);  // the hand-over
    await waitUntil(() => box.everOpen > before, 'the pairing run never reached the box', 90_000);

    await page.invoke('plugin:window|hide', {});
    await waitVisible(page, false);
    assert.deepEqual(page.eventsFor(results), [], 'a pair-result before the box answered');
    box.release();
    const envelope = envelopeOf(await page.waitForEvent(results, { timeoutMs: 120_000 }));
    assert.equal(envelope.ok, false);
    assert.match(envelope.error, /^✗ Couldn't reach the Brackenfold server\./);
    await waitVisible(page, true);  // the end of the run
    await page.unlisten(results);
  });

  it('run the pairings of two links opened together one after the other, one pair-result each', async () => {
    const results = await page.listen('pair-result');
    box.release();
    const before = box.everOpen;
    const exits = await Promise.all([2, 3].map((n) => laterStart(client, [box.link(n)])));
    exits.forEach((exit, i) => assertExitedZero(exit, `later start ${i + 1} of 2`));
    // The helper runs that change the data folder take turns: one waits at the box, the
    // other for it.
    await waitUntil(() => box.open === 1 || page.eventsFor(results).length > 0,
      `no run waiting at the box: ${box.open}`, 90_000);
    assert.deepEqual(page.eventsFor(results), [], 'a run ended before the box answered');
    assert.equal(box.everOpen - before, 1, 'both runs reached the box at once');

    box.release();
    await waitUntil(() => box.everOpen - before === 2, 'the second run never reached the box', 120_000);
    await waitUntil(() => page.eventsFor(results).length === 1, 'no pair-result for the first run', 120_000);
    box.release();
    await page.waitForEvent(results, { timeoutMs: 120_000, accept: () => page.eventsFor(results).length >= 2 });
    for (const envelope of page.eventsFor(results).map(envelopeOf)) {
      assert.equal(envelope.ok, false);
      assert.match(envelope.error, /^✗ Couldn't reach the Brackenfold server\./);
    }
    await h.sleep(1000);
    assert.equal(page.eventsFor(results).length, 2, 'two links, more than two pair-results');
    await page.unlisten(results);
  });

  it('take a link by its scheme whatever its letter case, and pass on the bare prefix for the helper to refuse',
    async () => {
      for (const { link, reachesBox, error } of [
        // The scheme is matched and passed on in lower case; the rest reaches the helper intact.
        { link: box.link(4).replace('brackenfold-sync', 'BRACKENFOLD-SYNC'), reachesBox: true,
          error: /^✗ Couldn't reach the Brackenfold server\./ },
        // The 19 bytes of the prefix alone pass the client's test.
        { link: 'brackenfold-sync://', reachesBox: false, error: /^✗ a pairing token is required/ },
      ]) {
        const what = reachesBox ? 'the link in capitals' : 'the bare prefix';
        const results = await page.listen('pair-result');
        const before = box.everOpen;
        assertExitedZero(await laterStart(client, [link]), `the later start with ${what}`);
        if (reachesBox) {
          await waitUntil(() => box.everOpen > before || page.eventsFor(results).length > 0,
            `no pairing run for ${what}`, 90_000);
          assert.equal(box.everOpen, before + 1, `the run for ${what} did not reach the box`);
          box.release();
        }
        const envelope = envelopeOf(await page.waitForEvent(results, { timeoutMs: 120_000 }));
        assert.equal(envelope.ok, false, what);
        assert.match(envelope.error, error, what);
        await page.unlisten(results);
      }
    });
});

describe('a pairing result that ends while no document listens', () => {
  let client;
  let page;
  let box;

  before(async () => {
    box = await h.startHoldingBox();
    client = await startClient({ logName: 'held-result' });
    page = await client.page();
    const ready = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    await page.waitForEvent(ready, { timeoutMs: 150_000, failOn: failed });
  });

  after(async () => {
    await box?.stop();
    await stopClient(client);
  });

  // Whether window "main" is shown, asked of the display: the page may run no script.
  const windowShown = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Brackenfold Sync Client$'],
    { encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: xvfb.display } }).status === 0;

  it('is held, and the next document that listens gets it once', async () => {
    const before = box.everOpen;
    assertExitedZero(await laterStart(client, [box.link(1)]), 'the later start with a link');
    await waitUntil(() => box.everOpen > before, 'the pairing run never reached the box', 90_000);
    // The run shows the window once its result exists: hidden now, its showing tells.
    await page.invoke('plugin:window|hide', {});
    await waitVisible(page, false);

    // A document that runs no script, so nothing listens, while the result comes.
    await page.cdp.Emulation.setScriptExecutionDisabled({ value: true });
    await page.navigate(h.PAGE_URL);
    box.release();
    await waitUntil(windowShown, 'the pairing run did not end', 120_000);

    // The next document records every pair-result from its first moment: its listener
    // comes before the page's own, which listens once the document is parsed.
    const { identifier } = await page.cdp.Page.addScriptToEvaluateOnNewDocument({ source: `
      window.__pairResults = [];
      document.addEventListener('DOMContentLoaded', () => window.__TIDEWELL__.event.listen('pair-result',
        (event) => window.__pairResults.push(event.payload)));` });
    await page.cdp.Emulation.setScriptExecutionDisabled({ value: false });
    await page.navigate(h.PAGE_URL);
    await page.cdp.Page.removeScriptToEvaluateOnNewDocument({ identifier });

    await waitForPairMessage(page, /^✗ Couldn't reach the Brackenfold server\./);
    // Held results go out before the answer to listen: a later listener's round trip
    // comes after any second sending.
    const later = await page.listen('pair-result');
    assert.deepEqual(page.eventsFor(later), []);
    const results = await page.evaluate('window.__pairResults');
    assert.equal(results.length, 1, `the page got ${results.length} pair-results`);
    assert.equal(envelopeOf({ payload: results[0] }).ok, false);
  });
});

// --- invitation links from a real test box ---

const EMPLOYEE = 'Shell Test Employee';
const REFUSED =
  '✗ This invitation code didn\'t work — it may have expired, already been used, or been typed incorrectly. ' +
  'Ask for a fresh invite and try again.';

// test-box on loopback: writes a one-time invitation link and its certificate into a
// folder of its own, and a fresh invitation for every line on its standard input. Links
// carry a token: they are read from the file and passed on, never printed. stop() also
// removes the folder.
async function startTestBox() {
  const dir = h.makeTempDir('tidewell-e2e-box-');
  const proc = h.startProcess('test-box', path.join(binDir, 'test-box'), ['--dir', dir, '--employee', EMPLOYEE], {
    logFile: path.join(outDir, `test-box-${path.basename(dir)}.log`),
  });
  const log = () => h.logTail(proc.logFile, 1000);
  const deadline = Date.now() + 120_000;
  while (!log().includes('Test box running')) {
    if (proc.exit || Date.now() > deadline) {
      await h.stopProcess(proc, 5000);
      throw new Error(`the test box did not start:\n${h.logTail(proc.logFile)}`);
    }
    await h.sleep(100);
  }
  const linkFile = path.join(dir, 'invitation-link');
  const link = () => fs.readFileSync(linkFile, 'utf8').trim();
  return {
    link,
    async freshLink() {
      const issued = () => log().split('New invitation in').length;
      const before = issued();
      proc.child.stdin.write('\n');
      await waitUntil(() => issued() > before, 'the test box issued no new invitation', 60_000);
      return link();
    },
    // A link to the same box with a token it never issued.
    unknownLink() {
      const server = new URL(link()).searchParams.get('server');
      const params = new URLSearchParams({ token: crypto.randomBytes(24).toString('hex'), server });
      return `brackenfold-sync://pair?${params}`;
    },
    certificate: path.join(dir, 'box-certificate.pem'),
    dir,
    async stop() {
      await h.stopProcess(proc, 15_000);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The payload of a pair-result event as an object, whichever form the page API gives it.
function envelopeOf(event) {
  return typeof event.payload === 'string' ? JSON.parse(event.payload) : event.payload;
}

// A successful pairing envelope: the helper's result under "data", keys in sorted order.
function assertPaired(envelope) {
  assert.equal(envelope.ok, true, `the pairing failed: ${envelope.error}`);
  assert.deepEqual(Object.keys(envelope), ['data', 'ok']);
  assert.equal(envelope.data.ok, true);
  assert.equal(envelope.data.employee, EMPLOYEE);
  assert.equal(envelope.data.rePair, false);
}

// Paired in every place that shows it: the page command, the pairing record, the
// client's engine (this computer's id, the box as a device) and the box's service.
async function assertComputerPaired(client, page, data) {
  assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
  assert.ok(fs.statSync(path.join(client.dirs.bkf, 'client-config.json')).isFile(), 'no pairing record');
  const key = h.readApiKey(client.syncthingHome);
  const status = await h.engineGet('/rest/system/status', key);
  assert.equal(data.deviceId, status.body.myID, 'paired under another device id than the client engine\'s');
  const devices = await h.engineGet('/rest/config/devices', key);
  assert.ok(devices.body.some((d) => d.deviceID === data.boxDeviceId), 'the box is not a device of the client engine');
  const answer = await page.invoke('refresh_status', {});
  assert.equal(answer.ok, true, `refresh_status failed: ${answer.error}`);
  assert.equal(answer.value.employee, EMPLOYEE);
  assert.equal(answer.value.boxReachable, true);
}

describe('invitation links of later starts, from a test box', () => {
  let box;

  before(async () => {
    box = await startTestBox();
  });

  after(async () => {
    await box?.stop();
  });

  const startTrustingClient = (logName) => startClient({ trustCertificate: box.certificate, logName });

  // Its engine up (the helper needs its key), its window hidden so that bringing it
  // forward shows.
  async function prepare(client) {
    const page = await client.page();
    const ready = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    await page.waitForEvent(ready, { timeoutMs: 150_000, failOn: failed });
    await page.invoke('plugin:window|hide', {});
    await waitVisible(page, false);
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: false });
    return page;
  }

  describe('one link', () => {
    let client;
    let page;

    before(async () => {
      client = await startTrustingClient('box-one-link');
      page = await prepare(client);
    });

    after(async () => {
      await stopClient(client);
    });

    it('pairs the computer, sends a successful pair-result, and brings the window forward', async () => {
      const results = await page.listen('pair-result');
      assertExitedZero(await laterStart(client, [box.link()]), 'the later start with an invitation');
      const envelope = envelopeOf(await page.waitForEvent(results, { timeoutMs: 150_000 }));
      assertPaired(envelope);
      await waitVisible(page, true);
      await assertComputerPaired(client, page, envelope.data);
      await h.sleep(1000);
      assert.equal(page.eventsFor(results).length, 1, 'one link, more than one pair-result');
      assert.equal(client.proc.exit, null, `the client ended:\n${client.log()}`);
    });
  });

  // A later start hands over one link at most (the desktop entry passes a single %u), so
  // several links opened together arrive as several later starts.
  describe('two links opened together', () => {
    let client;
    let page;

    before(async () => {
      client = await startTrustingClient('box-two-links');
      page = await prepare(client);
    });

    after(async () => {
      await stopClient(client);
    });

    it('run two pairings, each with its own pair-result: the valid invitation pairs, the unknown one is refused',
      async () => {
        const results = await page.listen('pair-result');
        const links = [await box.freshLink(), box.unknownLink()];
        const exits = await Promise.all(links.map((link) => laterStart(client, [link])));
        exits.forEach((exit, i) => assertExitedZero(exit, `later start ${i + 1} of 2`));

        await page.waitForEvent(results, { timeoutMs: 150_000, accept: () => page.eventsFor(results).length >= 2 });
        const envelopes = page.eventsFor(results).map(envelopeOf);
        const succeeded = envelopes.filter((e) => e.ok === true);
        const refused = envelopes.filter((e) => e.ok === false);
        assert.equal(succeeded.length, 1, `successful pairings: ${succeeded.length}; errors: ${refused.map((e) => e.error)}`);
        assert.equal(refused.length, 1, `refused pairings: ${refused.length}`);
        assertPaired(succeeded[0]);
        assert.deepEqual(refused[0], { error: REFUSED, ok: false });
        assert.deepEqual(Object.keys(refused[0]), ['error', 'ok']);

        await waitVisible(page, true);
        await assertComputerPaired(client, page, succeeded[0].data);
        await h.sleep(1000);
        assert.equal(page.eventsFor(results).length, 2, 'two links, more than two pair-results');
      });
  });
});

// --- invitation links on a computer where the client never ran, and links that would
// move a paired computer to another box ---

// The text the page shows for the pairing (the sync screen's message line).
const pairMessage = (page) => page.evaluate("document.getElementById('pair-msg').textContent");

async function waitForPairMessage(page, pattern, timeoutMs = 150_000) {
  let seen = '';
  await waitUntil(async () => pattern.test(seen = await pairMessage(page)),
    `the page never showed ${pattern}`, timeoutMs).catch((e) => {
    throw new Error(`${e.message}; it shows ${JSON.stringify(seen)}`);
  });
  return seen;
}

describe('an invitation link given to the first start', () => {
  let box;

  before(async () => {
    box = await startTestBox();
  });

  after(async () => {
    await box?.stop();
  });

  it('pairs once the engine it asked for is up, and the page says so, with no other step', async () => {
    const client = await startClient({ trustCertificate: box.certificate, args: [await box.freshLink()],
      logName: 'first-start-link' });
    try {
      const page = await client.page();
      await waitForPairMessage(page, new RegExp(EMPLOYEE));
      assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
      const config = JSON.parse(fs.readFileSync(path.join(client.dirs.bkf, 'client-config.json'), 'utf8'));
      assert.equal(config.server_host, new URL(box.link()).searchParams.get('server'));
      // Delivered once: a listener that comes later is not sent the result again. Held
      // results go out before the answer to listen, so none can still be on its way.
      const results = await page.listen('pair-result');
      assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
      assert.deepEqual(page.eventsFor(results), []);
      assert.equal(client.proc.exit, null, `the client ended:\n${client.log()}`);
    } finally {
      await stopClient(client);
    }
  });

  it('shows the helper\'s text when the box is down', async () => {
    const client = await startClient({ args: [UNREACHABLE_LINK], logName: 'first-start-link-down' });
    try {
      const page = await client.page();
      await waitForPairMessage(page, /^✗ Couldn't reach the Brackenfold server\./);
      assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: false });
    } finally {
      await stopClient(client);
    }
  });
});

describe('invitation links while the engine is starting', () => {
  let client;
  let page;
  let box;

  before(async () => {
    box = await startTestBox();
    client = await startClient({ trustCertificate: box.certificate, logName: 'link-while-starting' });
    page = await client.page();
  });

  after(async () => {
    await stopClient(client);
    await box?.stop();
  });

  it('wait for the start in progress and then pair', async () => {
    const ready = await page.listen('syncthing-ready');
    const results = await page.listen('pair-result');
    // The page starts the engine (as the mode picker does) and a link comes in at once.
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    assertExitedZero(await laterStart(client, [await box.freshLink()]), 'the later start with an invitation');
    const envelope = envelopeOf(await page.waitForEvent(results, { timeoutMs: 150_000 }));
    assertPaired(envelope);
    assert.equal(page.eventsFor(ready).length, 1, 'the pairing ended before the engine was ready');
    await assertComputerPaired(client, page, envelope.data);
  });

  it('take a link with a blank and quotes in its query, as a browser passes it on', async () => {
    // To the box this computer is now paired with, so that no question comes first; the
    // box refuses the token, which shows the link reached the helper and the box.
    const server = new URL(box.link()).searchParams.get('server');
    const results = await page.listen('pair-result');
    assertExitedZero(await laterStart(client, [`brackenfold-sync://pair?token=a "b" c&server=${server}`]),
      'the later start with a blank in its link');
    const envelope = envelopeOf(await page.waitForEvent(results, { timeoutMs: 120_000 }));
    assert.deepEqual(envelope, { error: REFUSED, ok: false });
  });

});

// The client's own question window, found by its title on the test display.
async function answerSwitchQuestion(key) {
  let id = '';
  await waitUntil(() => {
    const run = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Switch server\\?$'],
      { encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: xvfb.display } });
    id = (run.stdout ?? '').trim().split('\n').filter(Boolean).pop() ?? '';
    return id !== '';
  }, 'the client did not ask before switching servers', 120_000);
  xdotool(xvfb.display, ['windowfocus', '--sync', id]);
  xdotool(xvfb.display, ['key', '--clearmodifiers', key]);
  await waitUntil(() => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Switch server\\?$'],
    { encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: xvfb.display } }).stdout.trim() === '',
  'the question stayed open', 60_000);
}

describe('a link to another box while this computer is paired', () => {
  let client;
  let page;
  const boxes = [];

  before(async () => {
    for (let i = 0; i < 2; i++) boxes.push(await startTestBox());
    // Both boxes' certificates are trusted: only the question stands between a link and a switch.
    const bundle = path.join(boxes[0].dir, 'both.pem');
    fs.writeFileSync(bundle, boxes.map((b) => fs.readFileSync(b.certificate, 'utf8')).join('\n'));
    client = await startClient({ trustCertificate: bundle, logName: 'switch-server' });
    page = await client.page();
    const results = await page.listen('pair-result');
    assertExitedZero(await laterStart(client, [await boxes[0].freshLink()]), 'the first pairing');
    assertPaired(envelopeOf(await page.waitForEvent(results, { timeoutMs: 150_000 })));
  });

  after(async () => {
    await stopClient(client);
    for (const box of boxes) await box.stop();
  });

  const configFile = () => path.join(client.dirs.bkf, 'client-config.json');

  it('asks first; "Keep" (the default) leaves the pairing record byte for byte as it was', async () => {
    const before = fs.readFileSync(configFile());
    const results = await page.listen('pair-result');
    assertExitedZero(await laterStart(client, [await boxes[1].freshLink()]), 'the later start with the other box');
    await answerSwitchQuestion('Return');
    assert.ok(fs.readFileSync(configFile()).equals(before), 'the pairing record changed after "Keep"');
    // Nothing ran for the kept link: a link to the paired box is the one result, and the
    // computer stays with that box.
    assertExitedZero(await laterStart(client, [await boxes[0].freshLink()]), 'the later start with the paired box');
    const envelope = envelopeOf(await page.waitForEvent(results, { timeoutMs: 150_000 }));
    assert.equal(envelope.ok, true, `pairing again with the paired box failed: ${envelope.error}`);
    assert.equal(page.eventsFor(results).length, 1, 'the kept link ran a pairing');
    assert.equal(JSON.parse(fs.readFileSync(configFile(), 'utf8')).server_host,
      JSON.parse(before.toString()).server_host);
  });

  it('"Switch" pairs with the new box', async () => {
    const results = await page.listen('pair-result');
    const link = await boxes[1].freshLink();
    assertExitedZero(await laterStart(client, [link]), 'the later start with the other box');
    await answerSwitchQuestion('alt+s');
    const envelope = envelopeOf(await page.waitForEvent(results, { timeoutMs: 150_000 }));
    assert.equal(envelope.ok, true, `the switch failed: ${envelope.error}`);
    assert.equal(JSON.parse(fs.readFileSync(configFile(), 'utf8')).server_host,
      new URL(link).searchParams.get('server'));
  });
});

