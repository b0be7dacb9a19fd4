// Which kind of screen the page runs on: it decides tiles per page, tile size and toolbar behaviour.
export type DeviceClass = 'mobile' | 'tablet' | 'desktop';

const MOBILE = /iphone|ipod|android.*mobile|windows phone|blackberry|webos/i;
const TABLET = /ipad|android(?!.*mobile)|tablet|playbook|kindle/i;

export function deviceClass(userAgent: string, width: number): DeviceClass {
  if (MOBILE.test(userAgent)) return 'mobile';
  if (TABLET.test(userAgent) || (width >= 600 && width <= 1024)) return 'tablet';
  return 'desktop';
}

export function isPortraitDesktop(cls: DeviceClass, width: number, height: number): boolean {
  return cls === 'desktop' && height > width;
}

export const TILES_PER_PAGE: Record<DeviceClass, number> = { desktop: 24, tablet: 20, mobile: 16 };
export const TILES_PER_ROW: Record<DeviceClass, number> = { desktop: 6, tablet: 4, mobile: 4 };

export function tileSize(cls: DeviceClass, portraitDesktop: boolean): number {
  if (portraitDesktop) return 90;
  return cls === 'mobile' ? 65 : 75;
}
