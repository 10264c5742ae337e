// Serves the page folder on loopback the way the desktop shell serves the embedded assets:
// exact paths only, and the document with the page's Content-Security-Policy header.
import fs from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

const UI = fileURLToPath(new URL('..', import.meta.url));

// The account service's origin is the desktop's to choose; any https origin gives the page
// the same policy, since the page itself never connects to it.
export const SERVICE_ORIGIN = 'https://api.kestrovane.app';
export const POLICY_BASE =
  "default-src 'self'; img-src 'self' asset: https: data:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; connect-src ipc: http://ipc.localhost";
export const CONTENT_SECURITY_POLICY = `${POLICY_BASE} ${SERVICE_ORIGIN}`;

const ASSETS = new Map([
  ['/index.html', 'text/html; charset=utf-8'],
  ['/i18n.js', 'text/javascript; charset=utf-8'],
  ['/app.js', 'text/javascript; charset=utf-8'],
  ['/styles.css', 'text/css; charset=utf-8'],
  ['/assets/logo.png', 'image/png'],
]);

function body(pathname) {
  const file = UI + pathname.slice(1);
  return fs.existsSync(file) ? fs.readFileSync(file) : null;
}

export async function startPageServer() {
  const server = http.createServer((request, response) => {
    const pathname = new URL(request.url, 'http://127.0.0.1').pathname;
    const key = pathname === '/' ? '/index.html' : pathname;
    const type = ASSETS.get(key);
    const content = type && body(key);
    if (!content) {
      response.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (key === '/index.html') headers['Content-Security-Policy'] = CONTENT_SECURITY_POLICY;
    response.writeHead(200, headers).end(content);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
