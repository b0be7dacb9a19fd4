// The recent-apps view: live, non-scrolling previews of the apps opened so far.
import { useRef } from 'react';
import useEmblaCarousel from 'embla-carousel-react';
import { m } from 'motion/react';
import type { RecentApp } from '../logic/recent';
import { webAddress } from '../logic/links';

interface Props {
  recent: RecentApp[];
  window: { width: number; height: number };
  onOpen: (app: RecentApp) => void;
  onRemove: (link: string) => void;
  onClose: () => void;
}

export function RecentApps({ recent, window: win, onOpen, onRemove, onClose }: Props) {
  const perView = win.width >= 768 ? 2 : 1;
  const [viewportRef] = useEmblaCarousel({ align: "center", containScroll: false });
  const viewport = useRef<HTMLDivElement | null>(null);

  const frameW = win.width;
  const frameH = Math.max(1, win.height - 25);
  const slideW = Math.min(win.width * 0.86, 1100) / perView;
  const previewW = Math.min(slideW - 28, ((win.height - 25) * 0.58 * frameW) / frameH);
  const scale = previewW / frameW;
  const previewH = frameH * scale;

  return (
    <m.div
      className="recent-view"
      data-testid="recent-view"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      transition={{ duration: 0.2 }}
      onClick={(e) => {
        if (!viewport.current?.contains(e.target as Node)) onClose();
      }}
    >
      <h2 className="recent-title">Recent apps</h2>
      {recent.length === 0 ? (
        <p className="recent-empty">No recently used apps</p>
      ) : (
        <div
          className="embla recent-carousel"
          style={{ width: slideW * perView }}
          ref={(el) => {
            viewport.current = el;
            viewportRef(el);
          }}
        >
          <div className="embla-container">
            {recent.map((app) => (
              <div className="embla-slide" style={{ flexBasis: slideW }} key={app.title} data-testid="recent-app">
                <div className="preview-card">
                  <div className="preview-head">
                    <span className="preview-caption" title={`${app.title} : ${app.link}`}>
                      {`${app.title} : ${app.link}`}
                    </span>
                    <button
                      type="button"
                      className="preview-close"
                      aria-label={`Close ${app.title}`}
                      onClick={() => onRemove(app.link)}
                    >
                      ×
                    </button>
                  </div>
                  <button
                    type="button"
                    className="preview"
                    style={{ width: previewW, height: previewH }}
                    aria-label={`Open ${app.title}`}
                    onClick={() => onOpen(app)}
                  >
                    <iframe
                      title={`Preview of ${app.title}`}
                      src={webAddress(app.link, location.href) ?? 'about:blank'}
                      scrolling="no"
                      tabIndex={-1}
                      style={{ width: frameW, height: frameH, transform: `scale(${scale})` }}
                    />
                  </button>
                </div>
              </div>
            ))}
          </div>
        </div>
      )}
    </m.div>
  );
}
