#!/usr/bin/env node
// The client against a bare Qt WebEngine window that shows the same page from the same
// origin (bench/bare_window.cpp), both started the same way under one Xvfb:
//   1. start-up: from the spawn to the page's first paint (the page's own Paint Timing
//      entry, read over the DevTools protocol), median of --runs; target at most 1.15×;
//   2. memory once the page has painted and settled: resident set of the main process
//      and of the whole process tree, and the tree's private memory (not shared with
//      any other process, so other programs on the machine do not move it), medians;
//      target at most 1.15×;
//   3. CPU while hidden, over --cpu-seconds, medians of --cpu-runs: the client should
//      use none beyond the toolkit's own; judged at 1.15× as well, since idle figures of
//      a few milliseconds a minute move that much between runs of the same program.
// The client runs on a fresh data folder, unpaired, so no Syncthing runs.
//
// Usage: node bench/client_bench.mjs [--build DIR] [--no-build] [--runs N]
//                                    [--cpu-seconds S] [--cpu-runs N]
// Builds tidewell and bare_window with the `release` preset (build-release/, the build
// that ships, which also builds the benchmarks); --build DIR measures another build
// folder's programs and implies --no-build.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { values: opts } = parseArgs({
  options: {
    build: { type: 'string' },
    'no-build': { type: 'boolean', default: false },
    runs: { type: 'string', default: '7' },
    'cpu-seconds': { type: 'string', default: '60' },
    'cpu-runs': { type: 'string', default: '3' },
  },
});
const runs = Number(opts.runs);
const cpuSeconds = Number(opts['cpu-seconds']);
const cpuRuns = Number(opts['cpu-runs']);
const buildDir = path.resolve(opts.build ?? path.join(repo, 'build-release'));
const TARGET = 1.15;

function run(cmd, args, cwd) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status ?? r.signal})`);
}

if (!opts['no-build'] && opts.build === undefined) {
  run('cmake', ['--preset', 'release'], repo);
  run('cmake', ['--build', '--preset', 'release', '--target', 'tidewell', 'bare_window'], repo);
}
run(path.join(repo, 'tests/e2e/install.sh'), []);
const h = await import('../tests/e2e/harness.mjs');

const binDir = path.join(buildDir, 'bin');
const outDir = h.makeTempDir('tidewell-bench-');

// --- measures of a process tree ---

function treeOf(launch) {
  const table = h.processTable();
  return h.descendants(launch.client.proc.pid, table);  // the program and all it started
}

function kib(file, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(file, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function memory(launch) {
  const pids = treeOf(launch);
  const main = launch.client.tidewellPid();
  let treeRss = 0;
  let treePrivate = 0;
  for (const pid of pids) {
    treeRss += kib(`/proc/${pid}/status`, 'VmRSS');
    const rollup = `/proc/${pid}/smaps_rollup`;
    treePrivate += kib(rollup, 'Private_Clean') + kib(rollup, 'Private_Dirty');
  }
  return {
    mainRss: kib(`/proc/${main}/status`, 'VmRSS') / 1024,
    treeRss: treeRss / 1024,
    treePrivate: treePrivate / 1024,
  };
}

// Nanoseconds on a CPU of every thread in the tree, from the scheduler's statistics.
function cpuNs(launch) {
  const byTask = new Map();
  for (const pid of treeOf(launch)) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      try {
        const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        byTask.set(`${pid}/${tid}`, ns);
      } catch {
        // ended meanwhile
      }
    }
  }
  return byTask;
}

function cpuDelta(before, after) {
  let ns = 0;
  for (const [task, end] of after) ns += end - (before.get(task) ?? 0);
  return ns;
}

// --- one launch ---

const programs = {
  client: { program: path.join(binDir, 'tidewell') },
  bare: { program: path.join(binDir, 'bare_window') },
};

async function launch(kind, display) {
  const started = performance.timeOrigin + performance.now();
  const client = await h.startClient({ binDir, outDir, display, logName: kind, program: programs[kind].program });
  const page = await client.page(120_000);
  // The page's own first paint, on the same wall clock as `started`.
  const deadline = Date.now() + 30_000;
  let paint;
  while (!paint && Date.now() < deadline) {
    paint = await page.evaluate(`(() => {
      const e = performance.getEntriesByName('first-paint')[0] ?? performance.getEntriesByName('first-contentful-paint')[0];
      return e ? performance.timeOrigin + e.startTime : null;
    })()`);
    if (!paint) await h.sleep(50);
  }
  if (!paint) throw new Error(`${kind}: no first paint within 30 s`);
  return { kind, client, page, startupMs: paint - started };
}

async function finish(l) {
  await l.client.stop();
  fs.rmSync(l.client.dirs.root, { recursive: true, force: true });
}

async function hide(l) {
  if (l.kind === 'client') {
    const answer = await l.page.invoke('plugin:window|hide', {});
    if (!answer.ok) throw new Error(`client: hiding failed: ${answer.error}`);
  } else {
    l.client.proc.child.stdin.write('hide\n');
  }
}

// --- statistics ---

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function row(name, unit, client, bare, target) {
  const c = median(client);
  const b = median(bare);
  const ratio = c / b;
  const verdict = target === undefined ? '' : ratio <= target ? `ok (≤ ${target}×)` : `OVER (> ${target}×)`;
  const fmt = (x) => x.toFixed(unit === 'ms' ? 0 : 1).padStart(9);
  console.log(`${name.padEnd(34)}${fmt(c)} ${unit.padEnd(4)}${fmt(b)} ${unit.padEnd(4)}${ratio.toFixed(3).padStart(8)}×  ${verdict}`);
}

// --- main ---

const xvfb = await h.startXvfb(outDir);
try {
  console.log(`client: ${programs.client.program}\nbare:   ${programs.bare.program}`);
  console.log(`${os.cpus().length} CPUs; ${runs} start-up runs each, ${cpuRuns} × ${cpuSeconds} s hidden each\n`);
  const samples = { client: { startup: [], mainRss: [], treeRss: [], treePrivate: [], cpu: [] }, bare: null };
  samples.bare = structuredClone(samples.client);

  // One warm-up launch each, so the first measured run does not pay for cold caches.
  for (const kind of ['client', 'bare']) await finish(await launch(kind, xvfb.display));

  for (let i = 0; i < runs; i++) {
    // Alternating, so a drift of the machine hits both alike.
    for (const kind of i % 2 ? ['bare', 'client'] : ['client', 'bare']) {
      const l = await launch(kind, xvfb.display);
      await h.sleep(3000);  // settled: the page's scripts ran, the renderer went idle
      const m = memory(l);
      const s = samples[kind];
      s.startup.push(l.startupMs);
      s.mainRss.push(m.mainRss);
      s.treeRss.push(m.treeRss);
      s.treePrivate.push(m.treePrivate);
      await finish(l);
      process.stdout.write('.');
    }
  }
  for (let i = 0; i < cpuRuns; i++) {
    for (const kind of i % 2 ? ['bare', 'client'] : ['client', 'bare']) {
      const l = await launch(kind, xvfb.display);
      await hide(l);
      await l.page.close();
      await h.sleep(5000);
      const before = cpuNs(l);
      await h.sleep(cpuSeconds * 1000);
      const after = cpuNs(l);
      samples[kind].cpu.push(cpuDelta(before, after) / 1e6 / (cpuSeconds / 60));
      await finish(l);
      process.stdout.write('.');
    }
  }
  console.log('\n');
  console.log(`${''.padEnd(34)}${'client'.padStart(14)}${'bare'.padStart(14)}${'ratio'.padStart(9)}`);
  row('start-up to first paint', 'ms', samples.client.startup, samples.bare.startup, TARGET);
  row('resident memory, main process', 'MiB', samples.client.mainRss, samples.bare.mainRss, TARGET);
  row('resident memory, process tree', 'MiB', samples.client.treeRss, samples.bare.treeRss, TARGET);
  row('private memory, process tree', 'MiB', samples.client.treePrivate, samples.bare.treePrivate, TARGET);
  row('CPU while hidden (per minute)', 'ms', samples.client.cpu, samples.bare.cpu, TARGET);
  const extra = median(samples.client.cpu) - median(samples.bare.cpu);
  console.log(`\nCPU beyond the toolkit's own: ${extra.toFixed(1)} ms per minute ` +
    `(${(extra / 600).toFixed(3)} % of one core)`);
  console.log(`\nper run: ${JSON.stringify(samples, (k, v) => (typeof v === 'number' ? Math.round(v * 10) / 10 : v))}`);
} finally {
  await xvfb.stop();
  fs.rmSync(outDir, { recursive: true, force: true });
}
