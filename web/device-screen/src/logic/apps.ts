// The "/apps" answer and how it becomes pages of launcher tiles.
export interface AppInfo {
  appIcon: string;
  appUrl: string;
  isVisible: boolean;
  name: string;
}

export interface AppsAnswer {
  apps: { deviceName: string; list: AppInfo[] };
}

export type Tile =
  | { kind: 'app'; app: AppInfo; position: number }
  | { kind: 'placeholder'; position: number };

export type Page = Tile[];

// Newest first (the agent lists oldest first), visible apps only, cut into full pages;
// the last page is padded with placeholders so every page keeps the same grid.
export function buildPages(list: readonly AppInfo[], perPage: number): Page[] {
  const visible = [...list].reverse().filter((app) => app.isVisible === true);
  const pages: Page[] = [];
  for (let start = 0; start < visible.length; start += perPage) {
    const page: Page = visible
      .slice(start, start + perPage)
      .map((app, i) => ({ kind: 'app', app, position: start + i + 1 }));
    for (let p = page.length; p < perPage; p++) page.push({ kind: 'placeholder', position: start + p + 1 });
    pages.push(page);
  }
  return pages;
}

export function caption(tile: { app: AppInfo; position: number }): string {
  return tile.app.name !== '' ? tile.app.name : `App #${tile.position}`;
}

// Reads an answer defensively: anything that is not the expected shape counts as a failed request.
export function readAppsAnswer(body: unknown): { deviceName: string; list: AppInfo[] } | null {
  if (typeof body !== 'object' || body === null) return null;
  const apps = (body as Partial<AppsAnswer>).apps;
  if (typeof apps !== 'object' || apps === null || !Array.isArray(apps.list)) return null;
  const list = apps.list.filter(
    (a): a is AppInfo =>
      typeof a === 'object' && a !== null && typeof a.appUrl === 'string' && typeof a.name === 'string',
  );
  return {
    deviceName: typeof apps.deviceName === 'string' ? apps.deviceName : '',
    list: list.map((a) => ({ ...a, appIcon: typeof a.appIcon === 'string' ? a.appIcon : 'none' })),
  };
}

export function readState(body: unknown): string | null {
  if (typeof body !== 'object' || body === null) return null;
  const state = (body as { state?: unknown }).state;
  return typeof state === 'string' && state !== '' ? state : null;
}

export function statusLabel(status: string): string {
  return `Cloud ${status.charAt(0).toUpperCase()}${status.slice(1)}`;
}

export function iconSource(appIcon: string): string | null {
  return appIcon === 'none' || appIcon === '' ? null : `data:image/png;base64,${appIcon}`;
}
