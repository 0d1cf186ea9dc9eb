// The page API of the real window as a page uses it: how each command's arguments are
// read (the credentials of the box commands by their own reader, in the commands' order;
// keys a command does not read change nothing), calls made before the page's channel is
// open, and the deep-link facility's current link.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import * as h from './harness.mjs';

const { binDir, outDir: baseOut } = h.testEnvironment();
const outDir = path.join(baseOut, 'page_api');
fs.rmSync(outDir, { recursive: true, force: true });  // this run's logs only
fs.mkdirSync(outDir, { recursive: true });

let xvfb;

before(async () => {
  xvfb = await h.startXvfb(outDir);
});

after(async () => {
  await xvfb?.stop();
});

function ownClient(logName, options = {}) {
  return h.describeClient(() => ({ binDir, outDir, display: xvfb.display, logName, ...options }));
}

// Every `auth` the page may send, and what the reader answers: null where it takes it
// (the command then connects, and the connection is refused).
const AUTH_CASES = [
  [{ kind: 'password', secret: 'pw', port: 2222 }, null],
  [['key', '/nonexistent/id_ed25519'], null],
  [['password', 'x'], null],
  [{ kind: 'Password', secret: 'pw' }, null],  // the kind is looked at only once connected
  [{ secret: 'pw' }, 'missing field `kind`'],
  [{ kind: 'password' }, 'missing field `secret`'],
  [{}, 'missing field `kind`'],
  [{ kind: 5, secret: 'pw' }, 'invalid type: integer `5`, expected a string'],
  [{ kind: 5 }, 'invalid type: integer `5`, expected a string'],
  [{ secret: false, kind: null }, 'invalid type: null, expected a string'],
  [{ kind: 'key', secret: [] }, 'invalid type: sequence, expected a string'],
  [{ kind: {}, secret: 'x' }, 'invalid type: map, expected a string'],
  [[], 'invalid length 0, expected struct Auth with 2 elements'],
  [['key'], 'invalid length 1, expected struct Auth with 2 elements'],
  [['a', 'b', 'c'], 'invalid length 3, expected fewer elements in array'],
  [[5, 'x'], 'invalid type: integer `5`, expected a string'],
  [[5], 'invalid type: integer `5`, expected a string'],
  [['key', 1.5], 'invalid type: floating point `1.5`, expected a string'],
  [['key', null, 'x'], 'invalid type: null, expected a string'],
  ['x', 'invalid type: string "x", expected struct Auth'],
  ['say "hi"', 'invalid type: string "say \\"hi\\"", expected struct Auth'],
  [null, 'invalid type: null, expected struct Auth'],
  [5, 'invalid type: integer `5`, expected struct Auth'],
  [1.5, 'invalid type: floating point `1.5`, expected struct Auth'],
  [true, 'invalid type: boolean `true`, expected struct Auth'],
];

// The box commands with every argument but `auth` right.
const BOX_COMMANDS = {
  ssh_test: {},
  run_install: { lang: 'en' },
  invite_teammate: { name: 'new teammate' },
};

describe('the box commands\' arguments', () => {
  const own = ownClient('client-auth');
  let host;

  before(async () => {
    host = await h.addressWithoutSsh();
  });

  it('give `auth` to its own reader whatever its JSON type, and the page its texts', async () => {
    for (const [command, rest] of Object.entries(BOX_COMMANDS)) {
      for (const [auth, text] of AUTH_CASES) {
        const answer = await own.page.invoke(command, { host, user: 'root', auth, ...rest });
        const wanted = text === null
          ? `can't reach ${host}:22 — Connection refused (os error 111)`
          : `invalid args \`auth\` for command \`${command}\`: ${text}`;
        assert.deepEqual(answer, { ok: false, error: wanted }, `${command} auth=${JSON.stringify(auth)}`);
      }
    }
  });

  it('are read in the order host, user, auth, then lang or name', async () => {
    const cases = [
      ['run_install', { host, user: 'root', auth: { secret: 's' } }, 'auth', 'missing field `kind`'],
      ['run_install', { host, user: 'root', auth: { secret: 's' }, lang: 5 }, 'auth', 'missing field `kind`'],
      ['invite_teammate', { host, user: 'root', auth: ['key'] }, 'auth',
        'invalid length 1, expected struct Auth with 2 elements'],
      ['run_install', { host, user: 'root', auth: ['password', 'x'] }, 'lang',
        'command run_install missing required key lang'],
      ['invite_teammate', { host, user: 'root', auth: ['password', 'x'], name: null }, 'name',
        'invalid type: expected a string'],
      ['ssh_test', { user: 'root', auth: 5 }, 'host', 'command ssh_test missing required key host'],
      ['ssh_test', { host, user: 7, auth: 5 }, 'user', 'invalid type: expected a string'],
    ];
    for (const [command, args, key, text] of cases) {
      assert.deepEqual(await own.page.invoke(command, args),
        { ok: false, error: `invalid args \`${key}\` for command \`${command}\`: ${text}` },
        `${command} ${JSON.stringify(args)}`);
    }
  });
});

// Values the JSON reader refuses: nesting of 128 levels or more, lone UTF-16 surrogates.
const deep = (levels) => `(() => { let v = []; for (let i = 1; i < ${levels}; i++) v = [v]; return v; })()`;
const LINK_ANSWER = { ok: false, error: 'Paste a link like brackenfold-sync://pair?token=…' };

describe('keys a command does not read', () => {
  const own = ownClient('client-unread-keys');

  // Calls `command` with args written as a page script expression.
  const invokeWith = (command, argsExpression) => own.page.evaluate(`(() => {
    const args = ${argsExpression};
    return window.__TIDEWELL__.core.invoke(${JSON.stringify(command)}, args).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
  })()`);

  it('change nothing, whatever they hold', async () => {
    assert.deepEqual(await own.page.invoke('pair', { link: 'https://x' }), LINK_ANSWER);
    for (const unread of [deep(127), deep(128), deep(5000), '"\\ud800"', '"a\\udc00b"', `{ x: ["\\udfff", ${deep(300)}] }`]) {
      for (const args of [
        `{ link: 'https://x', extra: ${unread} }`,
        `{ extra: ${unread}, link: 'https://x' }`,
        `{ '\\ud800': ${unread}, link: 'https://x' }`,
      ]) {
        assert.deepEqual(await invokeWith('pair', args), LINK_ANSWER, args.slice(0, 120));
      }
    }
  });

  it('that hold such values in a key the command reads are refused for that key', async () => {
    const cases = [
      ['pair', `{ link: ${deep(128)} }`, 'link', 'recursion limit exceeded'],
      ['pair', `{ link: ${deep(5000)}, extra: 1 }`, 'link', 'recursion limit exceeded'],
      ['pair', '{ link: "brackenfold-sync://pair?\\ud800" }', 'link', 'unexpected end of hex escape'],
      ['pair', '{ link: "a\\udc00" }', 'link', 'lone leading surrogate in hex escape'],
      ['ssh_test', `{ host: 'h', user: 'u', auth: { kind: 'password', secret: 's', x: "\\udfff" } }`, 'auth',
        'lone leading surrogate in hex escape'],
      ['plugin:event|emit', `{ event: 'e', payload: ${deep(200)} }`, 'payload', 'recursion limit exceeded'],
    ];
    for (const [command, args, key, text] of cases) {
      assert.deepEqual(await invokeWith(command, args),
        { ok: false, error: `invalid args \`${key}\` for command \`${command}\`: ${text}` }, `${command} ${args.slice(0, 80)}`);
    }
    // A value the reader takes is read as before: 127 levels inside the argument.
    assert.deepEqual(await invokeWith('pair', `{ link: ${deep(127)} }`),
      { ok: false, error: 'invalid args `link` for command `pair`: invalid type: expected a string' });
  });
});

// Runs in every new document before the page API script: the web channel's constructor is
// wrapped so that, right after the page API has created its channel and before the
// channel can open, the page makes its calls: one that cannot be written out (a BigInt)
// and one behind it. Outcomes and the order of events land in window.__early.
const EARLY_CALLS = `(() => {
  const early = window.__early = { order: [], outcomes: {} };
  const settle = (name, promise) => promise.then(
    (value) => { early.outcomes[name] = { ok: true, value }; },
    (error) => { early.outcomes[name] = { ok: false, error: String(error) }; });
  let original;
  Object.defineProperty(window, 'QWebChannel', {
    configurable: true,
    set(value) { original = value; },
    get() {
      if (!original) return undefined;
      return function (transport, opened, ...rest) {
        const channel = new original(transport, (...args) => { early.order.push('open'); return opened(...args); }, ...rest);
        queueMicrotask(() => {
          early.order.push('calls');
          const { invoke } = window.__TIDEWELL__.core;
          settle('bigint', invoke('plugin:app|name', { n: 1n }));
          settle('behind', invoke('plugin:app|name', {}));
        });
        return channel;
      };
    },
  });
})()`;

describe('calls made before the page\'s channel is open', () => {
  const own = ownClient('client-early-calls');

  it('are all answered: one that cannot be written out is rejected as it is later, the next goes on', async () => {
    const { identifier } = await own.page.cdp.Page.addScriptToEvaluateOnNewDocument({ source: EARLY_CALLS });
    try {
      await own.page.navigate(h.PAGE_URL);
      const deadline = Date.now() + 30_000;
      let early;
      for (;;) {
        early = await own.page.evaluate('window.__early');
        if (early && Object.keys(early.outcomes).length === 2) break;
        if (Date.now() > deadline) assert.fail(`calls made before the channel opened got no answer: ${JSON.stringify(early)}`);
        await h.sleep(100);
      }
      assert.deepEqual(early.order, ['calls', 'open'], 'the calls were not made before the channel opened');
      const later = await own.page.evaluate(`window.__TIDEWELL__.core.invoke('plugin:app|name', { n: 1n }).then(
        (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }))`);
      assert.equal(later.ok, false);
      assert.match(later.error, /BigInt/);
      assert.deepEqual(early.outcomes, { bigint: later, behind: { ok: true, value: 'Brackenfold Sync Client' } });
    } finally {
      await own.page.cdp.Page.removeScriptToEvaluateOnNewDocument({ identifier });
    }
  });
});

// Links to a box that is not there: their pairing runs fail at once and change nothing.
const LINK = 'brackenfold-sync://pair?token=first&server=127.0.0.1:1';
const HANDED_OVER = 'brackenfold-sync://pair?token=later&server=127.0.0.1:1';

describe('the deep-link facility\'s current link', () => {
  let laterStarts = 0;
  const laterStart = (client, args) => {
    laterStarts += 1;
    return h.runLaterStart(client, {
      binDir, outDir, display: xvfb.display, args, logName: `later-start-${laterStarts}`,
    });
  };
  const current = (page) => page.invoke('plugin:deep-link|get_current', {});

  // The page shows a failed pairing's result in its message line.
  async function pairFailureShown(page) {
    const deadline = Date.now() + 150_000;
    for (;;) {
      const shown = await page.evaluate(`(() => {
        const el = document.getElementById('pair-msg');
        return el.className === 'msg msg-err' && el.textContent !== '' ? el.textContent : null;
      })()`);
      if (shown !== null) return shown;
      if (Date.now() > deadline) assert.fail('the page showed no pairing result within 150 s');
      await h.sleep(100);
    }
  }

  // A later start with `args`; once the running client has taken it over (every later
  // start brings the hidden window forward), the current link is `wanted`.
  async function handOver(client, page, args, wanted) {
    assert.deepEqual(await page.invoke('plugin:window|hide', {}), { ok: true, value: null });
    const exit = await laterStart(client, args);
    assert.equal(exit.code, 0, `the later start with ${JSON.stringify(args)} exited ${JSON.stringify(exit)}`);
    const deadline = Date.now() + 15_000;
    while ((await page.invoke('plugin:window|is_visible', {})).value !== true) {
      if (Date.now() > deadline) assert.fail(`the later start with ${JSON.stringify(args)} was not taken over`);
      await h.sleep(100);
    }
    assert.deepEqual(await current(page), { ok: true, value: wanted }, `after a later start with ${JSON.stringify(args)}`);
  }

  describe('of a client started without a link', () => {
    const own = ownClient('client-no-link');

    it('is none', async () => {
      assert.deepEqual(await current(own.page), { ok: true, value: null });
      // Later starts without exactly one link of the scheme record none either.
      for (const args of [[], ['https://x'], [LINK, LINK]]) await handOver(own.client, own.page, args, null);
    });
  });

  describe('of a client started with a link', () => {
    const own = ownClient('client-first-link', { args: [LINK] });

    it('is that link, then the last one handed over', async () => {
      const { page, client } = own;
      assert.deepEqual(await current(page), { ok: true, value: [LINK] });
      // Each pairing run brings the window forward when it ends: the runs of links end
      // before the window tells of a later start. The first link's run may have ended
      // before this test could listen; the page shows what it received, and the window
      // comes forward in the same step.
      await pairFailureShown(page);
      const results = await page.listen('pair-result');
      await page.evaluate(`document.getElementById('pair-msg').textContent = ''`);
      await handOver(client, page, [HANDED_OVER], [HANDED_OVER]);
      await page.waitForEvent(results, { timeoutMs: 150_000 });
      await pairFailureShown(page);
      // Starts that hand over no link leave it.
      for (const args of [[], ['https://x'], [LINK, LINK]]) await handOver(client, page, args, [HANDED_OVER]);
      // Any URL of the scheme counts, also one the shell then does not pair with.
      await handOver(client, page, ['brackenfold-sync:pair'], ['brackenfold-sync:pair']);
      assert.equal(page.eventsFor(results).length, 1, 'a start without a link to pair with started a pairing');
    });
  });
});
