// The real client paired with a test box through its page: the box's provisioning
// service over TLS with a certificate that only the client's process tree trusts, the
// box's own Syncthing, and the client's Syncthing on 127.0.0.1:8384.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import * as h from './harness.mjs';

const { binDir, outDir: baseOut } = h.testEnvironment();
const outDir = path.join(baseOut, 'paired_client');
fs.rmSync(outDir, { recursive: true, force: true });  // this run's logs and pictures only
fs.mkdirSync(outDir, { recursive: true });

const EMPLOYEE = 'Test Employee';

// test-box: prints its addresses, writes the invitation link and its certificate into
// its folder, and stops its engines on SIGTERM.
async function startTestBox(dir) {
  const proc = h.startProcess('test-box', path.join(binDir, 'test-box'), ['--dir', dir, '--employee', EMPLOYEE], {
    logFile: path.join(outDir, 'test-box.log'),
  });
  const deadline = Date.now() + 120_000;
  while (!h.logTail(proc.logFile, 1000).includes('Test box running')) {
    if (proc.exit || Date.now() > deadline) {
      await h.stopProcess(proc, 5000);
      throw new Error(`the test box did not start:\n${h.logTail(proc.logFile)}`);
    }
    await h.sleep(100);
  }
  return {
    proc,
    link: () => fs.readFileSync(path.join(dir, 'invitation-link'), 'utf8').trim(),
    certificate: path.join(dir, 'box-certificate.pem'),
    stop: () => h.stopProcess(proc, 15_000),
  };
}

let xvfb;
let box;
let boxDir;

before(async () => {
  await h.assertEnginePortFree();
  boxDir = h.makeTempDir('tidewell-e2e-box-');
  xvfb = await h.startXvfb(outDir);
  box = await startTestBox(boxDir);
});

after(async () => {
  await box?.stop();
  await xvfb?.stop();
  if (boxDir) fs.rmSync(boxDir, { recursive: true, force: true });
});

describe('a client that does not trust the box certificate', () => {
  let client;

  after(async () => {
    await client?.stop();
    if (client) fs.rmSync(client.dirs.root, { recursive: true, force: true });
    await h.waitForEnginePortFree();
  });

  it('does not pair: the helper refuses the box', async () => {
    client = await h.startClient({ binDir, outDir, display: xvfb.display, logName: 'client-untrusting' });
    const page = await client.page();
    const ready = await page.listen('syncthing-ready');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    await page.waitForEvent(ready, { timeoutMs: 150_000 });

    const answer = await page.invoke('pair', { link: box.link() });
    assert.equal(answer.ok, false, 'paired with a server whose certificate nobody vouches for');
    assert.match(
      answer.error,
      /^✗ Couldn't reach the Brackenfold server\. Check your internet connection and try again\.\n {2}\(details: .+\)$/,
    );
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: false });
  });
});

describe('a client paired with a test box', () => {
  let client;
  let page;
  let clientRoot;

  before(async () => {
    await h.assertEnginePortFree();
    clientRoot = h.makeTempDir('tidewell-e2e-');
    client = await h.startClient({ binDir, outDir, display: xvfb.display, root: clientRoot, trustCertificate: box.certificate });
    page = await client.page();
  });

  after(async () => {
    await client?.stop();
    if (clientRoot) fs.rmSync(clientRoot, { recursive: true, force: true });
  });

  it('sends syncthing-ready to every listener, and none to an ended subscription', async () => {
    const first = await page.listen('syncthing-ready');
    const second = await page.listen('syncthing-ready');
    const ended = await page.listen('syncthing-ready');
    const failed = await page.listen('syncthing-error');
    await page.unlisten(ended);

    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    const [a, b] = await Promise.all([
      page.waitForEvent(first, { timeoutMs: 150_000, failOn: failed }),
      page.waitForEvent(second, { timeoutMs: 150_000, failOn: failed }),
    ]);
    for (const event of [a, b]) {
      assert.equal(event.event, 'syncthing-ready');
      assert.equal(event.payload, true);
    }
    assert.notEqual(a.id, b.id, 'both listeners have the same id');
    await h.sleep(500);
    assert.equal(page.eventsFor(first).length, 1);
    assert.equal(page.eventsFor(second).length, 1);
    assert.deepEqual(page.eventsFor(ended), []);
    assert.equal((await h.engineGet('/rest/system/ping', h.readApiKey(client.syncthingHome))).status, 200);
  });

  it('pairs with an invitation link and is paired afterwards', async () => {
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: false });
    // White space around a pasted link is not part of it.
    const answer = await page.invoke('pair', { link: `  ${box.link()} \n` });
    assert.equal(answer.ok, true, `pair failed: ${answer.error}`);
    const result = answer.value;
    assert.equal(result.employee, EMPLOYEE);
    assert.equal(result.ok, true);
    assert.equal(result.rePair, false);
    // No Secret Service on the client's session: the secret goes to an owner-only file.
    assert.equal(result.storedWhere, 'private file (0600)');
    const secrets = fs.readdirSync(path.join(client.dirs.bkf, 'secrets'));
    assert.equal(secrets.length, 1, `stored secrets: ${secrets.length}`);
    assert.equal(fs.statSync(path.join(client.dirs.bkf, 'secrets', secrets[0])).mode & 0o777, 0o600);

    const key = h.readApiKey(client.syncthingHome);
    const status = await h.engineGet('/rest/system/status', key);
    assert.equal(result.deviceId, status.body.myID, 'the device id is not the client engine\'s');
    const devices = await h.engineGet('/rest/config/devices', key);
    assert.ok(
      devices.body.some((d) => d.deviceID === result.boxDeviceId),
      'the box device was not added to the client\'s Syncthing',
    );

    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
    assert.ok(fs.statSync(path.join(client.dirs.bkf, 'client-config.json')).isFile());
  });

  it('reports the status of the paired employee, connected to the box once the engines meet', async () => {
    const deadline = Date.now() + 90_000;
    let answer;
    do {
      answer = await page.invoke('refresh_status', {});
      assert.equal(answer.ok, true, `refresh_status failed: ${answer.error}`);
      if (answer.value.boxConnected === true) break;
      await h.sleep(500);
    } while (Date.now() < deadline);
    assert.equal(answer.value.employee, EMPLOYEE);
    assert.deepEqual(answer.value.folders, []);
    assert.equal(answer.value.boxConnected, true, 'the client engine never connected to the box engine');
    assert.equal(answer.value.boxReachable, true);
  });

  it('passes a refused invitation on as the helper wrote it', async () => {
    // The link above is used up.
    const used = fs.readFileSync(path.join(boxDir, 'invitation-link'), 'utf8').trim();
    const answer = await page.invoke('pair', { link: used });
    assert.equal(answer.ok, false);
    assert.equal(
      answer.error,
      '✗ This invitation code didn\'t work — it may have expired, already been used, or been typed incorrectly. ' +
        'Ask for a fresh invite and try again.',
    );
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
  });

  it('starts its engine by itself when it starts paired', async () => {
    await client.stop();
    await h.waitForEnginePortFree();
    client = await h.startClient({
      binDir, outDir, display: xvfb.display, root: clientRoot, trustCertificate: box.certificate, logName: 'client-restarted',
    });
    page = await client.page();
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
    const key = h.readApiKey(client.syncthingHome);
    const deadline = Date.now() + 90_000;
    let ping;
    do {
      ping = await h.engineGet('/rest/system/ping', key);
      if (ping.status === 200) break;
      await h.sleep(250);
    } while (Date.now() < deadline);
    assert.deepEqual(ping, { status: 200, body: { ping: 'pong' } }, 'Syncthing did not come up without being asked');

    const answer = await page.invoke('refresh_status', {});
    assert.equal(answer.ok, true, `refresh_status failed: ${answer.error}`);
    assert.equal(answer.value.employee, EMPLOYEE);
  });
});
