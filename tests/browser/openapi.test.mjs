// openapi.test.mjs - the development core's /devcore/openapi.json for the real plug-in:
// valid OpenAPI 3.1 by an outside validator, and faithful to the exported table the
// core reads from the plug-in.
//
//   node openapi.test.mjs DEVCORE PLUGIN NODE_MODULES
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  CORE_ROUTES, PREFERENCE_ROUTES, call, encodeSegment, loadPackage, startCore, testArguments, waitReady, watchdog,
} from './devcore.mjs';

const options = testArguments();
let core;
let document;
let exported;
watchdog(120000, () => core?.child.kill('SIGKILL'));

before(async () => {
  core = await startCore(options);
  await waitReady(core);
  const answer = await call(core, 'GET', '/devcore/openapi.json');
  assert.equal(answer.status, 200, answer.text);
  assert.match(answer.headers.get('content-type'), /^application\/json/);
  document = JSON.parse(answer.text);
  exported = JSON.parse((await call(core, 'GET', '/devcore/exported-api')).text);
}, { timeout: 60000 });

after(async () => {
  const exit = await core?.stop();
  if (exit && exit.code !== 0) console.log(`the core ended with ${JSON.stringify(exit)}:\n${core.output()}`);
});

test('the document validates as OpenAPI 3.1', async () => {
  const { Validator } = await loadPackage(options.nodeModules, '@seriousme/openapi-schema-validator');
  const validator = new Validator();
  const result = await validator.validate(document);
  assert.equal(validator.version, '3.1');
  assert.equal(result.valid, true, JSON.stringify(result.errors, null, 2));
  // Every reference resolves (the validator checks the shape, not the targets).
  const missing = [];
  const walk = (node) => {
    if (Array.isArray(node)) return node.forEach(walk);
    if (!node || typeof node !== 'object') return;
    if (typeof node.$ref === 'string') {
      const target = node.$ref.slice(2).split('/').reduce((at, key) => at?.[key.replace(/~1/g, '/').replace(/~0/g, '~')], document);
      if (target === undefined) missing.push(node.$ref);
    }
    Object.values(node).forEach(walk);
  };
  walk(document);
  assert.deepEqual(missing, []);
}, { timeout: 30000 });

test('the document sits behind the credentials', async () => {
  assert.equal((await call(core, 'GET', '/devcore/openapi.json', { authorization: '' })).status, 401);
  assert.equal((await call(core, 'GET', '/devcore/openapi.json', { authorization: 'Basic ZGV2Y29yZTp3cm9uZw==' })).status, 401);
});

/** "METHOD path operationId" of each operation; the core's own under /devcore/ or the plug-in's. */
function operations({ core }) {
  const found = [];
  for (const [path, item] of Object.entries(document.paths)) {
    if (path.startsWith('/devcore/') !== core) continue;
    for (const [method, operation] of Object.entries(item))
      if (!method.startsWith('x-') && method !== 'parameters') found.push(`${method.toUpperCase()} ${path} ${operation.operationId}`);
  }
  return found;
}

test('each exported function is the operation of its method and route, named as the function', () => {
  const operations_ = operations({ core: false });
  const functions = exported.functions.map((f) => `${f.method} ${f.route} ${f.name}`);
  assert.deepEqual(operations_.sort(), functions.sort());
  assert.deepEqual(operations_.map((o) => o.split(' ').slice(0, 2).join(' ')).sort(), [...PREFERENCE_ROUTES].sort());
});

test('the core\'s document endpoints are described, and their real answers carry what the schemas require', async () => {
  assert.deepEqual(operations({ core: true }).map((o) => o.split(' ').slice(0, 2).join(' ')).sort(), [...CORE_ROUTES].sort());
  for (const [path, item] of Object.entries(document.paths))
    if (path.startsWith('/devcore/'))
      for (const [method, operation] of Object.entries(item))
        if (method !== 'parameters') assert.deepEqual(operation.tags, ['devcore'], `${method} ${path}`);
  assert.ok(document.tags.some((tag) => tag.name === 'devcore'));

  const schemas = document.components.schemas;
  const required = (name) => {
    const schema = schemas[name];
    return schema.allOf ? schema.allOf.flatMap((part) => (part.$ref ? required(part.$ref.split('/').pop()) : part.required))
      : schema.required;
  };
  const missing = (value, name) => required(name).filter((member) => !(member in value));

  const type = 'openapi check/1';
  const saved = await call(core, 'PUT', '/pex-player-preferences/v1/preference',
    { body: JSON.stringify({ type, version: '2', data: 'x=1' }) });
  assert.equal(saved.status, 200, saved.text);
  const page = JSON.parse((await call(core, 'GET', '/devcore/documents')).text);
  assert.deepEqual(missing(page, 'DevcoreDocumentPage'), []);
  assert.ok(page.documents.length > 0);
  for (const summary of page.documents) assert.deepEqual(missing(summary, 'DevcoreDocumentSummary'), []);
  const read = await call(core, 'GET', `/devcore/documents/2001/DEV1/${encodeSegment(type)}`);
  assert.equal(read.status, 200, read.text);
  assert.deepEqual(missing(JSON.parse(read.text), 'DevcoreDocument'), []);
  assert.equal((await call(core, 'DELETE', `/devcore/documents/2001/DEV1/${encodeSegment(type)}`)).status, 204);
});

test('parameters, bodies and answers follow the argument locations and the kinds', () => {
  const operation = (route) => {
    const [method, path] = route.split(' ');
    return document.paths[path][method.toLowerCase()];
  };
  const byType = operation('GET /pex-player-preferences/v1/preference/{type}');
  assert.deepEqual(byType.parameters, [
    { name: 'type', in: 'path', required: true, schema: { type: 'string' } },
    { name: 'hash', in: 'query', required: false, schema: { type: 'string' } },
  ]);
  assert.equal(byType.requestBody, undefined);
  assert.deepEqual(byType.responses['200'].content['application/json'].schema,
    { $ref: '#/components/schemas/PlayerPreferences' });

  const save = operation('PUT /pex-player-preferences/v1/preference');
  assert.deepEqual(Object.keys(save.requestBody.content).sort(),
    ['application/json', 'application/x-msgpack', 'application/x-yaml']);
  for (const media of Object.values(save.requestBody.content))
    assert.deepEqual(media.schema, { $ref: '#/components/schemas/PlayerPreferences' });
  assert.equal(save.requestBody.required, true);

  assert.deepEqual(operation('POST /pex-player-preferences/v1/hash').requestBody.content['application/json'].schema,
    { type: 'string' });
  assert.deepEqual(
    operation('GET /pex-player-preferences/v1/player-preferences-ready').responses['200'].content['application/json'].schema,
    { type: 'boolean' });

  const override = operation('POST /pex-player-preferences/v1/player-preferences-endpoint-override');
  assert.deepEqual(Object.keys(override.responses).sort(), ['204', '4XX', '5XX']);
  for (const route of PREFERENCE_ROUTES)
    assert.deepEqual(operation(route).responses['4XX'], { $ref: '#/components/responses/Error' });
});

test('registered types are component schemas; events are listed with their payloads', () => {
  const schemas = document.components.schemas;
  assert.deepEqual(Object.keys(schemas.PlayerPreferences.properties), ['type', 'version', 'data', 'hash']);
  assert.deepEqual(schemas.PlayerPreferencesEndpoint.properties.Enabled, { type: 'boolean' });
  assert.deepEqual(schemas.PlayerPreferencesEndpoint.properties.Retries, { type: 'integer', format: 'int64' });
  assert.deepEqual(schemas.LoginSession.properties.state, { $ref: '#/components/schemas/LoginSessionStates' });
  assert.deepEqual(schemas.LoginSessionStates, { type: 'string', enum: ['ERROR', 'IN_PROGRESS', 'LOGGING_OUT', 'SUCCEEDED'] });
  // Beside them, the four of the core's own document endpoints.
  const core = ['DevcoreDocument', 'DevcoreDocumentPage', 'DevcoreDocumentSummary', 'DevcoreUndecodableDocument'];
  assert.deepEqual(Object.keys(schemas).filter((name) => core.includes(name)).sort(), core);
  assert.equal(Object.keys(schemas).length, exported.types.length + core.length);

  assert.deepEqual(document['x-events'].map((e) => e.name), exported.events.map((e) => e.name));
  const resourceEvent = document['x-events'].find((e) => e.name === 'OnJsonApiEvent');
  assert.deepEqual(resourceEvent.payload, { $ref: '#/components/schemas/Varn.Client.PluginResourceEvent' });
  assert.deepEqual(document.components.securitySchemes.basicAuth.scheme, 'basic');
  assert.deepEqual(document.security, [{ basicAuth: [] }]);
});
