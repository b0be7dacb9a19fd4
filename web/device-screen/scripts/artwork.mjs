// The device screen's artwork, drawn here as SVG so every image is the project's own.
// render-images.mjs turns these into the PNG and ICO files the screen ships.

const NAVY = '#0b1a2e';

// The "Orvelan" mark: a planet with a tilted orbit and a small moon.
export function mark({ size = 64, x = 0, y = 0 } = {}) {
  const s = size / 64;
  return `<g transform="translate(${x} ${y}) scale(${s})">
    <defs>
      <linearGradient id="planet" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stop-color="#3dd6c6"/>
        <stop offset="1" stop-color="#2a7de1"/>
      </linearGradient>
    </defs>
    <circle cx="32" cy="32" r="17" fill="url(#planet)"/>
    <ellipse cx="32" cy="32" rx="29" ry="10" fill="none" stroke="#f5b944" stroke-width="4"
      transform="rotate(-28 32 32)" stroke-dasharray="62 10 200"/>
    <circle cx="55.5" cy="19.5" r="4.5" fill="#f5b944"/>
  </g>`;
}

// "Orvelan OS" lettered with round strokes on a 0..40 baseline grid (x-height 20, caps 28).
const GLYPHS = {
  O: { w: 26, d: 'M13 12 A12 14 0 1 0 13.01 12 Z' },
  r: { w: 13, d: 'M2 40 V20 M2 29 C2 23 6 20 12 20' },
  v: { w: 18, d: 'M1 20 L9 40 L17 20' },
  e: { w: 20, d: 'M1 30 H19 A9 10 0 1 0 16.2 37.3' },
  l: { w: 5, d: 'M2.5 10 V40' },
  a: { w: 21, d: 'M19 20 V40 M19 30 A9 10 0 1 1 19 29.9' },
  n: { w: 19, d: 'M2 40 V20 M2 29 A8 8 0 0 1 18 29 V40' },
  S: { w: 22, d: 'M19.5 16.5 C17 12.5 4 11 3 19 C2 26.5 20 24.5 20.5 32.5 C21 41 6 42.5 1.5 35.5' },
  ' ': { w: 8, d: '' },
};
const SPACING = 4;

export function wordmark(text, { x = 0, y = 0, scale = 1, color = '#fff', weight = 4 } = {}) {
  let cursor = 0;
  const paths = [];
  for (const ch of text) {
    const g = GLYPHS[ch];
    if (!g) throw new Error(`no glyph for ${ch}`);
    if (g.d) paths.push(`<path transform="translate(${cursor} 0)" d="${g.d}"/>`);
    cursor += g.w + SPACING;
  }
  return {
    width: (cursor - SPACING) * scale,
    svg: `<g transform="translate(${x} ${y}) scale(${scale})" fill="none" stroke="${color}"
      stroke-width="${weight}" stroke-linecap="round" stroke-linejoin="round">${paths.join('')}</g>`,
  };
}

// Product logo: mark and wordmark side by side. `text` is the wordmark's colour.
export function logo(text) {
  const word = wordmark('Orvelan OS', { x: 84, y: 4, scale: 1.3, color: text, weight: 3.6 });
  const w = Math.ceil(84 + word.width + 8);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="64" viewBox="0 0 ${w} 64">
    ${mark({ size: 64 })}${word.svg}</svg>`;
}

// Square icon for favicons and home screens: the mark on a rounded navy tile.
export function appIcon(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
    <rect width="64" height="64" rx="14" fill="${NAVY}"/>${mark({ size: 52, x: 6, y: 6 })}</svg>`;
}

export const cloud = `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="32" viewBox="0 0 48 32">
  <path fill="#ffffff" d="M12 31 C5 31 1 26.5 1 21.5 C1 16 5.5 12 11 12 C12.5 5.5 18 1 24.5 1
  C31.5 1 37 6 37.8 12.6 C43 13 47 17 47 22 C47 27 43 31 37.5 31 Z"/></svg>`;

// Calm layered hills under a night-blue sky; flat fills keep the PNG small and white text readable.
export function background({ sky1, sky2, layers, glow }) {
  // Wide enough that a 21:9 window scaled to its height still shows no edge.
  const W = 2400;
  const H = 900;
  const hills = layers
    .map((fill, i) => {
      const base = 560 + i * 85;
      const a = 40 + i * 12;
      const p = i * 330;
      let d = `M0 ${H} L0 ${base}`;
      for (let x = 0; x <= W; x += 40) {
        const yy = base + a * Math.sin((x + p) / (260 + i * 40)) + (a / 2) * Math.sin((x + p * 2) / 130);
        d += ` L${x} ${yy.toFixed(1)}`;
      }
      return `<path fill="${fill}" d="${d} L${W} ${H} Z"/>`;
    })
    .join('');
  const stars = [];
  let seed = 7;
  const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  for (let i = 0; i < 105; i++) {
    const x = rand() * W;
    const y = rand() * 480;
    const r = 0.8 + rand() * 1.4;
    stars.push(`<circle cx="${x.toFixed(0)}" cy="${y.toFixed(0)}" r="${r.toFixed(1)}" fill="#ffffff" opacity="${(0.25 + rand() * 0.45).toFixed(2)}"/>`);
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
    <defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${sky1}"/><stop offset="1" stop-color="${sky2}"/></linearGradient></defs>
    <rect width="${W}" height="${H}" fill="url(#sky)"/>
    <circle cx="1620" cy="250" r="120" fill="${glow}" opacity="0.18"/>
    <circle cx="1620" cy="250" r="70" fill="${glow}" opacity="0.25"/>
    ${stars.join('')}${hills}</svg>`;
}

export const backgrounds = {
  main: { sky1: '#0b1a2e', sky2: '#17375a', glow: '#9fd3ff', layers: ['#1b4266', '#163756', '#112c46', '#0c2137'] },
  alt: { sky1: '#1a1330', sky2: '#3a2a55', glow: '#ffc6a8', layers: ['#45305f', '#39284f', '#2d1f40', '#211731'] },
};

// The generic web build icon kept at the tree's root.
export const buildIcon = `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 64 64">${mark({ size: 64 })}</svg>`;
