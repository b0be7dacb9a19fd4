// The screen's navigation state: which app is open, the recent-apps view, frames and toolbar pinning.
import { addRecent, removeRecentByLink, type RecentApp } from './recent';

export interface ScreenState {
  recent: RecentApp[];
  active: RecentApp | null;
  recentShown: boolean;
  framesShown: boolean;
  pinned: boolean;
  // Links whose frame has been created; a frame stays loaded until its app is removed.
  frames: string[];
  notice: { text: string; seq: number } | null;
}

export const initialScreen: ScreenState = {
  recent: [],
  active: null,
  recentShown: false,
  framesShown: false,
  pinned: false,
  frames: [],
  notice: null,
};

export type ScreenEvent =
  | { type: 'open'; title: string; link: string }
  | { type: 'swipeUp' }
  | { type: 'home' }
  | { type: 'closeRecentView' }
  | { type: 'remove'; link: string }
  | { type: 'dismissNotice'; seq: number };

function notice(state: ScreenState, text: string) {
  return { text, seq: (state.notice?.seq ?? 0) + 1 };
}

// Opening a frame app: callers handle "newtab=1;" links before sending 'open'.
export function screenReducer(state: ScreenState, event: ScreenEvent): ScreenState {
  switch (event.type) {
    case 'open': {
      const next: ScreenState = { ...state, framesShown: true, recentShown: true, pinned: true };
      if (event.link === 'none') return next;
      const app = { title: event.title, link: event.link };
      return {
        ...next,
        recent: addRecent(state.recent, app),
        active: app,
        frames: state.frames.includes(app.link) ? state.frames : [...state.frames, app.link],
      };
    }
    case 'swipeUp':
      if (state.active) return { ...state, active: null, framesShown: false };
      return { ...state, recentShown: !state.recentShown, pinned: !state.recentShown };
    case 'home':
      return { ...state, active: null, recentShown: false, framesShown: false, pinned: false };
    case 'closeRecentView':
      return { ...state, recentShown: false };
    case 'remove':
      if (!state.frames.includes(event.link)) {
        return { ...state, active: null, notice: notice(state, 'Something went wrong.') };
      }
      return {
        ...state,
        active: null,
        frames: state.frames.filter((l) => l !== event.link),
        recent: removeRecentByLink(state.recent, event.link),
        notice: notice(state, `Successfully removed: ${event.link}.`),
      };
    case 'dismissNotice':
      return state.notice?.seq === event.seq ? { ...state, notice: null } : state;
  }
}
