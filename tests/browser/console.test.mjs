// console.test.mjs - the development core's browser console in headless Chromium, driven
// by playwright-core: the API reference lists the routes and its "Try it out" reaches
// the plug-in; the documents page shows what the server stores, decoded and checked, and
// fetches and deletes it; the state page charts every server exchange and follows the
// resources' events live. Screenshots of each page go to SCREENSHOT_DIR for a reviewer.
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
  CONFIG_PATH, CORE_ROUTES, PREFERENCE_ROUTES, READY_PATH, call, encodeSegment, loadPackage, startCore, testArguments,
  waitReady, watchdog,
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
  for (const path of ['/devcore/console/', '/devcore/console/state.js', '/devcore/console/swagger-ui/swagger-ui-bundle.js',
    '/devcore/console/documents.html', '/devcore/console/uplot/uPlot.esm.js', '/devcore/documents']) {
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

test('the reference page lists the five preference routes and the core\'s document endpoints', async () => {
  await page.goto(`${core.base}/devcore/console/reference.html`);
  await page.locator('.opblock').first().waitFor();
  const listed = await page.locator('.opblock').evaluateAll((blocks) => blocks.map((block) =>
    `${block.querySelector('.opblock-summary-method').textContent} ` +
    `${block.querySelector('.opblock-summary-path').getAttribute('data-path')}`));
  assert.deepEqual(listed.sort(), [...PREFERENCE_ROUTES, ...CORE_ROUTES].sort());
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

/** Saves a document through the plug-in's own route; resolves to the stored hash. */
async function save(document_) {
  const saved = await call(core, 'PUT', '/pex-player-preferences/v1/preference', { body: JSON.stringify(document_) });
  assert.equal(saved.status, 200, saved.text);
  return JSON.parse(saved.text).hash;
}

/** The documents page filtered on `type`, and the row of that type once it shows. */
async function documentRow(type) {
  await page.goto(`${core.base}/devcore/console/documents.html`);
  await page.locator('#filter-type').fill(type);
  await page.locator('#filters button[type="submit"]').click();
  const row = page.locator('#documents tbody tr[data-path]', { hasText: type });
  await row.first().waitFor();
  return row;
}

test('the documents page lists a document saved through the plug-in, decoded, its hash verified, and the plug-in\'s fetch of it answers 304', async () => {
  const data = '{"volume":7,"keys":["w","a"],"name":"dev"}';
  const document_ = { type: 'docs test/1?%', version: '5', data };
  const hash = await save(document_);
  await save({ type: 'docs plain', version: '1', data: 'fov=90;hud=off' });

  // Unfiltered, it is among the others.
  await page.goto(`${core.base}/devcore/console/documents.html`);
  await page.locator('#documents tbody tr[data-path]', { hasText: document_.type }).waitFor();
  assert.ok(Number(await page.locator('#total').textContent()) >= 3);
  await screenshot('documents.png');

  const row = await documentRow(document_.type);
  assert.equal(await row.count(), 1);
  assert.equal(await row.getAttribute('data-path'), `2001/DEV1/${encodeSegment(document_.type)}`);
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(0, 4), ['2001', 'DEV1', document_.type, '5']);
  assert.equal(cells[5], `${data.length} B`);
  assert.equal(await row.getAttribute('data-verified'), 'true');
  assert.match(cells[6], new RegExp(`\u2713 ${hash.slice(0, 12)}`));

  await row.click();
  const viewer = page.locator('#viewer[data-format="json"]');
  await viewer.waitFor();
  assert.equal(await viewer.textContent(), JSON.stringify(JSON.parse(data), null, 2));
  assert.equal(await page.locator('#hash-badge').getAttribute('data-verified'), 'true');
  assert.equal(await page.locator('#hash-badge').textContent(), 'hash verified');
  assert.equal(await page.locator('#detail-meta dd[data-name="Stored hash"]').textContent(), hash);
  assert.equal(await page.locator('#detail-meta dd[data-name="Hash of the data"]').textContent(), hash);

  await page.locator('#fetch').click();
  const result = page.locator('#fetch-result[data-status="304"]');
  await result.waitFor();
  assert.match(await result.textContent(), new RegExp(`304 Not Modified.*${hash}`));
  assert.match(await result.textContent(), /preference\/docs%20test%2F1%3F%25\?hash=/);
  await screenshot('documents-detail.png');

  // A text that is not JSON shows as it is.
  const plain = await documentRow('docs plain');
  await plain.click();
  const text = page.locator('#viewer[data-format="text"]');
  await text.waitFor();
  assert.equal(await text.textContent(), 'fov=90;hud=off');
}, { timeout: kTestTimeout });

test('texts from the server are shown as text, never run as HTML', async () => {
  const type = '<img src=x onerror="window.injected=1">';
  await save({ type, version: '<b>1</b>', data: '<script>window.injected=2</script>' });
  const row = await documentRow(type);
  await row.click();
  await page.locator('#viewer[data-format="text"]').waitFor();
  assert.equal(await page.locator('#viewer').textContent(), '<script>window.injected=2</script>');
  assert.equal(await page.locator('#detail-title').textContent(), type);
  assert.equal(await page.locator('#documents img, #detail img, #documents b, #viewer script').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
}, { timeout: kTestTimeout });

test('Delete on the documents page removes that document from the server, after a second click', async () => {
  const type = 'docs to delete';
  await save({ type, version: '1', data: 'gone=soon' });
  const address = `/devcore/documents/2001/DEV1/${encodeSegment(type)}`;
  const row = await documentRow(type);
  await row.click();
  await page.locator('#viewer[data-format="text"]').waitFor();
  await page.locator('#delete').click();
  assert.equal(await page.locator('#delete').textContent(), 'Click again to delete');
  assert.equal((await call(core, 'GET', address)).status, 200, 'one click deletes nothing');
  await page.locator('#delete').click();
  await page.locator('#detail-title', { hasText: 'Deleted' }).waitFor();
  await row.waitFor({ state: 'detached' });
  assert.equal((await call(core, 'GET', address)).status, 404);
  assert.equal((await call(core, 'GET', `/pex-player-preferences/v1/preference/${encodeSegment(type)}`)).status, 404);
}, { timeout: kTestTimeout });

test('the state page charts a point for each exchange with the server, failures marked, and counts them by status', async () => {
  await page.goto(`${core.base}/devcore/console/state.html`);
  await page.locator('#stream', { hasText: 'live' }).waitFor();
  const chart = page.locator('#latency-chart');
  await chart.locator('canvas').first().waitFor();
  const telemetry = async () => JSON.parse((await call(core, 'GET', '/devcore/telemetry')).text);
  /** Waits until the chart holds `points` points, `failures` of them failures. */
  const chartHolds = (points, failures) => page.waitForFunction(([p, f]) => {
    const node = document.getElementById('latency-chart');
    return node.dataset.points === String(p) && node.dataset.failures === String(f);
  }, [points, failures]);
  // Every exchange of the tests so far, each once though the stream replays them too.
  const before = await telemetry();
  assert.ok(before.received >= 5, `only ${before.received} exchanges so far`);
  const failedBefore = before.events.filter((e) => e.fields.status !== 'SUCCESS').length;
  await chartHolds(before.received, failedBefore);

  // Three more while the page is open: a save, a fetch, and a fetch that finds no server.
  const hash = await save({ type: 'chart', version: '1', data: 'c=1' });
  assert.equal((await call(core, 'GET', `/pex-player-preferences/v1/preference/chart?hash=${hash}`)).status, 304);
  const configuration = (await call(core, 'GET', `/devcore/resources${CONFIG_PATH}`)).text;
  const unreachable = { ...JSON.parse(configuration), ServiceEndpoint: 'https://127.0.0.1:9' };
  assert.equal((await call(core, 'PUT', `/devcore/resources${CONFIG_PATH}`, { body: JSON.stringify(unreachable) })).status, 204);
  assert.equal((await call(core, 'GET', '/pex-player-preferences/v1/preference/chart')).status, 500);
  assert.equal((await call(core, 'PUT', `/devcore/resources${CONFIG_PATH}`, { body: configuration })).status, 204);
  await chartHolds(before.received + 3, failedBefore + 1);

  const after = await telemetry();
  assert.equal(after.received, before.received + 3);
  // The chart's own data: one x per exchange, a latency in its kind's series for each.
  const drawn = await page.evaluate(() => {
    const canvas = document.querySelector('#latency-chart canvas');
    const labels = [...document.querySelectorAll('#latency-chart .u-legend .u-series .u-label')].map((l) => l.textContent);
    return { canvas: canvas.width > 0 && canvas.height > 0, labels };
  });
  assert.ok(drawn.canvas);
  assert.deepEqual(drawn.labels.slice(1), ['RECEIVE', 'SAVE', 'failures']);
  const counts = Object.fromEntries(await page.locator('#status-counts tbody tr[data-outcome]').evaluateAll((rows) =>
    rows.map((row) => [`${row.dataset.outcome} ${row.dataset.http}`, Number(row.dataset.count)])));
  const expected = {};
  for (const { fields } of after.events) {
    const key = `${fields.status} ${fields.details || 'no answer'}`;
    expected[key] = (expected[key] ?? 0) + 1;
  }
  assert.deepEqual(counts, expected);
  assert.ok(counts['FAILURE no answer'] >= 1, 'the fetch that found no server');
  assert.ok(counts['SUCCESS 304'] >= 2, 'the documents page\'s fetch and this one');
  assert.equal(await page.locator('#exchange-count').textContent(), String(after.received));
  await page.locator('#latency-card').screenshot({ path: join(screenshots, 'state-chart.png') });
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
