// reference.js - starts the viewer on the core's OpenAPI document. Requests of "Try it
// out" go to the same origin, where the browser's credentials apply.
const viewer = window.SwaggerUIBundle;

if (!viewer) {
  document.getElementById('missing').hidden = false;
} else {
  window.ui = viewer({
    url: '../openapi.json',
    dom_id: '#reference',
    presets: [viewer.presets.apis],
    layout: 'BaseLayout',
    deepLinking: true,
    displayOperationId: true,
    displayRequestDuration: true,
    defaultModelsExpandDepth: 0,
    docExpansion: 'list',
    // No badge from an outside validator: nothing leaves the machine.
    validatorUrl: null,
    withCredentials: true,
  });
}
