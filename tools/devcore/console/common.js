// common.js - what the console's pages share: the core's addresses and JSON requests.
// Every request goes to the page's own origin, so the browser adds the basic-auth
// credentials it was given for the console.

/** The ready route of the service, which is also the resource it publishes. */
export const READY_PATH = '/pex-player-preferences/v1/player-preferences-ready';
/** The service's configuration resource: {"Enabled": false, ...} disables it. */
export const CONFIG_PATH = '/pex-platform-config/v1/namespaces/PlayerPreferences';
/** The login session (its accountId) and the platform id the service works for. */
export const SESSION_PATH = '/pex-login/v1/session';
export const PLATFORM_PATH = '/pex-platform-config/v1/namespaces/LoginDataPacket/platformId';
/** The service's save route; its fetch route is this followed by "/{type}". */
export const PREFERENCE_PATH = '/pex-player-preferences/v1/preference';

/** The resource store's address of a resource path ("/a/b" -> "/devcore/resources/a/b"). */
export function resourceUrl(path) {
  return '/devcore/resources' + path.split('/').map(encodeURIComponent).join('/');
}

/**
 * A request answered with JSON or nothing. Resolves to {status, ok, body}; `body` is the
 * parsed JSON, or the text when it is not JSON, or null when there is none.
 */
export async function request(method, url, body) {
  const init = { method, headers: { Accept: 'application/json' }, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const response = await fetch(url, init);
  const text = await response.text();
  let parsed = null;
  if (text) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = text;
    }
  }
  return { status: response.status, ok: response.ok, body: parsed };
}

/** GET of a JSON document; throws with the status and message when it fails. */
export async function getJson(url) {
  const answer = await request('GET', url);
  if (!answer.ok) throw new Error(`${url}: ${answer.status} ${answer.body?.message ?? ''}`.trim());
  return answer.body;
}

/** Text for a value in one line: JSON, shortened past `limit` characters. */
export function brief(value, limit = 240) {
  const text = JSON.stringify(value);
  if (text === undefined) return '';
  return text.length > limit ? text.slice(0, limit - 1) + '\u2026' : text;
}

/** An element with attributes and children (strings become text). */
export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'className') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

/** Shows `value` (true, false or unknown) in a badge. */
export function showReady(badge, value) {
  const known = value === true || value === false;
  badge.textContent = known ? (value ? 'ready' : 'not ready') : 'unknown';
  badge.className = 'badge' + (known ? ` ${value}` : '');
  badge.dataset.ready = known ? String(value) : '';
}
