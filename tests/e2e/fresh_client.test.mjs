// The real client on a fresh data folder: its page and page API, the sync engine it
// starts, the errors its commands answer, and what its window shows.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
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

    const event = await page.waitForEvent(ready, { timeoutMs: 150_000, failOn: failed });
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

// The window shows the application's own page and nothing else: it does not leave it,
// and content of another origin inside it (a frame) reaches nothing of the native side.
// A client of its own for the enclosing describe, started before its tests and stopped,
// with its folders removed, after them.
function ownClient(logName) {
  return h.describeClient(() => ({ binDir, outDir, display: xvfb.display, logName }));
}

describe('the page keeps window "main"', () => {
  const own = ownClient('client-own-page');
  before(async () => {
    await own.page.cdp.Page.enable();
  });

  // Runs `act`, which should make the page ask to navigate to `url`, and resolves once
  // that attempt has ended one way or the other.
  async function attemptNavigation(url, act) {
    // Both events are listened for before the attempt: the end may arrive in the same
    // batch of messages as the request.
    let requested;
    let stopped;
    const settled = new Promise((resolve) => {
      let frame;
      requested = ({ url: target, frameId }) => {
        if (target === url && frame === undefined) frame = frameId;
      };
      stopped = ({ frameId }) => frame !== undefined && frameId === frame && resolve('stopped');
      own.page.cdp.on('Page.frameRequestedNavigation', requested);
      own.page.cdp.on('Page.frameStoppedLoading', stopped);
    });
    await own.page.evaluate('window.__stays = true; 0');
    let outcome;
    try {
      await act();
      outcome = await Promise.race([settled, h.sleep(120_000, 'no end of the navigation within 120 s', { ref: false })]);
    } finally {
      own.page.cdp.removeListener('Page.frameRequestedNavigation', requested);
      own.page.cdp.removeListener('Page.frameStoppedLoading', stopped);
    }
    assert.equal(outcome, 'stopped');
    assert.equal(await own.page.evaluate('location.href'), h.PAGE_URL);
    assert.equal(await own.page.evaluate('window.__stays'), true, 'the document was replaced');
  }

  it('refuses a script navigation to another origin', async () => {
    await attemptNavigation('http://127.0.0.1:1/elsewhere', () => own.page.evaluate(`location.href = 'http://127.0.0.1:1/elsewhere'; 0`));
    await attemptNavigation('http://127.0.0.1:1/link', () => own.page.evaluate(`(() => {
      const a = document.createElement('a');
      a.href = 'http://127.0.0.1:1/link';
      document.body.appendChild(a);
      a.click();
      a.remove();
      return 0;
    })()`));
    assert.deepEqual(await own.page.invoke('is_paired', {}), { ok: true, value: false });
  });

  it('refuses a form sent to another origin, by GET and by POST', async () => {
    for (const [method, url] of [['get', 'http://127.0.0.1:1/form?q=1'], ['post', 'http://127.0.0.1:1/form']]) {
      await attemptNavigation(url, () => own.page.evaluate(`(() => {
        const form = document.createElement('form');
        form.id = 'e2e-form';
        form.method = '${method}';
        form.action = 'http://127.0.0.1:1/form';
        const field = document.createElement('input');
        field.name = 'q';
        field.value = '1';
        form.appendChild(field);
        document.body.appendChild(form);
        form.submit();
        return 0;
      })()`));
      await own.page.evaluate(`document.getElementById('e2e-form').remove(); 0`);
    }
    assert.deepEqual(await own.page.invoke('is_paired', {}), { ok: true, value: false });
  });

  it('does nothing with a dropped link or file', async () => {
    const dropped = path.join(own.client.dirs.home, 'dropped.html');
    fs.writeFileSync(dropped, '<p>dropped</p>');
    await own.page.evaluate('window.__stays = true; 0');
    for (const data of [
      { items: [{ mimeType: 'text/uri-list', data: 'http://127.0.0.1:1/dropped' }], dragOperationsMask: 19 },
      { items: [], files: [dropped], dragOperationsMask: 19 },
    ]) {
      for (const type of ['dragEnter', 'dragOver', 'drop']) {
        await own.page.cdp.Input.dispatchDragEvent({ type, x: 230, y: 300, data });
      }
    }
    // A round trip through the page API: the drop has been handled by then.
    assert.deepEqual(await own.page.invoke('is_paired', {}), { ok: true, value: false });
    assert.equal(await own.page.evaluate('location.href'), h.PAGE_URL);
    assert.equal(await own.page.evaluate('window.__stays'), true, 'the document was replaced');
  });

  it('gives a frame of another origin no page API', async () => {
    const seen = JSON.parse(await own.page.evaluate(`new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data), { once: true });
      const frame = document.createElement('iframe');
      frame.src = 'data:text/html,' + encodeURIComponent("<script>" +
        "let parentApi; try { parentApi = typeof parent.__TIDEWELL__; } catch { parentApi = 'blocked'; }" +
        "parent.postMessage(JSON.stringify({ api: typeof window.__TIDEWELL__, transport: typeof qt, parentApi }), '*');" +
        "<\/script>");
      document.body.appendChild(frame);
    })`));
    assert.deepEqual(seen, { api: 'undefined', transport: 'undefined', parentApi: 'blocked' });
    // The page's own calls go on.
    assert.deepEqual(await own.page.invoke('plugin:window|title', {}), { ok: true, value: 'Brackenfold Sync Client' });
    assert.equal(fs.existsSync(own.client.syncthingHome), false, 'an engine start was requested');
  });

  it('is 460 × 600, not resizable by its border, and maximizes', async () => {
    const normal = windowHints(xvfb.display);
    assert.match(normal, /minimum size: 460 by 600/);
    assert.match(normal, /maximum size: 460 by 600/);
    assert.deepEqual(await own.page.invoke('plugin:window|is_maximizable', {}), { ok: true, value: true });
    assert.deepEqual(await own.page.invoke('plugin:window|internal_toggle_maximize', {}), { ok: true, value: null });
    assert.deepEqual(await own.page.invoke('plugin:window|is_maximized', {}), { ok: true, value: true });
    assert.doesNotMatch(windowHints(xvfb.display), /maximum size/, 'maximized, the window keeps its fixed size');
    assert.deepEqual(await own.page.invoke('plugin:window|internal_toggle_maximize', {}), { ok: true, value: null });
    assert.deepEqual(await own.page.invoke('plugin:window|is_maximized', {}), { ok: true, value: false });
    assert.match(windowHints(xvfb.display), /maximum size: 460 by 600/);
    assert.deepEqual(await own.page.invoke('plugin:window|inner_size', {}), { ok: true, value: { width: 460, height: 600 } });
  });
});

// WM_NORMAL_HINTS of the client's window, by its title.
function windowHints(display) {
  const env = { ...process.env, DISPLAY: display };
  const found = spawnSync('xdotool', ['search', '--name', '^Brackenfold Sync Client$'], { encoding: 'utf8', env });
  assert.equal(found.status, 0, `xdotool (package xdotool) found no client window: ${found.stderr}`);
  const hints = found.stdout.trim().split('\n').map((id) =>
    spawnSync('xprop', ['-id', id, 'WM_NORMAL_HINTS'], { encoding: 'utf8', env }));
  const withHints = hints.find((r) => r.status === 0 && r.stdout.includes('WM_SIZE_HINTS'));
  assert.ok(withHints, `xprop (package x11-utils) read no size hints: ${hints.map((r) => r.stderr).join(' ')}`);
  return withHints.stdout;
}

function ANY() {}
// An argument the command may go without.
class Optional {
  constructor(value) {
    this.value = value;
  }
}
function opt(value) {
  return new Optional(value);
}
// `auth` has a reader of its own; the sweep's sample of it is a password login.
const AUTH = Symbol('auth');
// A host whose port 22 refuses connections.
const HOST = Symbol('host');
const AUTH_TEXTS = {
  null: 'invalid type: null, expected struct Auth',
  boolean: 'invalid type: boolean `true`, expected struct Auth',
  number: 'invalid type: integer `1`, expected struct Auth',
  string: 'invalid type: string "", expected struct Auth',
  array: 'invalid length 0, expected struct Auth with 2 elements',
  object: 'missing field `kind`',
};

// Every offered command with each argument it reads replaced by each JSON type: every
// call is answered, a wrong type by the argument error naming command and key, and the
// client lives on. Dialogs open only for right types, so those calls are left out.
const SWEPT = {
  is_paired: {}, start_sync_engine: {}, pair: { link: 'x' }, unshare_folder: { folderId: ' ' }, refresh_status: {},
  open_url: { url: '' }, ssh_test: { host: HOST, user: 'u', auth: AUTH },
  run_install: { host: HOST, user: 'u', auth: AUTH, lang: 'en' },
  invite_teammate: { host: HOST, user: 'u', auth: AUTH, name: 'n' },
  share_folder: { dialog: true },
  'plugin:event|listen': { event: opt('e') }, 'plugin:event|unlisten': {},
  'plugin:event|emit': { event: 'e', payload: ANY },
  'plugin:event|emit_to': { target: ANY, event: 'e', payload: ANY },
  ...Object.fromEntries(['version', 'name', 'identifier', 'shell_version', 'bundle_type', 'supports_multiple_windows',
    'register_listener', 'remove_listener'].map((c) => [`plugin:app|${c}`, {}])),
  ...Object.fromEntries(['list', 'scale_factor', 'inner_position', 'outer_position', 'inner_size', 'outer_size', 'title',
    'theme', 'is_fullscreen', 'is_minimized', 'is_maximized', 'is_focused', 'is_decorated', 'is_resizable',
    'is_maximizable', 'is_minimizable', 'is_closable', 'is_visible', 'is_enabled', 'is_always_on_top', 'current_monitor',
    'primary_monitor', 'all_monitors', 'cursor_position', 'activity_name', 'scene_name', 'show', 'hide', 'close',
    'set_focus', 'internal_toggle_maximize'].map((c) => [`plugin:window|${c}`, {}])),
  'plugin:window|monitor_from_point': { x: 1, y: 1 },
  'plugin:path|resolve_directory': { directory: 'home', path: opt('a') },
  'plugin:path|join': { paths: ['a', 'b'] }, 'plugin:path|resolve': { paths: ['a'] },
  ...Object.fromEntries(['normalize', 'dirname', 'basename', 'extname', 'is_absolute'].map((c) => [`plugin:path|${c}`, { path: 'a/b.c' }])),
  'plugin:autostart|enable': {}, 'plugin:autostart|disable': {}, 'plugin:autostart|is_enabled': {},
  'plugin:deep-link|get_current': {},
  'plugin:dialog|message': { dialog: true, message: 'm', title: opt('t') },
  'plugin:dialog|open': { dialog: true, title: opt('t'), multiple: opt(true), directory: opt(false) },
  'plugin:dialog|save': { dialog: true, title: opt('t') },
  'plugin:shell|open': { path: '' },
  'plugin:shell|execute': { program: 'binaries/bkf-redeem-helper', args: opt(['--version']), sidecar: opt(true) },
};
const KINDS = [null, true, 1, '', [], {}];
const kindOf = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

describe('a page that sends anything', () => {
  const own = ownClient('client-sweep');

  async function answered(command, args) {
    const answer = await Promise.race([own.page.invoke(command, args), h.sleep(120_000, null, { ref: false })]);
    assert.ok(answer, `${command} ${JSON.stringify(args)} got no answer within 120 s`);
    assert.equal(own.client.proc.exit ?? null, null, `the client ended at ${command} ${JSON.stringify(args)}`);
    return answer;
  }

  it('answers every call and lives', async () => {
    // The box commands with right arguments connect: nothing listens there.
    const host = await h.addressWithoutSsh();
    for (const [command, spec] of Object.entries(SWEPT)) {
      const { dialog, ...reads } = spec;
      const sample = (v) => (v === ANY ? 1 : v === AUTH ? ['password', 'x'] : v === HOST ? host : v instanceof Optional ? v.value : v);
      const base = Object.fromEntries(Object.entries(reads).map(([k, v]) => [k, sample(v)]));
      if (!dialog) await answered(command, base);
      for (const key of Object.keys(reads)) {
        for (const kind of KINDS) {
          const label = `${command} ${key}=${JSON.stringify(kind)}`;
          // null is no value at all for an optional argument
          const fits = reads[key] === ANY || (kind === null && reads[key] instanceof Optional) ||
            kindOf(kind) === kindOf(sample(reads[key]));
          if (dialog && fits) continue;
          const answer = await answered(command, { ...base, [key]: kind });
          const refused = `invalid args \`${key}\` for command \`${command}\`: `;
          if (reads[key] === AUTH) {
            // The reader of `auth` has its own words for every JSON type.
            assert.deepEqual(answer, { ok: false, error: refused + AUTH_TEXTS[kindOf(kind)] }, label);
          } else if (!fits) {
            assert.equal(answer.ok, false, `${command} took ${key}=${JSON.stringify(kind)}`);
            assert.ok(answer.error.startsWith(`${refused}invalid type: expected `), `${label}: ${answer.error}`);
          }
        }
        if (!dialog) {
          const { [key]: _, ...without } = base;
          const answer = await answered(command, without);
          if (!answer.ok) assert.ok(answer.error.includes(command), answer.error);
        }
      }
    }
    // Arguments that are not an object at all, and the issue's own crash.
    for (const args of [5, 'text', null, [1, 2], true]) await answered('is_paired', args);
    const crash = await answered('plugin:dialog|open', { multiple: 1 });
    assert.equal(crash.error, 'invalid args `multiple` for command `plugin:dialog|open`: invalid type: expected a boolean');
    await answered('plugin:window|show', {});
    assert.deepEqual(await own.page.invoke('is_paired', {}), { ok: true, value: false });
  });
});

// Ids of this document's calls as they go out, read where the page API hands them to
// the web channel; lets a test line up ids across documents.
const SPY_IDS = `(() => {
  if (window.__ids) return 0;
  window.__ids = [];
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && value.type === 6 && Array.isArray(value.args) && value.args.length === 4) window.__ids.push(Number(value.args[1]));
    return stringify.call(this, value, ...rest);
  };
  return 0;
})()`;

// --- X windows of the client's test display ---

function xdotool(args) {
  return spawnSync('xdotool', args, { encoding: 'utf8', timeout: 60_000, env: { ...process.env, DISPLAY: xvfb.display } });
}

// Ids of the visible top-level windows.
const visible = () => new Set(xdotool(['search', '--onlyvisible', '--name', '']).stdout.split('\n').filter(Boolean));

// Waits, bounded, until check() gives a truthy value, and answers it.
async function until(check, what, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms`);
    await h.sleep(100);
  }
}

// The window that `open` makes appear, once it is there.
async function newWindow(open, what) {
  const known = visible();
  await open();
  try {
    return await until(() => [...visible()].filter((id) => !known.has(id)).pop(), `no ${what}`);
  } catch (e) {
    await h.xScreenshot(xvfb.display, path.join(outDir, `no-${what.replaceAll(' ', '-')}.png`));
    e.message += ` (visible before: ${[...known].join(' ')}; now: ${[...visible()].join(' ')})`;
    throw e;
  }
}

// Presses Enter in a dialog until it has gone (a completer may take the first one);
// with text, types it first.
async function pressReturn(id, what, text) {
  assert.equal(xdotool(['windowfocus', '--sync', id]).status, 0, `xdotool (package xdotool) cannot focus the ${what}`);
  if (text !== undefined) {
    xdotool(['key', '--clearmodifiers', 'ctrl+a']);
    xdotool(['type', '--clearmodifiers', '--delay', '15', text]);
  }
  // Once more only after typing, where a completer may take the first Enter: another
  // Enter after a slow close would reach whatever window has the focus then.
  const attempts = text === undefined ? 1 : 3;
  for (let attempt = 0; attempt < attempts && visible().has(id); attempt++) {
    xdotool(['windowfocus', '--sync', id]);
    // Always to the focused window, never `--window`: for a window that has the focus,
    // xdotool presses the key as the keyboard does but sends its release as an event to
    // the window, which is gone once the press closed it; the display then holds Enter
    // down and its repeats close every later dialog at once.
    xdotool(['key', '--clearmodifiers', 'Return']);
    await until(() => !visible().has(id), `the ${what} stayed open`, text === undefined ? 120_000 : 30_000).catch(() => {});
  }
  if (visible().has(id)) {
    await h.xScreenshot(xvfb.display, path.join(outDir, `${what.replaceAll(' ', '-')}-stayed-open.png`));
    assert.fail(`the ${what} stayed open`);
  }
}

describe('the window and its dialogs', () => {
  const own = ownClient('client-window');

  it('shows the page\'s own colour where the page paints nothing', async () => {
    // What the window shows before the page's first paint, and wherever the page paints nothing.
    const wanted = await own.page.evaluate(`(() => {
      const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\\d+/g).map(Number);
      document.documentElement.style.setProperty('display', 'none', 'important');
      return '#' + [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('');
    })()`);
    try {
      const [id] = xdotool(['search', '--onlyvisible', '--name', '^Brackenfold Sync Client$']).stdout.split('\n');
      assert.ok(id, 'no client window on the display');
      const file = path.join(outDir, 'window-without-page.png');
      // Plain once the page's content has gone from the screen.
      const stats = await until(() => {
        const run = spawnSync('import', ['-display', xvfb.display, '-window', id, file], { timeout: 60_000 });
        assert.equal(run.status, 0, `import (package imagemagick) failed: ${run.stderr}`);
        const seen = h.pngRegionStats(file);
        return seen.distinctColours === 1 ? seen : null;
      }, 'the window still showed the page');
      assert.equal(stats.dominantColour, wanted);
    } finally {
      await own.page.evaluate(`document.documentElement.style.removeProperty('display'); 0`);
    }
  });

  it('titles the page\'s alert, confirm and prompt with the window\'s title', async () => {
    for (const [call, answer] of [
      ['alert("Saved.")', null],
      ['confirm("Remove it?")', true],
      ['prompt("Your teammate\'s name", "Ann")', 'Ann'],
    ]) {
      const dialog = await newWindow(() => own.page.evaluate(
        `window.__dialog = 'open'; setTimeout(() => { window.__dialog = [${call}]; }); 0`), `dialog of ${call}`);
      const title = xdotool(['getwindowname', dialog]).stdout.trim();
      await pressReturn(dialog, `dialog of ${call}`);  // first: an open one holds the page
      assert.equal(title, 'Brackenfold Sync Client', call);
      assert.deepEqual(await own.page.evaluate('window.__dialog'), [answer], call);
    }
  });

  it('opens the folder picker in the home folder', async () => {
    // A name that exists nowhere but in the home folder: typed alone, the picker takes
    // it from the folder it shows, and refuses it anywhere else.
    const name = `picked-${crypto.randomUUID()}`;
    fs.mkdirSync(path.join(own.client.dirs.home, name));
    const picker = await newWindow(() => own.page.evaluate(`window.__shared = window.__TIDEWELL__.core
      .invoke('share_folder').then((value) => ({ value }), (error) => ({ error })); 0`), 'folder picker');
    await pressReturn(picker, 'folder picker', name);
    const answer = await own.page.evaluate('window.__shared');
    // Picked: the helper's run answers, not the cancel.
    assert.equal(typeof answer.error, 'string', JSON.stringify(answer));
    assert.notEqual(answer.error, 'No folder selected');
  });
});

// A second client of the page's web channel, as any script of the document can make one:
// it sees every answer the native side sends (window.__answers, with the token each
// carries) and can call the bridge itself (window.__side). The page API keeps receiving.
const SIDE_CHANNEL = `new Promise((resolve) => {
  const transport = qt.webChannelTransport;
  const pageApi = transport.onmessage;
  window.__answers = [];
  new QWebChannel(transport, (channel) => {
    window.__side = channel.objects.tidewell;
    window.__side.resolved.connect((token, id, ok, payload) => window.__answers.push({ token, id, ok, payload }));
    resolve(0);
  });
  const side = transport.onmessage;
  transport.onmessage = (message) => {
    for (const deliver of [pageApi, side]) {
      try {
        deliver(message);
      } catch {
        // a response to the other client's call
      }
    }
  };
})`;

describe('a reload during a pending call', () => {
  const own = ownClient('client-reload');

  // Makes calls until the next one gets id `next`, then makes `command` with that id;
  // its outcome is kept in window.__settled.
  async function callWithId(next, command, args) {
    await own.page.evaluate(SPY_IDS);
    for (;;) {
      await own.page.invoke('plugin:app|name', {});
      const last = await own.page.evaluate('window.__ids[window.__ids.length - 1]');
      assert.ok(last < next, `the document is past id ${next} already`);
      if (last === next - 1) break;
    }
    await own.page.evaluate(`window.__settled = 'pending';
      window.__call = window.__TIDEWELL__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
        .then(() => 'resolved', () => 'rejected');
      window.__call.then((s) => { window.__settled = s; }); 0`);
    assert.equal(await own.page.evaluate('window.__ids[window.__ids.length - 1]'), next);
  }

  const closeBox = (id) => pressReturn(id, 'message box');

  it('does not resolve the new document\'s call of the same id', async () => {
    // The new document's call: the helper asking an engine that holds its answer.
    const held = [];
    const engine = http.createServer((req, res) => held.push(res));
    await new Promise((resolve) => engine.listen(0, '127.0.0.1', resolve));
    try {
      const ID = 40;
      const known = visible();
      await callWithId(ID, 'plugin:dialog|message', { message: 'old document' });
      const box = await until(() => [...visible()].filter((id) => !known.has(id)).pop(), 'no message box');
      await own.page.navigate(h.PAGE_URL);
      await callWithId(ID, 'plugin:shell|execute', {
        program: 'binaries/bkf-redeem-helper',
        sidecar: true,
        args: ['pair', '--link', 'brackenfold-sync://pair?token=t&server=127.0.0.1:9',
          '--local-api-url', `http://127.0.0.1:${engine.address().port}`, '--local-api-key', 'not-a-key'],
      });
      await until(() => held.length > 0, 'the helper asked no engine');

      // The old document's call is answered now; a round trip after it lets it arrive.
      await closeBox(box);
      assert.deepEqual(await own.page.invoke('plugin:app|name', {}), { ok: true, value: 'Brackenfold Sync Client' });
      assert.equal(await own.page.evaluate('window.__settled'), 'pending', 'the old document\'s answer resolved the new call');

      for (const res of held) res.writeHead(503).end();
      assert.equal(await own.page.evaluate('window.__call'), 'resolved');
    } finally {
      engine.closeAllConnections();
      engine.close();
    }
  });

  it('sends the new document nothing of the old document\'s answers', async () => {
    const box = await newWindow(() => own.page.evaluate(
      `window.__TIDEWELL__.core.invoke('plugin:dialog|message', { message: 'old document' }); 0`), 'message box');
    await own.page.navigate(h.PAGE_URL);
    await own.page.evaluate(SIDE_CHANNEL);
    await closeBox(box);
    // A round trip of the new document's own: the old answer would have come before it.
    assert.deepEqual(await own.page.invoke('plugin:app|name', {}), { ok: true, value: 'Brackenfold Sync Client' });
    const tokens = new Set(await own.page.evaluate('window.__answers.map((a) => a.token)'));
    assert.equal(tokens.size, 1, 'an answer to the old document reached the new one');
  });

  it('answers none of the page API\'s calls once another document opened on the channel', async () => {
    await own.page.navigate(h.PAGE_URL);
    try {
      await own.page.evaluate(SIDE_CHANNEL);
      await own.page.evaluate(SPY_IDS);
      await own.page.evaluate(`new Promise((resolve) => window.__side.open_document('other-document', resolve))`);
      // The page API's document is not the current one now: its call must not run...
      await own.page.evaluate(`window.__settled = 'pending';
        window.__TIDEWELL__.core.invoke('plugin:window|hide', {}).then(
          (v) => { window.__settled = 'resolved ' + JSON.stringify(v); },
          (e) => { window.__settled = 'rejected ' + JSON.stringify(e); }); 0`);
      const id = String(await own.page.evaluate('window.__ids[window.__ids.length - 1]'));
      // ...and the answer to the other document's call of the same id must not settle it.
      await own.page.evaluate(`window.__side.invoke('other-document', ${JSON.stringify(id)}, 'plugin:window|is_visible', '{}'); 0`);
      const answer = await until(() => own.page.evaluate(
        `window.__answers.find((a) => a.token === 'other-document' && a.id === ${JSON.stringify(id)})`),
      'the other document got no answer');
      assert.equal(await own.page.evaluate('window.__settled'), 'pending', 'the other document\'s answer settled the page API\'s call');
      assert.deepEqual([answer.ok, answer.payload], [true, 'true'], 'the call of a document that is no longer current ran');
    } finally {
      await own.page.navigate(h.PAGE_URL);
    }
  });
});
