// console.test.mjs - the development core's browser console in headless Chromium, driven
// by playwright-core: the API reference lists the routes and its "Try it out" reaches
// the plug-in; the state page follows the resources' events live. Screenshots of each
// page go to SCREENSHOT_DIR for a reviewer.
//
//   node console.test.mjs DEVCORE PLUGIN NODE_MODULES [SCREENSHOT_DIR]
//
// Exits 77 (a skip for ctest) when Debian's chromium is not installed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  CONFIG_PATH, PREFERENCE_ROUTES, READY_PATH, call, loadPackage, startCore, testArguments, waitReady, watchdog,
} from './devcore.mjs';

const kChromium = '/usr/bin/chromium';
const kStepTimeout = 30000;
const kTestTimeout = 120000;

const options = testArguments();
if (!existsSync(kChromium)) {
  console.log(`SKIP: no ${kChromium}; scripts/setup installs Debian's chromium (apt-get install chromium)`);
  process.exit(77);
}
const screenshots = options.screenshots ?? join(tmpdir(), 'devcore-console-screenshots');
mkdirSync(screenshots, { recursive: true });

let core;
let context;
let page;
let userDataDir;
const outside = [];  // requests for anything not served by this core
watchdog(280000, () => core?.child.kill('SIGKILL'));

before(async () => {
  const { chromium } = await loadPackage(options.nodeModules, 'playwright-core');
  core = await startCore(options);
  await waitReady(core);
  userDataDir = mkdtempSync(join(tmpdir(), 'devcore-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: kChromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    // The browser answers the core's basic-auth challenge as a person would once asked.
    httpCredentials: { username: core.user, password: core.password, origin: core.base },
    viewport: { width: 1280, height: 900 },
    timeout: 60000,
  });
  context.setDefaultTimeout(kStepTimeout);
  context.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(core.base + '/') && !url.startsWith('data:')) outside.push(url);
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (error) => console.log(`page error: ${error.message}`));
}, { timeout: 120000 });

after(async () => {
  await context?.close().catch(() => {});
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  const exit = await core?.stop();
  if (exit && exit.code !== 0) console.log(`the core ended with ${JSON.stringify(exit)}:\n${core.output()}`);
});

async function screenshot(name) {
  await page.screenshot({ path: join(screenshots, name), fullPage: true });
}

/** The reference page's block of one operation ("GET /path"), opened with "Try it out" on. */
async function openOperation(route) {
  const [method, path] = route.split(' ');
  const block = page.locator(`.opblock.opblock-${method.toLowerCase()}`, {
    has: page.locator(`.opblock-summary-path[data-path="${path}"]`),
  });
  if (!(await block.evaluate((element) => element.classList.contains('is-open')))) {
    await block.locator('.opblock-summary-control').click();
  }
  const tryOut = block.locator('button.try-out__btn');
  if ((await tryOut.textContent()).trim() === 'Try it out') await tryOut.click();
  return block;
}

/** Executes an opened operation; resolves to the live answer's status and body text. */
async function execute(block) {
  await block.locator('button.execute').click();
  const status = block.locator('.live-responses-table tbody .response-col_status').first();
  await status.waitFor();
  const body = block.locator('.live-responses-table tbody .response-col_description .highlight-code pre').first();
  await body.waitFor();
  return { status: (await status.textContent()).trim(), body: (await body.textContent()).trim() };
}

test('the console sits behind the credentials and its address without "/" leads into it', async () => {
  for (const path of ['/devcore/console/', '/devcore/console/state.js', '/devcore/console/swagger-ui/swagger-ui-bundle.js']) {
    assert.equal((await call(core, 'GET', path, { authorization: '' })).status, 401, path);
    assert.equal((await call(core, 'GET', path, { authorization: 'Basic ZGV2Y29yZTp3cm9uZw==' })).status, 401, path);
    assert.equal((await call(core, 'GET', path)).status, 200, path);
  }
  // Sent as they are: compressing the viewer's bundle would take seconds.
  const bundle = await call(core, 'GET', '/devcore/console/swagger-ui/swagger-ui-bundle.js',
    { headers: { 'Accept-Encoding': 'gzip, deflate, br' } });
  assert.equal(bundle.headers.get('content-encoding'), null);
  assert.match(bundle.headers.get('content-type'), /javascript/);
  const moved = await call(core, 'GET', '/devcore/console');
  assert.equal(moved.status, 302);
  assert.equal(moved.headers.get('location'), '/devcore/console/');
}, { timeout: kTestTimeout });

test('the overview names the plug-in, its routes and its readiness', async () => {
  await page.goto(`${core.base}/devcore/console/`);
  await page.locator('#ready[data-ready="true"]').waitFor();
  const routes = await page.locator('#routes div').allTextContents();
  assert.deepEqual(routes.sort(), [...PREFERENCE_ROUTES].sort());
  assert.match(await page.locator('#title').textContent(), /pex-player-preferences/);
  await screenshot('index.png');
}, { timeout: kTestTimeout });

test('the reference page lists the five preference routes', async () => {
  await page.goto(`${core.base}/devcore/console/reference.html`);
  await page.locator('.opblock').first().waitFor();
  const listed = await page.locator('.opblock').evaluateAll((blocks) => blocks.map((block) =>
    `${block.querySelector('.opblock-summary-method').textContent} ` +
    `${block.querySelector('.opblock-summary-path').getAttribute('data-path')}`));
  assert.deepEqual(listed.sort(), [...PREFERENCE_ROUTES].sort());
  await screenshot('reference.png');
}, { timeout: kTestTimeout });

test('"Try it out" on the ready route answers true', async () => {
  const block = await openOperation(`GET ${READY_PATH}`);
  const answer = await execute(block);
  assert.equal(answer.status, '200');
  assert.equal(answer.body, 'true');
  await block.scrollIntoViewIfNeeded();
  await block.screenshot({ path: join(screenshots, 'reference-ready-try-it-out.png') });
}, { timeout: kTestTimeout });

test('a document saved through the page is fetched back through the page', async () => {
  // A type with a space and a "/" goes into the path percent-encoded.
  const document = { type: 'console test/1', version: '3', data: 'volume=3;fov=90' };
  const save = await openOperation('PUT /pex-player-preferences/v1/preference');
  await save.locator('textarea.body-param__text').fill(JSON.stringify(document));
  const saved = await execute(save);
  assert.equal(saved.status, '200', saved.body);
  const stored = JSON.parse(saved.body);
  assert.equal(stored.type, document.type);
  assert.equal(stored.version, document.version);
  assert.match(stored.hash, /^[0-9a-f]{64}$/);

  const fetch = await openOperation('GET /pex-player-preferences/v1/preference/{type}');
  await fetch.locator('tr[data-param-name="type"] input').fill(document.type);
  const fetched = await execute(fetch);
  assert.equal(fetched.status, '200', fetched.body);
  // The save answers what the server stored (the data packed); the fetch unpacks it.
  const { data, ...rest } = JSON.parse(fetched.body);
  assert.equal(data, document.data);
  assert.deepEqual(rest, { type: document.type, version: document.version, hash: stored.hash });
  assert.match(await fetch.locator('.request-url').textContent(), /preference\/console%20test%2F1/);
  await fetch.scrollIntoViewIfNeeded();
  await fetch.screenshot({ path: join(screenshots, 'reference-save-fetch.png') });
}, { timeout: kTestTimeout });

test('on the state page, disabling the service shows the ready resource turn false without a reload', async () => {
  await page.goto(`${core.base}/devcore/console/state.html`);
  await page.locator('#stream', { hasText: 'live' }).waitFor();
  await page.locator('#ready[data-ready="true"]').waitFor();
  // Marks this page: a reload would lose it.
  await page.evaluate(() => (window.notReloaded = true));
  const readyFalse = page.locator(`#events li[data-uri="${READY_PATH}"][data-data="false"]`);
  assert.equal(await readyFalse.count(), 0);

  const config = page.locator(`.resource[data-path="${CONFIG_PATH}"]`);
  const value = JSON.parse(await config.locator('textarea').inputValue());
  assert.equal(value.Enabled, true);
  await config.locator('textarea').fill(JSON.stringify({ ...value, Enabled: false }, null, 2));
  await config.locator('button[data-action="save"]').click();

  await readyFalse.first().waitFor();
  await page.locator(`#events li[data-uri="${CONFIG_PATH}"][data-type="Update"]`).first().waitFor();
  await page.locator('#ready[data-ready="false"]').waitFor();
  await page.locator(`.resource[data-path="${READY_PATH}"] textarea`).evaluate(
    (editor) => new Promise((resolve) => {
      const check = () => (editor.value === 'false' ? resolve() : setTimeout(check, 100));
      check();
    }));
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  assert.equal((await call(core, 'GET', READY_PATH)).text.trim(), 'false');

  // The save above posted telemetry; the log has the readiness change.
  await page.locator('#telemetry li', { hasText: 'player_preferences__game_settings' }).first().waitFor();
  await page.locator('#log div', { hasText: `${READY_PATH} = false` }).first().waitFor();
  await screenshot('state.png');
}, { timeout: kTestTimeout });

test('no page asked for anything outside this core', () => {
  assert.deepEqual(outside, []);
});
