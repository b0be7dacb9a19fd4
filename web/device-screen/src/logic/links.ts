// What pressing an app does with its link.
export type LinkAction =
  | { kind: 'newtab'; url: string | null }
  | { kind: 'none' }
  | { kind: 'frame'; link: string };

// "newtab=1;<url>" opens <url> in a new tab; "none" opens nothing; anything else opens in a frame.
// A new-tab target is opened only as a web address: a script address would run with this page's rights.
export function linkAction(link: string, base: string): LinkAction {
  const pieces = link.split(';');
  if (pieces[0] === 'newtab=1') return { kind: 'newtab', url: webAddress(pieces[1] ?? '', base) };
  if (link === 'none') return { kind: 'none' };
  return { kind: 'frame', link };
}

export function webAddress(target: string, base: string): string | null {
  if (target.trim() === '') return null;
  try {
    const url = new URL(target, base);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

export function frameName(link: string): string {
  return `APP-${link}`;
}
