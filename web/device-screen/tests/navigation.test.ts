import { describe, expect, it } from 'vitest';
import { frameName, linkAction } from '../src/logic/links';
import { addRecent, removeRecentByLink } from '../src/logic/recent';
import { initialScreen, screenReducer, type ScreenEvent, type ScreenState } from '../src/logic/screen';
import { isSwipeUp } from '../src/logic/swipe';

const BASE = 'http://device.local:8523/';
const run = (events: ScreenEvent[], from: ScreenState = initialScreen) => events.reduce(screenReducer, from);

describe('linkAction', () => {
  it.each([
    ['newtab=1;http://10.0.0.2:9000/ui', { kind: 'newtab', url: 'http://10.0.0.2:9000/ui' }],
    ['newtab=1;https://example.test/a;b', { kind: 'newtab', url: 'https://example.test/a' }],
    ['newtab=1;/relative', { kind: 'newtab', url: 'http://device.local:8523/relative' }],
    ['newtab=1;javascript:alert(1)', { kind: 'newtab', url: null }],
    ['newtab=1', { kind: 'newtab', url: null }],
    ['newtab=0;http://h/', { kind: 'frame', link: 'newtab=0;http://h/' }],
    ['none', { kind: 'none' }],
    ['http://h:8080/', { kind: 'frame', link: 'http://h:8080/' }],
  ])('%s', (link, expected) => {
    expect(linkAction(link, BASE)).toEqual(expected);
  });

  it('names frames after their link', () => {
    expect(frameName('http://h:8080/')).toBe('APP-http://h:8080/');
  });
});

describe('recent apps', () => {
  it('puts the newest first and keeps one entry per title', () => {
    let list = addRecent([], { title: 'A', link: 'l1' });
    list = addRecent(list, { title: 'B', link: 'l2' });
    list = addRecent(list, { title: 'A', link: 'l3' });
    expect(list).toEqual([
      { title: 'B', link: 'l2' },
      { title: 'A', link: 'l1' },
    ]);
  });

  it('removes every entry with a link', () => {
    const list = [
      { title: 'A', link: 'x' },
      { title: 'B', link: 'y' },
      { title: 'C', link: 'x' },
    ];
    expect(removeRecentByLink(list, 'x')).toEqual([{ title: 'B', link: 'y' }]);
  });
});

describe('screen navigation', () => {
  it('opening an app shows its frame, records it, shows the recent view underneath and pins the toolbar', () => {
    const s = run([{ type: 'open', title: 'Cam', link: 'http://cam/' }]);
    expect(s).toMatchObject({
      active: { title: 'Cam', link: 'http://cam/' },
      framesShown: true,
      recentShown: true,
      pinned: true,
      frames: ['http://cam/'],
      recent: [{ title: 'Cam', link: 'http://cam/' }],
    });
  });

  it('reuses the frame of a link opened again', () => {
    const s = run([
      { type: 'open', title: 'Cam', link: 'http://cam/' },
      { type: 'home' },
      { type: 'open', title: 'Cam', link: 'http://cam/' },
    ]);
    expect(s.frames).toEqual(['http://cam/']);
    expect(s.recent).toHaveLength(1);
  });

  it('opens no frame and records nothing for the link "none"', () => {
    const s = run([{ type: 'open', title: 'Nothing', link: 'none' }]);
    expect(s.active).toBeNull();
    expect(s.frames).toEqual([]);
    expect(s.recent).toEqual([]);
  });

  it('swipe up closes the active app, then toggles the recent view and the pinned toolbar', () => {
    const opened = run([{ type: 'open', title: 'Cam', link: 'http://cam/' }]);
    const closed = screenReducer(opened, { type: 'swipeUp' });
    expect(closed).toMatchObject({ active: null, framesShown: false, recentShown: true, pinned: true });
    const hidden = screenReducer(closed, { type: 'swipeUp' });
    expect(hidden).toMatchObject({ recentShown: false, pinned: false });
    expect(screenReducer(hidden, { type: 'swipeUp' })).toMatchObject({ recentShown: true, pinned: true });
  });

  it('home closes everything but keeps frames loaded', () => {
    const s = run([{ type: 'open', title: 'Cam', link: 'http://cam/' }, { type: 'home' }]);
    expect(s).toMatchObject({ active: null, recentShown: false, framesShown: false, pinned: false });
    expect(s.frames).toEqual(['http://cam/']);
  });

  it('removing an app drops its frame and every recent entry with its link', () => {
    const s = run([
      { type: 'open', title: 'Cam', link: 'http://cam/' },
      { type: 'open', title: 'Door', link: 'http://door/' },
      { type: 'remove', link: 'http://cam/' },
    ]);
    expect(s.frames).toEqual(['http://door/']);
    expect(s.recent).toEqual([{ title: 'Door', link: 'http://door/' }]);
    expect(s.active).toBeNull();
    expect(s.notice?.text).toBe('Successfully removed: http://cam/.');
  });

  it('removing an app without a frame removes nothing and says something went wrong', () => {
    const before: ScreenState = { ...initialScreen, recent: [{ title: 'Ghost', link: 'http://ghost/' }] };
    const s = screenReducer(before, { type: 'remove', link: 'http://ghost/' });
    expect(s.recent).toEqual(before.recent);
    expect(s.notice?.text).toBe('Something went wrong.');
  });

  it('a notice is dismissed only by its own timer', () => {
    const first = run([{ type: 'remove', link: 'x' }]);
    const second = screenReducer(first, { type: 'remove', link: 'y' });
    expect(screenReducer(second, { type: 'dismissNotice', seq: first.notice!.seq }).notice).not.toBeNull();
    expect(screenReducer(second, { type: 'dismissNotice', seq: second.notice!.seq }).notice).toBeNull();
  });
});

describe('isSwipeUp', () => {
  it.each([
    [{ x: 0, y: 100 }, { x: 0, y: 90 }, true],
    [{ x: 0, y: 100 }, { x: 3, y: 91 }, false],
    [{ x: 0, y: 100 }, { x: 40, y: 80 }, false],
    [{ x: 0, y: 100 }, { x: 0, y: 130 }, false],
  ])('%j to %j: %s', (from, to, expected) => {
    expect(isSwipeUp(from, to)).toBe(expected);
  });
});
