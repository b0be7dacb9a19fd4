// Requests to the agent's two data routes, with the optional settings kept in local storage.
export interface Settings {
  baseUrl: string;
  authToken: string | null;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
}

export function readSettings(store: KeyValueStore | null | undefined): Settings {
  let baseUrl = '';
  let authToken: string | null = null;
  try {
    baseUrl = store?.getItem('core_api_url') ?? '';
    authToken = store?.getItem('auth_token') ?? null;
  } catch {
    // Storage can be unavailable (private windows, disabled cookies): use the page's own origin.
  }
  return { baseUrl: baseUrl.replace(/\/+$/, ''), authToken: authToken || null };
}

export function requestHeaders(settings: Settings): Record<string, string> {
  const headers: Record<string, string> = {
    Accept: 'application/json',
    'Content-Type': 'application/json',
  };
  if (settings.authToken) headers.Authorization = `Bearer ${settings.authToken}`;
  return headers;
}

export const REQUEST_TIMEOUT_MS = 60_000;
export const APPS_PERIOD_MS = 3_000;
export const STATE_PERIOD_MS = 30_000;

const REPORTED = new Set([400, 401, 403]);

// GET base + path as JSON; null on any failure (the caller keeps its previous data).
export async function getJson(
  settings: Settings,
  path: string,
  fetcher: typeof fetch = fetch,
  log: (msg: string) => void = (msg) => console.error(msg),
): Promise<unknown | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetcher(`${settings.baseUrl}${path}`, {
      method: 'GET',
      headers: requestHeaders(settings),
      signal: controller.signal,
      cache: 'no-store',
    });
    if (!res.ok) {
      if (REPORTED.has(res.status)) log(`GET ${path} was refused with status ${res.status}`);
      return null;
    }
    return await res.json();
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}
