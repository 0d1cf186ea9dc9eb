// The real client on a fresh data folder: its page and page API, the sync engine it
// starts, the errors its commands answer, and what its window shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import * as h from './harness.mjs';

const { binDir, outDir: baseOut } = h.testEnvironment();
const outDir = path.join(baseOut, 'fresh_client');
fs.rmSync(outDir, { recursive: true, force: true });  // this run's logs and pictures only
fs.mkdirSync(outDir, { recursive: true });

const NOT_PAIRED =
  "✗ This device isn't connected to Brackenfold yet. Open your invitation (or run `pair`) first, then try again.";

let xvfb;

before(async () => {
  xvfb = await h.startXvfb(outDir);
});

after(async () => {
  await xvfb?.stop();
});

describe('a fresh client', () => {
  let client;
  let page;

  before(async () => {
    await h.assertEnginePortFree();
    client = await h.startClient({ binDir, outDir, display: xvfb.display });
    page = await client.page();
  });

  after(async () => {
    await client?.stop();
    if (client) fs.rmSync(client.dirs.root, { recursive: true, force: true });
    await h.waitForEnginePortFree();
  });

  it('shows the page from the application origin, with the page API, unpaired', async () => {
    const pages = (await client.targets()).filter((t) => t.type === 'page');
    assert.deepEqual(
      pages.map((t) => ({ url: t.url, title: t.title })),
      [{ url: h.PAGE_URL, title: 'Brackenfold Sync Client' }],
    );
    assert.equal(await page.evaluate('location.href'), h.PAGE_URL);
    assert.deepEqual(
      await page.evaluate(`[typeof window.__TIDEWELL__?.core?.invoke, typeof window.__TIDEWELL__?.event?.listen]`),
      ['function', 'function'],
    );
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: false });
    assert.deepEqual(await page.invoke('is_paired'), { ok: true, value: false }, 'without an argument object');
    assert.equal(fs.readdirSync(client.dirs.bkf).length, 0, 'is_paired created something in the data folder');
  });

  it('has one window "main", 460 × 600, titled with the product name', async () => {
    assert.deepEqual(await page.invoke('plugin:window|title', {}), { ok: true, value: 'Brackenfold Sync Client' });
    assert.deepEqual(await page.invoke('plugin:window|is_visible', {}), { ok: true, value: true });
    assert.deepEqual(await page.invoke('plugin:window|inner_size', {}), { ok: true, value: { width: 460, height: 600 } });
  });

  it('starts Syncthing once for two requests and reports it ready', async () => {
    const ready = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });

    const event = await page.waitForEvent(ready, { timeoutMs: 90_000, failOn: failed });
    assert.equal(event.event, 'syncthing-ready');
    assert.equal(event.payload, true);
    assert.equal(typeof event.id, 'number');

    const key = h.readApiKey(client.syncthingHome);
    assert.ok(key, 'config.xml holds no API key');
    const ping = await h.engineGet('/rest/system/ping', key);
    assert.deepEqual(ping, { status: 200, body: { ping: 'pong' } });
    assert.equal((await h.engineGet('/rest/system/ping', 'not-the-key')).status, 403, 'another key is refused');

    // One serve run under the client: the second request started nothing.
    const table = h.processTable();
    const tidewell = client.tidewellPid(table);
    const serves = [...table].filter(([, p]) => p.ppid === tidewell && p.argv[1] === 'serve');
    assert.equal(serves.length, 1, `serve runs started by the client: ${JSON.stringify(serves)}`);
    assert.deepEqual(serves[0][1].argv.slice(1), [
      'serve', '--home', client.syncthingHome, '--no-browser', '--no-default-folder', '--gui-address', '127.0.0.1:8384',
    ]);
    assert.deepEqual(page.eventsFor(failed), []);
    assert.equal(page.eventsFor(ready).length, 1);
  });

  it('forces the seven options in config.xml', () => {
    const xml = fs.readFileSync(path.join(client.syncthingHome, 'config.xml'), 'utf8');
    const options = /<options>([\s\S]*?)<\/options>/.exec(xml)?.[1];
    assert.ok(options, 'config.xml has no options section');
    const forced = {
      globalAnnounceEnabled: 'false',
      localAnnounceEnabled: 'false',
      relaysEnabled: 'false',
      natEnabled: 'false',
      startBrowser: 'false',
      crashReportingEnabled: 'false',
      urAccepted: '-1',
    };
    for (const [key, value] of Object.entries(forced)) {
      const found = new RegExp(`<${key}>([^<]*)</${key}>`).exec(options)?.[1];
      assert.equal(found, value, key);
    }
  });

  it('answers command errors through the page API', async () => {
    const cases = [
      { command: 'pair', args: { link: 'https://x' }, error: 'Paste a link like brackenfold-sync://pair?token=…' },
      {
        command: 'pair',
        args: { link: 'BRACKENFOLD-SYNC://pair?token=t&server=127.0.0.1:9' },
        error: 'Paste a link like brackenfold-sync://pair?token=…',
      },
      { command: 'unshare_folder', args: { folderId: '   ' }, error: 'missing folder id' },
      { command: 'unshare_folder', args: { folderId: '\t\n\u00a0' }, error: 'missing folder id' },
      { command: 'refresh_status', args: {}, error: NOT_PAIRED },
      { command: 'pair', args: {}, mentions: ['pair', 'link'] },
      { command: 'pair', args: { link: 7 }, mentions: ['pair', 'link'] },
      { command: 'unshare_folder', args: {}, mentions: ['unshare_folder', 'folderId'] },
      { command: 'open_url', args: {}, mentions: ['open_url', 'url'] },
      { command: 'no_such_command', args: {}, mentions: ['no_such_command'] },
      // Names are matched exactly.
      { command: 'Is_Paired', args: {}, mentions: ['Is_Paired'] },
      { command: 'is_paired ', args: {}, mentions: [] },
      { command: 'refresh_statuss', args: {}, mentions: ['refresh_statuss'] },
    ];
    for (const c of cases) {
      const answer = await page.invoke(c.command, c.args);
      const label = `${c.command} ${JSON.stringify(c.args)}`;
      assert.equal(answer.ok, false, `${label} resolved with ${JSON.stringify(answer.value)}`);
      if (c.error !== undefined) {
        assert.equal(answer.error, c.error, label);
      } else {
        assert.ok(answer.error.trim().length > 0, `${label}: empty rejection`);
        for (const word of c.mentions) assert.ok(answer.error.includes(word), `${label}: "${answer.error}" lacks ${word}`);
      }
    }
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: false });
  });

  it('shows its window on the screen', async () => {
    const screen = path.join(outDir, 'screen.png');
    await h.xScreenshot(xvfb.display, screen);
    // The window is centred on the 1280 × 1024 screen; the corner shows the bare screen.
    const background = h.pngRegionStats(screen, { x: 0, y: 0, width: 100, height: 100 });
    const window = h.pngRegionStats(screen, { x: 640 - 200, y: 512 - 250, width: 400, height: 500 });
    assert.notEqual(window.dominantColour, background.dominantColour, `no window in the middle: ${JSON.stringify(window)}`);
    assert.ok(window.distinctColours >= 4, `the window is one flat colour: ${JSON.stringify(window)}`);

    const rendered = path.join(outDir, 'page.png');
    await page.screenshot(rendered);
    const stats = h.pngRegionStats(rendered);
    assert.deepEqual([stats.width, stats.height], [460, 600]);
    // Text on a plain background: a dominant colour, and a good share of other pixels.
    assert.ok(stats.distinctColours >= 8 && stats.dominantShare < 0.995, `the page looks blank: ${JSON.stringify(stats)}`);
  });
});

// What the window shows is the application's own page; should it ever show content of
// another origin, that content must reach nothing of the native side. Each test has a
// client of its own: going back from that content is not needed, and under
// AddressSanitizer Qt WebEngine 6.4 aborts on it inside its own library.
describe('content of another origin in the window', () => {
  const FOREIGN = 'data:text/html,<p>elsewhere</p>';
  let client;

  async function startClient(logName) {
    await h.assertEnginePortFree();
    client = await h.startClient({ binDir, outDir, display: xvfb.display, logName });
    return client.page();
  }

  async function stopClient() {
    await client?.stop();
    if (client) fs.rmSync(client.dirs.root, { recursive: true, force: true });
    client = undefined;
    await h.waitForEnginePortFree();
  }

  after(stopClient);

  it('may call no command', async () => {
    const page = await startClient('client-foreign-commands');
    await page.navigate(FOREIGN);
    assert.equal(await page.evaluate('location.href'), FOREIGN);
    for (const [command, args] of [
      ['is_paired', {}],
      ['start_sync_engine', {}],
      ['pair', { link: 'brackenfold-sync://pair?token=t&server=127.0.0.1:9' }],
      ['refresh_status', {}],
      ['plugin:window|title', {}],
      ['plugin:window|hide', {}],
      ['plugin:event|listen', {}],
    ]) {
      // The page API is there (it is injected into every load); the native side refuses.
      const answer = await page.invoke(command, args);
      assert.equal(answer.ok, false, `${command} answered ${JSON.stringify(answer.value)} to another origin`);
      assert.equal(answer.error, `${command} not allowed for content from another origin`);
    }
    assert.deepEqual(await page.invoke('plugin:window|is_visible', {}), {
      ok: false, error: 'plugin:window|is_visible not allowed for content from another origin',
    });
    assert.equal(fs.existsSync(client.syncthingHome), false, 'an engine start was requested');
    assert.equal(client.proc.exit, null, `the client ended:\n${client.log()}`);
    await stopClient();
  });

  it('receives no event, such as the outcome of a pairing run that ends after it listened', async () => {
    const page = await startClient('client-foreign-events');
    const box = await h.startHoldingBox();
    try {
      // The helper needs the engine; it is up, and its ready event delivered, before the
      // content changes.
      const ready = await page.listen('syncthing-ready');
      assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
      await page.waitForEvent(ready, { timeoutMs: 90_000 });
      await page.navigate(FOREIGN);
      const results = await page.listen('pair-result');
      // Only now the event is caused: a later start's link begins a pairing run, held at
      // the box until released.
      const later = await h.runLaterStart(client, {
        binDir, outDir, display: xvfb.display, args: [box.link(1)], logName: 'client-foreign-later', timeoutMs: 20_000,
      });
      assert.equal(later.code, 0, later.log);
      const deadline = Date.now() + 60_000;
      while (box.everOpen === 0) {
        assert.ok(Date.now() < deadline, 'the pairing run never reached the box');
        await h.sleep(100);
      }
      const runs = descendantsNamed(client, 'bkf-redeem-helper');
      assert.equal(runs.length, 1, 'no pairing run held at the box');
      box.release();
      while (h.processTable().has(runs[0])) {
        assert.ok(Date.now() < deadline, 'the pairing run did not end');
        await h.sleep(100);
      }
      // The pair-result is sent as the run ends; give its delivery a moment.
      await h.sleep(1000);
      assert.equal(client.proc.exit, null, `the client ended:\n${client.log()}`);
      assert.deepEqual(page.eventsFor(results), []);
    } finally {
      await box.stop();
    }
    await stopClient();
  });
});

// Processes of the client's tree whose program name is `name`.
function descendantsNamed(client, name) {
  const table = h.processTable();
  return h.descendants(client.proc.pid, table).filter((pid) => path.basename(table.get(pid)?.argv[0] ?? '') === name);
}
