// The client's shell around its window: starting hidden, closing to the background,
// later starts handing over to the running client, and the autostart entry.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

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
    binDir, outDir, display: xvfb.display, args, logName: `later-start-${laterStarts}`, timeoutMs: 20_000,
  });
}

async function isVisible(page) {
  const answer = await page.invoke('plugin:window|is_visible', {});
  assert.equal(answer.ok, true, `is_visible failed: ${answer.error}`);
  return answer.value;
}

// Polls until the window's visibility is `wanted`; bounded.
async function waitVisible(page, wanted, timeoutMs = 10_000) {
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
    await page.waitForEvent(ready, { timeoutMs: 90_000, failOn: failed });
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
    const event = await page.waitForEvent(results, { timeoutMs: 60_000 });
    const payload = typeof event.payload === 'string' ? JSON.parse(event.payload) : event.payload;
    assert.equal(payload.ok, false, 'pairing with an unreachable server succeeded');
    assert.equal(typeof payload.error, 'string');
    assert.ok(payload.error.length > 0);
    await waitVisible(page, true);
    await h.sleep(1000);
    assert.equal(page.eventsFor(results).length, 1, 'one link, more than one pairing');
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

// The tray needs a system tray on the X display: trayer provides one.
const trayTools = ['trayer', 'xdotool', 'xwininfo'].filter(
  (tool) => spawnSync('sh', ['-c', 'command -v "$1"', 'sh', tool], { stdio: 'ignore' }).status !== 0);

// Top-level and embedded windows of the client on the display: id, size, absolute
// position, and whether it sits inside another window (as a tray icon does).
function clientWindows(display) {
  const run = spawnSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8', timeout: 10_000 });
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

async function waitForWindow(display, accept, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const hit = clientWindows(display).find(accept);
    if (hit) return hit;
    await h.sleep(200);
  }
  throw new Error(`no ${what} within ${timeoutMs} ms`);
}

function xdotool(display, args) {
  const run = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 10_000, env: { ...process.env, DISPLAY: display } });
  if (run.status !== 0) throw new Error(`xdotool ${args.join(' ')} failed: ${run.stderr}`);
}

describe('the tray icon', { skip: trayTools.length > 0 ? `missing: ${trayTools.join(', ')}` : false }, () => {
  let trayer;
  let client;

  before(async () => {
    trayer = h.startProcess('trayer', 'trayer',
      ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200', '--height', '24'],
      { env: { ...process.env, DISPLAY: xvfb.display }, logFile: path.join(outDir, 'trayer.log') });
  });

  after(async () => {
    await stopClient(client);
    await h.stopProcess(trayer, 2000);
  });

  it('appears in the system tray, and its menu item "Quit" ends the client and Syncthing with 0', async () => {
    client = await startClient({ logName: 'tray' });
    const page = await client.page();
    const ready = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    await page.waitForEvent(ready, { timeoutMs: 90_000, failOn: failed });

    const icon = await waitForWindow(xvfb.display, (w) => w.nested && w.width <= 64 && w.height <= 64,
      'tray icon embedded in the tray');
    const before = new Set(clientWindows(xvfb.display).map((w) => w.id));
    xdotool(xvfb.display, ['mousemove', String(icon.x + Math.floor(icon.width / 2)),
      String(icon.y + Math.floor(icon.height / 2)), 'click', '3']);
    const menu = await waitForWindow(xvfb.display, (w) => !w.nested && !before.has(w.id) && w.height < 200,
      'tray menu after a right click on the icon');
    // Two items, "Open" above "Quit".
    xdotool(xvfb.display, ['mousemove', String(menu.x + Math.floor(menu.width / 2)),
      String(menu.y + Math.floor((menu.height * 3) / 4)), 'sleep', '0.3', 'click', '1']);

    const exit = await Promise.race([client.proc.exited, h.sleep(15_000, null)]);
    assert.ok(exit, `the client still runs 15 s after "Quit":\n${client.log()}`);
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, client.log());
    await h.waitForEnginePortFree(5000);
  });
});
