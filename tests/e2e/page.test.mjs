// The client's own page in the real window: the mode picker it opens on, the sync
// screen (pairing, sharing and unsharing folders through the native folder picker, the
// engine pill), and the set-up wizard's views. Clicks and keys go through the DevTools
// input domain, the folder picker is answered with xdotool.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import * as h from './harness.mjs';

const { binDir, outDir: baseOut } = h.testEnvironment();
const outDir = path.join(baseOut, 'page');
fs.rmSync(outDir, { recursive: true, force: true });  // this run's logs and pictures only
fs.mkdirSync(outDir, { recursive: true });

const PILL_WAIT = 'Starting…';

// Markup in everything the box and the server send: shown, it must stay plain text.
const MARKUP = '<img src=x onerror="window.__markupRan=1"><b>bold</b>';
const EMPLOYEE = `Ann ${MARKUP}`;
const STATE = `${MARKUP} state`;

// How many elements sit inside the element (0 for plain text); null when there is none.
function elementsIn(page, selector) {
  return page.evaluate(`document.querySelector(${q(selector)})?.querySelectorAll('*').length ?? null`);
}

async function assertNoMarkupRan(page) {
  assert.equal(await page.evaluate('window.__markupRan'), undefined, 'markup from the box ran on the page');
}

// --- driving the page ---

const q = (selector) => JSON.stringify(selector);

// The text and look of one element, or null when there is none.
async function element(page, selector) {
  return page.evaluate(`(() => {
    const el = document.querySelector(${q(selector)});
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return {
      text: el.textContent,
      className: el.className,
      shown: r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden',
      disabled: el.disabled === true,
      value: el.value,
    };
  })()`);
}

async function textOf(page, selector) {
  const el = await element(page, selector);
  assert.ok(el, `no element ${selector}`);
  return el.text;
}

async function isShown(page, selector) {
  return (await element(page, selector))?.shown ?? false;
}

// A real mouse click in the middle of the element; fails when it is not on the screen.
// With blocking, resolves once the button is down and answers the release's promise: a
// click that opens the page's own prompt dialog holds the page until it is answered.
async function click(page, selector, { blocking = false } = {}) {
  const at = await page.evaluate(`(() => {
    const el = document.querySelector(${q(selector)});
    if (!el) return null;
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return null;
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return { x, y, reachable: hit === el || el.contains(hit) };
  })()`);
  assert.ok(at, `${selector} is not on the screen`);
  assert.ok(at.reachable, `${selector} is covered by another element`);
  const mouse = (type) => page.cdp.Input.dispatchMouseEvent({ type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
  await mouse('mousePressed');
  const released = mouse('mouseReleased');
  if (blocking) return { released };
  await released;
  return {};
}

// Replaces an input's text as typing would.
async function typeInto(page, selector, text) {
  await click(page, selector);
  await page.evaluate(`document.querySelector(${q(selector)}).select()`);
  await page.cdp.Input.insertText({ text });
}

async function pressEnter(page) {
  const key = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
  await page.cdp.Input.dispatchKeyEvent({ type: 'keyDown', text: '\r', ...key });
  await page.cdp.Input.dispatchKeyEvent({ type: 'keyUp', ...key });
}

// Waits, bounded, until check(page) gives a truthy value, and answers it.
async function waitUntil(page, check, what, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check(page);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
    await h.sleep(100);
  }
}

function waitForText(page, selector, wanted, timeoutMs) {
  const accept = typeof wanted === 'function' ? wanted : (t) => t === wanted;
  return waitUntil(page, async (p) => {
    const el = await element(p, selector);
    return el && accept(el.text) ? el : null;
  }, `${selector} showing ${typeof wanted === 'function' ? 'the wanted text' : JSON.stringify(wanted)}`, timeoutMs);
}

// Which wizard view is shown ('' for none).
function shownView(page) {
  return page.evaluate(`[...document.querySelectorAll('#installer-root [data-view]')]
    .filter((v) => !v.hidden).map((v) => v.getAttribute('data-view')).join(',')`);
}

async function folderItems(page) {
  return page.evaluate(`[...document.querySelectorAll('#folders > li')].map((li) => ({
    className: li.className,
    label: li.querySelector('.f-label')?.textContent ?? null,
    state: li.querySelector('.f-state')?.textContent ?? null,
    id: li.querySelector('.f-x')?.getAttribute('data-id') ?? null,
    elements: li.querySelectorAll('*').length,
    text: li.textContent,
  }))`);
}

async function screenshot(page, name) {
  await page.screenshot(path.join(outDir, `${name}.png`));
}

// --- fixtures ---

let xvfb;

before(async () => {
  xvfb = await h.startXvfb(outDir);
});

after(async () => {
  await xvfb?.stop();
});

async function startClient(options = {}) {
  await h.assertEnginePortFree();
  const client = await h.startClient({ binDir, outDir, display: xvfb.display, ...options });
  const page = await client.page();
  // The page's boot runs on DOMContentLoaded: the wizard is mounted once it is there.
  await waitUntil(page, (p) => p.evaluate(`document.querySelectorAll('#installer-root [data-view]').length === 5`),
    'the wizard mounted');
  return { client, page };
}

async function stopClient(client) {
  await client?.stop();
  if (client) fs.rmSync(client.dirs.root, { recursive: true, force: true });
  await h.waitForEnginePortFree();
}

describe('a fresh client\'s page', () => {
  let client;
  let page;
  let noSsh;

  before(async () => {
    ({ client, page } = await startClient({ logName: 'fresh' }));
  });

  after(async () => {
    await stopClient(client);
  });

  it('opens on the mode picker, with the sync screen, pill and installer button hidden', async () => {
    assert.equal(await page.evaluate('document.title'), 'Brackenfold Sync Client');
    assert.equal(await page.evaluate('document.documentElement.lang'), 'en');
    assert.equal(await shownView(page), 'mode');
    for (const selector of ['#sync-ui', '#st-pill', '#open-installer']) {
      assert.equal(await isShown(page, selector), false, `${selector} is shown at launch`);
    }
    assert.equal(await textOf(page, '[data-view="mode"] h2'), 'Welcome to Brackenfold');
    assert.equal(await textOf(page, '#mode-full'),
      'Set up a new Brackenfold box on my serverInstall the whole AI office on your VPS. (The owner does this once.)');
    assert.equal(await textOf(page, '#mode-sync b'), 'Only the sync client');
    assert.equal(await textOf(page, '#st-pill'), PILL_WAIT);
    // Choosing nothing starts nothing: the engine waits for the sync screen.
    assert.equal(fs.existsSync(client.syncthingHome), false, 'the mode picker started the engine');
    await screenshot(page, 'mode-picker');
  });

  it('enters the sync screen with "Only the sync client", starts the engine and turns the pill', async () => {
    await click(page, '#mode-sync');
    assert.equal(await isShown(page, '#installer-root'), false);
    for (const selector of ['#sync-ui', '#st-pill', '#open-installer']) {
      assert.equal(await isShown(page, selector), true, `${selector} is hidden on the sync screen`);
    }
    await waitForText(page, '#st-pill', 'Ready', 150_000);
    assert.equal((await element(page, '#st-pill')).className, 'pill pill-ok');
    // Not paired: the list says so, and no message line says anything.
    assert.deepEqual(await folderItems(page), [
      { className: 'folder empty', label: null, state: null, id: null, elements: 0, text: 'No shared folders yet.' },
    ]);
    for (const selector of ['#pair-msg', '#share-msg']) {
      assert.deepEqual([await textOf(page, selector), (await element(page, selector)).className], ['', 'msg']);
    }
    const texts = {
      '#open-installer': '🏢 Set up a new Brackenfold box on a server…',
      '#sync-ui section:nth-of-type(1) h2': '1. Connection',
      '#sync-ui section:nth-of-type(1) .hint': 'Paste the link your office admin gave you.',
      '#pair-btn': 'Connect',
      '#sync-ui section:nth-of-type(2) h2': '2. Folders',
      '#sync-ui section:nth-of-type(2) .hint': 'Pick a folder — it will appear for the office agents.',
      '#share-btn': 'Share a folder…',
      '#refresh-btn': 'Refresh',
      '#sync-ui .foot': 'Runs in the tray. Closing the window doesn\'t stop syncing.',
    };
    for (const [selector, text] of Object.entries(texts)) assert.equal(await textOf(page, selector), text, selector);
    assert.equal(await page.evaluate(`document.getElementById('link-input').placeholder`),
      'brackenfold-sync://pair?token=…&server=…');
    await screenshot(page, 'sync-screen');
  });

  it('checks the link before pairing and shows the command\'s answer as an error', async () => {
    const refused = 'brackenfold-sync://pair?token=t&server=127.0.0.1:1';
    const unreachable = (t) => t.startsWith(
      '✗ Couldn\'t reach the Brackenfold server. Check your internet connection and try again.\n  (details: ');
    const cases = [
      { link: '  \t ', press: 'click', shown: 'Paste a link.' },
      { link: '', press: 'enter', shown: 'Paste a link.' },
      { link: 'https://x', press: 'enter', shown: 'Paste a link like brackenfold-sync://pair?token=…' },
      { link: `  ${refused} `, press: 'click', shown: unreachable },
    ];
    for (const c of cases) {
      // A different text first, so that each case's own outcome is what shows.
      await page.evaluate(`document.getElementById('pair-msg').textContent = 'before'`);
      await typeInto(page, '#link-input', c.link);
      if (c.press === 'click') await click(page, '#pair-btn');
      else await pressEnter(page);
      const shown = await waitForText(page, '#pair-msg', c.shown, 150_000);
      assert.equal(shown.className, 'msg msg-err', JSON.stringify(c));
    }
    await screenshot(page, 'sync-screen-pair-error');
  });

  it('opens the wizard above the sync screen; "Only the sync client" again refreshes the list', async () => {
    await click(page, '#open-installer');
    assert.equal(await shownView(page), 'mode');
    assert.equal(await isShown(page, '#sync-ui'), true, 'the sync screen went away under the wizard');
    assert.ok(
      await page.evaluate(`document.getElementById('installer-root').getBoundingClientRect().bottom <=
        document.getElementById('sync-ui').getBoundingClientRect().top`),
      'the wizard is not above the sync screen',
    );
    await page.evaluate(`document.getElementById('folders').replaceChildren(document.createElement('li'))`);
    await click(page, '#mode-sync');
    assert.equal(await isShown(page, '#installer-root'), false);
    await waitUntil(page, async (p) => (await folderItems(p)).some((f) => f.text === 'No shared folders yet.'),
      'the folder list redrawn');
    assert.equal(await textOf(page, '#st-pill'), 'Ready');
  });

  it('connect view: switches between password and key file, and shows a failed test with Next still disabled',
    async () => {
      await click(page, '#open-installer');
      await click(page, '#mode-full');
      assert.equal(await shownView(page), 'connect');
      assert.equal((await element(page, '#vps-user')).value, 'root');
      assert.equal((await element(page, '#auth-kind')).value, 'password');
      assert.equal(await isShown(page, '#auth-pass'), true);
      assert.equal(await isShown(page, '#auth-keyfile'), false);
      assert.equal((await element(page, '#to-language')).disabled, true);
      await screenshot(page, 'wizard-connect');

      const choose = (kind) => page.evaluate(`(() => {
        const select = document.getElementById('auth-kind');
        select.value = ${q(kind)};
        select.dispatchEvent(new Event('change', { bubbles: true }));
      })()`);
      await choose('key');
      assert.deepEqual([await isShown(page, '#auth-pass'), await isShown(page, '#auth-keyfile')], [false, true]);
      await choose('password');
      assert.deepEqual([await isShown(page, '#auth-pass'), await isShown(page, '#auth-keyfile')], [true, false]);
      await choose('key');

      // Nothing listens for SSH there: the connection is refused before the key file is read.
      noSsh = await h.addressWithoutSsh();
      await typeInto(page, '#vps-ip', ` ${noSsh} `);
      await typeInto(page, '#auth-keyfile', '  /nonexistent/id_ed25519 ');
      await click(page, '#test-btn');
      const shown = await waitForText(page, '#connect-msg', (t) => t !== 'Connecting…', 150_000);
      assert.equal(shown.text, `✗ can't reach ${noSsh}:22 — Connection refused (os error 111)`);
      assert.equal(shown.className, 'msg');
      assert.equal((await element(page, '#to-language')).disabled, true, 'Next enabled after a failed test');
      await screenshot(page, 'wizard-connect-failed');
    });

  it('language view and a failed install: the failure label and the error in the log', async () => {
    // Without an SSH server no test succeeds; Next is enabled by hand to reach the view.
    await page.evaluate(`document.getElementById('to-language').disabled = false`);
    await click(page, '#to-language');
    assert.equal(await shownView(page), 'language');
    assert.deepEqual(
      await page.evaluate(`[...document.querySelectorAll('#office-lang option')].map((o) => [o.value, o.textContent, o.selected])`),
      [['en', 'English', true], ['ru', 'Русский', false]],
    );
    assert.equal(await textOf(page, '[data-view="language"] label'), 'Office languageEnglishРусский');
    await screenshot(page, 'wizard-language');
    await page.evaluate(`document.getElementById('office-lang').value = 'ru'`);

    await click(page, '#install-btn');
    assert.equal(await shownView(page), 'progress');
    await waitForText(page, '#phase-label', 'Install failed — see details.', 150_000);
    assert.equal(await textOf(page, '#log'), `\n[error] can't reach ${noSsh}:22 — Connection refused (os error 111)\n`);
    assert.equal(await page.evaluate(`document.getElementById('bar-fill').style.width`), '0%');
    assert.equal(await textOf(page, '[data-view="progress"] h2'), 'Installing your office…');
    await page.evaluate(`document.querySelector('[data-view="progress"] details').open = true`);
    await screenshot(page, 'wizard-install-failed');
  });
});

describe('an engine that fails to start', () => {
  let client;
  let page;

  before(async () => {
    const root = h.makeTempDir('tidewell-e2e-');
    // A file where the engine's application-data folder belongs: its home cannot be made.
    fs.mkdirSync(path.join(root, 'data'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(root, 'data', h.APP_IDENTIFIER), 'in the way\n');
    ({ client, page } = await startClient({ root, logName: 'engine-error' }));
  });

  after(async () => {
    await stopClient(client);
  });

  it('turns the hidden pill while the mode picker shows; the sync screen then shows the error', async () => {
    const failed = await page.listen('syncthing-error');
    assert.deepEqual(await page.invoke('start_sync_engine', {}), { ok: true, value: null });
    const event = await page.waitForEvent(failed, { timeoutMs: 120_000 });
    assert.equal(typeof event.payload, 'string');
    assert.ok(event.payload.length > 0);
    assert.equal(await shownView(page), 'mode');
    assert.equal(await isShown(page, '#st-pill'), false);
    assert.deepEqual(await element(page, '#st-pill').then((e) => [e.text, e.className]), ['Syncthing error', 'pill pill-err']);

    await click(page, '#mode-sync');
    assert.equal(await isShown(page, '#st-pill'), true);
    const shown = await element(page, '#pair-msg');
    assert.deepEqual([shown.text, shown.className], [event.payload, 'msg msg-err']);
    // The sync screen's own start request fails the same way; the pill stays.
    await page.waitForEvent(failed, { timeoutMs: 120_000, accept: (e) => e !== event });
    assert.deepEqual(await element(page, '#st-pill').then((e) => [e.text, e.className]), ['Syncthing error', 'pill pill-err']);
    await screenshot(page, 'sync-screen-engine-error');
  });
});

// --- X windows of the client: the folder picker and the name prompt ---

function xdotool(args) {
  const run = spawnSync('xdotool', args, {
    encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: xvfb.display },
  });
  return { ok: run.status === 0, out: run.stdout ?? '', err: run.stderr ?? '' };
}

// Ids of the visible top-level windows on the test display.
function visibleWindows() {
  const run = xdotool(['search', '--onlyvisible', '--name', '']);
  return new Set(run.out.split('\n').filter((s) => s !== ''));
}

async function waitForNewWindow(known, what, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const fresh = [...visibleWindows()].filter((id) => !known.has(id));
    if (fresh.length > 0) return fresh[fresh.length - 1];
    await h.sleep(100);
  }
  throw new Error(`no ${what} appeared within ${timeoutMs} ms`);
}

async function waitForWindowGone(id, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (!visibleWindows().has(id)) return true;
    await h.sleep(100);
  }
  return false;
}

// Clicks `selector`, waits for the dialog it opens, types `text` into it and presses
// Enter (text null: presses Escape). The picker's completer may swallow the first Enter.
async function answerDialog(page, selector, text, what) {
  const known = visibleWindows();
  const { released } = await click(page, selector, { blocking: true });
  const dialog = await waitForNewWindow(known, what);
  await answerWindow(dialog, text, what);
  await released;
}

async function answerWindow(dialog, text, what) {
  assert.ok(xdotool(['windowfocus', '--sync', dialog]).ok, `cannot focus the ${what}`);
  if (text === null) {
    xdotool(['key', '--clearmodifiers', 'Escape']);
  } else {
    xdotool(['key', '--clearmodifiers', 'ctrl+a']);
    xdotool(['type', '--clearmodifiers', '--delay', '15', text]);
    for (let attempt = 0; attempt < 3; attempt++) {
      xdotool(['key', '--clearmodifiers', 'Return']);
      if (await waitForWindowGone(dialog, what, 30_000)) return;
    }
  }
  if (!(await waitForWindowGone(dialog, what))) {
    await h.xScreenshot(xvfb.display, path.join(outDir, `${what.replaceAll(' ', '-')}-stayed-open.png`));
    assert.fail(`the ${what} stayed open`);
  }
}

function clipboardText() {
  const run = spawnSync('xclip', ['-o', '-selection', 'clipboard'], {
    encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: xvfb.display },
  });
  return run.status === 0 ? run.stdout : null;
}

// --- a test box ---

// test-box: prints its addresses, writes the invitation link and its certificate into
// its folder, issues a fresh invitation for every line on its standard input, and stops
// its engines on SIGTERM.
async function startTestBox(dir) {
  const proc = h.startProcess('test-box', path.join(binDir, 'test-box'),
    ['--dir', dir, '--employee', EMPLOYEE, '--state', STATE], {
    logFile: path.join(outDir, 'test-box.log'),
  });
  const deadline = Date.now() + 120_000;
  const linkFile = path.join(dir, 'invitation-link');
  while (!h.logTail(proc.logFile, 1000).includes('Test box running') || !fs.existsSync(linkFile)) {
    if (proc.exit || Date.now() > deadline) {
      await h.stopProcess(proc, 5000);
      throw new Error(`the test box did not start:\n${h.logTail(proc.logFile)}`);
    }
    await h.sleep(100);
  }
  return {
    link: () => fs.readFileSync(linkFile, 'utf8').trim(),
    // A fresh one-time invitation; resolves once its link replaced the last one.
    async freshLink() {
      const old = this.link();
      proc.child.stdin.write('\n');
      const until = Date.now() + 90_000;
      while (this.link() === old) {
        if (Date.now() > until) throw new Error('the test box issued no fresh invitation');
        await h.sleep(100);
      }
      return this.link();
    },
    certificate: path.join(dir, 'box-certificate.pem'),
    stop: () => h.stopProcess(proc, 15_000),
  };
}

describe('the sync screen with a test box', () => {
  let box;
  let boxDir;
  let client;
  let page;

  before(async () => {
    boxDir = h.makeTempDir('tidewell-e2e-box-');
    box = await startTestBox(boxDir);
    ({ client, page } = await startClient({ trustCertificate: box.certificate, logName: 'paired' }));
    await click(page, '#mode-sync');
    await waitForText(page, '#st-pill', 'Ready', 150_000);
  });

  after(async () => {
    await stopClient(client);
    await box?.stop();
    if (boxDir) fs.rmSync(boxDir, { recursive: true, force: true });
  });

  it('pairs with a pasted link and greets the employee', async () => {
    await typeInto(page, '#link-input', `  ${box.link()}  `);
    await click(page, '#pair-btn');
    const shown = await waitForText(page, '#pair-msg', (t) => t !== 'Connecting…', 120_000);
    assert.deepEqual([shown.text, shown.className], [`Connected as “${EMPLOYEE}”.`, 'msg msg-ok']);
    assert.equal(await elementsIn(page, '#pair-msg'), 0, 'the employee name became markup');
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
    await waitUntil(page, async (p) => (await folderItems(p)).some((f) => f.text === 'No shared folders yet.'),
      'the empty folder list');
  });

  it('shares a folder picked in the native picker; its label with markup shows literally', async () => {
    // No double quotes: the picker's name field reads them as a list of names.
    const name = '<b>Invoices & <i>Q1 <img src=x onerror=alert(1)>';
    const folder = path.join(client.dirs.home, name);
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'a.txt'), 'hello\n');

    await answerDialog(page, '#share-btn', folder, 'folder picker');
    const shown = await waitForText(page, '#share-msg', (t) => t !== 'Opening folder picker…', 120_000);
    assert.deepEqual([shown.text, shown.className], [`Folder “${name}” added.`, 'msg msg-ok']);

    const status = await page.invoke('refresh_status', {});
    assert.equal(status.ok, true, `refresh_status failed: ${status.error}`);
    assert.equal(status.value.folders.length, 1);
    const [entry] = status.value.folders;
    assert.equal(entry.label, name);
    assert.equal(entry.state, STATE, 'the box\'s state word did not reach the page');
    const items = await waitUntil(page, async (p) => {
      const list = await folderItems(p);
      return list.length === 1 && list[0].label === name ? list : null;
    }, 'the shared folder in the list');
    // The label is text: a span, a span and a button, no element made from the label.
    assert.deepEqual(items, [{
      className: 'folder', label: name, state: entry.state, id: entry.folderId, elements: 3,
      text: `${name}${entry.state}✕`,
    }]);
    assert.equal(await page.evaluate(`document.querySelector('#folders .f-x').title`),
      'Stop sharing (your files are kept)');
    // The used invitation stays out of the picture.
    await page.evaluate(`document.getElementById('link-input').value = ''`);
    await screenshot(page, 'sync-screen-shared');
  });

  it('leaves the message line empty when the picker is cancelled', async () => {
    await page.evaluate(`document.getElementById('share-msg').textContent = 'before'`);
    await answerDialog(page, '#share-btn', null, 'folder picker');
    const shown = await waitForText(page, '#share-msg', '', 150_000);
    assert.equal(shown.className, 'msg');
    assert.equal((await folderItems(page)).length, 1, 'the cancel changed the list');
  });

  it('stops sharing with the remove button', async () => {
    await click(page, '#folders .f-x');
    const shown = await waitForText(page, '#share-msg', (t) => t !== 'Removing…', 120_000);
    assert.deepEqual([shown.text, shown.className], ['Folder removed.', 'msg msg-ok']);
    await waitUntil(page, async (p) => {
      const list = await folderItems(p);
      return list.length === 1 && list[0].text === 'No shared folders yet.';
    }, 'the empty folder list');
    const status = await page.invoke('refresh_status', {});
    assert.deepEqual(status.ok && status.value.folders, []);
  });

  it('shows the outcome of an invitation link handed over by a later start', async () => {
    const results = await page.listen('pair-result');
    const later = await h.runLaterStart(client, {
      // A token the paired box never issued: a link to another server would be asked about first.
      binDir, outDir, display: xvfb.display,
      args: [`brackenfold-sync://pair?token=t&server=${new URL(box.link()).searchParams.get('server')}`],
      logName: 'paired-later-start',
    });
    assert.equal(later.code, 0, later.log);
    const event = await page.waitForEvent(results, { timeoutMs: 120_000 });
    assert.equal(event.payload.ok, false);
    const shown = await waitForText(page, '#pair-msg', event.payload.error, 120_000);
    assert.equal(shown.className, 'msg msg-err');

    // A fresh invitation through the same road: the greeting again.
    await h.runLaterStart(client, {
      binDir, outDir, display: xvfb.display, args: [await box.freshLink()], logName: 'paired-later-start-2',
    });
    const ok = await waitForText(page, '#pair-msg', `Connected as “${EMPLOYEE}”.`, 120_000);
    assert.equal(ok.className, 'msg msg-ok');
    assert.equal(await elementsIn(page, '#pair-msg'), 0);
    await assertNoMarkupRan(page);
  });

  it('opens on the mode picker again at the next launch, paired as it is', async () => {
    const root = client.dirs.root;
    await client.stop();
    await h.waitForEnginePortFree();
    ({ client, page } = await startClient({ root, trustCertificate: box.certificate, logName: 'paired-again' }));
    assert.deepEqual(await page.invoke('is_paired', {}), { ok: true, value: true });
    assert.equal(await shownView(page), 'mode');
    assert.equal(await isShown(page, '#sync-ui'), false);
    assert.equal(await isShown(page, '#st-pill'), false);
  });
});

// --- an SSH server that plays the rented server ---

const PHASES = [
  'Checking the server', 'Installing packages', 'Setting up the database', 'Starting the operator console',
  'Starting the task board', 'Setting up file sync', 'Creating the accounts', 'Finishing up',
];
const INVITE_LINK = 'brackenfold-sync://pair?token=teammate-test&server=box.test:8443';

// test-sshd: a real sshd on 127.0.0.x:22 with a test user whose install script prints
// the eight phase markers; one JSON line names the host, the user and the credential
// files (the secrets themselves stay in the files). Ends when its standard input closes.
async function startTestSshd(args) {
  const proc = h.startProcess('test-sshd', path.join(binDir, 'test-sshd'), args, {
    logFile: path.join(outDir, 'test-sshd.log'),
  });
  const deadline = Date.now() + 60_000;
  for (;;) {
    const line = h.logTail(proc.logFile, 1000).split('\n').find((l) => l.startsWith('{'));
    if (line) return { ...JSON.parse(line), proc, stop: () => h.stopProcess(proc, 10_000) };
    if (proc.exit || Date.now() > deadline) {
      await h.stopProcess(proc, 5000);
      throw new Error(`test-sshd did not start:\n${h.logTail(proc.logFile)}`);
    }
    await h.sleep(100);
  }
}

// Pictures of the screen are taken from here on (also when a dialog stays open): the
// generated password stays out of them.
function hidePassword(page) {
  return page.evaluate(`document.getElementById('r-pass').textContent = '•'.repeat(24)`);
}

describe('the set-up wizard against an SSH server', () => {
  let box;
  let boxDir;
  let sshd;
  let client;
  let page;

  before(async () => {
    boxDir = h.makeTempDir('tidewell-e2e-box-');
    box = await startTestBox(boxDir);
    // The install result's pair link is a real invitation of the test box.
    h.requireTool('xclip', 'xclip');
    h.requireTool('xdotool', 'xdotool');
    sshd = await startTestSshd(
      ['--pause-ms', '300', '--pair-link', box.link(), '--invite-link', INVITE_LINK, '--markup', MARKUP]);
    h.addSecret(fs.readFileSync(sshd.password_file, 'utf8').replace(/\n$/, ''), 'the SSH password');
    h.addSecret(JSON.parse(fs.readFileSync(sshd.result_file, 'utf8')).admin_password, 'the generated sign-in password',
      { pageMayShow: true });
    ({ client, page } = await startClient({ trustCertificate: box.certificate, logName: 'wizard' }));
  });

  after(async () => {
    await stopClient(client);
    await sshd?.stop();
    await box?.stop();
    if (boxDir) fs.rmSync(boxDir, { recursive: true, force: true });
  });

  it('tests the login: a refused password shows the error, the right one enables Next', async () => {
    await click(page, '#mode-full');
    await typeInto(page, '#vps-ip', sshd.host);
    await typeInto(page, '#vps-user', ` ${sshd.user} `);
    await typeInto(page, '#auth-pass', 'not the password');
    await click(page, '#test-btn');
    let shown = await waitForText(page, '#connect-msg', (t) => t !== 'Connecting…', 120_000);
    assert.equal(shown.text, '✗ authentication failed');
    assert.equal((await element(page, '#to-language')).disabled, true);

    // The password goes as typed: blanks around it would make it another password.
    const password = fs.readFileSync(sshd.password_file, 'utf8').replace(/\n$/, '');
    await typeInto(page, '#auth-pass', ` ${password}`);
    await click(page, '#test-btn');
    shown = await waitForText(page, '#connect-msg', (t) => t !== 'Connecting…', 120_000);
    assert.equal(shown.text, '✗ authentication failed', 'a password with a blank in front was accepted');
    await typeInto(page, '#auth-pass', password);
    await click(page, '#test-btn');
    shown = await waitForText(page, '#connect-msg', (t) => t !== 'Connecting…', 120_000);
    assert.deepEqual([shown.text, shown.className], ['✓ Connected', 'msg']);
    assert.equal((await element(page, '#to-language')).disabled, false);
  });

  it('tests the login with a key file whose path has blanks around it', async () => {
    await page.evaluate(`(() => {
      const select = document.getElementById('auth-kind');
      select.value = 'key';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    })()`);
    await typeInto(page, '#auth-keyfile', `  ${sshd.key_file} `);
    await click(page, '#test-btn');
    const shown = await waitForText(page, '#connect-msg', (t) => t !== 'Connecting…', 120_000);
    assert.equal(shown.text, '✓ Connected');
    await screenshot(page, 'wizard-connected');
  });

  it('installs: the bar and the phase label follow the markers as the lines stream in', async () => {
    await click(page, '#to-language');
    assert.equal(await shownView(page), 'language');
    await page.evaluate(`document.getElementById('office-lang').value = 'ru'`);
    await click(page, '#install-btn');
    assert.equal(await shownView(page), 'progress');

    // Samples of the bar and the label until the result screen shows.
    const seen = [];
    let pictured = false;
    await waitUntil(page, async (p) => {
      const now = await p.evaluate(`({
        view: [...document.querySelectorAll('#installer-root [data-view]')].find((v) => !v.hidden).dataset.view,
        width: document.getElementById('bar-fill').style.width,
        label: document.getElementById('phase-label').textContent,
      })`);
      if (now.view === 'progress') {
        seen.push(`${now.width} ${now.label}`);
        if (!pictured && now.width === '50%') {
          pictured = true;
          await p.evaluate(`document.querySelector('[data-view="progress"] details').open = true`);
          await screenshot(p, 'wizard-installing');
        }
      }
      return now.view === 'result';
    }, 'the result screen', 180_000);

    const expected = new Set(['0% Connecting…',
      ...PHASES.map((label, i) => `${((i + 1) / 8) * 100}% ${label} ${MARKUP}`)]);
    for (const sample of seen) assert.ok(expected.has(sample), `bar and label out of step: ${sample}`);
    const between = new Set(seen.filter((s) => !s.startsWith('0%') && !s.startsWith('100%')));
    assert.ok(between.size >= 2, `the bar did not move step by step: ${[...new Set(seen)].join(' | ')}`);
    assert.equal(await page.evaluate(`document.getElementById('bar-fill').style.width`), '100%');
    assert.equal(await textOf(page, '#phase-label'), `Finishing up ${MARKUP}`);
    assert.equal(await elementsIn(page, '#phase-label'), 0, 'the phase label became markup');
    assert.equal(await elementsIn(page, '#log'), 0, 'an install line became markup');

    const log = (await textOf(page, '#log')).split('\n');
    assert.equal(log[0], 'Brackenfold box installer (test)');
    assert.ok(log.includes('language: ru'), 'the office language did not reach the server');
    for (const [i, label] of PHASES.entries()) assert.ok(log.includes(`[PHASE ${i + 1}/8] ${label} ${MARKUP}`), label);
    assert.ok(log.includes(`  step 8 done ${MARKUP}`));
    await assertNoMarkupRan(page);
  });

  it('shows the result and copies the login and the password', async () => {
    const result = JSON.parse(fs.readFileSync(sshd.result_file, 'utf8'));
    assert.equal(await textOf(page, '#r-login'), `${MARKUP}owner@office.box.test`);
    assert.equal(await textOf(page, '#r-cmd'), `${MARKUP}/finish-setup`);
    for (const field of ['#r-login', '#r-cmd', '#r-pass']) assert.equal(await elementsIn(page, field), 0, field);
    // Compared, never printed.
    assert.ok((await textOf(page, '#r-pass')) === result.admin_password, 'the password box does not hold the password');
    assert.equal(await textOf(page, '[data-view="result"] h2'), '✅ Your AI office is live');

    const copy = '[data-copy="r-login"]';
    await click(page, copy);
    await waitForText(page, copy, 'Copied', 120_000);
    assert.equal(clipboardText(), `${MARKUP}owner@office.box.test`);
    await waitForText(page, copy, 'Copy', 120_000);

    await click(page, '[data-copy="r-pass"]');
    await waitForText(page, '[data-copy="r-pass"]', 'Copied', 120_000);
    assert.ok(clipboardText() === result.admin_password, 'the clipboard does not hold the password');
  });

  it('syncs this computer: pairs with the result\'s link and shares the picked folder', async () => {
    await hidePassword(page);
    const folder = path.join(client.dirs.home, 'Office');
    fs.mkdirSync(folder);
    await answerDialog(page, '#do-autopair', folder, 'folder picker');
    const shown = await waitForText(page, '#result-msg', (t) => t !== '', 120_000);
    assert.deepEqual([shown.text, shown.className], ['✓ This computer is syncing.', 'msg']);
    assert.equal(await shownView(page), 'result');
    const status = await page.invoke('refresh_status', {});
    assert.equal(status.ok, true, `refresh_status failed: ${status.error}`);
    assert.deepEqual(status.value.folders.map((f) => f.label), ['Office']);
  });

  it('invites a teammate with a name of markup characters; a cancelled prompt does nothing', async () => {
    await hidePassword(page);
    const teammate = `Ana <b>&amp;</b> Bo's "team"`;
    await answerDialog(page, '#do-invite', teammate, 'name prompt');
    const shown = await waitForText(page, '#result-msg', (t) => t.startsWith('✓ Invite') || t.startsWith('✗'), 120_000);
    assert.equal(shown.text, `✓ Invite for ${teammate} copied — send it to them (it's a one-time secret).`);
    assert.equal(await page.evaluate(`document.querySelectorAll('#result-msg *').length`), 0);
    const argv = fs.readFileSync(sshd.invite_argv_file, 'utf8').split('\0').filter((s) => s !== '');
    assert.deepEqual(argv.slice(-2), [teammate, '--json']);
    assert.ok(clipboardText() === INVITE_LINK, 'the clipboard does not hold the invitation link');

    fs.rmSync(sshd.invite_argv_file);
    await answerDialog(page, '#do-invite', null, 'name prompt');
    assert.equal(await textOf(page, '#result-msg'), shown.text);
    await h.sleep(2000);  // an invitation started anyway would have reached the server by now
    assert.equal(fs.existsSync(sshd.invite_argv_file), false, 'a cancelled prompt invited someone');

    await page.evaluate('window.scrollTo(0, 0)');
    await screenshot(page, 'wizard-result');
  });

  it('shows the invitation command\'s refusal as text', async () => {
    await hidePassword(page);
    const refusal = `No seats left ${MARKUP}`;
    sshd.proc.child.stdin.write(`invite-fail ${refusal}\n`);
    await waitUntil(page, () => h.logTail(sshd.proc.logFile, 1000).includes('invite fails'), 'test-sshd switched');
    await answerDialog(page, '#do-invite', 'Ann', 'name prompt');
    const shown = await waitForText(page, '#result-msg', (t) => t.startsWith('✗'), 120_000);
    assert.equal(shown.text, `✗ ${refusal}`);
    assert.equal(await elementsIn(page, '#result-msg'), 0, 'the refusal became markup');
    await assertNoMarkupRan(page);
  });
});
