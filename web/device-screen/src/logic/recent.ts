// The recently opened apps: newest first, one entry per title.
export interface RecentApp {
  title: string;
  link: string;
}

export function addRecent(list: readonly RecentApp[], app: RecentApp): RecentApp[] {
  if (list.some((r) => r.title === app.title)) return [...list];
  return [app, ...list];
}

export function removeRecentByLink(list: readonly RecentApp[], link: string): RecentApp[] {
  return list.filter((r) => r.link !== link);
}
