// Renders the screen's artwork (scripts/artwork.mjs) into the PNG, ICO and SVG files of the build.
// Files are rewritten only when their bytes change, so a rebuild leaves their times alone.
import { Resvg } from '@resvg/resvg-js';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { appIcon, background, backgrounds, buildIcon, cloud, logo } from './artwork.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

function png(svg, width) {
  const opts = { font: { loadSystemFonts: false } };
  if (width) opts.fitTo = { mode: 'width', value: width };
  return new Resvg(svg, opts).render().asPng();
}

// ICO holding PNG images (accepted by every current browser).
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, e);
    header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.data)]);
}

function put(rel, bytes) {
  const file = join(root, rel);
  const data = Buffer.from(bytes);
  if (existsSync(file) && readFileSync(file).equals(data)) return;
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, data);
}

const bg = png(background(backgrounds.main), 1920);
put('public/bg.png', bg);
put('src/images/bg.png', bg);
put('public/bg-dusk.png', png(background(backgrounds.alt), 1920));
put('src/images/logo-dark.png', png(logo('#ffffff'), 400));
put('public/orvelan-os-logo.png', png(logo('#0b1a2e'), 400));
put('public/cloud-icon.png', png(cloud, 48));
put('public/android-chrome-512x512.png', png(appIcon(512)));
put('public/android-chrome-192x192.png', png(appIcon(192)));
put('public/favicon.ico', ico([16, 32].map((size) => ({ size, data: png(appIcon(size)) }))));
put('public/vite.svg', buildIcon);
