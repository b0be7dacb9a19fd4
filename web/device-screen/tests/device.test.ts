import { describe, expect, it } from 'vitest';
import { deviceClass, isPortraitDesktop, tileSize } from '../src/logic/device';

const UA = {
  iphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148',
  androidPhone: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/125.0 Mobile Safari/537.36',
  androidTablet: 'Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 Chrome/125.0 Safari/537.36',
  ipad: 'Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148',
  kindle: 'Mozilla/5.0 (Linux; U; en-US) AppleWebKit/528.5+ (KHTML, like Gecko) Version/4.0 Kindle/3.0',
  windowsPhone: 'Mozilla/5.0 (Windows Phone 10.0; Android 6.0.1; Lumia 950) Edge/15.15063',
  webos: 'Mozilla/5.0 (webOS/1.4.0; U; en-US) AppleWebKit/532.2 Pre/1.0',
  desktop: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/125.0 Safari/537.36',
};

describe('deviceClass', () => {
  it.each([
    ['iPhone', UA.iphone, 1400, 'mobile'],
    ['Android with Mobile', UA.androidPhone, 390, 'mobile'],
    ['Windows Phone (even though it names Android)', UA.windowsPhone, 390, 'mobile'],
    ['webOS, case-insensitively', UA.webos, 1200, 'mobile'],
    ['Android without Mobile', UA.androidTablet, 1280, 'tablet'],
    ['iPad', UA.ipad, 1366, 'tablet'],
    ['Kindle', UA.kindle, 1400, 'tablet'],
    ['desktop agent 600 wide', UA.desktop, 600, 'tablet'],
    ['desktop agent 1024 wide', UA.desktop, 1024, 'tablet'],
    ['desktop agent 599 wide', UA.desktop, 599, 'desktop'],
    ['desktop agent 1025 wide', UA.desktop, 1025, 'desktop'],
  ])('%s', (_, ua, width, expected) => {
    expect(deviceClass(ua, width)).toBe(expected);
  });

  it('calls a desktop window taller than wide portrait desktop, with 90-pixel tiles', () => {
    expect(isPortraitDesktop('desktop', 1080, 1920)).toBe(true);
    expect(isPortraitDesktop('desktop', 1920, 1080)).toBe(false);
    expect(isPortraitDesktop('tablet', 820, 1180)).toBe(false);
    expect(tileSize('desktop', true)).toBe(90);
    expect(tileSize('mobile', false)).toBe(65);
    expect(tileSize('tablet', false)).toBe(75);
    expect(tileSize('desktop', false)).toBe(75);
  });
});
