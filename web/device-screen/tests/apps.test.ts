import { describe, expect, it } from 'vitest';
import { buildPages, caption, iconSource, readAppsAnswer, readState, statusLabel, type AppInfo } from '../src/logic/apps';

const app = (name: string, isVisible = true): AppInfo => ({ appIcon: 'none', appUrl: `http://h/${name}`, isVisible, name });
const names = (page: ReturnType<typeof buildPages>[number]) =>
  page.map((t) => (t.kind === 'app' ? t.app.name : '·'));

describe('buildPages', () => {
  it('gives three visible apps on a desktop one page of 24: newest first, hidden left out, placeholders after', () => {
    const pages = buildPages([app('a'), app('hidden', false), app('b'), app('c')], 24);
    expect(pages).toHaveLength(1);
    expect(names(pages[0])).toEqual(['c', 'b', 'a', ...Array(21).fill('·')]);
  });

  it('shows no page at all when nothing is visible', () => {
    expect(buildPages([], 16)).toEqual([]);
    expect(buildPages([app('x', false)], 16)).toEqual([]);
  });

  it.each([
    [16, 16, 1, 0],
    [17, 16, 2, 15],
    [40, 20, 2, 0],
    [25, 24, 2, 23],
  ])('cuts %i apps into pages of %i (%i pages, %i placeholders)', (count, perPage, pageCount, placeholders) => {
    const list = Array.from({ length: count }, (_, i) => app(`app${i}`));
    const pages = buildPages(list, perPage);
    expect(pages).toHaveLength(pageCount);
    expect(pages.every((p) => p.length === perPage)).toBe(true);
    expect(pages.flat().filter((t) => t.kind === 'placeholder')).toHaveLength(placeholders);
    expect(pages.flat().filter((t) => t.kind === 'app')).toHaveLength(count);
  });

  it('treats only the boolean true as visible', () => {
    const odd = { ...app('s'), isVisible: 'true' as unknown as boolean };
    expect(buildPages([odd], 16)).toEqual([]);
  });

  it('captions an unnamed app with its position', () => {
    const [page] = buildPages([app(''), app('named'), app('')], 16);
    expect(page.slice(0, 3).map((t) => (t.kind === 'app' ? caption(t) : ''))).toEqual(['App #1', 'named', 'App #3']);
  });
});

describe('answers', () => {
  it('reads the app list and device name, and rejects other shapes', () => {
    const body = { apps: { deviceName: 'Gate', list: [app('a'), { bogus: 1 }] } };
    expect(readAppsAnswer(body)).toEqual({ deviceName: 'Gate', list: [app('a')] });
    expect(readAppsAnswer({ apps: { deviceName: 'Gate' } })).toBeNull();
    expect(readAppsAnswer('Failed to fetch app info')).toBeNull();
    expect(readAppsAnswer(null)).toBeNull();
  });

  it('reads the state and rejects a missing one', () => {
    expect(readState({ state: 'online' })).toBe('online');
    expect(readState({})).toBeNull();
    expect(readState(null)).toBeNull();
  });

  it.each([
    ['online', 'Cloud Online'],
    ['offline', 'Cloud Offline'],
    ['', 'Cloud '],
  ])('labels status %j as %j', (status, label) => {
    expect(statusLabel(status)).toBe(label);
  });

  it('shows an icon as a base64 PNG, or nothing for "none"', () => {
    expect(iconSource('iVBORw0KGgo=')).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(iconSource('none')).toBeNull();
  });
});
