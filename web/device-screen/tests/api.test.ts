import { describe, expect, it, vi } from 'vitest';
import { getJson, readSettings, requestHeaders } from '../src/logic/api';

const store = (values: Record<string, string>) => ({ getItem: (k: string) => values[k] ?? null });

describe('settings and headers', () => {
  it('uses the page origin and no token by default', () => {
    const settings = readSettings(store({}));
    expect(settings).toEqual({ baseUrl: '', authToken: null });
    expect(requestHeaders(settings)).toEqual({ Accept: 'application/json', 'Content-Type': 'application/json' });
  });

  it('prefixes core_api_url and sends auth_token as a bearer token', () => {
    const settings = readSettings(store({ core_api_url: 'http://10.1.1.5:8523/', auth_token: 't0k' }));
    expect(settings.baseUrl).toBe('http://10.1.1.5:8523');
    expect(requestHeaders(settings).Authorization).toBe('Bearer t0k');
  });

  it('falls back to defaults when storage throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
    };
    expect(readSettings(broken)).toEqual({ baseUrl: '', authToken: null });
  });
});

describe('getJson', () => {
  const settings = { baseUrl: 'http://agent', authToken: null };
  const reply = (status: number, body: unknown) =>
    vi.fn(async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch;

  it('returns the parsed body of a successful answer', async () => {
    const fetcher = reply(200, { state: 'online' });
    await expect(getJson(settings, '/state', fetcher)).resolves.toEqual({ state: 'online' });
    expect(fetcher).toHaveBeenCalledWith('http://agent/state', expect.objectContaining({ method: 'GET' }));
  });

  it.each([400, 401, 403])('reports status %i on the console and yields nothing', async (status) => {
    const log = vi.fn();
    await expect(getJson(settings, '/apps', reply(status, {}), log)).resolves.toBeNull();
    expect(log).toHaveBeenCalledOnce();
  });

  it('ignores other failures quietly', async () => {
    const log = vi.fn();
    await expect(getJson(settings, '/apps', reply(500, 'x'), log)).resolves.toBeNull();
    const refused = vi.fn(async () => {
      throw new TypeError('network');
    }) as unknown as typeof fetch;
    await expect(getJson(settings, '/apps', refused, log)).resolves.toBeNull();
    const garbage = vi.fn(async () => new Response('not json', { status: 200 })) as unknown as typeof fetch;
    await expect(getJson(settings, '/apps', garbage, log)).resolves.toBeNull();
    expect(log).not.toHaveBeenCalled();
  });
});
