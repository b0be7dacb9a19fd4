// A stand-in for the agent's local server, for working on the screen without the agent:
//   node browser-tests/mock-agent.mjs <built tree> [port] [signal file]
// Serves the built tree, "/apps" with a fixed app list, "/state" (offline until "/online" is
// requested or the signal file exists) and small app pages.
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { join, normalize, extname } from 'node:path';

const root = process.argv[2];
const port = Number(process.argv[3] ?? 8530);
if (!root) {
  console.error('usage: mock-agent.mjs <built tree> [port]');
  process.exit(2);
}
let online = false;
const signal = process.argv[4];
if (signal) {
  const timer = setInterval(() => {
    if (existsSync(signal)) {
      online = true;
      clearInterval(timer);
    }
  }, 200);
}
const base = `http://127.0.0.1:${port}`;
const names = ['Dashboard', 'Camera Feed', 'Sensor Monitor', '', 'Energy Meter', 'Door Control', 'Weather Station',
  'Inventory', 'Line Status', 'Maintenance Log', 'Alarm Panel', 'Production', 'Quality Check', 'HVAC', 'Lighting',
  'Water Pumps', 'Solar Array', 'Conveyor Belt Speed Controller'];
const list = [
  { appIcon: 'none', appUrl: `${base}/page/hidden`, isVisible: false, name: 'Hidden Service' },
  ...names.map((name, i) => ({ appIcon: 'none', appUrl: `${base}/page/${i}`, isVisible: true, name })),
  { appIcon: 'none', appUrl: `newtab=1;${base}/page/tab`, isVisible: true, name: 'Manual' },
];
const types = { '.js': 'application/javascript', '.css': 'text/css', '.png': 'image/png', '.html': 'text/html' };

createServer((req, res) => {
  const path = new URL(req.url, base).pathname;
  if (path === '/state') return res.end(JSON.stringify({ state: online ? 'online' : 'offline' }));
  if (path === '/online') {
    online = true;
    return res.end('ok');
  }
  if (path === '/apps') {
    res.setHeader('Content-Type', 'application/json');
    return res.end(JSON.stringify({ apps: { deviceName: 'Line 3 Gateway', list } }));
  }
  if (path.startsWith('/page/')) {
    res.setHeader('Content-Type', 'text/html');
    return res.end(`<!doctype html><title>${path}</title><body style="font:20px sans-serif;margin:40px">
      <h1>App page ${path.slice(6)}</h1><p>Served for the device screen.</p></body>`);
  }
  const file = normalize(join(root, path === '/' ? 'index.html' : path));
  if (!file.startsWith(normalize(root)) || !existsSync(file) || !statSync(file).isFile()) {
    res.statusCode = 404;
    return res.end('Not Found');
  }
  res.setHeader('Content-Type', types[extname(file)] ?? 'application/octet-stream');
  res.end(readFileSync(file));
}).listen(port, '127.0.0.1', () => console.log(`mock agent on ${base}`));
