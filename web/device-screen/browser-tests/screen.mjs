// Drives the device screen of a running agent in headless Chromium at phone, tablet and desktop sizes.
//   node browser-tests/screen.mjs <base URL> <screenshot directory>
// The agent must list at least one visible app that opens in a frame, one "newtab=1;" app and,
// ideally, hidden apps; the expectations are derived from the agent's own "/apps" answer.
// The agent must start offline: once the screen shows "Cloud Offline" the script creates
// <screenshot directory>/offline-seen and prints a line saying so; whoever runs the agent then lets
// it go online, and the script checks that the footer turns to "Cloud Online".
// Exit status 0 when every check passed, 1 with the reason otherwise.
import { chromium } from 'playwright-core';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [base, shots] = process.argv.slice(2);
if (!base || !shots) {
  console.error('usage: screen.mjs <base URL> <screenshot directory>');
  process.exit(2);
}
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const STEP_MS = 15_000;
const ONLINE_DEADLINE_MS = 90_000;

const SIZES = [
  {
    name: 'phone',
    cls: 'mobile',
    perPage: 16,
    options: {
      viewport: { width: 390, height: 844 },
      userAgent:
        'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1',
      isMobile: true,
      hasTouch: true,
      deviceScaleFactor: 2,
    },
  },
  { name: 'tablet', cls: 'tablet', perPage: 20, options: { viewport: { width: 820, height: 1180 } } },
  { name: 'desktop', cls: 'desktop', perPage: 24, options: { viewport: { width: 1440, height: 900 } } },
];

class Failure extends Error {}
function check(cond, message) {
  if (!cond) throw new Failure(message);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

async function expectedApps() {
  const res = await fetch(new URL('/apps', base));
  check(res.ok, `GET /apps answered ${res.status}`);
  const { apps } = await res.json();
  const visible = [...apps.list].reverse().filter((a) => a.isVisible === true);
  const captions = visible.map((a, i) => (a.name !== '' ? a.name : `App #${i + 1}`));
  const hidden = apps.list.filter((a) => a.isVisible !== true && a.name !== '').map((a) => a.name);
  const frameIndex = visible.findIndex((a) => /^https?:/.test(a.appUrl));
  const tabIndex = visible.findIndex((a) => a.appUrl.startsWith('newtab=1;'));
  check(frameIndex >= 0, 'the agent lists no visible app that opens in a frame');
  check(tabIndex >= 0, 'the agent lists no visible "newtab=1;" app');
  return { deviceName: apps.deviceName, visible, captions, hidden, frameIndex, tabIndex };
}

async function captionsOnPages(page) {
  return page.$$eval('[data-testid="page"]', (pages) =>
    pages.map((p) => [...p.querySelectorAll('.tile-cell:not(.placeholder) .tile-caption')].map((c) => c.textContent)),
  );
}

async function statusText(page) {
  return (await page.textContent('[data-testid="status"]'))?.trim();
}

// Tiles grow in; wait until every tile of the first page stands at full size before a screenshot.
async function tilesSettled(page) {
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('[data-testid="tile"]')].every((t) => {
        const s = getComputedStyle(t);
        return s.opacity === '1' && (s.transform === 'none' || s.transform === 'matrix(1, 0, 0, 1, 0, 0)');
      }),
    null,
    { timeout: STEP_MS },
  );
}

// Pages by keyboard on phones (they have no page dots), by the dots elsewhere.
async function goToPage(page, size, from, to) {
  if (from === to) return;
  if (size.cls === 'mobile') {
    for (let i = 0; i < Math.abs(to - from); i++) await page.keyboard.press(to > from ? 'ArrowRight' : 'ArrowLeft');
  } else {
    await page.click(`.dot >> nth=${to}`);
  }
}

// The nth tile counted across pages (the launcher showing its first page); brings its page into view.
async function showTile(page, size, index) {
  await goToPage(page, size, 0, Math.floor(index / size.perPage));
  const tile = page.locator('[data-testid="tile"]').nth(index);
  await tile.waitFor({ state: 'visible', timeout: STEP_MS });
  await page.waitForFunction(
    (el) => {
      const r = el.getBoundingClientRect();
      return r.left >= 0 && r.right <= window.innerWidth;
    },
    await tile.elementHandle(),
    { timeout: STEP_MS },
  );
  return tile;
}

async function runSize(browser, size, expected) {
  const context = await browser.newContext(size.options);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.goto(base, { waitUntil: 'load' });
    const cls = await page.getAttribute('.screen', 'data-device-class');
    check(cls === size.cls, `device class is ${cls}, expected ${size.cls}`);

    // Tiles for visible apps only, newest first, cut into pages with placeholders filling the last.
    await page.waitForFunction(
      (n) => document.querySelectorAll('[data-testid="tile"]').length === n,
      expected.visible.length,
      { timeout: STEP_MS },
    );
    const pages = await captionsOnPages(page);
    const wantPages = [];
    for (let i = 0; i < expected.captions.length; i += size.perPage) {
      wantPages.push(expected.captions.slice(i, i + size.perPage));
    }
    check(same(pages, wantPages), `pages ${JSON.stringify(pages)}, expected ${JSON.stringify(wantPages)}`);
    const placeholders = await page.locator('[data-testid="placeholder"]').count();
    check(
      placeholders === wantPages.length * size.perPage - expected.visible.length,
      `${placeholders} placeholders for ${expected.visible.length} apps on ${wantPages.length} pages of ${size.perPage}`,
    );
    for (const name of expected.hidden) {
      check(!pages.flat().includes(name), `hidden app "${name}" has a tile`);
    }
    const heading = (await page.textContent('[data-testid="device-name"]'))?.trim();
    check(heading === expected.deviceName, `device name shows "${heading}", expected "${expected.deviceName}"`);

    await tilesSettled(page);
    await page.screenshot({ path: join(shots, `${size.name}.png`) });

    // Paging: the last page's first tile comes into view, then the first page again.
    if (wantPages.length > 1) {
      await showTile(page, size, (wantPages.length - 1) * size.perPage);
      await goToPage(page, size, wantPages.length - 1, 0);
      await showTile(page, size, 0);
    }

    // A tile opens its app in a frame named after its link; the recent-apps view then lists it.
    const app = expected.visible[expected.frameIndex];
    const title = expected.captions[expected.frameIndex];
    const frameName = `APP-${app.appUrl}`;
    const tile = await showTile(page, size, expected.frameIndex);
    const [frame] = await Promise.all([
      page.waitForEvent('framenavigated', { predicate: (f) => f.name() === frameName, timeout: STEP_MS }),
      tile.click(),
    ]);
    await frame.waitForLoadState('load', { timeout: STEP_MS });
    check(frame.url() === new URL(app.appUrl).href, `frame shows ${frame.url()}, expected ${app.appUrl}`);
    await page.waitForFunction(
      (name) => {
        const f = document.querySelector(`iframe[name="${CSS.escape(name)}"]`);
        return f && getComputedStyle(f).opacity === '1' && f.getBoundingClientRect().height === window.innerHeight - 25;
      },
      frameName,
      { timeout: STEP_MS },
    );
    // Closing the app: a swipe up on the frame's handle on phones and tablets, the button on desktops.
    if (size.cls === 'desktop') {
      await page.click('[aria-label="Recent apps"]');
    } else {
      const handle = await page.locator('[data-testid="frame-handle"]').boundingBox();
      check(handle !== null, 'no handle under the app frame');
      const x = handle.x + handle.width / 2;
      const y = handle.y + handle.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x, y - 30, { steps: 4 });
      await page.mouse.up();
    }
    await page.waitForFunction(
      (name) => getComputedStyle(document.querySelector(`iframe[name="${CSS.escape(name)}"]`)).visibility === 'hidden',
      frameName,
      { timeout: STEP_MS },
    );
    const caption = `${title} : ${app.appUrl}`;
    await page
      .locator('[data-testid="recent-app"] .preview-caption', { hasText: caption })
      .waitFor({ state: 'visible', timeout: STEP_MS });
    await page.screenshot({ path: join(shots, `${size.name}-recent.png`) });

    // Its close button drops the app with a notice; the view then says it is empty.
    await page.click(`[aria-label="Close ${title}"]`);
    await page
      .locator('[data-testid="notice"]', { hasText: `Successfully removed: ${app.appUrl}.` })
      .waitFor({ state: 'visible', timeout: STEP_MS });
    await page.getByText('No recently used apps').waitFor({ state: 'visible', timeout: STEP_MS });
    const left = await page.locator(`iframe[name="${frameName}"]`).count();
    check(left === 0, 'the removed app still has its frame');
    await page.click('[aria-label="Home"]');
    await page.locator('[data-testid="recent-view"]').waitFor({ state: 'detached', timeout: STEP_MS });

    // A "newtab=1;" app opens its address in a new page instead of a frame.
    const tabApp = expected.visible[expected.tabIndex];
    const target = new URL(tabApp.appUrl.split(';')[1]).href;
    const tabTile = await showTile(page, size, expected.tabIndex);
    const framesBefore = await page.locator('[data-testid="frames"] iframe').count();
    const [popup] = await Promise.all([context.waitForEvent('page', { timeout: STEP_MS }), tabTile.click()]);
    await popup.waitForLoadState('load', { timeout: STEP_MS });
    check(popup.url() === target, `new page shows ${popup.url()}, expected ${target}`);
    const frames = await page.locator('[data-testid="frames"] iframe').count();
    check(frames === framesBefore, `a new-tab app made a frame (${framesBefore} before, ${frames} after)`);
    check(!(await page.locator('[data-testid="recent-view"]').count()), 'a new-tab app showed the recent apps');

    check(errors.length === 0, `errors in the page: ${errors.join('; ')}`);
    console.log(`ok: ${size.name} (${size.options.viewport.width}x${size.options.viewport.height})`);
  } finally {
    await context.close();
  }
}

async function main() {
  mkdirSync(shots, { recursive: true });
  rmSync(join(shots, 'offline-seen'), { force: true });
  // Playwright gives every launch a fresh, temporary profile.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  try {
    const expected = await expectedApps();

    // A page that watches the footer with a fast-forwardable clock: "/state" is polled every 30 s.
    const watcher = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const watch = await watcher.newPage();
    await watch.clock.install();
    await watch.goto(base, { waitUntil: 'load' });
    await watch.waitForFunction(
      () => document.querySelector('[data-testid="status"]')?.textContent?.trim() === 'Cloud Offline',
      null,
      { timeout: STEP_MS },
    );
    writeFileSync(join(shots, 'offline-seen'), '');
    console.log('device screen shows Cloud Offline');

    for (const size of SIZES) await runSize(browser, size, expected);

    const deadline = Date.now() + ONLINE_DEADLINE_MS;
    for (;;) {
      await watch.clock.fastForward(30_000);
      const online = await watch
        .waitForFunction(
          () => document.querySelector('[data-testid="status"]')?.textContent?.trim() === 'Cloud Online',
          null,
          { timeout: 2_000 },
        )
        .then(() => true, () => false);
      if (online) break;
      check(Date.now() < deadline, `footer still reads "${await statusText(watch)}", expected "Cloud Online"`);
    }
    console.log('ok: footer turned from Cloud Offline to Cloud Online');
    await watcher.close();
  } finally {
    await browser.close();
  }
}

main().then(
  () => {
    console.log('device screen browser tests passed');
    process.exit(0);
  },
  (e) => {
    console.error(`device screen browser tests FAILED: ${e instanceof Failure ? e.message : e.stack ?? e}`);
    process.exit(1);
  },
);
