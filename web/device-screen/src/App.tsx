// The device screen: launcher of the device's apps, app frames, recent apps and the cloud status.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { AnimatePresence, LazyMotion, domAnimation, m } from 'motion/react';
import { buildPages, readAppsAnswer, readState, type AppInfo } from './logic/apps';
import { APPS_PERIOD_MS, STATE_PERIOD_MS, getJson, readSettings } from './logic/api';
import { TILES_PER_PAGE, TILES_PER_ROW, deviceClass, isPortraitDesktop, tileSize } from './logic/device';
import { linkAction } from './logic/links';
import { initialScreen, screenReducer } from './logic/screen';
import { isSwipeUp } from './logic/swipe';
import { usePolling, useWindowSize } from './hooks';
import { Launcher } from './components/Launcher';
import { Toolbar } from './components/Toolbar';
import { Footer } from './components/Footer';
import { RecentApps } from './components/RecentApps';
import { Frames } from './components/Frames';
import { Mark } from './components/icons';

export function App() {
  const size = useWindowSize();
  const cls = deviceClass(navigator.userAgent, size.width);
  const portraitDesktop = isPortraitDesktop(cls, size.width, size.height);
  const settings = useMemo(() => readSettings(safeStorage()), []);

  const [status, setStatus] = useState('offline');
  const [deviceName, setDeviceName] = useState('');
  const [apps, setApps] = useState<AppInfo[] | null>(null);
  const [requested, setRequested] = useState(false);
  const [screen, dispatch] = useReducer(screenReducer, initialScreen);

  usePolling(() => {
    void getJson(settings, '/state').then((body) => {
      const state = readState(body);
      if (state !== null) setStatus(state);
    });
  }, STATE_PERIOD_MS);

  // The list rarely changes between polls: an identical answer re-renders nothing.
  const lastApps = useRef('');
  usePolling(() => {
    setRequested(true);
    void getJson(settings, '/apps').then((body) => {
      const answer = readAppsAnswer(body);
      if (answer === null) return;
      const text = JSON.stringify(answer);
      if (text === lastApps.current) return;
      lastApps.current = text;
      setDeviceName(answer.deviceName);
      setApps(answer.list);
    });
  }, APPS_PERIOD_MS);

  const pages = useMemo(() => buildPages(apps ?? [], TILES_PER_PAGE[cls]), [apps, cls]);

  const open = useCallback((title: string, link: string) => {
    const action = linkAction(link, location.href);
    if (action.kind === 'newtab') {
      if (action.url) window.open(action.url, '_blank', 'noopener');
      return;
    }
    dispatch({ type: 'open', title, link });
  }, []);

  // Toolbar: on wide desktop windows it slides in near the top edge; elsewhere it stays.
  const autoHide = cls === 'desktop' && size.width > 768;
  const [nearTop, setNearTop] = useState(false);
  useEffect(() => {
    if (!autoHide) return;
    const onMove = (e: MouseEvent) => setNearTop(e.clientY <= 50);
    const onLeave = () => setNearTop(false);
    window.addEventListener('mousemove', onMove);
    document.documentElement.addEventListener('mouseleave', onLeave);
    return () => {
      window.removeEventListener('mousemove', onMove);
      document.documentElement.removeEventListener('mouseleave', onLeave);
    };
  }, [autoHide]);
  const toolbarShown = !autoHide || nearTop || screen.pinned;

  // Swipe up (touch or mouse drag) anywhere on the screen; the click that ends a swipe is swallowed.
  const start = useRef<{ x: number; y: number } | null>(null);
  const swipedAt = useRef(0);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      start.current = { x: e.clientX, y: e.clientY };
    };
    const up = (e: PointerEvent) => {
      const from = start.current;
      start.current = null;
      if (from && isSwipeUp(from, { x: e.clientX, y: e.clientY })) {
        swipedAt.current = e.timeStamp;
        dispatch({ type: 'swipeUp' });
      }
    };
    const click = (e: MouseEvent) => {
      if (e.timeStamp - swipedAt.current < 400) e.stopPropagation();
    };
    const cancel = () => (start.current = null);
    window.addEventListener('pointerdown', down);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', cancel);
    window.addEventListener('click', click, true);
    return () => {
      window.removeEventListener('pointerdown', down);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', cancel);
      window.removeEventListener('click', click, true);
    };
  }, []);

  useEffect(() => {
    if (!screen.notice) return;
    const seq = screen.notice.seq;
    const id = window.setTimeout(() => dispatch({ type: 'dismissNotice', seq }), 3000);
    return () => window.clearTimeout(id);
  }, [screen.notice]);

  const narrow = size.width <= 500;
  const short = size.height < 640;
  const showHeader = size.height <= 1500 && !portraitDesktop;

  return (
    <LazyMotion features={domAnimation} strict>
      <div
        className={`screen ${cls}${short ? ' short' : ''}`}
        style={{ height: size.height }}
        data-device-class={cls}
      >
        <main className="home">
          {showHeader && (
            <header className={narrow ? 'header narrow' : 'header'}>
              <h1 className="device-name" data-testid="device-name">
                {deviceName}
              </h1>
              {deviceName !== '' && <div className="header-bar" />}
            </header>
          )}
          {portraitDesktop && (
            <h1 className="portrait-heading" data-testid="device-name">
              {deviceName}
            </h1>
          )}
          <Launcher
            pages={pages}
            answered={apps !== null}
            perRow={TILES_PER_ROW[cls]}
            baseTile={tileSize(cls, portraitDesktop)}
            showDots={cls !== 'mobile'}
            ellipsis={cls === 'mobile'}
            keyboard={!screen.recentShown && !(screen.framesShown && screen.active)}
            onOpen={open}
          />
          <Footer status={status} compact={short} />
        </main>

        <AnimatePresence>
          {screen.recentShown && (
            <RecentApps
              key="recent"
              recent={screen.recent}
              window={size}
              onOpen={(app) => open(app.title, app.link)}
              onRemove={(link) => dispatch({ type: 'remove', link })}
              onClose={() => dispatch({ type: 'closeRecentView' })}
            />
          )}
        </AnimatePresence>

        <Frames
          frames={screen.frames}
          activeLink={screen.active?.link ?? null}
          shown={screen.framesShown}
          handle={cls !== 'desktop'}
          onHandleSwipe={(e) => (e.currentTarget as Element).setPointerCapture(e.pointerId)}
        />

        <Toolbar
          shown={toolbarShown}
          clock={cls !== 'mobile'}
          onHome={() => dispatch({ type: 'home' })}
          onSwitcher={() => dispatch({ type: 'swipeUp' })}
        />

        <AnimatePresence>
          {screen.notice && (
            <m.div
              key={screen.notice.seq}
              className="notice"
              role="status"
              data-testid="notice"
              initial={{ opacity: 0, y: -12 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -12 }}
            >
              {screen.notice.text}
            </m.div>
          )}
        </AnimatePresence>

        <AnimatePresence>
          {!requested && (
            <m.div
              key="loading"
              className="loading"
              data-testid="loading"
              exit={{ opacity: 0 }}
              transition={{ duration: 0.35 }}
            >
              <Mark size={72} />
              <span className="loading-name">Orvelan OS</span>
              <span className="spinner" aria-label="Loading" />
            </m.div>
          )}
        </AnimatePresence>
      </div>
    </LazyMotion>
  );
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
