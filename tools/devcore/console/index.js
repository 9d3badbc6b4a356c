// index.js - the overview: the plug-in's name, its routes and whether it is ready.
import { READY_PATH, element, getJson, showReady } from './common.js';

const badge = document.getElementById('ready');

async function describe() {
  try {
    const document_ = await getJson('../openapi.json');
    document.getElementById('title').textContent = `${document_.info.title} in the development core`;
    document.getElementById('description').textContent = document_.info.description ?? '';
    const routes = document.getElementById('routes');
    // The plug-in's routes; the core's own endpoints under /devcore/ are listed apart.
    for (const [path, item] of Object.entries(document_.paths)) {
      if (path.startsWith('/devcore/')) continue;
      for (const method of Object.keys(item)) {
        if (!method.startsWith('x-') && method !== 'parameters') {
          routes.append(element('div', {}, `${method.toUpperCase()} ${path}`));
        }
      }
    }
  } catch (error) {
    document.getElementById('description').textContent = `No description: ${error.message}`;
  }
}

async function ready() {
  try {
    showReady(badge, await getJson(READY_PATH));
  } catch {
    showReady(badge, undefined);
  }
}

describe();
ready();
setInterval(ready, 5000);
