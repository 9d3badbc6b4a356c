// devcore.mjs - what the browser tests share: their arguments, the npm packages of the
// build tree, and a development core of their own on a free port in a temporary run
// directory, stopped with SIGTERM when the test ends.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

export const READY_PATH = '/pex-player-preferences/v1/player-preferences-ready';
export const CONFIG_PATH = '/pex-platform-config/v1/namespaces/PlayerPreferences';
export const PREFERENCE_ROUTES = [
  'GET /pex-player-preferences/v1/preference/{type}',
  'PUT /pex-player-preferences/v1/preference',
  'POST /pex-player-preferences/v1/hash',
  'GET /pex-player-preferences/v1/player-preferences-ready',
  'POST /pex-player-preferences/v1/player-preferences-endpoint-override',
];
/** The core's own operations in its OpenAPI document, beside the plug-in's routes. */
export const CORE_ROUTES = [
  'GET /devcore/documents',
  'GET /devcore/documents/{account}/{platform}/{type}',
  'DELETE /devcore/documents/{account}/{platform}/{type}',
];

/** A path segment that addresses exactly `text`: every byte but letters and digits as %XX. */
export function encodeSegment(text) {
  return [...new TextEncoder().encode(text)]
    .map((byte) => (/[A-Za-z0-9]/.test(String.fromCharCode(byte)) ? String.fromCharCode(byte)
      : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`))
    .join('');
}

/** node TEST.mjs DEVCORE PLUGIN NODE_MODULES [SCREENSHOT_DIR] */
export function testArguments() {
  const [devcore, plugin, nodeModules, screenshots] = process.argv.slice(2);
  if (!devcore || !plugin || !nodeModules) {
    console.error(`usage: node ${process.argv[1]} DEVCORE PLUGIN NODE_MODULES [SCREENSHOT_DIR]`);
    process.exit(2);
  }
  return { devcore, plugin, nodeModules, screenshots };
}

/**
 * An npm package installed by scripts/setup into the build tree: it is resolved from
 * there, not from beside this file.
 */
export async function loadPackage(nodeModules, name) {
  const require = createRequire(resolve(nodeModules, '..', 'resolve-from-here.js'));
  let resolved;
  try {
    resolved = require.resolve(name);
  } catch {
    throw new Error(`the npm package ${name} is not in ${nodeModules}: run scripts/setup`);
  }
  const module = await import(pathToFileURL(resolved).href);
  return module.default ?? module;  // a CommonJS package's exports, or an ES module's
}

/** Ends the process when the whole file takes longer than `ms` (a hung browser or core). */
export function watchdog(ms, onTimeout) {
  const timer = setTimeout(() => {
    console.error(`over ${ms / 1000} s: stopping`);
    onTimeout?.();
    process.exit(1);
  }, ms);
  timer.unref();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Starts `devcore` with `plugin`; resolves once its address file is written. */
export async function startCore({ devcore, plugin }, { timeoutMs = 30000 } = {}) {
  const runDir = mkdtempSync(join(tmpdir(), 'devcore-browser-'));
  const child = spawn(devcore, ['--port', '0', '--run-dir', runDir, '--plugin', plugin], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let exited = null;
  child.stdout.on('data', (data) => (output += data));
  child.stderr.on('data', (data) => (output += data));
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exited = { code, signal }))));

  const core = {
    child,
    runDir,
    output: () => output,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const stopped = await Promise.race([ended, sleep(10000).then(() => null)]);
        if (!stopped) child.kill('SIGKILL');
      }
      rmSync(runDir, { recursive: true, force: true });
      return exited;
    },
  };

  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let text = '';
    try {
      text = readFileSync(join(runDir, 'local-api.url'), 'utf8').trim();
    } catch {}
    if (text) {
      const url = new URL(text);
      core.base = `${url.protocol}//${url.host}`;
      core.user = decodeURIComponent(url.username);
      core.password = decodeURIComponent(url.password);
      core.authorization = 'Basic ' + Buffer.from(`${core.user}:${core.password}`).toString('base64');
      return core;
    }
    if (exited || Date.now() > deadline) {
      await core.stop();
      throw new Error(`the core did not start:\n${output}`);
    }
    await sleep(100);
  }
}

/** A request to the core with its credentials (or `authorization` as given); bounded in time. */
export async function call(core, method, path, { body, type = 'application/json', authorization, headers: extra } = {}) {
  const headers = { ...extra, Authorization: authorization ?? core.authorization };
  if (body !== undefined) headers['Content-Type'] = type;
  const response = await fetch(core.base + path, {
    method,
    headers,
    body,
    redirect: 'manual',
    signal: AbortSignal.timeout(10000),
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, text };
}

/** Waits until the ready route answers `true`. */
export async function waitReady(core, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last = '';
  while (Date.now() < deadline) {
    const answer = await call(core, 'GET', READY_PATH).catch((error) => ({ status: 0, text: error.message }));
    last = `${answer.status} ${answer.text}`;
    if (answer.status === 200 && answer.text.trim() === 'true') return;
    await sleep(200);
  }
  throw new Error(`the service did not become ready (last answer: ${last})\n${core.output()}`);
}
